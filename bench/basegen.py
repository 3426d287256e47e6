#!/usr/bin/env python3
"""Builds fixtures for the LINK benchmark and for manual runs.

  basegen.py config OUT [--netmail PATH] NAME:TYPE:PATH ...
      writes a tosser configuration image naming the areas (TYPE 1 = *.MSG
      folder, 2 = Squish base path without extension).
  basegen.py squish BASE COUNT [--seed N]
      writes BASE.SQD and BASE.SQI with COUNT messages: each has a MSGID, a
      third of them also a REPLY naming an earlier message, and a text of
      realistic length.
"""
import random
import struct
import sys

from squishlib import BaseWriter, fixed, write_config


def write_squish(base, count, seed):
    rnd = random.Random(seed)
    words = ("linux kernel mount file system boot grub network package "
             "config user root shell script terminal driver error").split()
    msgids = []
    out = BaseWriter(base)
    for i in range(count):
        node = "2:%d/%d" % (5000 + rnd.randrange(100), rnd.randrange(1000))
        if rnd.randrange(4) == 0:
            node += ".%d" % rnd.randrange(100)
        msgid = "%s %08x" % (node, rnd.getrandbits(32))
        msgids.append(msgid)
        control = "\x01MSGID: " + msgid
        if i > 0 and rnd.randrange(3) == 0:
            back = min(i, 1 + int(rnd.expovariate(1 / 200.0)))
            control = "\x01REPLY: " + msgids[i - back] + control
        control += "\x01CHRS: CP866 2\x01TZUTC: 0300\x01TID: basegen 1.0"
        lines = []
        for _ in range(5 + rnd.randrange(40)):
            lines.append(" ".join(rnd.choice(words) for _ in range(4 + rnd.randrange(8))))
        text = "\r".join(lines) + "\r--- basegen\r * Origin: bench (%s)\rSEEN-BY: 5020/1\r" % node
        ctl = control.encode()
        to = "All" if rnd.randrange(3) else "Sysop"
        xmsg = bytearray(238)
        struct.pack_into("<I", xmsg, 0, 0x100 if rnd.randrange(5) == 0 else 0)
        xmsg[4:40] = fixed("User %d" % rnd.randrange(500), 36)
        xmsg[40:76] = fixed(to, 36)
        xmsg[76:148] = fixed("Re: " + " ".join(rnd.choice(words) for _ in range(3)), 72)
        struct.pack_into("<I", xmsg, 164, 0x5821 | (rnd.randrange(1, 28)))
        struct.pack_into("<I", xmsg, 168, 0x5821 | (rnd.randrange(1, 28)))
        struct.pack_into("<I", xmsg, 214, i + 1)
        xmsg[218:238] = fixed("01 Jan 24  12:00:00", 20)
        out.add(xmsg + ctl + text.encode(), len(ctl), i + 1, rnd.choice((0, 0, 0, 16, 64)))
    out.close("BENCH")


def main(argv):
    if len(argv) >= 2 and argv[0] == "config":
        out, rest, netmail = argv[1], argv[2:], ""
        if rest[:1] == ["--netmail"]:
            netmail, rest = rest[1], rest[2:]
        areas = []
        for area in rest:
            name, storage, path = area.split(":", 2)
            areas.append((name, int(storage), path))
        write_config(out, netmail, areas)
        return 0
    if len(argv) >= 3 and argv[0] == "squish":
        seed = int(argv[4]) if len(argv) >= 5 and argv[3] == "--seed" else 1
        write_squish(argv[1], int(argv[2]), seed)
        return 0
    sys.stderr.write(__doc__)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
