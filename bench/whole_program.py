#!/usr/bin/python3
"""Whole conversions of large photo-like PNG files: gorv and gorvppm side by
side with the converters people use, in one run.

    /usr/bin/python3 bench/whole_program.py [--images a,b] [--programs a,b] [--runs N]
                                            [--programs-dir DIR]

What it does, in order:
  1. installs the Debian packages it needs if any is missing (apt-get);
  2. builds the Release programs and its four helpers in build-bench/
     (make_photo_png writes the inputs, check_output checks the outputs,
     run_measured starts each run and measures it, inflate_floor times the
     system zlib and libdeflate on each input's IDAT stream); with
     --programs-dir it times the gorv and gorvppm found there instead (an
     older commit's build, say) and builds only the helpers;
  3. writes the input images once and keeps them in the data directory
     (under a name that carries the generator's version, so reruns reuse them);
  4. per image: runs every program once in a fresh directory and checks its
     output against libpng's decoding of the PNG (exactly, at the PNG's depth
     and layout, for gorv and gorvppm; for a peer any equivalent form). A peer
     whose output does not hold the same pixels is left out with a note and not
     timed. This checked run is each program's warm-up. The floors' warm-up
     inflates the stream with both libraries and checks that they give the
     same bytes, as many as the header calls for;
  5. per image: times --runs rounds (5 by default); each round runs every
     program once, the order rotating from round to round, each run in a fresh
     directory holding a hard link to the input, the output deleted after it;
     the two floors take their turns in the same rotation;
  6. prints per image each program's median wall-clock time, its ratio to the
     fastest peer's median, to vips's ("x vips") and to the floors' ("x zlib",
     "x libdeflate"), and its peak resident memory (ru_maxrss from wait4
     in run_measured, the largest over the timed runs), then whether gorv and
     gorvppm meet their targets: ratio below 1.0 and peak memory below 4 MiB;
     at the end, a summary of the ratios per image.

The peers write uncompressed TIFF, as gorv does (--peer-format pnm makes them
write PNM instead); pngtopnm always writes PNM. ImageMagick runs with a policy
file (in the data directory) that lifts the default pixel-cache limits, which
would otherwise send the large images to disk or refuse the 20000-pixel one.
Peers may use both cores (vips, ImageMagick, GraphicsMagick do); the times are
wall-clock times of whole processes, start-up included.

The floors are not whole processes: inflate_floor reads the PNG and gathers
its IDAT data first, then times only the inflate, in its own process, and
reports that time (start-up and file reading stay out of the floor). zlib
inflates through one reused 256 KiB buffer, discarding the output as it goes;
libdeflate inflates the whole stream into one buffer of the decoded size
(1.2 GB for rgb8-20k), written over once before the clock starts.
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
    "palette8-trns": ("palette8t", 4000, 4000, 6, 0, "4000x4000 palette 8-bit with a tRNS (a cut-out), zlib level 6"),
    "page1": ("page1", 16000, 16000, 6, 0, "16000x16000 grey 1-bit page, zlib level 6"),
    "rgb8-20k": ("rgb8", 20000, 20000, 6, 0, "20000x20000 RGB 8-bit, zlib level 6"),
}
COLOUR_KINDS = {"rgb8", "rgb16", "rgba8"}

OURS = ["gorv", "gorvppm"]
PEERS = ["vips", "graphicsmagick", "imagemagick", "pngtopnm", "pillow"]
# The floors: the system zlib and libdeflate inflating the IDAT stream in memory.
FLOORS = ["zlib", "libdeflate"]
# The peer every table also sets gorv and gorvppm beside.
REFERENCE_PEER = "vips"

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


HELPERS = ["make_photo_png", "check_output", "run_measured", "inflate_floor"]


def build(build_dir, with_programs):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DGORV_BENCH=ON", "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    targets = (["gorv", "gorvppm"] if with_programs else []) + HELPERS
    subprocess.run(["cmake", "--build", build_dir, "-j2", "--target"] + targets, check=True,
                   stdout=subprocess.DEVNULL)


def source_commit():
    """The commit the programs were built from when the script builds them, the
    last one that changed their sources, and whether the tree has changes of
    its own there."""
    def git(*args):
        result = subprocess.run(["git", "-C", ROOT] + list(args), capture_output=True, text=True)
        return result.stdout.strip() if result.returncode == 0 else ""
    head = git("rev-parse", "--short", "HEAD")
    if not head:
        return "an unknown commit"
    sources = ["src", "CMakeLists.txt"]
    last = git("log", "-1", "--format=%h", "--", *sources)
    dirty = git("status", "--porcelain", "--untracked-files=no", "--", *sources)
    return (f"{head} (sources last changed in {last})" + (", with uncommitted changes to them" if dirty else ""))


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
        self.check_mode = "exact" if name in OURS or name.startswith("gorv-t") else "equivalent"


def programs_for(names, programs_dir, data_dir, peer_format, threads=()):
    policy_dir = os.path.join(data_dir, "imagemagick-policy")
    os.makedirs(policy_dir, exist_ok=True)
    with open(os.path.join(policy_dir, "policy.xml"), "w") as f:
        f.write(IMAGEMAGICK_POLICY)
    out = "out.tif" if peer_format == "tif" else "out.pnm"
    # Without it the Magicks would carry the PNG's deflate over into the TIFF;
    # for PNM it would ask for the plain (text) form instead.
    uncompressed = ["-compress", "None"] if peer_format == "tif" else []
    all_programs = {
        "gorv": Program("gorv", [os.path.join(programs_dir, "gorv"), "image.png"], "image.tif"),
        "gorvppm": Program("gorvppm", [os.path.join(programs_dir, "gorvppm"), "image.png"], "image.ppm"),
        "vips": Program("vips", ["vips", "copy", "image.png",
                                 "out.tif[compression=none]" if peer_format == "tif" else out], out),
        "graphicsmagick": Program("graphicsmagick", ["gm", "convert", "image.png"] + uncompressed + [out], out),
        "imagemagick": Program("imagemagick", [imagemagick_binary(), "image.png"] + uncompressed + [out], out,
                               env=dict(os.environ, MAGICK_CONFIGURE_PATH=policy_dir)),
        "pngtopnm": Program("pngtopnm", ["pngtopnm", "image.png"], "out.pnm", stdout_to_output=True),
        "pillow": Program("pillow", ["/usr/bin/python3", "-c", PILLOW_CODE, "image.png", out], out),
    }
    # gorv over N threads, timed as a program of its own beside gorv.
    extra = [Program(f"gorv-t{n}", [os.path.join(programs_dir, "gorv"), "--threads", str(n), "image.png"],
                     "image.tif") for n in threads]
    return [all_programs[n] for n in names] + extra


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


def check_floors(floor_helper, input_path):
    """The floors' warm-up: both libraries inflate the IDAT stream to the same
    bytes, as many as the header calls for. Returns ("ok", text) or
    ("excluded", reason)."""
    verdict = subprocess.run([floor_helper, "check", input_path], capture_output=True, text=True)
    text = verdict.stdout.strip() or verdict.stderr.strip()
    if verdict.returncode != 0:
        return "excluded", text
    return "ok", text[3:] if text.startswith("ok ") else text


def run_floor(floor_helper, library, input_path):
    """One timed inflate by `library`; returns its seconds, or None and the
    reason when it failed. The helper times the inflate itself, in process."""
    result = subprocess.run([floor_helper, library, input_path], capture_output=True, text=True)
    if result.returncode != 0:
        return None, (result.stdout.strip() or result.stderr.strip())[-200:]
    return float(result.stdout.split()[0]), None


def ratio_text(value, reference, width=6):
    if value is None or not reference:
        return f"{'-':>{width}}"
    return f"{value / reference:{width}.2f}"


def bench_image(name, input_path, programs, runs, runs_dir, helpers):
    checker, launcher, floor_helper = helpers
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
    floors = []
    if floor_helper:
        floor_state = check_floors(floor_helper, input_path)
        if floor_state[0] == "ok":
            floors = FLOORS
            floor_text = floor_state[1]
        else:
            say(f"   note: floors not timed, {floor_state[1]}")
    timed = [p for p in programs if states[p.name][0] == "ok"]
    # Programs and floors take their turns in one rotation.
    entries = [("program", p) for p in timed] + [("floor", f) for f in floors]
    seconds = {p.name: [] for p in timed}
    seconds.update({f: [] for f in floors})
    rss = {p.name: 0 for p in timed}
    failures = {}
    for round_no in range(runs):
        shift = round_no % len(entries) if entries else 0
        for kind, entry in entries[shift:] + entries[:shift]:
            if kind == "floor":
                if entry in failures:
                    continue
                floor_seconds, reason = run_floor(floor_helper, entry, input_path)
                if floor_seconds is None:
                    failures[entry] = f"timed inflate failed: {reason}"
                    continue
                seconds[entry].append(floor_seconds)
                continue
            program = entry
            if program.name in failures:
                continue
            result = run_once(program, input_path, runs_dir, launcher)
            if result.status != 0:
                failures[program.name] = f"timed run failed, exit status {result.status}: {result.stderr[-200:]}"
                continue
            seconds[program.name].append(result.seconds)
            rss[program.name] = max(rss[program.name], result.maxrss_kib)
    for entry_name, text in failures.items():
        if entry_name in FLOORS:
            floors = [f for f in floors if f != entry_name]
        else:
            states[entry_name] = ("excluded", text)
        say(f"   note: {entry_name} dropped, {text}")

    medians = {p.name: statistics.median(seconds[p.name]) for p in timed if p.name not in failures}
    medians.update({f: statistics.median(seconds[f]) for f in floors})
    peer_medians = {n: s for n, s in medians.items() if n in PEERS}
    fastest = min(peer_medians, key=peer_medians.get) if peer_medians else None
    fastest_median = peer_medians.get(fastest)
    references = {"vips": medians.get(REFERENCE_PEER), "zlib": medians.get("zlib"),
                  "libdeflate": medians.get("libdeflate")}
    say(f"   {'program':18} {'median s':>9} {'spread':>7} {'ratio':>6} {'x vips':>6} {'x zlib':>6} "
        f"{'x libdeflate':>12} {'peak RSS MiB':>13}  output")

    def line(label, median, times, peak, mark, text):
        spread = (max(times) - min(times)) / median if median else 0
        peak_text = f"{mib(peak):13.1f}" if peak is not None else f"{'-':>13}"
        say(f"   {label:18} {median:9.3f} {100 * spread:6.0f}% {ratio_text(median, fastest_median)} "
            f"{ratio_text(median, references['vips'])} {ratio_text(median, references['zlib'])} "
            f"{ratio_text(median, references['libdeflate'], 12)} {peak_text}{mark}{text}")

    summary = {}
    for program in programs:
        state, text = states[program.name]
        if state != "ok":
            say(f"   {program.name:18} {'-':>9} {'-':>7} {'-':>6} {'-':>6} {'-':>6} {'-':>12} {'-':>13}  {state}")
            continue
        median = medians[program.name]
        line(program.name, median, seconds[program.name], rss[program.name],
             " *" if program.name == fastest else "  ", text)
        summary[program.name] = {
            "ratio": median / fastest_median if fastest else None,
            "rss": mib(rss[program.name]),
            **{f"x {ref}": (median / value if value else None) for ref, value in references.items()},
        }
    for floor in floors:
        line(f"{floor} (floor)", medians[floor], seconds[floor], None, "  ",
             f"in process, through a reused 256 KiB buffer; checked: {floor_text}" if floor == "zlib"
             else "in process, into one buffer of the decoded size")
    notes = []
    if fastest:
        notes.append(f"* fastest peer: {fastest}; ratio = median / its median")
    notes.append(f"x vips, x zlib, x libdeflate = median / that median; spread = (max - min) / median over {runs} runs")
    for note in notes:
        say(f"   ({note})")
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
        else:
            result = summary[ours]
            ratio, peak = result["ratio"], result["rss"]
            floors_text = ", ".join(f"{result['x ' + ref]:.2f} x {ref}" if result["x " + ref] is not None
                                    else f"- x {ref}" for ref in references)
            if fastest:
                verdict = "meets the targets" if ratio < RATIO_TARGET and peak < RSS_TARGET_MIB else "MISSES"
                say(f"   {ours}: ratio {ratio:.2f} ({'<' if ratio < RATIO_TARGET else '>='} {RATIO_TARGET}, aim "
                    f"{RATIO_AIM}), peak {peak:.1f} MiB ({'<' if peak < RSS_TARGET_MIB else '>='} "
                    f"{RSS_TARGET_MIB:.0f}): {verdict}; {floors_text}")
            else:
                say(f"   {ours}: no peer timed; peak {peak:.1f} MiB; {floors_text}")
            verdicts[ours] = result
    return verdicts


def print_summary(results):
    say()
    say("== summary: ratio to the fastest peer, peak RSS in MiB")
    say(f"   {'image':12} {'fastest peer':15} " + " ".join(f"{o + ' ratio':>14} {'RSS':>5}" for o in OURS))
    for name, result in results.items():
        cells = []
        for ours in OURS:
            value = result.get(ours, "not run")
            if isinstance(value, dict):
                ratio = f"{value['ratio']:14.2f}" if value["ratio"] is not None else f"{'-':>14}"
                cells.append(f"{ratio} {value['rss']:5.1f}")
            else:
                cells.append(f"{value:>14} {'':>5}")
        say(f"   {name:12} {result['fastest'] or '-':15} " + " ".join(cells))

    say()
    say("== summary: medians as multiples of vips's and of the floors' (zlib's and libdeflate's inflate)")
    say()
    columns = [("gorv", "x vips"), ("gorvppm", "x vips"), ("gorv", "x zlib"), ("gorv", "x libdeflate"),
               ("gorvppm", "x zlib"), ("gorvppm", "x libdeflate")]
    columns += [(ours, what) for ours in OURS if ours.startswith("gorv-t") for what in ("x zlib", "x libdeflate")]
    header = ["image"] + [f"{ours} {what}" for ours, what in columns] + ["peak memory gorv"]
    say("| " + " | ".join(header) + " |")
    say("|" + "|".join(["---"] + ["---:"] * (len(header) - 1)) + "|")
    for name, result in results.items():
        cells = [name]
        for ours, what in columns:
            value = result.get(ours, "not run")
            if isinstance(value, dict):
                cells.append(f"{value[what]:.2f}" if value[what] is not None else "-")
            else:
                cells.append(value)
        gorv = result.get("gorv")
        cells.append(f"{gorv['rss']:.1f} MiB" if isinstance(gorv, dict) else "-")
        say("| " + " | ".join(cells) + " |")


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
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"),
                        help="build directory of the helpers (and of the programs, unless --programs-dir)")
    parser.add_argument("--programs-dir", default=None,
                        help="time the gorv and gorvppm in this directory (an older commit's build, say) "
                             "instead of building them from this tree")
    parser.add_argument("--no-floors", action="store_true",
                        help="leave out the zlib and libdeflate floors")
    parser.add_argument("--data", default="/tmp/gorv-bench-data",
                        help="where inputs are kept and runs happen (needs some 4 GB free for every image)")
    parser.add_argument("--shrink", type=int, default=1,
                        help="divide every image's width and height by this, for a quick trial of the machinery")
    parser.add_argument("--no-install", action="store_true", help="do not install missing Debian packages")
    parser.add_argument("--threads", default="",
                        help="comma-separated thread counts: gorv with --threads N is timed beside the others too, "
                             "as gorv-tN (gorv itself runs as the command line leaves it)")
    args = parser.parse_args()
    threads = [int(n) for n in args.threads.split(",") if n]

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
    if args.programs_dir:
        programs_dir = os.path.abspath(args.programs_dir)
        for ours in ["gorv", "gorvppm"]:
            if ours in program_names and not os.access(os.path.join(programs_dir, ours), os.X_OK):
                parser.error(f"no {ours} to run in {programs_dir}")
        origin = f"from {programs_dir}"
    else:
        programs_dir = build_dir
        origin = f"built from {source_commit()} in {build_dir}"
    build(build_dir, with_programs=not args.programs_dir)
    data_dir = os.path.abspath(args.data)
    os.makedirs(data_dir, exist_ok=True)
    inputs = make_inputs(names, data_dir, os.path.join(build_dir, "bench", "make_photo_png"),
                         args.shrink)
    programs = programs_for(program_names, programs_dir, data_dir, args.peer_format, threads)
    OURS.extend(f"gorv-t{n}" for n in threads)
    helpers = (os.path.join(build_dir, "bench", "check_output"), os.path.join(build_dir, "bench", "run_measured"),
               None if args.no_floors else os.path.join(build_dir, "bench", "inflate_floor"))
    runs_dir = os.path.join(data_dir, "runs")
    os.makedirs(runs_dir, exist_ok=True)

    say(f"gorv and gorvppm {origin}")
    say(f"{len(program_names)} programs{'' if args.no_floors else ' and 2 floors'}, {args.runs} timed rounds per "
        f"image after a checked warm-up run; peers write {args.peer_format}; load average "
        f"{' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} cores")
    results = {}
    for name in names:
        results[name] = bench_image(name, inputs[name], programs, args.runs, runs_dir, helpers)
    print_summary(results)
    say()
    say(f"load average at the end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
