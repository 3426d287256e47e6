#!/usr/bin/env python3
"""Times a nightly run over a whole system, side by side with its floors.

  node_bench.py DRAV RUNS
      AREAS (default 2000) and MESSAGES (default 400000) in the environment
      choose the size of the system.

The system is built once into bench/work/node-AREAS-MESSAGES/: AREAS Squish
bases in one folder, named in lower case (area_N.sqd, area_N.sqi), holding
MESSAGES messages in all, their counts falling off by a Zipf law from the
largest, which holds 17 % of them (68,000 of 400,000). The messages are those
of the real base in ../shared/data/real-echo/ (texts and MSGID/REPLY kludges;
the serials of each further copy of the base changed alike, so that every
copy links within itself), dated 0 to 66 days back, with keep_days 0 in every
base header. A text configuration in the fidoconfig format names each area
in capitals, `EchoArea AREA_N .../AREA_N -b Squish -p 60`, so that every base
is found through the lookup without regard to letter case, and a pack drops
the messages older than 60 days.

Each round copies the system afresh (outside the timing), syncs the file
system before each timing, and times, each right before its floor:
  PACK           drav PACK; floors: a copy of every data file and index, each
                 synced before it is closed (as dd bs=1M conv=fsync of each),
                 and the same bytes copied into one file synced once;
  LINK first     drav LINK -a on the unlinked copy; floor: a read of every
                 data file (as dd bs=1M of each to /dev/null);
  LINK relink    drav LINK -a again, every link in place; the same floor.
The floors run in this process, 1 MB at a time through one buffer: a process
per file would time the start of 4,000 processes (several seconds on a
virtual machine) rather than the copying, and cat, given every file at once,
spends half its time getting and freeing a buffer per file. drav runs under
/usr/bin/time, which gives its peak memory (python's own, from before the
start of a child, would count in the child's figure). Prints per job the
median, least and most of the times and of the ratios to each floor, and the
peak memory of drav.
"""
import datetime
import os
import random
import re
import shutil
import subprocess
import sys
import time

from floor_bench import median
from squishlib import BaseWriter, chain_messages, stamp

HERE = os.path.dirname(os.path.abspath(__file__))
WORK = os.path.join(HERE, "work")
LARGEST_SHARE = 0.17  # of all messages, in the largest area
MAX_AGE_DAYS = 66
PURGE_DAYS = 60
BLOCK = 1 << 20


def zipf_counts(areas, messages):
    """Message counts of `areas` areas that fall off as 1/k**s from the
    largest and add up to `messages`, each at least 1."""
    largest = max(1, round(messages * LARGEST_SHARE))

    def counts(s):
        return [max(1, round(largest / k ** s)) for k in range(1, areas + 1)]

    lo, hi = 0.0, 8.0
    for _ in range(60):
        s = (lo + hi) / 2
        if sum(counts(s)) > messages:
            lo = s
        else:
            hi = s
    result = counts(hi)
    # Rounding leaves a few over or under: the smaller areas take them.
    k = areas - 1
    while sum(result) != messages and areas > 1:
        step = 1 if sum(result) < messages else -1
        if result[k] + step >= 1:
            result[k] += step
        k = k - 1 if k > 1 else areas - 1
    return result


KLUDGE_SERIAL = re.compile(rb"(\x01(?:MSGID|REPLY): [^\x01]*?)([0-9a-fA-F]{8})(?=\x01|$)")


def copy_of(msg, clen, copy):
    """`msg` with the 8-digit serials of its MSGID and REPLY changed for copy
    number `copy` (0: as it is); the lengths stay."""
    if copy == 0:
        return bytearray(msg)
    mix = (copy * 0x9E3779B1) & 0xFFFFFFFF

    def serial(m):
        return m.group(1) + b"%08x" % (int(m.group(2), 16) ^ mix)

    control = KLUDGE_SERIAL.sub(serial, bytes(msg[238:238 + clen]))
    return bytearray(msg[:238]) + control + msg[238 + clen:]


