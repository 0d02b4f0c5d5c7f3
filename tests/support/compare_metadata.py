#!/usr/bin/python3
"""Compares what exiftool reads from a PNG file with what it reads from the
TIFF file converted from it: every Exif, GPS, Interoperability, XMP and IPTC
value of the PNG must be read, equal, from the TIFF.

usage: compare_metadata.py FILE.png FILE.tif [TAG ...]

The TAGs (as exiftool names them in group IFD0, for instance Artist) are
those whose value in the TIFF comes from elsewhere: a PNG chunk, or a block
that wins over the one exiftool reports.
Of the first directory only the tags that describe the picture travel
(those that describe the Exif block's own image, as its size, do not).
Prints one line per difference and nothing when they agree; exits with 1
when exiftool cannot read either file.
"""
import json
import subprocess
import sys

# Groups whose every value travels; XMP-* and IPTC likewise.
WHOLE_GROUPS = ('ExifIFD', 'GPS', 'InteropIFD', 'IPTC', 'Photoshop')
# The first directory's tags that describe the Exif block's own image.
STRUCTURE = {'ImageWidth', 'ImageHeight', 'BitsPerSample', 'Compression', 'PhotometricInterpretation',
             'StripOffsets', 'SamplesPerPixel', 'RowsPerStrip', 'StripByteCounts', 'PlanarConfiguration',
             'YCbCrPositioning', 'YCbCrSubSampling', 'YCbCrCoefficients', 'ReferenceBlackWhite',
             'ThumbnailOffset', 'ThumbnailLength', 'SubfileType', 'OtherImageStart', 'OtherImageLength'}


def read(path):
    out = subprocess.run(['exiftool', '-j', '-G1', '-a', '-n', '-b', '-struct', path],
                         capture_output=True, check=True).stdout
    return json.loads(out)[0]


def carried(values, png_wins):
    kept = {}
    for key, value in values.items():
        group, _, tag = key.partition(':')
        if group in WHOLE_GROUPS or group.startswith('XMP-'):
            kept[key] = value
        elif group == 'IFD0' and tag not in STRUCTURE and tag not in png_wins:
            kept[key] = value
    return kept


def main():
    png, tif = sys.argv[1], sys.argv[2]
    png_wins = set(sys.argv[3:])
    try:
        want = carried(read(png), png_wins)
        seen = read(tif)
    except (subprocess.CalledProcessError, ValueError) as e:
        print('exiftool failed: %s' % e)
        sys.exit(1)
    for key, value in sorted(want.items()):
        if key not in seen:
            print('%s: missing' % key)
        elif seen[key] != value:
            print('%s: %r, not %r' % (key, seen[key], value))


if __name__ == '__main__':
    main()
