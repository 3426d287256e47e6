#!/usr/bin/env python3
"""JAM benchmark: PACK and LINK of one JAM area against their floors.

  jam_bench.py DRAV RUNS MESSAGES

Builds once, into bench/work/jamMESSAGES/, a JAM base of MESSAGES messages
whose texts and kludges are those of a sample Squish base replicated (each
copy's MSGIDs and REPLYs made its own), laid out as the tosser writes one:
the kludges in subfields (MSGID 4, REPLY 5, SEEN-BY 2001, PATH 2002, the
others 2000), the texts without them. One message in ten is marked deleted.
Two versions are kept: `unlinked` (no reply links) and `linked` (the links
a LINK gives: ReplyTo, Reply1st, ReplyNext in number order).

Each run, for PACK: the linked base is copied afresh, the file system is
synced, the floor is timed (`dd bs=1M conv=fsync` of the header, text and
index files, one after the other), the file system is synced again, and
`drav PACK` runs on a fidoconfig configuration that names the area with
`-b Jam`. For LINK: the unlinked base is copied afresh and synced, the floor
is timed (`dd bs=1M` of the header file to /dev/null, the median of three),
and `drav LINK -a` runs twice: the first link, which writes the links, and
the relink, which finds them in place.

Prints the median, least and most of the ratios over RUNS runs, the median
times, and the peak memory per message of each command (the largest of its
runs).
Goals at 200,000 messages: PACK within 1.2 x its floor, LINK within 4 x,
peak memory under 160 bytes a message.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import time

from floor_bench import median, spread, timed
from squishlib import chain_messages

HERE = os.path.dirname(os.path.abspath(__file__))
WORK = os.path.join(HERE, "work")
EXTS = (".jhr", ".jdt", ".jdx", ".jlr")

JAM_SIG = b"JAM\0"
DELETED = 0x80000000
ECHOMAIL = 0x01000000


def jam_crc(data):
    """The JAM CRC: CRC-32 of the bytes with A-Z as a-z, not inverted."""
    crc = 0xFFFFFFFF
    for c in data:
        if 65 <= c <= 90:
            c += 32
        crc ^= c
        for _ in range(8):
            crc = (crc >> 1) ^ (0xEDB88320 & -(crc & 1))
    return crc


def subfield(lo_id, data):
    return struct.pack("<HHI", lo_id, 0, len(data)) + data


def split_message(msg, clen):
    """Subfields and text of a Squish message (header, control information,
    text): the kludges become subfields, as the tosser stores them."""
    xmsg, control, text = msg[:238], msg[238:238 + clen], msg[238 + clen:]
    fields = {}
    subs = [subfield(2, xmsg[4:40].split(b"\0")[0]), subfield(3, xmsg[40:76].split(b"\0")[0]),
            subfield(6, xmsg[76:148].split(b"\0")[0])]
    for kludge in control.split(b"\x01"):
        if not kludge:
            continue
        if kludge.startswith(b"MSGID: "):
            fields["msgid"] = kludge[7:]
        elif kludge.startswith(b"REPLY: "):
            fields["reply"] = kludge[7:]
        else:
            subs.append(subfield(2000, kludge))
    body = []
    for line in text.split(b"\r"):
        if line.startswith(b"SEEN-BY: "):
            subs.append(subfield(2001, line[9:]))
        elif line.startswith(b"\x01PATH: "):
            subs.append(subfield(2002, line[7:]))
        else:
            body.append(line)
    return fields, subs, b"\r".join(body), xmsg[40:76].split(b"\0")[0]


def build(base, count, source, seed=1):
    """Writes base/unlinked.* and base/linked.*."""
    rnd = random.Random(seed)
    sample = [split_message(m, c) for m, c in chain_messages(open(source, "rb").read())]
    now = int(time.time())
    numbers = {}         # msgid -> message number
    parent = [0] * (count + 1)
    replies = []         # (number, REPLY)
    headers, texts, index = [], bytearray(), bytearray()
    jhr_pos = 1024
    deleted = []
    for n in range(1, count + 1):
        fields, subs, text, to = sample[(n - 1) % len(sample)]
        copy = b"-%d" % ((n - 1) // len(sample))
        msgid = fields.get("msgid", b"") and fields["msgid"] + copy
        reply = fields.get("reply", b"") and fields["reply"] + copy
        all_subs = list(subs)
        if msgid:
            all_subs.append(subfield(4, msgid))
            numbers.setdefault(msgid, n)
        if reply:
            all_subs.append(subfield(5, reply))
            replies.append((n, reply))
        sub = b"".join(all_subs)
        attr = ECHOMAIL | (DELETED if rnd.random() < 0.1 else 0)
        deleted.append(bool(attr & DELETED))
        date = now - rnd.randrange(86400 * 30)
        headers.append([sub, len(texts), len(text), attr, date,
                        jam_crc(msgid) if msgid else 0xFFFFFFFF,
                        jam_crc(reply) if reply else 0xFFFFFFFF])
        index += struct.pack("<II", jam_crc(to), jhr_pos)
        jhr_pos += 76 + len(sub)
        texts += text

    for n, reply in replies:
        parent[n] = numbers.get(reply, 0)

    def write(path, links):
        with open(path + ".jhr", "wb") as f:
            f.write(JAM_SIG + struct.pack("<IIIII", now - 86400 * 365, 1,
                                          sum(1 for d in deleted if not d), 0xFFFFFFFF, 1))
            f.write(b"\0" * 1000)
            for n, (sub, ofs, length, attr, date, msgid_crc, reply_crc) in enumerate(headers, 1):
                to, first, nxt = links[n] if links else (0, 0, 0)
                f.write(JAM_SIG + struct.pack("<HHIIIIIIIIIIIIIIIII", 1, 0, len(sub), 0,
                                              msgid_crc, reply_crc, to, first, nxt, date, 0,
                                              date, n, attr, 0, ofs, length, 0xFFFFFFFF, 0))
                f.write(sub)
        with open(path + ".jdt", "wb") as f:
            f.write(texts)
        with open(path + ".jdx", "wb") as f:
            f.write(index)
        open(path + ".jlr", "wb").close()

    # The links a LINK gives: replies in number order; deleted messages take
    # no part.
    links = [(0, 0, 0)] * (count + 1)
    links = [list(l) for l in links]
    last_reply = {}
    for n in range(1, count + 1):
        p = parent[n]
        if deleted[n - 1] or p == 0 or p == n or deleted[p - 1]:
            continue
        links[n][0] = p
        if p in last_reply:
            links[last_reply[p]][2] = n
        else:
            links[p][1] = n
        last_reply[p] = n
    os.makedirs(base, exist_ok=True)
    write(os.path.join(base, "unlinked"), None)
    write(os.path.join(base, "linked"), links)


def copy_base(src, dst):
    for ext in EXTS:
        if os.path.exists(dst + ext):
            os.unlink(dst + ext)
        shutil.copyfile(src + ext, dst + ext)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 1
    drav, runs, count = os.path.abspath(argv[0]), int(argv[1]), int(argv[2])
    source = os.environ.get("SOURCE")
    if source is None:
        shared = os.path.join(HERE, "..", "..", "shared", "data", "real-echo")
        found = sorted(f for f in os.listdir(shared) if f.lower().endswith(".sqd")) \
            if os.path.isdir(shared) else []
        if not found:
            sys.exit("no sample Squish base: set SOURCE=path/to/base.sqd")
        source = os.path.join(shared, found[0])
    base = os.path.join(WORK, "jam%d" % count)
    if not os.path.exists(os.path.join(base, "linked.jlr")):
        print("building a JAM base of %d messages from %s..." % (count, source), flush=True)
        build(base, count, source)
    live = os.path.join(WORK, "jamlive")
    os.makedirs(live, exist_ok=True)
    area = os.path.join(live, "echo")
    with open(os.path.join(live, "config"), "w") as f:
        f.write("EchoArea BENCH.JAM %s -b Jam\n" % area)
    r = {k: [] for k in ("pack", "pack_floor", "pack_ratio", "link", "relink", "link_floor",
                         "link_ratio", "relink_ratio")}
    kb = {"pack": 0, "link": 0}
    sizes = 0
    for run in range(runs):
        copy_base(os.path.join(base, "linked"), area)
        sizes = sum(os.path.getsize(area + e) for e in EXTS[:3])
        os.sync()
        floor = 0.0
        for ext in EXTS[:3]:
            floor += timed(["dd", "if=" + area + ext, "of=" + os.path.join(live, "copy"),
                            "bs=1M", "conv=fsync", "status=none"])[0]
        os.unlink(os.path.join(live, "copy"))
        os.sync()
        t, k, _ = timed([drav, "PACK", "-cconfig", "-lDRAV.LOG"], cwd=live)
        kb["pack"] = max(kb["pack"], k)
        r["pack"].append(t)
        r["pack_floor"].append(floor)
        r["pack_ratio"].append(t / floor)

        copy_base(os.path.join(base, "unlinked"), area)
        os.sync()
        floor = median([timed(["dd", "if=" + area + ".jhr", "of=/dev/null", "bs=1M",
                               "status=none"])[0] for _ in range(3)])
        for kind in ("link", "relink"):
            t, k, _ = timed([drav, "LINK", "-a", "-cconfig", "-lDRAV.LOG"], cwd=live)
            kb["link"] = max(kb["link"], k)
            r[kind].append(t)
            r[kind + "_ratio"].append(t / floor)
        r["link_floor"].append(floor)
        print("run %d: pack %.3f s (floor %.3f s), link %.3f s, relink %.3f s (floor %.3f s)"
              % (run + 1, r["pack"][-1], r["pack_floor"][-1], r["link"][-1], r["relink"][-1],
                 floor), flush=True)
    for ext in EXTS:
        if os.path.exists(area + ext):
            os.unlink(area + ext)
    print()
    print("JAM, %d messages, %.0f MB in the header, text and index files, %d runs"
          % (count, sizes / 1e6, runs))
    print("%-8s %22s %8s %8s %10s" % ("", "ratio: median [min max]", "drav s", "floor s",
                                       "bytes/msg"))
    print("%-8s %22s %8.3f %8.3f %10.1f   (floor: dd bs=1M conv=fsync of .jhr, .jdt, .jdx)"
          % ("PACK", spread(r["pack_ratio"]), median(r["pack"]), median(r["pack_floor"]),
             kb["pack"] * 1024.0 / count))
    print("%-8s %22s %8.3f %8.3f %10.1f   (floor: dd bs=1M of .jhr to /dev/null)"
          % ("LINK", spread(r["link_ratio"]), median(r["link"]), median(r["link_floor"]),
             kb["link"] * 1024.0 / count))
    print("%-8s %22s %8.3f %8.3f" % ("relink", spread(r["relink_ratio"]), median(r["relink"]),
                                     median(r["link_floor"])))
    print("bytes/msg: the peak resident memory of the runs, by the messages")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
