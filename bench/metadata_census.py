#!/usr/bin/python3
"""Counts, over real PNG files, the metadata values exiftool reads from each
PNG that gorv carries (every Exif, GPS, Interoperability, XMP, IPTC and
Photoshop value, and the first directory's descriptive tags, as
tests/support/compare_metadata.py takes them) and how many of them exiftool
reads, equal, from the TIFF that gorv makes of it.

usage: metadata_census.py GORV DIRECTORY_OR_FILE ...

Only the files with at least one such value count. Prints the totals, the
values that differ or are missing by exiftool's group, and the files that
lose the most. A value given in the TIFF by a PNG chunk that wins over the
block (a text, tIME, pHYs) counts as one that differs: the count is the
plain one, what a reader sees.
"""
import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'support'))
from compare_metadata import carried  # noqa: E402

EXIFTOOL = ['exiftool', '-j', '-G1', '-a', '-n', '-b', '-struct', '-q', '-q']


def png_files(arguments):
    for argument in arguments:
        if os.path.isfile(argument):
            yield argument
            continue
        for root, _, names in os.walk(argument):
            for name in sorted(names):
                path = os.path.join(root, name)
                with open(path, 'rb') as f:
                    if f.read(8) == b'\x89PNG\r\n\x1a\n':
                        yield path


def read_all(paths):
    """exiftool's values of each file, in batches; {} for one it cannot read."""
    values = {}
    for first in range(0, len(paths), 200):
        batch = paths[first:first + 200]
        out = subprocess.run(EXIFTOOL + batch, capture_output=True).stdout
        try:
            for entry in json.loads(out or b'[]'):
                values[entry['SourceFile']] = entry
        except ValueError:
            pass
    return values


def main():
    gorv = os.path.abspath(sys.argv[1])
    paths = sorted(set(png_files(sys.argv[2:])))
    png_values = read_all(paths)
    wanted = {}
    for path in paths:
        kept = carried(png_values.get(path, {}), set())
        if kept:
            wanted[path] = kept
    with tempfile.TemporaryDirectory() as work:
        tiffs = {}
        for i, path in enumerate(sorted(wanted)):
            # A copy named .png: the program adds the extension to a name
            # without one, as the fuzz corpora's are.
            png = os.path.join(work, '%05d.png' % i)
            tif = os.path.join(work, '%05d.tif' % i)
            shutil.copyfile(path, png)
            run = subprocess.run([gorv, '-o', tif, png], capture_output=True)
            os.remove(png)
            if run.returncode == 0 and os.path.exists(tif):
                tiffs[path] = tif
        tiff_values = read_all(list(tiffs.values()))
        total = equal = 0
        lost = collections.Counter()
        by_file = []
        failed = 0
        for path, want in sorted(wanted.items()):
            seen = tiff_values.get(tiffs.get(path), {})
            if path not in tiffs:
                failed += 1
            same = sum(1 for key, value in want.items() if seen.get(key) == value)
            total += len(want)
            equal += same
            for key, value in want.items():
                if seen.get(key) != value:
                    # The first directory's tags one by one: a PNG chunk
                    # (pHYs, tIME, a text) may give them.
                    group, _, tag = key.partition(':')
                    lost[('missing ' if key not in seen else 'differs ') + (key if group == 'IFD0' else group)] += 1
            if same < len(want):
                by_file.append((len(want) - same, len(want), path))
    print('PNG files read: %d, with metadata values: %d (%d not converted)' % (len(paths), len(wanted), failed))
    print('values exiftool reads from the PNGs: %d, equal from the TIFFs: %d' % (total, equal))
    for what, n in lost.most_common():
        print('  %6d %s' % (n, what))
    for short, n, path in sorted(by_file, reverse=True)[:15]:
        print('  %d of %d not equal: %s' % (short, n, path))


if __name__ == '__main__':
    main()