def build_system(root, areas, messages, source):
    real = chain_messages(open(source, "rb").read())
    if not real:
        sys.exit("no messages in " + source)
    counts = zipf_counts(areas, messages)
    folder = os.path.join(root, "orig")
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(1)
    today = datetime.date.today()
    for area, count in enumerate(counts, 1):
        base = os.path.join(folder, "area_%d" % area)
        out = BaseWriter(base)
        start = rng.randrange(len(real))
        for j in range(count):
            msg, clen = real[(start + j) % len(real)]
            msg = copy_of(msg, clen, (start + j) // len(real))
            day = stamp(today - datetime.timedelta(days=rng.randint(0, MAX_AGE_DAYS)))
            msg[164:168] = day.to_bytes(4, "little")  # date written
            msg[168:172] = day.to_bytes(4, "little")  # date arrived
            msg[214:218] = (j + 1).to_bytes(4, "little")  # UMSGID
            out.add(msg, clen, j + 1)
        out.close("AREA_%d" % area, 0)
        os.rename(base + ".SQD", base + ".sqd")
        os.rename(base + ".SQI", base + ".sqi")
    with open(os.path.join(root, "config"), "w") as cfg:
        cfg.write("# %d areas, the names in capitals, the files in lower case\n" % areas)
        cfg.write("Address 2:5020/1\n")
        live = os.path.join(root, "live")
        for area in range(1, areas + 1):
            cfg.write("EchoArea AREA_%d %s/AREA_%d -b Squish -p %d\n"
                      % (area, live, area, PURGE_DAYS))
    with open(os.path.join(root, "built"), "w") as f:
        f.write("%d %d %s\n" % (areas, messages, today.isoformat()))


def files_of(folder):
    return sorted(os.path.join(folder, f) for f in os.listdir(folder))


def copy_each(folder, dest):
    """Every file of `folder` copied into `dest`, each synced."""
    os.makedirs(dest)
    buf = bytearray(BLOCK)
    for path in files_of(folder):
        with open(path, "rb", buffering=0) as src, \
                open(os.path.join(dest, os.path.basename(path)), "wb", buffering=0) as dst:
            while True:
                n = src.readinto(buf)
                if not n:
                    break
                dst.write(memoryview(buf)[:n])
            os.fsync(dst.fileno())


def copy_one(folder, dest):
    """Every file of `folder` copied into the one file `dest`, synced once."""
    buf = bytearray(BLOCK)
    with open(dest, "wb", buffering=0) as dst:
        for path in files_of(folder):
            with open(path, "rb", buffering=0) as src:
                while True:
                    n = src.readinto(buf)
                    if not n:
                        break
                    dst.write(memoryview(buf)[:n])
        os.fsync(dst.fileno())


def read_data_files(folder):
    """Every data file of `folder` read to its end."""
    buf = bytearray(BLOCK)
    for path in files_of(folder):
        if path.endswith(".sqd"):
            with open(path, "rb", buffering=0) as src:
                while src.readinto(buf):
                    pass


def timed_here(job, *args):
    """Seconds that job(*args) takes in this process."""
    t0 = time.perf_counter()
    job(*args)
    return time.perf_counter() - t0


def timed_drav(argv, cwd):
    """Runs drav under /usr/bin/time; returns (wall seconds, peak resident
    KB, standard output)."""
    peak_file = os.path.join(cwd, "peak")
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file] + argv, cwd=cwd,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    t1 = time.perf_counter()
    if p.returncode != 0:
        sys.exit("%s failed with %d" % (" ".join(argv), p.returncode))
    with open(peak_file) as f:
        peak = int(f.read().split()[-1])
    return t1 - t0, peak, p.stdout


def fresh_copy(src, dst):
    if os.path.exists(dst):
        shutil.rmtree(dst)
    os.makedirs(dst)
    for path in files_of(src):
        shutil.copyfile(path, os.path.join(dst, os.path.basename(path)))


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.unlink(path)


def check_log(log):
    """Stops the bench when drav logged an error (a base not found, say)."""
    with open(log, errors="replace") as f:
        bad = [line for line in f if line.startswith("*")]
    if bad:
        sys.exit("drav logged errors, see %s:\n%s" % (log, "".join(bad[:5])))


def spread(values, fmt="%.3f"):
    return (fmt + " [" + fmt + " " + fmt + "]") % (median(values), min(values), max(values))


