#!/usr/bin/python3
"""Whole-program benchmark: gorv and gorvppm against the converters people use.

Run by hand after a Release build:

    apt-get install -y imagemagick libvips-tools netpbm python3-tifffile python3-numpy python3-pil
    /usr/bin/python3 bench/compare_tools.py [build-dir]

It makes a few large PNG files, checks that every program's output holds the
same pixels as Pillow's decoding of the PNG, and only then times each
conversion (best of several runs) and prints each peer's time as a ratio of
ours. The peers: ImageMagick's convert, libvips' vips copy and netpbm's
pngtopnm, each writing the same kind of file (uncompressed TIFF, or PPM).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import tifffile
from PIL import Image

RUNS = 5


def photo_like(height, width, channels, seed):
    """Smooth gradients with fine noise: compresses like a photograph."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    planes = []
    for c in range(channels):
        base = 128 + 60 * np.sin(x / (90 + 17 * c)) * np.cos(y / (70 + 11 * c))
        base += 30 * np.sin((x + y) / (300 + 40 * c))
        planes.append(base + rng.normal(0, 6, (height, width)))
    return np.clip(np.stack(planes, axis=-1), 0, 255).astype(np.uint8)


def make_inputs(directory):
    cases = {}
    rgb = photo_like(2400, 3200, 3, 1)
    Image.fromarray(rgb, "RGB").save(os.path.join(directory, "rgb8.png"), compress_level=6)
    cases["rgb8"] = rgb
    grey = photo_like(2400, 3200, 1, 2)[:, :, 0]
    Image.fromarray(grey, "L").save(os.path.join(directory, "grey8.png"), compress_level=6)
    cases["grey8"] = grey
    rgba = photo_like(1600, 2000, 4, 3)
    Image.fromarray(rgba, "RGBA").save(os.path.join(directory, "rgba8.png"), compress_level=9)
    cases["rgba8"] = rgba
    return cases


def run(command, cwd):
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   shell=isinstance(command, str))


def best_time(command, cwd):
    best = float("inf")
    for _ in range(RUNS):
        start = time.perf_counter()
        run(command, cwd)
        best = min(best, time.perf_counter() - start)
    return best


def read_ppm(path):
    """A P6 file's samples; header comments are allowed, as peers write them."""
    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    width, height, maximum = int(fields[1]), int(fields[2]), int(fields[3])
    assert fields[0] == b"P6" and maximum == 255
    return np.frombuffer(data[at + 1: at + 1 + width * height * 3], np.uint8).reshape(height, width, 3)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    gorv, gorvppm = os.path.join(build, "gorv"), os.path.join(build, "gorvppm")
    convert = "/usr/bin/convert"
    peers_tiff = {
        "convert": lambda n: [convert, f"{n}.png", "-compress", "none", f"{n}.peer.tif"],
        "vips": lambda n: ["vips", "copy", f"{n}.png", f"{n}.peer.tif"],
    }
    peers_ppm = {
        "convert": lambda n: [convert, f"{n}.png", f"{n}.peer.ppm"],
        "vips": lambda n: ["vips", "copy", f"{n}.png", f"{n}.peer.ppm"],
        "pngtopnm": lambda n: f"pngtopnm {n}.png > {n}.peer.ppm",
    }
    with tempfile.TemporaryDirectory() as directory:
        cases = make_inputs(directory)
        excluded = set()

        # Check before timing: our output and every peer's hold the PNG's pixels.
        for name, pixels in cases.items():
            run([gorv, f"{name}.png"], directory)
            ours = tifffile.imread(os.path.join(directory, f"{name}.tif"))
            assert np.array_equal(ours, pixels), f"gorv output differs for {name}"
            for peer, command in peers_tiff.items():
                if shutil.which(command(name)[0]):
                    run(command(name), directory)
                    theirs = tifffile.imread(os.path.join(directory, f"{name}.peer.tif"))
                    if not np.array_equal(theirs, pixels):
                        print(f"{peer}: its TIFF of {name} holds other pixels; not timed")
                        excluded.add((peer, name, "tiff"))
            if name.startswith("rgb"):
                run([gorvppm, f"{name}.png"], directory)
                assert np.array_equal(read_ppm(os.path.join(directory, f"{name}.ppm")), pixels[:, :, :3]), \
                    f"gorvppm output differs for {name}"
                for peer, command in peers_ppm.items():
                    tool = command(name)[0] if isinstance(command(name), list) else "pngtopnm"
                    if shutil.which(tool):
                        run(command(name), directory)
                        try:
                            same = np.array_equal(read_ppm(os.path.join(directory, f"{name}.peer.ppm")),
                                                  pixels[:, :, :3])
                        except (AssertionError, ValueError):
                            same = False
                        if not same:
                            print(f"{peer}: its PPM of {name} holds other pixels; not timed")
                            excluded.add((peer, name, "ppm"))

        print(f"{'image':8} {'output':6} {'ours (s)':>9}  peers: time / ours")
        for name in cases:
            ours = best_time([gorv, f"{name}.png"], directory)
            ratios = []
            for peer, command in peers_tiff.items():
                if shutil.which(command(name)[0]) and (peer, name, "tiff") not in excluded:
                    ratios.append(f"{peer} {best_time(command(name), directory) / ours:.2f}")
            print(f"{name:8} {'tiff':6} {ours:9.3f}  " + ", ".join(ratios))
            if name.startswith("rgb"):
                ours = best_time([gorvppm, f"{name}.png"], directory)
                ratios = []
                for peer, command in peers_ppm.items():
                    tool = command(name)[0] if isinstance(command(name), list) else "pngtopnm"
                    if shutil.which(tool) and (peer, name, "ppm") not in excluded:
                        ratios.append(f"{peer} {best_time(command(name), directory) / ours:.2f}")
                print(f"{name:8} {'ppm':6} {ours:9.3f}  " + ", ".join(ratios))


if __name__ == "__main__":
    main()
