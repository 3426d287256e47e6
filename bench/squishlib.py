"""Squish base and configuration-image helpers shared by the bench tools."""
import struct

SQHDRID = 0xAFAE4453
FRAME = "<IiiIIIHH"  # id, next, prev, frame_length, msg_length, clen, type, rsvd


def stamp(d):
    """The date stamp of a datetime.date."""
    return d.day | d.month << 5 | (d.year - 1980) << 9


def fixed(text, width):
    """A NUL-terminated text field of `width` bytes."""
    if isinstance(text, str):
        text = text.encode()
    return text[:width - 1].ljust(width, b"\0")


def squish_hash(to, attr):
    """The index hash of an addressee field (bytes), with MSGREAD in bit 31."""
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


def chain_messages(data):
    """(message bytes, clen) of every usable message frame along the chain of
    a data file's bytes, skipping frames the way the packer does."""
    out = []
    if struct.unpack_from("<I", data, 4)[0] == 0:
        return out
    cur, seen = struct.unpack_from("<i", data, 104)[0], set()
    while cur != 0:
        if cur in seen:
            raise SystemExit("chain loops at %08x" % cur)
        seen.add(cur)
        ident, nxt, _, flen, mlen, clen, ftype, _ = struct.unpack_from(FRAME, data, cur)
        if ident == SQHDRID and ftype == 0 and flen and mlen >= 238:
            out.append((bytes(data[cur + 28:cur + 28 + mlen]), clen))
        cur = nxt
    return out


class BaseWriter:
    """Writes a Squish base front to back: frames in chain order, each linked
    to the next once that one is known, then the index and the base header."""

    def __init__(self, base):
        self.base = base
        self.sqd = open(base + ".SQD", "wb")
        self.sqd.write(b"\0" * 256)
        self.index = bytearray()
        self.pos, self.prev, self.count, self.pending = 256, 0, 0, None

    def add(self, msg, clen, umsgid, spare=0):
        frame = bytearray(struct.pack(FRAME, SQHDRID, 0, self.prev, len(msg) + spare,
                                      len(msg), clen, 0, 0))
        if self.pending is not None:
            self.pending[4:8] = struct.pack("<i", self.pos)
            self.sqd.write(self.pending)
        self.pending = frame + msg + bytes(spare)
        attr = struct.unpack_from("<I", msg, 0)[0]
        self.index += struct.pack("<iII", self.pos, umsgid, squish_hash(bytes(msg[40:76]), attr))
        self.prev, self.pos, self.count = self.pos, self.pos + len(self.pending), self.count + 1

    def close(self, name, keep_days=0):
        if self.pending is not None:
            self.sqd.write(self.pending)
        n = self.count
        header = bytearray(256)
        struct.pack_into("<HHIIIII", header, 0, 256, 0, n, n, 0, 0, n + 1)
        header[24:104] = fixed(name, 80)
        struct.pack_into("<iiiiiIHH", header, 104, 256 if n else 0, self.prev, 0, 0,
                         self.pos, 0, keep_days, 28)
        self.sqd.seek(0)
        self.sqd.write(header)
        self.sqd.close()
        with open(self.base + ".SQI", "wb") as sqi:
            sqi.write(self.index)
        return self.pos


def write_config(out, netmail, areas):
    """A tosser configuration image: `areas` is a list of (name, storage, path)."""
    header = bytearray(b"\xee" * 4644)
    struct.pack_into("<H", header, 0, 6)
    struct.pack_into("<HH", header, 6, 0, len(areas))
    header[12:112] = fixed(netmail, 100)
    struct.pack_into("<HI", header, 4638, 0, 0)
    records = bytearray()
    for name, storage, path in areas:
        r = bytearray(190)
        r[0:52] = fixed(name, 52)
        r[62] = storage
        r[82:190] = fixed(path, 108)
        records += r
    with open(out, "wb") as f:
        f.write(header + records)
