#!/usr/bin/env python3
"""Times drav against the floors of its work, side by side in one run.

  floor_bench.py link DRAV RUNS SIZE...
      For each size (messages), a generated Squish area (every message with a
      MSGID, a third of them replies) is copied afresh from its unlinked
      original before each run, and `drav LINK -a` runs twice on it: the
      first link, which writes the links, and the relink, which finds them in
      place. The floor of each is a read of the data file, `dd bs=1M` to
      /dev/null: the median of three, timed right before it.
  floor_bench.py pack DRAV RUNS SIZE...
      For each size, a base replicated from a sample base (or synthetic
      messages), a tenth too old for its keep_days, is copied afresh before
      each run and packed with `drav PACKFILE`; the floor is a crash-safe copy
      of the same data file, `dd bs=1M conv=fsync`. The file system is synced
      before each timing, so that the write-back of one never falls into the
      next.

Every timing is of the whole command (start to exit). Prints per size the
median, the least and the most of the ratios to the floor over RUNS runs, the
medians of the times, and the peak memory per message (the largest of all
runs); for link, the growth of the median times from each size to the next.
The bases are built once into bench/work/ (git-ignored) and kept.
"""
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WORK = os.path.join(HERE, "work")


def timed(argv, cwd=None):
    """Runs argv; returns (wall seconds, peak resident KB, stdout bytes)."""
    out = subprocess.PIPE
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, cwd=cwd, stdout=out, stderr=subprocess.DEVNULL)
    data = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    t1 = time.perf_counter()
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit("%s failed with %d" % (" ".join(argv), p.returncode))
    return t1 - t0, usage.ru_maxrss, data


