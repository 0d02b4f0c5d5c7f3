#!/usr/bin/python3
"""Whole conversions of large photo-like PNG files: gorv and gorvppm side by
side with the converters people use, in one run.

    /usr/bin/python3 bench/whole_program.py [--images a,b] [--programs a,b] [--runs N]

What it does, in order:
  1. installs the Debian packages it needs if any is missing (apt-get);
  2. builds the Release programs and its three helpers in build-bench/
     (make_photo_png writes the inputs, check_output checks the outputs,
     run_measured starts each run and measures it);
  3. writes the input images once and keeps them in the data directory
     (under a name that carries the generator's version, so reruns reuse them);
  4. per image: runs every program once in a fresh directory and checks its
     output against libpng's decoding of the PNG (exactly, at the PNG's depth
     and layout, for gorv and gorvppm; for a peer any equivalent form). A peer
     whose output does not hold the same pixels is left out with a note and not
     timed. This checked run is each program's warm-up;
  5. per image: times --runs rounds (5 by default); each round runs every
     program once, the order rotating from round to round, each run in a fresh
     directory holding a hard link to the input, the output deleted after it;
  6. prints per image each program's median wall-clock time, its ratio to the
     fastest peer's median, and its peak resident memory (ru_maxrss from wait4
     in run_measured, the largest over the timed runs), then whether gorv and
     gorvppm meet their targets: ratio below 1.0 and peak memory below 4 MiB.

The peers write uncompressed TIFF, as gorv does (--peer-format pnm makes them
write PNM instead); pngtopnm always writes PNM. ImageMagick runs with a policy
file (in the data directory) that lifts the default pixel-cache limits, which
would otherwise send the large images to disk or refuse the 20000-pixel one.
Peers may use both cores (vips, ImageMagick, GraphicsMagick do); the times are
wall-clock times of whole processes, start-up included.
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

# Bump when make_photo_png's output changes, so cached inputs are made anew.
GENERATOR_VERSION = 1

# name: (kind, width, height, zlib level (0 = stored blocks), Adam7, what it is)
IMAGES = {
    "rgb8-l6": ("rgb8", 6000, 4000, 6, 0, "6000x4000 RGB 8-bit, zlib level 6"),
    "rgb8-l1": ("rgb8", 6000, 4000, 1, 0, "6000x4000 RGB 8-bit, zlib level 1"),
    "rgb8-l9": ("rgb8", 6000, 4000, 9, 0, "6000x4000 RGB 8-bit, zlib level 9"),
    "rgb8-stored": ("rgb8", 6000, 4000, 0, 0, "6000x4000 RGB 8-bit, stored blocks"),
    "rgb8-adam7": ("rgb8", 6000, 4000, 6, 1, "6000x4000 RGB 8-bit, Adam7, zlib level 6"),
    "rgb16": ("rgb16", 3000, 2000, 6, 0, "3000x2000 RGB 16-bit, zlib level 6"),
    "rgba8": ("rgba8", 6000, 4000, 6, 0, "6000x4000 RGBA 8-bit, zlib level 6"),
    "grey8": ("grey8", 8000, 8000, 6, 0, "8000x8000 grey 8-bit, zlib level 6"),
    "palette8": ("palette8", 4000, 4000, 6, 0, "4000x4000 palette 8-bit, zlib level 6"),
    "page1": ("page1", 16000, 16000, 6, 0, "16000x16000 grey 1-bit page, zlib level 6"),
    "rgb8-20k": ("rgb8", 20000, 20000, 6, 0, "20000x20000 RGB 8-bit, zlib level 6"),
}
COLOUR_KINDS = {"rgb8", "rgb16", "rgba8"}

OURS = ["gorv", "gorvppm"]
PEERS = ["vips", "graphicsmagick", "imagemagick", "pngtopnm", "pillow"]

PACKAGES = ["cmake", "g++", "zlib1g-dev", "libpng-dev", "libtiff-dev", "libbenchmark-dev", "libdeflate-dev",
            "libvips-tools", "graphicsmagick", "imagemagick", "netpbm", "python3-pil"]

RATIO_TARGET = 1.0
RATIO_AIM = 0.7
RSS_TARGET_MIB = 4.0

PILLOW_CODE = """
import sys
from PIL import Image
Image.MAX_IMAGE_PIXELS = None
image = Image.open(sys.argv[1])
if sys.argv[2].endswith(".pnm") and image.mode not in ("1", "L", "I", "RGB"):
    image = image.convert("RGB")