def bench(drav, runs, areas, messages):
    root = os.path.join(WORK, "node-%d-%d" % (areas, messages))
    shared = os.path.join(HERE, "..", "..", "shared", "data", "real-echo")
    found = sorted(f for f in os.listdir(shared) if f.lower().endswith(".sqd")) \
        if os.path.isdir(shared) else []
    if not found:
        sys.exit("the real base is not in " + shared)
    if not os.path.exists(os.path.join(root, "built")):
        print("building %d areas, %d messages into %s..." % (areas, messages, root), flush=True)
        t0 = time.perf_counter()
        build_system(root, areas, messages, os.path.join(shared, found[0]))
        print("built in %.0f s" % (time.perf_counter() - t0), flush=True)
    orig, live = os.path.join(root, "orig"), os.path.join(root, "live")
    config, log = os.path.join(root, "config"), os.path.join(root, "drav.log")
    floor_files, floor_one = os.path.join(root, "floor"), os.path.join(root, "floor.one")
    data_bytes = sum(os.path.getsize(p) for p in files_of(orig) if p.endswith(".sqd"))
    index_bytes = sum(os.path.getsize(p) for p in files_of(orig) if p.endswith(".sqi"))
    counts = zipf_counts(areas, messages)
    print("system: %d areas, %d messages (largest area %d), data files %.0f MB, indexes %.1f MB"
          % (areas, messages, counts[0], data_bytes / 1e6, index_bytes / 1e6))
    with open(os.path.join(root, "built")) as f:
        print("built on %s (the ages of the messages count from then)" % f.read().split()[2])

    t = {k: [] for k in ("pack", "each", "one", "first", "relink", "read1", "read2")}
    kb = {"pack": 0, "first": 0, "relink": 0}
    summary = {}
    for run in range(runs):
        # PACK, then its two floors, on what was copied afresh.
        fresh_copy(orig, live)
        remove(log)
        os.sync()
        secs, peak, out = timed_drav([drav, "PACK", "-c" + config, "-l" + log], root)
        check_log(log)
        t["pack"].append(secs)
        kb["pack"] = max(kb["pack"], peak)
        old = sum(int(x) for x in re.findall(rb"Old: *(\d+)", out))
        new = sum(int(x) for x in re.findall(rb"New: *(\d+)", out))
        summary["pack"] = "PACK: %d bytes of data files to %d (%.1f %% saved)" % (
            old, new, 100.0 * (old - new) / old if old else 0)
        remove(floor_files)
        os.sync()
        t["each"].append(timed_here(copy_each, orig, floor_files))
        remove(floor_files)
        remove(floor_one)
        os.sync()
        t["one"].append(timed_here(copy_one, orig, floor_one))
        remove(floor_one)

        # LINK -a twice on a fresh copy, each beside a read of the data files.
        fresh_copy(orig, live)
        remove(log)
        for kind, read in (("first", "read1"), ("relink", "read2")):
            os.sync()
            secs, peak, out = timed_drav([drav, "LINK", "-a", "-c" + config, "-l" + log], root)
            check_log(log)
            t[kind].append(secs)
            kb[kind] = max(kb[kind], peak)
            summary[kind] = "LINK %s: %d link(s) in %d area(s)" % (
                kind, sum(int(x) for x in re.findall(rb"(\d+) link\(s\)", out)),
                len(re.findall(rb"link\(s\)", out)))
            os.sync()
            t[read].append(timed_here(read_data_files, live))
        print("round %d: PACK %.2f s, copy each %.2f s, copy one %.2f s; LINK first %.2f s, "
              "relink %.2f s, read %.2f s %.2f s" % (
                  run + 1, t["pack"][-1], t["each"][-1], t["one"][-1], t["first"][-1],
                  t["relink"][-1], t["read1"][-1], t["read2"][-1]), flush=True)
    remove(live)

    def ratios(a, b):
        return [x / y for x, y in zip(t[a], t[b])]

    print()
    print("%d areas, %d messages, %d rounds; median [least most]" % (areas, messages, runs))
    print("%-12s %-24s %-40s %-20s %8s" % ("job", "drav s", "floor s", "drav / floor", "peak MB"))
    rows = (("PACK", "pack", (("copy each, synced", "each"), ("copy into one", "one"))),
            ("LINK first", "first", (("read", "read1"),)),
            ("LINK relink", "relink", (("read", "read2"),)))
    for label, job, floors in rows:
        for k, (floor_label, floor) in enumerate(floors):
            print("%-12s %-24s %-40s %-20s %8s" % (
                label if k == 0 else "", spread(t[job]) if k == 0 else "",
                floor_label + " " + spread(t[floor]), spread(ratios(job, floor), "%.2f"),
                "%.1f" % (kb[job] / 1024.0) if k == 0 else ""))
    for key in ("pack", "first", "relink"):
        print(summary[key])


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 1
    drav = os.path.abspath(argv[0])
    if not os.access(drav, os.X_OK):
        sys.exit("no drav at %s (run make)" % drav)
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("/usr/bin/time is needed")
    os.makedirs(WORK, exist_ok=True)
    bench(drav, int(argv[1]), int(os.environ.get("AREAS", "2000")),
          int(os.environ.get("MESSAGES", "400000")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
