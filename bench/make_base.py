#!/usr/bin/env python3
"""Builds a large Squish base for the packing benchmark.

usage: make_base.py OUT_BASE SIZE_MB [SOURCE.sqd [KEEP_DAYS]]

Writes OUT_BASE.SQD and OUT_BASE.SQI of about SIZE_MB megabytes. The messages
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

SQHDRID = 0xAFAE4453


def stamp(d):
    return d.day | d.month << 5 | (d.year - 1980) << 9


def squish_hash(to, attr):
    h = 0
    for c in to.split(b"\0")[0][:36]:
        if 65 <= c <= 90:
            c += 32
        h = ((h << 4) + c) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h |= g >> 24
    h &= 0x7FFFFFFF
    return h | (0x80000000 if attr & 4 else 0)


def source_messages(path):
    data = open(path, "rb").read()
    cur = struct.unpack_from("<i", data, 104)[0]
    seen, out = set(), []
    while cur and cur not in seen:
        seen.add(cur)
        ident, nxt, _, flen, mlen, clen, ftype = struct.unpack_from("<IiiIIIH", data, cur)
        if ident == SQHDRID and ftype == 0 and flen and mlen >= 238:
            out.append((bytearray(data[cur + 28:cur + 28 + mlen]), clen))
        cur = nxt
    return out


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
    messages = source_messages(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3] else \
        synthetic_messages(rng, 2000)
    keep_days = int(sys.argv[4]) if len(sys.argv) > 4 else 30
    today, old = stamp(datetime.date.today()), stamp(datetime.date(2000, 1, 1))
    target = size_mb * 1000 * 1000
    header = bytearray(256)
    index = bytearray()
    with open(out_base + ".SQD", "wb") as sqd:
        sqd.write(header)
        pos, prev, n, pending = 256, 0, 0, None
        while pos < target:
            msg, clen = messages[n % len(messages)]
            msg = bytearray(msg)
            struct.pack_into("<I", msg, 168, old if rng.random() < 0.1 else today)
            struct.pack_into("<I", msg, 214, n + 1)
            spare = rng.randint(0, 255)
            frame = struct.pack("<IiiIIIHH", SQHDRID, 0, prev, len(msg) + spare, len(msg),
                                clen, 0, 0)
            if pending is not None:  # link the frame before to this one
                pending[4:8] = struct.pack("<i", pos)
                sqd.write(pending)
            pending = bytearray(frame) + msg + bytes(spare)
            index += struct.pack("<iII", pos, n + 1,
                                 squish_hash(bytes(msg[40:76]), struct.unpack_from("<I", msg)[0]))
            prev, pos, n = pos, pos + len(pending), n + 1
        sqd.write(pending)
        struct.pack_into("<HHIIIIII", header, 0, 256, 0, n, n, 0, 0, n + 1, 0)
        header[24:32] = b"BENCHMRK"
        struct.pack_into("<iiiiiIHH", header, 104, 256, prev, 0, 0, pos, 0, keep_days, 28)
        sqd.seek(0)
        sqd.write(header)
    with open(out_base + ".SQI", "wb") as sqi:
        sqi.write(index)
    print("%s.SQD: %d messages, %d bytes" % (out_base, n, pos))


if __name__ == "__main__":
    main()
