#!/usr/bin/env python3
"""The table of cases that tests/check_platforms.sh runs on every build.

Makes the generated inputs (PNG files of every colour type, bit depth and
interlace method, keys and palettes with a tRNS, metadata chunks and Exif
blocks in both byte orders, strips with pad bytes, damaged files), picks a
slice of the fuzz corpus, runs each case with both programs in a fresh
directory under the native build and under each other build (through its
launcher: qemu-user, wine or none), and compares the status, standard
output, standard error (carriage returns aside) and every file left in the
directory, byte for byte. Prints one line per platform: its cases and how
many were identical; any difference is listed and fails the run.

Only the standard library: the inputs are written by the PNG encoder below.
"""
import argparse
import concurrent.futures
import hashlib
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import time
import zlib

# ---------------------------------------------------------------------------
# A small PNG encoder: every colour type and depth, Adam7, all five filters.

CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def pack_row(samples, depth):
    if depth == 8:
        return bytes(samples)
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    out = bytearray()
    per_byte = 8 // depth
    for i in range(0, len(samples), per_byte):
        byte = 0
        part = samples[i:i + per_byte]
        for j, s in enumerate(part):
            byte |= s << (8 - depth * (j + 1))
        out.append(byte)
    return bytes(out)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_row(kind, row, above, bpp):
    out = bytearray([kind])
    for i, x in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = above[i] if above else 0
        c = above[i - bpp] if above and i >= bpp else 0
        predictor = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]
        out.append((x - predictor) & 0xFF)
    return bytes(out)


def image_data(pixels, width, height, colour, depth, interlace, first_filter):
    """pixels[y][x] is a tuple of samples; rows filtered in turn with 0 to 4."""
    channels = CHANNELS[colour]
    bpp = max(1, channels * depth // 8)
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    raw = bytearray()
    filter_kind = first_filter
    for x0, y0, dx, dy in passes:
        columns = range(x0, width, dx)
        if not columns:
            continue
        above = None
        for y in range(y0, height, dy):
            samples = [s for x in columns for s in pixels[y][x]]
            row = pack_row(samples, depth)
            raw += filter_row(filter_kind, row, above, bpp)
            filter_kind = (filter_kind + 1) % 5
            above = row
    return bytes(raw)


def make_png(width, height, colour, depth, interlace=0, seed=0, before=(), after=(), palette=None,
             idat_piece=0, first_filter=0):
    rng = random.Random(seed)
    channels = CHANNELS[colour]
    top = (1 << depth) - 1
    if colour == 3:
        palette = palette if palette is not None else [(rng.randrange(256), rng.randrange(256), rng.randrange(256))
                                                       for _ in range(min(256, 1 << depth))]
        top = len(palette) - 1
    pixels = []
    for y in range(height):
        row = []
        for x in range(width):
            # A gradient with noise: runs the matches of the inflate engine
            # and literals both.
            base = ((x * 7 + y * 3) * (top + 1)) // (7 * width + 3 * height + 1)
            samples = []
            for _ in range(channels):
                near = rng.random() < 0.6
                sample = base + rng.randrange(-2, 3) if near else rng.randrange(top + 1)
                samples.append(min(top, max(0, sample)))
            row.append(tuple(samples))
        pixels.append(row)
    compressed = zlib.compress(image_data(pixels, width, height, colour, depth, interlace, first_filter), 6)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace))
    for c in before:
        out += c
    if colour == 3:
        out += chunk(b"PLTE", b"".join(bytes(p) for p in palette))
    pieces = [compressed] if idat_piece == 0 else [compressed[i:i + idat_piece]
                                                   for i in range(0, len(compressed), idat_piece)]
    for p in pieces:
        out += chunk(b"IDAT", p)
    for c in after:
        out += c
    return out + chunk(b"IEND", b"")


