#!/usr/bin/env python3
"""Builds a large Squish base for the packing benchmark.

usage: make_base.py OUT_BASE SIZE_MB [SOURCE.sqd [KEEP_DAYS [MESSAGES]]]

Writes OUT_BASE.SQD and OUT_BASE.SQI of about SIZE_MB megabytes, or of exactly
MESSAGES messages when that is given (SIZE_MB is then not used). The messages
are those of SOURCE.sqd (its chain, replicated) or, without a source, synthetic
ones of 300 to 6000 bytes. Every frame gets 0 to 255 bytes of spare space, and
about one message in ten is dated 1 January 2000 while the others are dated
today, with keep_days 30 (or KEEP_DAYS) in the header: packing drops about a
tenth and squeezes the spare space out of the rest.
"""
import datetime
import random
import struct
import sys

from squishlib import BaseWriter, chain_messages, stamp


def synthetic_messages(rng, count):
    out = []
    for i in range(count):
        xmsg = bytearray(238)
        xmsg[4:4 + 10] = b"Sender %03d" % (i % 1000)
        xmsg[40:40 + 12] = b"Reader %05d" % (i % 50000)
        xmsg[76:76 + 14] = b"Subject %06d" % i
        control = b"\x01MSGID: 2:5020/%d %08x" % (i % 9000, i)
        text = bytes(rng.choice(b"abcdefghij klmnopqrstuvwxyz\r") for _ in range(rng.randint(300, 6000)))
        out.append((xmsg + control + text, len(control)))
    return out


def main():
    out_base, size_mb = sys.argv[1], int(sys.argv[2])
    rng = random.Random(1)
    messages = chain_messages(open(sys.argv[3], "rb").read()) if len(sys.argv) > 3 and sys.argv[3] else \
        synthetic_messages(rng, 2000)
    keep_days = int(sys.argv[4]) if len(sys.argv) > 4 else 30
    wanted = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    today, old = stamp(datetime.date.today()), stamp(datetime.date(2000, 1, 1))
    target = size_mb * 1000 * 1000
    out = BaseWriter(out_base)
    while (out.count < wanted) if wanted else (out.pos < target):
        msg, clen = messages[out.count % len(messages)]
        msg = bytearray(msg)
        struct.pack_into("<I", msg, 168, old if rng.random() < 0.1 else today)
        struct.pack_into("<I", msg, 214, out.count + 1)
        out.add(msg, clen, out.count + 1, rng.randint(0, 255))
    size = out.close("BENCHMRK", keep_days)
    print("%s.SQD: %d messages, %d bytes" % (out_base, out.count, size))

if __name__ == "__main__":
    main()
