#!/usr/bin/python3
"""Reads a TIFF or BigTIFF file with Python's tifffile (and Pillow where
tifffile needs a codec it lacks) and reports what an independent reader
sees; Pillow also reads the pixels of every kind of image it can hold
without loss, and must agree with tifffile.

usage: read_tiff.py FILE.tif PIXELS.raw [FILE.tif PIXELS.raw ...]

Standard output, for each file a line "file FILE.tif", then one line per
directory entry, in tag order:
    tag CODE TYPE COUNT V1 V2 ...
numbers in decimal (a RATIONAL as numerator and denominator), ASCII and
UNDEFINED values as the hex of their bytes (ASCII with its terminator), a
pointer to an Exif or GPS directory as its offset,
which Pillow must read alike; Pillow must also take tag 34675 as the
image's ICC profile.
Then two lines:
    version 42 (classic TIFF) or 43 (BigTIFF)
    image HEIGHT WIDTH SAMPLES
and a line "complaint TEXT" for each warning or error of a reader.
PIXELS.raw receives the pixels, rows top to bottom, in the layout of the
converter's decoded rows: one byte per sample for depths up to 8 (a 1-, 2-
or 4-bit value v as v * 255 / (2^depth - 1)), two bytes most significant
first for 16 bits. For a palette image each index is replaced by the three
16-bit ColorMap values (two bytes each, most significant first) and any
further sample follows in the layout above.
Every warning is a complaint except one: tifffile reads the value of some tags
(TransferFunction among them) from an offset even when the value fits in
its entry, as TIFF keeps values of up to four bytes (BigTIFF up to eight);
Pillow reads those.
"""
import logging
import re
import sys

import numpy
import tifffile


def raw_value(tag):
    """The bytes of an ASCII or UNDEFINED value where tifffile found it:
    tifffile's string drops the terminator, trims spaces and may have been
    decoded from UTF-8 or cp1252, so the bytes come from the file."""
    fh = tag.parent.filehandle
    fh.seek(tag.valueoffset)
    raw = fh.read(tag.count)
    if tag.dtype == 2:
        # tifffile's string: the bytes before the terminators, trimmed,
        # decoded as UTF-8 where they are that, else as cp1252
        text = raw.rstrip(b'\0').strip()
        try:
            decoded = text.decode('utf-8')
        except UnicodeDecodeError:
            decoded = text.decode('cp1252')
        assert decoded == tag.value, ('tag %d: tifffile reads %r' % (tag.code, tag.value))
    else:
        assert raw == bytes(tag.value), 'tag %d: tifffile reads other bytes' % tag.code
    return raw


def tag_line(tag):
    value = tag.value
    if isinstance(value, dict):
        # A directory's pointer (Exif, GPS), which tifffile reads as the
        # directory's tags: the offset as it stands in the entry.
        fh = tag.parent.filehandle
        fh.seek(tag.valueoffset)
        width = 8 if tag.dtype in (16, 17, 18) else 4
        values = [str(int.from_bytes(fh.read(width), 'little'))]
    elif tag.dtype in (2, 7):
        values = [raw_value(tag).hex()]
    elif isinstance(value, bytes):
        # BYTE values (an XMP packet), one number each
        values = [str(b) for b in value]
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


class Collect(logging.Handler):
    def __init__(self):
        super().__init__()
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


def held_tag_lines(path, codes):
    """Tags whose value is held in the entry, read by Pillow."""
    from PIL import TiffImagePlugin
    lines = []
    with open(path, 'rb') as f:
        # The directory alone: Pillow opens no image of two 16-bit samples.
        header = f.read(8)
        room = 4
        if header[2] == 43:  # BigTIFF: the directory offset has 8 bytes
            header += f.read(8)
            room = 8
        directory = TiffImagePlugin.ImageFileDirectory_v2(header)
        f.seek(directory.next)
        directory.load(f)
        for code in codes:
            value = directory[code]
            if not isinstance(value, tuple):
                value = (value,)
            dtype = directory.tagtype[code]
            assert dtype in (1, 3, 4, 6, 8, 9), (code, dtype)
            size = {1: 1, 3: 2, 4: 4, 6: 1, 8: 2, 9: 4}[dtype]
            assert len(value) * size <= room, (code, value)
            lines.append('tag %d %d %d %s' % (code, dtype, len(value),
                                              ' '.join(str(int(v)) for v in value)))
    return lines


def pillow_byte_tags_disagree(path, raw_values):
    """Where Pillow reads an ASCII or UNDEFINED value (raw_values: code ->
    bytes in the file) otherwise, or does not take tag 34675 as the image's
    ICC profile; else None."""
    from PIL import Image, TiffImagePlugin
    with open(path, 'rb') as f:
        header = f.read(8)
        if header[2] == 43:
            header += f.read(8)
        directory = TiffImagePlugin.ImageFileDirectory_v2(header)
        f.seek(directory.next)
        directory.load(f)
        for code, raw in raw_values.items():
            value = directory[code]
            if isinstance(value, tuple) and len(value) == 1 and isinstance(value[0], bytes):
                # Pillow's table gives some UNDEFINED tags (Photoshop's,
                # 34377) as a tuple of one value
                value = value[0]
            if directory.tagtype[code] == 2:
                # Pillow drops the terminator and decodes the rest as Latin-1
                value = value.encode('latin-1') + b'\0'
            if bytes(value) != raw:
                return 'Pillow reads tag %d otherwise' % code
    if 34675 in raw_values:
        try:
            im = Image.open(path)
        except Exception:  # an image Pillow does not open: the tag was read above
            return None
        with im:
            if im.info.get('icc_profile') != raw_values[34675]:
                return 'Pillow takes another ICC profile'
    return None


