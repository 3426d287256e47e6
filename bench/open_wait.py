#!/usr/bin/env python3
"""Times open() of files by another program while a command runs.

  open_wait.py [--interval MS] [--read-only] [--samples OUT] FILE... -- COMMAND...
      starts COMMAND (its output thrown away) and, until it ends, opens and
      closes each FILE in turn every MS milliseconds (default 20), by name, for
      reading and writing as a tosser does (--read-only: for reading only),
      timing each open(). An open() waits in the kernel as long as the file's
      lease holder takes to let go. Prints

        open <FILE> <opens> <median ms> <max ms> <failed opens>
        command <exit code> <seconds>

      and appends "<FILE> <ms>" per open to OUT when given.
  open_wait.py --summary OUT
      prints "<FILE> <opens> <median ms> <max ms>" per file of OUT, then
      "all <opens> <median ms> <max ms>".
"""
import os
import statistics
import subprocess
import sys
import time


def summary(path):
    times = {}
    with open(path) as f:
        for line in f:
            name, ms = line.rsplit(" ", 1)
            times.setdefault(name, []).append(float(ms))
    every = []
    for name in sorted(times):
        t = times[name]
        every += t
        print("%s %d %.3f %.3f" % (name, len(t), statistics.median(t), max(t)))
    if every:
        print("all %d %.3f %.3f" % (len(every), statistics.median(every), max(every)))
    return 0


def main(argv):
    if len(argv) == 2 and argv[0] == "--summary":
        return summary(argv[1])
    interval, flags, samples = 20.0, os.O_RDWR, None
    while argv and argv[0].startswith("--"):
        if argv[0] == "--interval" and len(argv) > 1:
            interval, argv = float(argv[1]), argv[2:]
        elif argv[0] == "--read-only":
            flags, argv = os.O_RDONLY, argv[1:]
        elif argv[0] == "--samples" and len(argv) > 1:
            samples, argv = argv[1], argv[2:]
        elif argv[0] == "--":
            break
        else:
            sys.stderr.write(__doc__)
            return 1
    if "--" not in argv:
        sys.stderr.write(__doc__)
        return 1
    cut = argv.index("--")
    files, command = argv[:cut], argv[cut + 1:]
    if not files or not command:
        sys.stderr.write(__doc__)
        return 1

    times = {f: [] for f in files}
    failed = {f: 0 for f in files}
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tick = start
    while child.poll() is None:
        for f in files:
            t0 = time.monotonic()
            try:
                fd = os.open(f, flags)
            except OSError:
                failed[f] += 1  # between two names of a swap, say
                continue
            times[f].append((time.monotonic() - t0) * 1000.0)
            os.close(fd)
        tick += interval / 1000.0
        pause = tick - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        else:
            tick = time.monotonic()  # a long wait: the next round starts now
    code = child.wait()
    seconds = time.monotonic() - start

    out = open(samples, "a") if samples else None
    for f in files:
        t = times[f]
        median = statistics.median(t) if t else 0.0
        print("open %s %d %.3f %.3f %d" % (f, len(t), median, max(t, default=0.0), failed[f]))
        if out:
            out.writelines("%s %.3f\n" % (f, ms) for ms in t)
    if out:
        out.close()
    print("command %d %.3f" % (code, seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