def exif_block(order):
    """A small Exif block in the byte order given ("II" or "MM"): a first
    directory with SHORT, RATIONAL, ASCII and LONG values (one out of line),
    an Exif directory with a RATIONAL and an SRATIONAL, and a GPS one."""
    e = "<" if order == "II" else ">"

    def directory(entries, at):
        # entries: (tag, type, count, payload bytes); out-of-line values after it.
        head = struct.pack(e + "H", len(entries))
        values = b""
        body = b""
        start_values = at + 2 + 12 * len(entries) + 4
        for tag, kind, count, payload in entries:
            if len(payload) <= 4:
                body += struct.pack(e + "HHI", tag, kind, count) + payload.ljust(4, b"\0")
            else:
                if (start_values + len(values)) % 2:
                    values += b"\0"
                body += struct.pack(e + "HHII", tag, kind, count, start_values + len(values))
                values += payload
        return head + body + struct.pack(e + "I", 0) + values

    def first_directory(exif_at, gps_at):
        return directory([
            (0x010F, 2, 6, b"Maker\0"),
            (0x0112, 3, 1, struct.pack(e + "H", 6)),
            (0x011A, 5, 1, struct.pack(e + "II", 300, 1)),
            (0x0128, 3, 1, struct.pack(e + "H", 2)),
            (0x013B, 2, 11, b"Photograph\0"),
            (0x8769, 4, 1, struct.pack(e + "I", exif_at)),
            (0x8825, 4, 1, struct.pack(e + "I", gps_at)),
        ], 8)

    # The directories one after another, each at an even offset.
    exif_at = 8 + len(first_directory(0, 0))
    exif_at += exif_at % 2
    exif = directory([
        (0x829A, 5, 1, struct.pack(e + "II", 1, 250)),
        (0x9204, 10, 1, struct.pack(e + "ii", -1, 3)),
        (0xA002, 4, 1, struct.pack(e + "I", 4000)),
        (0xA003, 3, 2, struct.pack(e + "HH", 3000, 7)),
    ], exif_at)
    gps_at = exif_at + len(exif)
    gps_at += gps_at % 2
    gps = directory([
        (0x0000, 1, 4, bytes([2, 3, 0, 0])),
        (0x0002, 5, 3, struct.pack(e + "IIIIII", 52, 1, 31, 1, 1234, 100)),
        (0x0006, 5, 1, struct.pack(e + "II", 41, 2)),
    ], gps_at)
    block = bytearray(order.encode() + struct.pack(e + "HI", 42, 8) + first_directory(exif_at, gps_at))
    block += b"\0" * (exif_at - len(block)) + exif
    block += b"\0" * (gps_at - len(block)) + gps
    return bytes(block)


def text(kind, key, value):
    return chunk(kind, key + b"\0" + value)