# Pillow's mode for each kind of image it holds without loss, by
# (Photometric, BitsPerSample, SamplesPerPixel); 2- and 4-bit images are
# read by Pillow alone.
PILLOW_MODES = {
    (1, 1, 1): '1', (1, 8, 1): 'L', (1, 8, 2): 'LA', (1, 16, 1): 'I;16',
    (2, 8, 3): 'RGB', (2, 8, 4): 'RGBA',
    (3, 1, 1): 'P', (3, 8, 1): 'P',
}


# What a viewer does to the stored rows for each Orientation, as Pillow
# may do on loading: the rows as stored (tifffile's) turned the same way.
ORIENTED = {
    2: numpy.fliplr, 3: lambda a: numpy.rot90(a, 2), 4: numpy.flipud,
    5: lambda a: numpy.transpose(a, (1, 0, 2)), 6: lambda a: numpy.rot90(a, -1),
    7: lambda a: numpy.rot90(numpy.transpose(a, (1, 0, 2)), 2), 8: lambda a: numpy.rot90(a, 1),
}


def pillow_disagrees(path, kind, samples, orientation=1):
    """What Pillow makes of an image it holds without loss, when that is
    not tifffile's samples (palette indexes for a palette image), as
    stored or turned by the Orientation; else None."""
    from PIL import Image
    mode = PILLOW_MODES.get(kind)
    if mode is None:
        return None
    with Image.open(path) as im:
        if im.mode != mode:
            return 'Pillow mode %s, not %s' % (im.mode, mode)
        seen = numpy.asarray(im).astype(numpy.uint32)
    turned = ORIENTED.get(orientation, lambda a: a)(samples)
    for expected in (samples, turned):
        if seen.shape[:2] == expected.shape[:2] and numpy.array_equal(seen.reshape(expected.shape), expected):
            return None
    return 'Pillow pixels differ from tifffile\'s'


def read_one(path, raw_path, collect):
    """The entry lines and the image line of one file, and its complaints."""
    collect.messages.clear()
    out = []
    complaints = []
    with tifffile.TiffFile(path) as tif:
        if len(tif.pages) != 1:
            complaints.append('%d directories' % len(tif.pages))
        page = tif.pages[0]
        held = []
        for message in collect.messages:
            m = re.match(r'<tifffile.TiffPage 0 @\d+> <tifffile.TiffTag (\d+) @\d+> '
                         r'invalid value offset \d+$', message)
            if m:
                held.append(int(m.group(1)))
            else:
                complaints.append(message)
        collect.messages.clear()
        lines = [(tag.code, tag_line(tag)) for tag in page.tags.values()]
        raw_values = {tag.code: raw_value(tag) for tag in page.tags.values() if tag.dtype in (2, 7)}
        if held:
            lines += zip(held, held_tag_lines(path, held))
        out += [line for code, line in sorted(lines)]
        depth = page.bitspersample
        height, width = page.imagelength, page.imagewidth
        samples = page.samplesperpixel
        if depth in (2, 4):
            a = low_depth_samples(path, depth, width, height)
        else:
            a = page.asarray()
            a = numpy.asarray(a).astype(numpy.uint32).reshape(height, width, samples)
        colormap = page.colormap if page.photometric == 3 else None
        out.append('version %d' % (43 if tif.is_bigtiff else 42))
        photometric = int(page.photometric)
        orientation = page.tags[274].value if 274 in page.tags else 1

    if depth not in (2, 4):
        disagreement = pillow_disagrees(path, (photometric, depth, samples), a, int(orientation))
        if disagreement:
            complaints.append(disagreement)
    disagreement = pillow_byte_tags_disagree(path, raw_values)
    if disagreement:
        complaints.append(disagreement)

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
    complaints += collect.messages
    with open(raw_path, 'wb') as f:
        f.write(numpy.stack(parts, axis=-1).tobytes())
    out.append('image %d %d %d' % (height, width, samples))
    return out, complaints


def main():
    args = sys.argv[1:]
    assert args and len(args) % 2 == 0, __doc__
    collect = Collect()
    logger = logging.getLogger('tifffile')
    logger.addHandler(collect)
    logger.propagate = False
    for path, raw_path in zip(args[0::2], args[1::2]):
        print('file ' + path)
        try:
            lines, complaints = read_one(path, raw_path, collect)
        except Exception as e:  # the reader rejected the file
            lines, complaints = [], ['%s: %s' % (type(e).__name__, e)]
        for line in lines:
            print(line)
        for complaint in complaints:
            print('complaint ' + ' '.join(str(complaint).split()))


if __name__ == '__main__':
    main()