def median(values):
    v = sorted(values)
    return v[(len(v) - 1) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def spread(ratios):
    return "%5.2f  [%5.2f %5.2f]" % (median(ratios), min(ratios), max(ratios))


def copy_base(src, dst):
    """Copies SRC.SQD and SRC.SQI to DST.*, as cp does."""
    for ext in (".SQD", ".SQI"):
        if os.path.exists(dst + ext):
            os.unlink(dst + ext)
        shutil.copyfile(src + ext, dst + ext)


def read_floor(path):
    """The median of three reads of the file, right after each other."""
    return median([timed(["dd", "if=" + path, "of=/dev/null", "bs=1M", "status=none"])[0]
                   for _ in range(3)])


def link_bench(drav, runs, sizes):
    for n in sizes:
        orig = os.path.join(WORK, "area%d" % n, "echo")
        if not os.path.exists(orig + ".SQI"):
            print("building a Squish area of %d messages..." % n, flush=True)
            os.makedirs(os.path.dirname(orig), exist_ok=True)
            subprocess.run([sys.executable, os.path.join(HERE, "basegen.py"), "squish", orig,
                            str(n)], check=True)
        live = os.path.join(WORK, "live%d" % n)
        os.makedirs(live, exist_ok=True)
        subprocess.run([sys.executable, os.path.join(HERE, "basegen.py"), "config",
                        os.path.join(live, "FASTECHO.CFG"),
                        "BENCH.AREA:2:" + os.path.join(live, "echo")], check=True)
    results = {n: {"first": [], "relink": [], "floor": [], "t_first": [], "t_relink": [],
                   "kb": 0, "line": b""} for n in sizes}
    for run in range(runs):
        for n in sizes:
            live = os.path.join(WORK, "live%d" % n)
            data = os.path.join(live, "echo.SQD")
            copy_base(os.path.join(WORK, "area%d" % n, "echo"), os.path.join(live, "echo"))
            r = results[n]
            for kind in ("first", "relink"):
                os.sync()
                floor = read_floor(data)
                t, kb, out = timed([drav, "LINK", "-a"], cwd=live)
                r[kind].append(t / floor)
                r["t_" + kind].append(t)
                r["floor"].append(floor)
                r["kb"] = max(r["kb"], kb)
                r["line"] = [l for l in out.split(b"\n") if b"link(s)" in l][-1]
            print("run %d, %7d messages: first %.3f s, relink %.3f s, read floor %.3f s"
                  % (run + 1, n, r["t_first"][-1], r["t_relink"][-1], r["floor"][-1]),
                  flush=True)
    print()
    print("LINK -a against dd bs=1M of the data file to /dev/null, %d runs" % runs)
    print("%9s %22s %22s %8s %8s %8s %10s" % ("messages", "first: median [min max]",
                                          "relink: median [min max]", "floor s", "first s",
                                          "relink s", "bytes/msg"))
    for n in sizes:
        r = results[n]
        print("%9d %22s %22s %8.3f %8.3f %8.3f %10.1f" % (
            n, spread(r["first"]), spread(r["relink"]), median(r["floor"]),
            median(r["t_first"]), median(r["t_relink"]), r["kb"] * 1024.0 / n))
    for a, b in zip(sizes, sizes[1:]):
        print("growth %d -> %d messages (x%.1f): first %.2f, relink %.2f" % (
            a, b, b / a, median(results[b]["t_first"]) / median(results[a]["t_first"]),
            median(results[b]["t_relink"]) / median(results[a]["t_relink"])))
    for n in sizes:
        print("%9d: %s" % (n, results[n]["line"].decode(errors="replace").split("\b")[-1]))


def pack_bench(drav, runs, sizes):
    source = os.environ.get("SOURCE")
    if source is None:
        shared = os.path.join(HERE, "..", "..", "shared", "data", "real-echo")
        found = sorted(f for f in os.listdir(shared) if f.lower().endswith(".sqd")) \
            if os.path.isdir(shared) else []
        source = os.path.join(shared, found[0]) if found else ""
    for n in sizes:
        orig = os.path.join(WORK, "pack%d" % n)
        if not os.path.exists(orig + ".SQI"):
            print("building a base of %d messages%s..." % (n, " from " + source if source else ""),
                  flush=True)
            subprocess.run([sys.executable, os.path.join(HERE, "make_base.py"), orig, "0",
                            source, "30", str(n)], check=True)
    live = os.path.join(WORK, "pack")
    copy = os.path.join(WORK, "copy.SQD")
    results = {n: {"ratio": [], "pack": [], "copy": [], "kb": 0, "bytes": 0} for n in sizes}
    for run in range(runs):
        for n in sizes:
            r = results[n]
            copy_base(os.path.join(WORK, "pack%d" % n), live)
            r["bytes"] = os.path.getsize(live + ".SQD")
            os.sync()
            t_copy = timed(["dd", "if=" + live + ".SQD", "of=" + copy, "bs=1M", "conv=fsync",
                            "status=none"])[0]
            os.unlink(copy)
            os.sync()
            t_pack, kb, _ = timed([drav, "PACKFILE", "pack.SQD", "-lDRAV.LOG"], cwd=WORK)
            r["ratio"].append(t_pack / t_copy)
            r["pack"].append(t_pack)
            r["copy"].append(t_copy)
            r["kb"] = max(r["kb"], kb)
            print("run %d, %7d messages: pack %.3f s, copy %.3f s" % (run + 1, n, t_pack, t_copy),
                  flush=True)
    for ext in (".SQD", ".SQI"):
        if os.path.exists(live + ext):
            os.unlink(live + ext)
    print()
    print("PACKFILE against dd bs=1M conv=fsync of the data file, %d runs" % runs)
    print("%9s %8s %22s %8s %8s %10s" % ("messages", "MB", "ratio: median [min max]", "pack s",
                                      "copy s", "peak MB"))
    for n in sizes:
        r = results[n]
        print("%9d %8.0f %22s %8.3f %8.3f %10.1f" % (
            n, r["bytes"] / 1e6, spread(r["ratio"]), median(r["pack"]), median(r["copy"]),
            r["kb"] / 1024.0))


def main(argv):
    if len(argv) < 4 or argv[0] not in ("link", "pack"):
        sys.stderr.write(__doc__)
        return 1
    drav = os.path.abspath(argv[1])
    runs = int(argv[2])
    sizes = [int(s) for s in argv[3:]]
    os.makedirs(WORK, exist_ok=True)
    (link_bench if argv[0] == "link" else pack_bench)(drav, runs, sizes)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