def generated_inputs():
    """(name, bytes) of every generated input."""
    out = []
    kinds = [(0, 1), (0, 2), (0, 4), (0, 8), (0, 16), (2, 8), (2, 16), (3, 1), (3, 2), (3, 4), (3, 8),
             (4, 8), (4, 16), (6, 8), (6, 16)]
    for interlace in (0, 1):
        for n, (colour, depth) in enumerate(kinds):
            name = "c%dd%02d%s.png" % (colour, depth, "i" if interlace else "n")
            out.append((name, make_png(37, 19, colour, depth, interlace, seed=n, first_filter=n % 5)))

    # Keys and palettes with a tRNS: alpha channels made by the converter.
    out.append(("key_g8.png", make_png(21, 9, 0, 8, before=[chunk(b"tRNS", struct.pack(">H", 40))], seed=31)))
    out.append(("key_g16.png", make_png(21, 9, 0, 16, before=[chunk(b"tRNS", struct.pack(">H", 900))], seed=32)))
    out.append(("key_g2.png", make_png(21, 9, 0, 2, before=[chunk(b"tRNS", struct.pack(">H", 1))], seed=33)))
    out.append(("key_rgb8.png", make_png(21, 9, 2, 8, before=[chunk(b"tRNS", struct.pack(">HHH", 1, 2, 3))], seed=34)))
    out.append(("key_rgb16.png", make_png(21, 9, 2, 16, before=[chunk(b"tRNS", struct.pack(">HHH", 1, 2, 3))],
                                          seed=35)))
    out.append(("key_rgb16i.png", make_png(21, 9, 2, 16, interlace=1, seed=36,
                                           before=[chunk(b"tRNS", struct.pack(">HHH", 5, 6, 7))])))
    pal = [(i * 9 % 256, i * 5 % 256, 255 - i) for i in range(12)]
    out.append(("pal_trns4.png", make_png_with_trns(23, 7, 3, 4, pal, chunk(b"tRNS", bytes([0, 128, 255, 64])), 37)))
    out.append(("pal_trns8.png", make_png_with_trns(23, 7, 3, 8, pal, chunk(b"tRNS", bytes([9] * 12)), 38)))
    out.append(("pal_trns1i.png", make_png_with_trns(23, 7, 3, 1, pal[:2], chunk(b"tRNS", b"\x10"), 39, 1)))

    # Metadata: every chunk the TIFF carries a tag for, Exif in both orders.
    icc = zlib.compress(b"\0\0\1\0fake profile" + bytes(range(256)) * 2)
    meta_before = [
        chunk(b"gAMA", struct.pack(">I", 45455)),
        chunk(b"cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000)),
        chunk(b"pHYs", struct.pack(">IIB", 2835, 3780, 1)),
        chunk(b"oFFs", struct.pack(">iiB", 120, -40, 1)),
        chunk(b"iCCP", b"profile\0\0" + icc),
        text(b"tEXt", b"Author", b"Somebody"),
        text(b"tEXt", b"Copyright", b"Nobody, 2026"),
        chunk(b"zTXt", b"Description\0\0" + zlib.compress(b"A picture of " * 40)),
        chunk(b"iTXt", b"Title\0\0\0en\0Titel\0" + "Фото 写真".encode()),
        chunk(b"tIME", struct.pack(">HBBBBB", 2026, 12, 31, 23, 59, 58)),
        chunk(b"prVt", b"private bytes before the image"),
    ]
    meta_after = [text(b"tEXt", b"Software", b"a generator"), chunk(b"prVa", b"private after")]
    out.append(("meta_rgb8.png", make_png(29, 13, 2, 8, seed=40, before=meta_before, after=meta_after)))
    for order in ("II", "MM"):
        out.append(("exif_%s.png" % order, make_png(15, 11, 2, 8, seed=41, before=[chunk(b"eXIf", exif_block(order))])))
        out.append(("exif_%s_late.png" % order, make_png(15, 11, 6, 16, seed=42,
                                                         after=[chunk(b"eXIf", exif_block(order))])))
    out.append(("exif_cut.png", make_png(15, 11, 0, 8, seed=53, before=[chunk(b"eXIf", exif_block("MM")[:70])])))
    # Gamma on 16 bits: a transfer function of 65536 values; on 1 bit: two.
    out.append(("gamma_g16.png", make_png(9, 5, 0, 16, seed=43, before=[chunk(b"gAMA", struct.pack(">I", 22727))])))
    out.append(("gamma_g1.png", make_png(9, 5, 0, 1, seed=44, before=[chunk(b"gAMA", struct.pack(">I", 100000))])))

    # Strips with pad bytes between them (odd strip sizes, many strips),
    # many small IDAT chunks, rows long enough for the SIMD filters, the CRC
    # folding and the inflate engine's fast path, and a wide 1-bit row.
    out.append(("tall_g8.png", make_png(37, 700, 0, 8, seed=45, idat_piece=200)))
    out.append(("tall_g16i.png", make_png(37, 300, 0, 16, interlace=1, seed=46)))
    out.append(("tall_rgb8.png", make_png(41, 400, 2, 8, seed=47)))
    out.append(("big_rgb8.png", make_png(320, 200, 2, 8, seed=48)))
    out.append(("big_rgba16i.png", make_png(160, 120, 6, 16, interlace=1, seed=49)))
    out.append(("big_ga8.png", make_png(300, 90, 4, 8, seed=50, idat_piece=1000)))
    out.append(("wide_g1.png", make_png(5003, 3, 0, 1, seed=51)))

    # Damaged: cut short, a CRC off, image data missing, a later header.
    whole = make_png(64, 40, 2, 8, seed=52)
    out.append(("cut_short.png", whole[:len(whole) * 2 // 3]))
    broken = bytearray(whole)
    broken[40] ^= 0x40
    out.append(("bad_crc.png", bytes(broken)))
    out.append(("no_idat.png", whole[:33] + chunk(b"IEND", b"")))
    out.append(("late_ihdr.png", whole[:-12] + whole[8:33] + chunk(b"IEND", b"")))
    out.append(("empty.png", b""))
    return out


def flat_png(width, height):
    """A grey image, all zero, compressed a row at a time: a file of about
    250 KB at 16000 x 16000."""
    packer = zlib.compressobj(6)
    row = b"\0" * (width + 1)
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", data) + chunk(b"IEND", b""))


def make_png_with_trns(width, height, colour, depth, palette, trns, seed, interlace=0):
    png = make_png(width, height, colour, depth, interlace, palette=palette, seed=seed)
    # The tRNS goes after the PLTE, before the first IDAT.
    at = png.index(b"IDAT") - 4
    return png[:at] + trns + png[at:]


def declared_within_cap(data, cap=1 << 20):
    """False for an input whose header declares a decoded image over the cap:
    filling a large image that a short stream declares is slow, not wrong."""
    if len(data) < 33 or data[12:16] != b"IHDR":
        return True
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    channels = CHANNELS.get(colour, 4)
    return width * height * channels * max(depth, 8) // 8 <= cap


def fuzz_slice(corpus, count):
    """Every k-th file of the corpus in name order, within the cap."""
    names = sorted(os.listdir(corpus))
    step = max(1, len(names) // count)
    picked = []
    for name in names[::step]:
        path = os.path.join(corpus, name)
        with open(path, "rb") as f:
            data = f.read()
        if declared_within_cap(data):
            picked.append((name + ".png", path))
    return picked[:count]


# ---------------------------------------------------------------------------
# Cases


class Case:
    def __init__(self, ident, program, files, args, windows_args=None, existing=(), mode="plain",
                 slashes=False):
        self.ident = ident            # the case's directory name
        self.program = program        # "gorv" or "gorvppm"
        self.files = files            # (name in the directory, source path or bytes)
        self.args = args              # arguments, as on Linux
        self.windows_args = windows_args or args  # the same, as typed on Windows
        self.existing = existing      # (name, bytes) standing there before the run
        self.mode = mode              # "plain", "concurrent" (two runs at once) or "interrupt"
        self.slashes = slashes        # the messages name files with "\" on Windows


def build_cases(root, inputs_dir, fuzz_count):
    cases = []
    sources = []
    for name in sorted(os.listdir(os.path.join(root, "samples"))):
        if name.endswith(".png"):
            sources.append(("sample_" + name, os.path.join(root, "samples", name)))
    shared = os.path.join(root, "..", "shared", "corpus")
    if os.path.isdir(shared):
        for sub in sorted(os.listdir(shared)):
            folder = os.path.join(shared, sub)
            if os.path.isdir(folder):
                for name in sorted(os.listdir(folder)):
                    if name.endswith(".png"):
                        sources.append((sub + "_" + name, os.path.join(folder, name)))
    for name, data in generated_inputs():
        path = os.path.join(inputs_dir, name)
        with open(path, "wb") as f:
            f.write(data)
        sources.append(("gen_" + name, path))
    sources += [("fuzz_" + name, path) for name, path in
                fuzz_slice(os.path.join(root, "fuzz", "corpus", "fuzz_convert"), fuzz_count)]
    for name, path in sources:
        for program in ("gorv", "gorvppm"):
            cases.append(Case("%s.%s" % (name, program), program, [(name, path)], [name]))

    # Large plain images, small files: two conversions that overlap however
    # the processes start, and one long enough to be interrupted.
    flats = (("flat_a.png", 6000, 6000), ("flat_b.png", 4000, 8000), ("huge_flat.png", 16000, 16000))
    for name, width, height in flats:
        with open(os.path.join(inputs_dir, name), "wb") as f:
            f.write(flat_png(width, height))

    # The names and folders a Windows user meets, and the output's life:
    # every build takes them, Windows with its own separators.
    photo = os.path.join(inputs_dir, "c2d08n.png")
    bad = os.path.join(inputs_dir, "cut_short.png")
    long_dir = "d" * 120 + "/" + "e" * 110
    win = [
        Case("unicode_cyrillic", "gorv", [("фото.png", photo)], ["фото.png"]),
        Case("unicode_cjk", "gorvppm", [("写真 1.png", photo)], ["写真 1"]),
        Case("unicode_dir", "gorv", [("каталог/写真.png", photo)], ["-d", "каталог", "каталог/写真.png"],
             ["-d", "каталог", "каталог\\写真.png"], slashes=True),
        Case("long_name", "gorv", [(long_dir + "/" + "f" * 60 + ".png", photo)], [long_dir + "/" + "f" * 60 + ".png"]),
        Case("backslash", "gorv", [("dir/p.png", photo)], ["dir/p.png"], ["dir\\p.png"], slashes=True),
        Case("backslash_out", "gorvppm", [("in/p.png", photo), ("out.x/keep", b"")],
             ["-o", "out.x/q", "in/p"], ["-o", "out.x\\q", "in\\p"], slashes=True),
        Case("dot_in_dir", "gorv", [("my.dir/photo.png", photo)], ["my.dir/photo"], ["my.dir\\photo"], slashes=True),
        Case("missing", "gorv", [], ["nothere.png"]),
        Case("batch", "gorvppm", [("a.png", photo), ("b.png", bad)], ["a.png", "b", "gone.png"]),
        Case("progress", "gorv", [("p.png", os.path.join(inputs_dir, "big_rgb8.png"))], ["--progress", "p.png"]),
        Case("help", "gorv", [], ["--help"]),
        Case("version", "gorvppm", [], ["--version"]),
        Case("bad_option", "gorv", [], ["-x", "p.png"]),
        Case("replace_existing", "gorv", [("p.png", photo)], ["p.png"], existing=[("p.tif", b"old output")]),
        Case("failed_keeps_old", "gorv", [("p.png", bad)], ["p.png"], existing=[("p.tif", b"old output")]),
        Case("two_at_once", "gorv", [("a.png", os.path.join(inputs_dir, "flat_a.png")),
                                     ("b.png", os.path.join(inputs_dir, "flat_b.png"))],
             ["a.png", "b.png"], mode="concurrent"),
        Case("interrupt", "gorv", [("huge.png", os.path.join(inputs_dir, "huge_flat.png"))], ["huge.png"],
             mode="interrupt"),
    ]
    return cases + win


# ---------------------------------------------------------------------------
# Running


class Platform:
    def __init__(self, name, build, launcher):
        self.name = name
        self.build = os.path.abspath(build)
        self.launcher = launcher
        self.windows = os.path.exists(os.path.join(self.build, "gorv.exe"))

    def command(self, program, args):
        exe = os.path.join(self.build, program + (".exe" if self.windows else ""))
        return self.launcher + [exe] + args


def listing(folder):
    files = {}
    for base, dirs, names in os.walk(folder):
        for d in dirs:
            rel = os.path.relpath(os.path.join(base, d), folder)
            files[rel + "/"] = "dir"
        for n in names:
            path = os.path.join(base, n)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return files


def prepare(case, folder):
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    for name, source in list(case.files) + list(case.existing):
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(source, bytes):
            with open(path, "wb") as f:
                f.write(source)
        else:
            shutil.copyfile(source, path)


def clean_messages(data, platform, case):
    text = data.replace(b"\r", b"") if platform.windows else data
    if platform.windows and case.slashes:
        text = text.replace(b"\\", b"/")
    return text


CASE_TIMEOUT = 120  # seconds: a hang is a difference, not a stuck run


def run_case(platform, case, folder):
    prepare(case, folder)
    args = case.windows_args if platform.windows else case.args
    if case.mode == "concurrent":
        # Both files converted at once by two processes in one folder.
        runs = [subprocess.Popen(platform.command(case.program, [a]), cwd=folder, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE) for a in args]
        outs = [r.communicate(timeout=CASE_TIMEOUT) for r in runs]
        status = tuple(r.returncode for r in runs)
        stdout = b"".join(clean_messages(o[0], platform, case) for o in outs)
        stderr = b"".join(sorted(clean_messages(o[1], platform, case) for o in outs))
        return status, stdout, stderr, listing(folder)
    if case.mode == "interrupt":
        # Interrupted once the temporary output stands in the folder: the
        # input must be all that is left, and the status says it failed.
        run = subprocess.Popen(platform.command(case.program, args), cwd=folder, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        deadline = time.time() + CASE_TIMEOUT
        while time.time() < deadline and run.poll() is None and len(os.listdir(folder)) < 2:
            time.sleep(0.005)
        interrupted = run.poll() is None
        if interrupted:
            os.killpg(run.pid, signal.SIGINT)
        run.communicate(timeout=CASE_TIMEOUT)
        return ("interrupted" if interrupted else "finished first", run.returncode != 0), b"", b"", listing(folder)
    try:
        done = subprocess.run(platform.command(case.program, args), cwd=folder, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=CASE_TIMEOUT)
        # Now and then Wine itself fails to start a program while many run at
        # once: status 1 and not a byte written, which the programs never give
        # (their status 1 comes with its usage line). Such a run is tried again.
        if platform.windows and done.returncode == 1 and not done.stdout and not done.stderr:
            done = subprocess.run(platform.command(case.program, args), cwd=folder, capture_output=True,
                                  stdin=subprocess.DEVNULL, timeout=CASE_TIMEOUT)
        result = (done.returncode, clean_messages(done.stdout, platform, case),
                  clean_messages(done.stderr, platform, case), listing(folder))
    except subprocess.TimeoutExpired:
        result = ("timed out", b"", b"", {})
    return result


def describe(a, b):
    what = []
    if a[0] != b[0]:
        what.append("status %r, native %r" % (a[0], b[0]))
    if a[1] != b[1]:
        what.append("standard output %r, native %r" % (a[1][:200], b[1][:200]))
    if a[2] != b[2]:
        what.append("standard error %r, native %r" % (a[2][:200], b[2][:200]))
    if a[3] != b[3]:
        names = sorted(set(a[3]) | set(b[3]))
        diff = [n for n in names if a[3].get(n) != b[3].get(n)]
        what.append("files differ: " + ", ".join(diff[:6]))
    return "; ".join(what)


def run_table(platform, cases, work, jobs):
    results = {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = {pool.submit(run_case, platform, c, os.path.join(work, platform.name, c.ident)): c for c in cases}
        for future in concurrent.futures.as_completed(futures):
            results[futures[future].ident] = future.result()
    shutil.rmtree(os.path.join(work, platform.name), ignore_errors=True)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", required=True, help="a directory for the inputs and the cases' folders")
    parser.add_argument("--native", required=True, help="the native build's directory")
    parser.add_argument("--platform", nargs="+", action="append", default=[], metavar=("NAME BUILD", "LAUNCHER"),
                        help="a build to compare: its name, its directory, then its launcher's command")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--fuzz-inputs", type=int, default=300)
    options = parser.parse_args()

    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    work = os.path.abspath(options.work)
    inputs_dir = os.path.join(work, "inputs")
    os.makedirs(inputs_dir, exist_ok=True)
    cases = build_cases(root, inputs_dir, options.fuzz_inputs)
    platforms = [Platform(p[0], p[1], p[2:]) for p in options.platform]

    native = run_table(Platform("native", options.native, []), cases, work, options.jobs)
    # The interrupt's timing: natively it must land before the end too.
    failed = 0
    if "interrupt" in native and native["interrupt"][0][0] != "interrupted":
        print("the interrupt case finished before the interrupt natively: make its input larger")
        failed = 1
    print("%-10s %6s %10s" % ("platform", "cases", "identical"))
    for platform in platforms:
        results = run_table(platform, cases, work, options.jobs)
        same = [c for c in cases if results[c.ident] == native[c.ident]]
        print("%-10s %6d %10d" % (platform.name, len(cases), len(same)))
        for c in cases:
            if results[c.ident] != native[c.ident]:
                print("  %s: %s" % (c.ident, describe(results[c.ident], native[c.ident])))
                failed = 1
    return failed


if __name__ == "__main__":
    sys.exit(main())
