#!/usr/bin/env python3
"""Checks a packed Squish base against the data file it was packed from.

usage: sqcheck.py OLD.sqd NEW_BASE_PATH   (NEW_BASE_PATH + .sqd/.sqi, any case)

Walks the old chain (skipping unusable frames the way the packer does) and the
new one, and checks that the new base is packed and self-consistent: frames back
to back from 256 with frame_length == msg_length, prev/next links, begin, last
and end frame, num_msg == high_msg, free chain empty, UMSGIDs rising, uid above
them, and one index record per frame with its offset, UMSGID and hash. With
keep_days 0 in the old header every old message must come back byte for byte,
except a repaired umsgid. Exits 0 when everything holds.
"""
import os
import struct
import sys

from squishlib import SQHDRID, chain_messages, squish_hash


def find(base, ext):
    for e in (ext.upper(), ext.lower()):
        if os.path.exists(base + e):
            return base + e
    folder, stem = os.path.split(base)
    for name in os.listdir(folder or "."):
        if name.lower() == (stem + ext).lower():
            return os.path.join(folder, name)
    raise SystemExit("no %s file for %s" % (ext, base))


def main():
    old = open(sys.argv[1], "rb").read()
    new = open(find(sys.argv[2], ".sqd"), "rb").read()
    idx = open(find(sys.argv[2], ".sqi"), "rb").read()
    problems = []
    (num_msg, high_msg, _, _, uid) = struct.unpack_from("<IIIII", new, 4)
    begin, last, free, last_free, end = struct.unpack_from("<iiiii", new, 104)
    if new[:4] != old[:4] or new[12:20] != old[12:20] or new[24:104] != old[24:104] \
            or new[124:256] != old[124:256]:
        problems.append("carried header fields differ")
    if num_msg != high_msg or free or last_free or end != len(new):
        problems.append("header counts/free chain/end_frame wrong")
    if len(idx) != 12 * num_msg:
        problems.append("index length %d for %d messages" % (len(idx), num_msg))
    pos, prev, last_id, msgs = 256, 0, 0, []
    for k in range(num_msg):
        ident, nxt, prv, flen, mlen, clen, ftype = struct.unpack_from("<IiiIIIH", new, pos)
        if ident != SQHDRID or ftype != 0 or flen != mlen or prv != prev:
            problems.append("frame %d at %08x malformed" % (k, pos))
            break
        expect_next = pos + 28 + mlen if k + 1 < num_msg else 0
        if nxt != expect_next:
            problems.append("frame %d next link %08x" % (k, nxt))
        msg = new[pos + 28:pos + 28 + mlen]
        attr = struct.unpack_from("<I", msg, 0)[0]
        umsgid = struct.unpack_from("<I", msg, 214)[0]
        if umsgid <= last_id:
            problems.append("umsgid not rising at %d" % k)
        last_id = umsgid
        if k * 12 + 12 <= len(idx):
            ofs, iid, h = struct.unpack_from("<iII", idx, k * 12)
            if ofs != pos or iid != umsgid or h != squish_hash(msg[40:76], attr):
                problems.append("index record %d does not match its frame" % k)
        msgs.append(msg)
        prev, pos = pos, pos + 28 + mlen
    if pos != len(new):
        problems.append("frames end at %d, file at %d" % (pos, len(new)))
    if begin != (256 if num_msg else 0) or last != (prev if num_msg else 0):
        problems.append("begin/last frame wrong")
    if uid <= last_id:
        problems.append("uid not above every umsgid")
    olds = [m for m, _ in chain_messages(old)]
    repaired = 0
    if struct.unpack_from("<H", old, 128)[0] == 0:
        if len(olds) != len(msgs):
            problems.append("kept %d of %d messages" % (len(msgs), len(olds)))
        for a, b in zip(olds, msgs):
            if a[:214] + a[218:] != b[:214] + b[218:]:
                problems.append("a message changed")
                break
            repaired += a[214:218] != b[214:218]
    print("old chain: %d messages; new: %d messages, %d bytes (old %d); "
          "%d umsgids repaired" % (len(olds), num_msg, len(new), len(old), repaired))
    for p in problems[:20]:
        print("PROBLEM:", p)
    print("OK" if not problems else "FAILED")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
