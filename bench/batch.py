#!/usr/bin/python3
"""A batch of files converted side by side: GNU parallel running one gorv
per job slot, as the README shows, with each conversion on 1 thread against
each on several, in one run.

    /usr/bin/python3 bench/batch.py [--files 50] [--jobs 2] [--threads 1,2]
                                    [--rounds 5] [--programs-dir DIR] [--cpus 0,1]

What it does, in order:
  1. builds the Release programs and make_photo_png in build-bench/ (or takes
     gorv from --programs-dir);
  2. writes --files inputs of 3000 x 2000 once into the data directory: RGB,
     RGBA, RGB 16-bit and grey 8-bit in turn, zlib levels 1 to 9 in turn, so
     the batch is not one file many times over (each holds 2 MiB or more of
     image data, so each takes the parallel path when its threads allow);
  3. converts the whole batch once per thread count and checks that every
     output is the same bytes for every thread count (the warm-up);
  4. times --rounds rounds; a round runs the batch once per thread count, the
     order rotating from round to round, each batch into a fresh directory
     with a directory per job slot, as the README shows for side-by-side jobs
     (`parallel -j JOBS gorv --threads T -o OUT/slot{%}/{#}.tif {}`: jobs
     writing into one directory would take turns on its lock), pinned to
     --cpus when given (taskset), so that the jobs keep every allowed core busy;
  5. prints per thread count the median, fastest and slowest batch and the
     median's ratio to the batch on one thread.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KINDS = ["rgb8", "rgba8", "rgb16", "grey8"]
WIDTH, HEIGHT = 3000, 2000


def build(build_dir, with_programs):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DGORV_BENCH=ON",
                    "-DGORV_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    targets = ["make_photo_png"] + (["gorv"] if with_programs else [])
    subprocess.run(["cmake", "--build", build_dir, "-j", "4", "--target"] + targets, check=True,
                   stdout=subprocess.DEVNULL)


def make_inputs(count, data_dir, maker):
    os.makedirs(data_dir, exist_ok=True)
    names = []
    for i in range(count):
        kind, level = KINDS[i % len(KINDS)], 1 + i % 9
        path = os.path.join(data_dir, f"batch-{i:03d}-{kind}-l{level}.png")
        if not os.path.exists(path):
            part = path + ".part"
            subprocess.run([maker, kind, str(WIDTH), str(HEIGHT), str(level), "0", part], check=True)
            os.replace(part, path)
        names.append(path)
    return names


def run_batch(gorv, inputs, jobs, threads, cpus, out_dir):
    """Converts the batch into out_dir; returns the wall-clock seconds."""
    # A directory per job slot: conversions into one directory take turns
    # (each holds the directory's lock), which would time them one by one.
    os.makedirs(out_dir)
    for slot in range(1, jobs + 1):
        os.makedirs(os.path.join(out_dir, f"slot{slot}"))
    command = ["parallel", "--will-cite", "-j", str(jobs), gorv, "--threads", str(threads), "-o",
               os.path.join(out_dir, "slot{%}", "{#}.tif"), "{}", ":::"] + inputs
    if cpus:
        command = ["taskset", "-c", cpus] + command
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"the batch with --threads {threads} failed ({done.returncode}): {done.stderr.decode()[:500]}")
    return seconds


def outputs(out_dir):
    """The batch's outputs by job number, whichever slot wrote them."""
    found = {}
    for slot in os.listdir(out_dir):
        for name in os.listdir(os.path.join(out_dir, slot)):
            found[name] = os.path.join(out_dir, slot, name)
    return found


def same_outputs(first, other, count):
    a, b = outputs(first), outputs(other)
    if len(a) != count or sorted(a) != sorted(b):
        return False
    for name, path in a.items():
        with open(path, "rb") as x, open(b[name], "rb") as y:
            if x.read() != y.read():
                return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=50)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="parallel's job slots")
    parser.add_argument("--threads", default="1,2", help="comma-separated thread counts for each conversion")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpus", default="", help="pin the batch to these processors (taskset -c)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--programs-dir", default="", help="time the gorv found there")
    parser.add_argument("--data", default="/tmp/gorv-bench-data")
    args = parser.parse_args()
    threads = [int(n) for n in args.threads.split(",") if n]
    if not threads or min(threads) < 1 or args.files < 1 or args.rounds < 1:
        sys.exit("--threads, --files and --rounds take whole numbers from 1")
    if not shutil.which("parallel"):
        sys.exit("GNU parallel is needed (Debian's parallel)")

    build(args.build, not args.programs_dir)
    gorv = os.path.join(args.programs_dir or args.build, "gorv")
    inputs = make_inputs(args.files, os.path.join(args.data, "batch-v1"),
                         os.path.join(args.build, "bench", "make_photo_png"))
    scratch = tempfile.mkdtemp(prefix="gorv-batch-", dir=args.data)
    try:
        # The warm-up, checked: every thread count writes the same files.
        warm = {}
        for t in threads:
            warm[t] = os.path.join(scratch, f"warm-t{t}")
            run_batch(gorv, inputs, args.jobs, t, args.cpus, warm[t])
        for t in threads[1:]:
            if not same_outputs(warm[threads[0]], warm[t], len(inputs)):
                sys.exit(f"the outputs with --threads {t} differ from those with --threads {threads[0]}")
        for t in threads:
            shutil.rmtree(warm[t])

        times = {t: [] for t in threads}
        for r in range(args.rounds):
            order = threads[r % len(threads):] + threads[:r % len(threads)]
            for t in order:
                out = os.path.join(scratch, f"r{r}-t{t}")
                times[t].append(run_batch(gorv, inputs, args.jobs, t, args.cpus, out))
                shutil.rmtree(out)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    base = statistics.median(times[threads[0]])
    print(f"{len(inputs)} files of {WIDTH} x {HEIGHT}, parallel -j {args.jobs}"
          f"{', cpus ' + args.cpus if args.cpus else ''}, {args.rounds} rounds")
    print(f"   {'threads':>8} {'median s':>9} {'fastest':>8} {'slowest':>8}  x threads {threads[0]}")
    for t in threads:
        m = statistics.median(times[t])
        print(f"   {t:>8} {m:9.3f} {min(times[t]):8.3f} {max(times[t]):8.3f}  {m / base:9.2f}")
    load = os.getloadavg()
    print(f"load average at the end: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")


if __name__ == "__main__":
    main()
