#!/usr/bin/python3
"""Converts whole directories of PNG files (damaged ones included) with two
builds of both programs and compares what each run gives: the exit status,
standard output and standard error byte for byte, the output file byte for
byte, and every other file left in the run's directory.

    bench/compare_builds.py OLD_BUILD NEW_BUILD DIR...

Each file is copied as "in.png" into a fresh directory of its own and
converted there by name. Differences are counted by kind; a run whose
status is not 0, where the old build left an output file (empty or cut
short) and the new one leaves none, is counted apart as "failed output
not left", and so is a failed run that leaves fewer work files (those it
leaves unchanged), since those two differ by design where the output is
made whole and the rows go straight into it. Every other
difference is listed and makes the exit status 1.
"""
import os
import shutil
import subprocess
import sys
import tempfile
from collections import Counter

PROGRAMS = (("gorv", ".tif"), ("gorvppm", ".ppm"))
TIMEOUT = 120


def run(program, png, scratch):
    """Runs the program on a copy of png; the status, the two streams and
    every file left (name -> bytes), the input aside."""
    if os.path.exists(scratch):
        shutil.rmtree(scratch)
    os.mkdir(scratch)
    shutil.copyfile(png, os.path.join(scratch, "in.png"))
    try:
        done = subprocess.run([program, "in.png"], cwd=scratch, capture_output=True, timeout=TIMEOUT)
        status = done.returncode
        out, err = done.stdout, done.stderr
    except subprocess.TimeoutExpired:
        status, out, err = "timeout", b"", b""
    files = {}
    for root, _, names in os.walk(scratch):
        for name in names:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, scratch)
            if rel == "in.png":
                continue
            with open(path, "rb") as f:
                files[rel] = f.read()
    return status, out, err, files


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    old_build, new_build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    inputs = []
    for top in sys.argv[3:]:
        for root, _, names in os.walk(top):
            for name in sorted(names):
                path = os.path.join(root, name)
                if os.path.isfile(path) and not name.endswith((".md", "LICENSE")) and name != "LICENSE":
                    inputs.append(path)
    inputs.sort()
    counts = Counter()
    listed = []
    with tempfile.TemporaryDirectory(prefix="gorv-compare-") as scratch:
        for png in inputs:
            for program, extension in PROGRAMS:
                output = "in" + extension
                old = run(os.path.join(old_build, program), png, os.path.join(scratch, "old"))
                new = run(os.path.join(new_build, program), png, os.path.join(scratch, "new"))
                counts["runs"] += 1
                counts["status %s" % new[0]] += 1
                if old == new:
                    counts["identical"] += 1
                    continue
                same_run = old[:3] == new[:3]
                old_files, new_files = old[3], new[3]
                work_old = {k: v for k, v in old_files.items() if k != output}
                work_new = {k: v for k, v in new_files.items() if k != output}
                # Work files a failed run leaves: the same, or fewer (each
                # left as it was), where the new build made fewer.
                fewer = set(work_new) <= set(work_old) and all(work_new[k] == work_old[k] for k in work_new)
                output_gone = output in old_files and output not in new_files
                if same_run and old[0] != 0 and output_gone and work_old == work_new:
                    counts["failed output not left"] += 1
                    continue
                if same_run and old[0] != 0 and old_files.get(output) == new_files.get(output) and fewer:
                    counts["fewer work files left"] += 1
                    continue
                if same_run and old[0] != 0 and output_gone and fewer:
                    counts["failed output not left, fewer work files left"] += 1
                    continue
                counts["DIFFERENT"] += 1
                listed.append("%s %s: status %s/%s, stderr %s, stdout %s, files %s / %s" % (
                    program, png, old[0], new[0], old[2] == new[2], old[1] == new[1],
                    sorted(old_files), sorted(new_files)))
    for line in listed:
        print(line)
    print("inputs: %d" % len(inputs))
    for key in sorted(counts):
        print("%s: %d" % (key, counts[key]))
    return 1 if listed else 0


if __name__ == "__main__":
    sys.exit(main())