image.save(sys.argv[2])
"""

IMAGEMAGICK_POLICY = """<?xml version="1.0" encoding="UTF-8"?>
<policymap>
  <policy domain="resource" name="memory" value="16GiB"/>
  <policy domain="resource" name="map" value="32GiB"/>
  <policy domain="resource" name="width" value="1MP"/>
  <policy domain="resource" name="height" value="1MP"/>
  <policy domain="resource" name="area" value="16GP"/>
  <policy domain="resource" name="disk" value="64GiB"/>
</policymap>
"""


def say(text=""):
    print(text, flush=True)


# ---------------------------------------------------------------------------
# Setting up: packages, build, inputs.

def install_missing_packages():
    missing = []
    for package in PACKAGES:
        status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
        if "install ok installed" not in status.stdout:
            missing.append(package)
    if missing:
        say(f"installing {' '.join(missing)}")
        subprocess.run(["apt-get", "update", "-qq"], check=True)
        subprocess.run(["apt-get", "install", "-y", "-qq"] + missing, check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def build(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DGORV_BENCH=ON", "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", "gorv", "gorvppm", "make_photo_png",
                    "check_output", "run_measured"], check=True, stdout=subprocess.DEVNULL)


def make_inputs(names, data_dir, generator, shrink):
    directory = os.path.join(data_dir, f"inputs-v{GENERATOR_VERSION}")
    os.makedirs(directory, exist_ok=True)
    paths = {}
    for name in names:
        kind, width, height, level, interlace, _ = IMAGES[name]
        width, height = max(1, width // shrink), max(1, height // shrink)
        path = os.path.join(directory, f"{name}.png" if shrink == 1 else f"{name}-shrunk{shrink}.png")
        if not os.path.exists(path):
            say(f"writing {path}")
            start = time.perf_counter()
            subprocess.run([generator, kind, str(width), str(height), str(level), str(interlace), path + ".part"],
                           check=True)
            os.replace(path + ".part", path)
            say(f"  {os.path.getsize(path) / 1e6:.1f} MB in {time.perf_counter() - start:.0f} s")
        paths[name] = path
    return paths


# ---------------------------------------------------------------------------
# The programs. Each gives its command in a run directory holding image.png.

def imagemagick_binary():
    for candidate in ["/usr/bin/convert-im6.q16", "/usr/bin/magick"]:
        if os.path.exists(candidate):
            return candidate
    real = os.path.realpath("/usr/bin/convert")
    if os.path.exists(real) and os.path.basename(real) != "gm":
        return real
    sys.exit("ImageMagick's convert not found")


class Program:
    def __init__(self, name, argv, output, stdout_to_output=False, env=None):
        self.name = name
        self.argv = argv                      # command, run in the run directory
        self.output = output                  # the file it writes there
        self.stdout_to_output = stdout_to_output
        self.env = env
        self.check_mode = "exact" if name in OURS else "equivalent"


def programs_for(names, build_dir, data_dir, peer_format):
    policy_dir = os.path.join(data_dir, "imagemagick-policy")
    os.makedirs(policy_dir, exist_ok=True)
    with open(os.path.join(policy_dir, "policy.xml"), "w") as f:
        f.write(IMAGEMAGICK_POLICY)
    out = "out.tif" if peer_format == "tif" else "out.pnm"
    # Without it the Magicks would carry the PNG's deflate over into the TIFF;
    # for PNM it would ask for the plain (text) form instead.
    uncompressed = ["-compress", "None"] if peer_format == "tif" else []
    all_programs = {
        "gorv": Program("gorv", [os.path.join(build_dir, "gorv"), "image.png"], "image.tif"),
        "gorvppm": Program("gorvppm", [os.path.join(build_dir, "gorvppm"), "image.png"], "image.ppm"),
        "vips": Program("vips", ["vips", "copy", "image.png",
                                 "out.tif[compression=none]" if peer_format == "tif" else out], out),
        "graphicsmagick": Program("graphicsmagick", ["gm", "convert", "image.png"] + uncompressed + [out], out),
        "imagemagick": Program("imagemagick", [imagemagick_binary(), "image.png"] + uncompressed + [out], out,
                               env=dict(os.environ, MAGICK_CONFIGURE_PATH=policy_dir)),
        "pngtopnm": Program("pngtopnm", ["pngtopnm", "image.png"], "out.pnm", stdout_to_output=True),
        "pillow": Program("pillow", ["/usr/bin/python3", "-c", PILLOW_CODE, "image.png", out], out),
    }
    return [all_programs[n] for n in names]


# ---------------------------------------------------------------------------
# Running.

class Result:
    def __init__(self, status, seconds, maxrss_kib, run_dir):
        self.status = status
        self.seconds = seconds
        self.maxrss_kib = maxrss_kib
        self.run_dir = run_dir


def run_once(program, input_path, runs_dir, launcher, keep=False):
    """Runs the program in a fresh directory through the launcher; returns its
    exit status, wall time and peak resident memory. The directory goes
    unless `keep`."""
    run_dir = tempfile.mkdtemp(prefix="run-", dir=runs_dir)
    os.link(input_path, os.path.join(run_dir, "image.png"))
    stderr_path, result_path = run_dir + ".stderr", run_dir + ".result"
    with open(stderr_path, "wb") as stderr:
        stdout = open(os.path.join(run_dir, program.output), "wb") if program.stdout_to_output \
            else subprocess.DEVNULL
        try:
            subprocess.run([launcher, result_path] + program.argv, cwd=run_dir, stdout=stdout, stderr=stderr,
                           env=program.env, check=True)
        finally:
            if stdout is not subprocess.DEVNULL:
                stdout.close()
    with open(result_path) as f:
        status, seconds, maxrss_kib = f.read().split()
    result = Result(int(status), float(seconds), int(maxrss_kib), run_dir)
    with open(stderr_path, "rb") as f:
        result.stderr = f.read().decode(errors="replace").strip()
    os.remove(stderr_path)
    os.remove(result_path)
    if not keep:
        shutil.rmtree(run_dir)
    return result


def check(program, image_name, input_path, runs_dir, checker, launcher):
    """The checked warm-up run: returns ("ok", form), ("refused", text) or
    ("excluded", reason)."""
    result = run_once(program, input_path, runs_dir, launcher, keep=True)
    try:
        if program.name == "gorvppm" and IMAGES[image_name][0] not in COLOUR_KINDS:
            if result.status == 5:
                return "refused", "refused (exit 5): not a colour image"
            if result.status != 0:
                return "excluded", f"exit status {result.status}: {result.stderr[-200:]}"
        if result.status != 0:
            return "excluded", f"exit status {result.status}: {result.stderr[-200:]}"
        output = os.path.join(result.run_dir, program.output)
        verdict = subprocess.run([checker, program.check_mode, input_path, output], capture_output=True, text=True)
        text = (verdict.stdout.strip() or verdict.stderr.strip())
        if verdict.returncode != 0:
            return "excluded", f"output not equivalent: {text}"
        return "ok", text[3:] if text.startswith("ok ") else text
    finally:
        shutil.rmtree(result.run_dir)


def mib(kib):
    return kib / 1024.0


def bench_image(name, input_path, programs, runs, runs_dir, helpers):
    checker, launcher = helpers
    what = IMAGES[name][5]
    if not input_path.endswith(f"{name}.png"):
        what += ", shrunk to " + os.path.basename(input_path)
    say()
    say(f"== {name}: {what} ({os.path.getsize(input_path) / 1e6:.1f} MB; load average {os.getloadavg()[0]:.1f})")
    states = {}
    for program in programs:
        states[program.name] = check(program, name, input_path, runs_dir, checker, launcher)
        state, text = states[program.name]
        if state == "excluded":
            say(f"   note: {program.name} not timed, {text}")
    timed = [p for p in programs if states[p.name][0] == "ok"]
    seconds = {p.name: [] for p in timed}
    rss = {p.name: 0 for p in timed}
    failures = {}
    for round_no in range(runs):
        shift = round_no % len(timed) if timed else 0
        for program in timed[shift:] + timed[:shift]:
            if program.name in failures:
                continue
            result = run_once(program, input_path, runs_dir, launcher)
            if result.status != 0:
                failures[program.name] = f"timed run failed, exit status {result.status}: {result.stderr[-200:]}"
                continue
            seconds[program.name].append(result.seconds)
            rss[program.name] = max(rss[program.name], result.maxrss_kib)
    for program_name, text in failures.items():
        states[program_name] = ("excluded", text)
        say(f"   note: {program_name} dropped, {text}")

    medians = {p.name: statistics.median(seconds[p.name]) for p in timed if p.name not in failures}
    peer_medians = {n: s for n, s in medians.items() if n not in OURS}
    fastest = min(peer_medians, key=peer_medians.get) if peer_medians else None
    say(f"   {'program':15} {'median s':>9} {'spread':>7} {'ratio':>6} {'peak RSS MiB':>13}  output")
    summary = {}
    for program in programs:
        state, text = states[program.name]
        if state != "ok":
            say(f"   {program.name:15} {'-':>9} {'-':>7} {'-':>6} {'-':>13}  {state}")
            continue
        median = medians[program.name]
        times = seconds[program.name]
        spread = (max(times) - min(times)) / median if median else 0
        ratio = median / peer_medians[fastest] if fastest else None
        mark = " *" if program.name == fastest else "  "
        shown = f"{ratio:6.2f}" if ratio is not None else f"{'-':>6}"
        say(f"   {program.name:15} {median:9.3f} {100 * spread:6.0f}% {shown} {mib(rss[program.name]):13.1f}"
            f"{mark}{text}")
        summary[program.name] = (ratio, mib(rss[program.name]))
    if fastest:
        say(f"   (* fastest peer: {fastest}; ratio = median / its median; spread = (max - min) / median "
            f"over {runs} runs)")
    verdicts = {"fastest": fastest}
    for ours in OURS:
        if ours not in states:
            continue
        state, text = states[ours]
        if state == "refused":
            say(f"   {ours}: refused, as it should for this image")
            verdicts[ours] = "refused"
        elif state != "ok":
            say(f"   {ours}: MISSES: {text}")
            verdicts[ours] = "failed"
        elif fastest:
            ratio, peak = summary[ours]
            verdict = "meets the targets" if ratio < RATIO_TARGET and peak < RSS_TARGET_MIB else "MISSES"
            say(f"   {ours}: ratio {ratio:.2f} ({'<' if ratio < RATIO_TARGET else '>='} {RATIO_TARGET}, aim "
                f"{RATIO_AIM}), peak {peak:.1f} MiB ({'<' if peak < RSS_TARGET_MIB else '>='} "
                f"{RSS_TARGET_MIB:.0f}): {verdict}")
            verdicts[ours] = summary[ours]
        else:
            say(f"   {ours}: no peer timed; peak {summary[ours][1]:.1f} MiB")
            verdicts[ours] = summary[ours]
    return verdicts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--images", default=",".join(IMAGES),
                        help="comma-separated, from: " + ", ".join(IMAGES) + " (default: all)")
    parser.add_argument("--programs", default=",".join(OURS + PEERS),
                        help="comma-separated, from: " + ", ".join(OURS + PEERS) + " (default: all)")
    parser.add_argument("--runs", type=int, default=5, help="timed rounds per image (default 5)")
    parser.add_argument("--peer-format", choices=["tif", "pnm"], default="tif",
                        help="what the peers write (pngtopnm always writes PNM)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"), help="build directory")
    parser.add_argument("--data", default="/tmp/gorv-bench-data",
                        help="where inputs are kept and runs happen (needs some 4 GB free for every image)")
    parser.add_argument("--shrink", type=int, default=1,
                        help="divide every image's width and height by this, for a quick trial of the machinery")
    parser.add_argument("--no-install", action="store_true", help="do not install missing Debian packages")
    args = parser.parse_args()

    names = [n for n in args.images.split(",") if n]
    program_names = [n for n in args.programs.split(",") if n]
    for n in names:
        if n not in IMAGES:
            parser.error(f"unknown image {n}")
    for n in program_names:
        if n not in OURS + PEERS:
            parser.error(f"unknown program {n}")
    if args.shrink < 1:
        parser.error("--shrink must be at least 1")
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if args.runs < 5:
        say(f"note: {args.runs} timed runs; the benchmark's figures are medians of at least 5")

    if not args.no_install:
        install_missing_packages()
    build_dir = os.path.abspath(args.build)
    build(build_dir)
    data_dir = os.path.abspath(args.data)
    os.makedirs(data_dir, exist_ok=True)
    inputs = make_inputs(names, data_dir, os.path.join(build_dir, "bench", "make_photo_png"),
                         args.shrink)
    programs = programs_for(program_names, build_dir, data_dir, args.peer_format)
    helpers = (os.path.join(build_dir, "bench", "check_output"), os.path.join(build_dir, "bench", "run_measured"))
    runs_dir = os.path.join(data_dir, "runs")
    os.makedirs(runs_dir, exist_ok=True)

    say(f"{len(program_names)} programs, {args.runs} timed rounds per image after a checked warm-up run; "
        f"peers write {args.peer_format}")
    results = {}
    for name in names:
        results[name] = bench_image(name, inputs[name], programs, args.runs, runs_dir, helpers)

    say()
    say("== summary: ratio to the fastest peer, peak RSS in MiB")
    say(f"   {'image':12} {'fastest peer':15} " + " ".join(f"{o + ' ratio':>14} {'RSS':>5}" for o in OURS))
    for name, result in results.items():
        cells = []
        for ours in OURS:
            value = result.get(ours, "not run")
            if isinstance(value, tuple):
                ratio = f"{value[0]:14.2f}" if value[0] is not None else f"{'-':>14}"
                cells.append(f"{ratio} {value[1]:5.1f}")
            else:
                cells.append(f"{value:>14} {'':>5}")
        say(f"   {name:12} {result['fastest'] or '-':15} " + " ".join(cells))


if __name__ == "__main__":
    main()
