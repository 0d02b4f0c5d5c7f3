#!/usr/bin/python3
"""Reads a TIFF file with Python's tifffile (and Pillow where tifffile needs a
codec it lacks) and reports what an independent reader sees.

usage: read_tiff.py FILE.tif PIXELS.raw

Standard output, one line per directory entry, in the file's order:
    tag CODE TYPE COUNT V1 V2 ...
numbers in decimal (a RATIONAL as numerator and denominator), ASCII and
UNDEFINED values as the hex of their bytes (ASCII with its terminator).
Then one line:
    image HEIGHT WIDTH SAMPLES
PIXELS.raw receives the pixels, rows top to bottom, in the layout of the
converter's decoded rows: one byte per sample for depths up to 8 (a 1-, 2-
or 4-bit value v as v * 255 / (2^depth - 1)), two bytes most significant
first for 16 bits. For a palette image each index is replaced by the three
16-bit ColorMap values (two bytes each, most significant first) and any
further sample follows in the layout above.
Exit status 0 on success; anything a reader rejects raises.
"""
import sys

import numpy
import tifffile


def tag_line(tag):
    value = tag.value
    if tag.dtype in (2, 7):
        raw = value if isinstance(value, bytes) else value.encode('latin-1')
        if tag.dtype == 2:
            # tifffile strips the terminator; the count still holds it
            raw = raw + b'\0' * (tag.count - len(raw))
        values = [raw.hex()]
    else:
        if numpy.ndim(value) == 0 and not isinstance(value, tuple):
            value = [value]
        values = [str(int(v)) for v in numpy.asarray(value).reshape(-1)]
    return 'tag %d %d %d %s' % (tag.code, tag.dtype, tag.count, ' '.join(values))


def low_depth_samples(path, depth, width, height):
    """1-, 2- and 4-bit samples unpacked by Pillow (tifffile needs a codec
    for 2 and 4 bits), as values 0 .. 2^depth - 1."""
    from PIL import Image
    with Image.open(path) as im:
        if im.mode == 'P':
            a = numpy.asarray(im, dtype=numpy.uint16)
        elif im.mode == '1':
            a = numpy.asarray(im, dtype=numpy.uint16)
        else:
            # grey is widened to 8 bits: undo the widening
            a = numpy.asarray(im, dtype=numpy.uint32) * ((1 << depth) - 1) // 255
            a = a.astype(numpy.uint16)
    assert a.shape == (height, width), (a.shape, height, width)
    return a.reshape(height, width, 1)


def main():
    path, raw_path = sys.argv[1], sys.argv[2]
    with tifffile.TiffFile(path) as tif:
        assert len(tif.pages) == 1, 'one directory expected'
        page = tif.pages[0]
        for tag in page.tags.values():
            print(tag_line(tag))
        depth = page.bitspersample
        height, width = page.imagelength, page.imagewidth
        samples = page.samplesperpixel
        if depth in (2, 4):
            a = low_depth_samples(path, depth, width, height)
        else:
            a = page.asarray()
            a = numpy.asarray(a).astype(numpy.uint32).reshape(height, width, samples)
        colormap = page.colormap if page.photometric == 3 else None

    a = numpy.asarray(a, dtype=numpy.uint32)
    columns = []
    first = 0
    if colormap is not None:
        index = a[:, :, 0]
        for channel in range(3):
            columns.append((colormap[channel][index].astype(numpy.uint32), 2))
        first = 1
    for s in range(first, samples):
        v = a[:, :, s]
        if depth < 8:
            columns.append((v * 255 // ((1 << depth) - 1), 1))
        else:
            columns.append((v, depth // 8))
    parts = []
    for values, size in columns:
        if size == 2:
            parts.append((values >> 8).astype(numpy.uint8))
        parts.append((values & 0xFF).astype(numpy.uint8))
    with open(raw_path, 'wb') as f:
        f.write(numpy.stack(parts, axis=-1).tobytes())
    print('image %d %d %d' % (height, width, samples))


if __name__ == '__main__':
    main()
