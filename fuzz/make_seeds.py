#!/usr/bin/python3
"""Writes the fuzz targets' seed corpora into fuzz/seeds/<target>.

Small images of every compression and layout the filter reads, written by
independent encoders (PIL, and libtiff's tiffcp for the fax and fill-order
variants), each followed by the target's option bytes.  The decoder
targets get the strips of those files with options that describe them.

    /usr/bin/python3 fuzz/make_seeds.py        # from the repository's top

Re-running it rewrites the seeds; the files are small and kept in git.
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from PIL import Image

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEEDS = os.path.join(TOP, "fuzz", "seeds")
WRITTEN = ("fuzz_stream", "fuzz_restore", "fuzz_lzw", "fuzz_packbits", "fuzz_fax")


def pattern(mode, w, h):
    im = Image.new(mode, (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            if mode == "1":
                px[x, y] = 255 if ((x // 3 + y // 2) % 3 == 0 or x == y) else 0
            elif mode == "L":
                px[x, y] = (x * 17 + y * 5) & 0xFF
            elif mode == "P":
                px[x, y] = (x + y * 3) % 16
            else:
                px[x, y] = ((x * 40) & 0xFF, (y * 30) & 0xFF, ((x ^ y) * 20) & 0xFF)
    if mode == "P":
        im.putpalette([c for i in range(256) for c in (i * 7 & 255, i * 13 & 255, i * 29 & 255)])
    return im


def save(im, **kw):
    b = io.BytesIO()
    im.save(b, format="TIFF", **kw)
    return b.getvalue()


def tiffcp(data, *args):
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "in.tif"), os.path.join(d, "out.tif")
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run(["tiffcp", *args, src, dst], check=True)
        with open(dst, "rb") as f:
            return f.read()


def magick(data, *args):
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "in.tif"), os.path.join(d, "out.tif")
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run(["convert", src, *args, dst], check=True)
        with open(dst, "rb") as f:
            return f.read()


def strips(data):
    """(width, rows per strip, bytes per row, compression, [strip bytes]) of the first directory."""
    im = Image.open(io.BytesIO(data))
    t = im.tag_v2
    w, h = im.size
    bps = t.get(258, (1,))
    bps = bps[0] if isinstance(bps, tuple) else bps
    spp = t.get(277, 1)
    rps = min(t.get(278, h), h)
    offs, counts = t[273], t[279]
    offs = offs if isinstance(offs, tuple) else (offs,)
    counts = counts if isinstance(counts, tuple) else (counts,)
    bpr = (w * bps * spp + 7) // 8
    comp = t.get(259, 1)
    if comp == 3:
        comp = 30 + (t.get(292, 0) & 1)  # T.4 one- or two-dimensional
    return w, rps, bpr, comp, [data[o:o + c] for o, c in zip(offs, counts)]


def handmade(entries_list, strips_list, big_endian=False, sub_ifds=None):
    """A TIFF of the given directories, written here for what the encoders
    above cannot write (6-bit samples, SubIFDs, no StripByteCounts).
    entries_list: per directory a list of (tag, type, [values]); strip
    offsets (273, or TileOffsets 324) and, unless a directory lists 279 as
    None, byte counts (279, or TileByteCounts 325) are filled in.  sub_ifds: {parent index: [child indices]}."""
    e = ">" if big_endian else "<"
    sizes = {1: 1, 2: 1, 3: 2, 4: 4}
    out = bytearray(b"MM\x00*" if big_endian else b"II*\x00") + bytes(4)
    strip_at = []
    for strips in strips_list:
        offs = []
        for st in strips:
            offs.append(len(out))
            out += st
            if len(out) % 2:
                out += b"\x00"
        strip_at.append(offs)
    # Directories, each followed by its out-of-line values.
    dir_at, fixups = [], []
    for i, entries in enumerate(entries_list):
        ents = []
        for tag, typ, vals in entries:
            if tag in (273, 324):
                vals = strip_at[i]
            elif tag == 279 and vals is None:
                continue
            elif tag in (279, 325) and vals == "auto":
                vals = [len(st) for st in strips_list[i]]
            ents.append([tag, typ, list(vals)])
        if sub_ifds and i in sub_ifds:
            ents.append([330, 4, [0] * len(sub_ifds[i])])
        ents.sort(key=lambda t: t[0])
        dir_at.append(len(out))
        n = len(ents)
        body = bytearray(struct.pack(e + "H", n))
        extra = bytearray()
        extra_base = len(out) + 2 + 12 * n + 4
        for tag, typ, vals in ents:
            fmt = {1: "B", 2: "B", 3: "H", 4: "I"}[typ]
            raw = b"".join(struct.pack(e + fmt, v) for v in vals)
            if tag == 330:
                fixups.append((i, extra_base + len(extra) if len(raw) > 4 else len(out) + len(body) + 8, len(vals)))
            if len(raw) <= 4:
                body += struct.pack(e + "HHI", tag, typ, len(vals))[:8] + raw.ljust(4, b"\x00")
            else:
                body += struct.pack(e + "HHII", tag, typ, len(vals), extra_base + len(extra))
                extra += raw
                if len(extra) % 2:
                    extra += b"\x00"
        body += bytes(4)
        out += body + extra
    # Chain: the header to the first directory, each directory that is not
    # a SubIFD to the next one that is not.
    children = {c for cs in (sub_ifds or {}).values() for c in cs}
    mains = [i for i in range(len(entries_list)) if i not in children]
    struct.pack_into(e + "I", out, 4, dir_at[mains[0]])
    for a, b in zip(mains, mains[1:]):
        n = struct.unpack_from(e + "H", out, dir_at[a])[0]
        struct.pack_into(e + "I", out, dir_at[a] + 2 + 12 * n, dir_at[b])
    for parent, at, count in fixups:
        for k, child in enumerate(sub_ifds[parent]):
            struct.pack_into(e + "I", out, at + 4 * k, dir_at[child])
    return bytes(out)


def handmade_big(entries, strips, big_endian=False, sub=None):
    """A BigTIFF (version 43) of one directory, and of one SubIFD when sub
    is given as (entries, strips): 20-byte entries whose values stand in the
    entry when they fit in 8 bytes, types LONG8 (16), SLONG8 (17) and IFD8
    (18) among them.  Strip offsets (273) are LONG8 and filled in, as are
    byte counts (279) given as "auto"; an offset given as a number is kept
    (a strip past the end of the input)."""
    e = ">" if big_endian else "<"
    fmt = {1: "B", 2: "B", 3: "H", 4: "I", 16: "Q", 17: "q", 18: "Q"}
    out = bytearray((b"MM\x00\x2b" if big_endian else b"II\x2b\x00") + struct.pack(e + "HHQ", 8, 0, 0))

    def directory(ents, data, child_at):
        offs = []
        for st in data:
            offs.append(len(out))
            out.extend(st)
            if len(out) % 2:
                out.append(0)
        rows = []
        for tag, typ, vals in ents:
            if tag == 273 and not vals:
                vals = offs
            elif tag == 279 and vals == "auto":
                vals = [len(st) for st in data]
            rows.append((tag, typ, list(vals)))
        if child_at is not None:
            rows.append((330, 18, [child_at]))
        rows.sort(key=lambda t: t[0])
        at = len(out)
        extra_base = at + 8 + 20 * len(rows) + 8
        body, extra = bytearray(struct.pack(e + "Q", len(rows))), bytearray()
        for tag, typ, vals in rows:
            raw = b"".join(struct.pack(e + fmt[typ], v) for v in vals)
            if len(raw) <= 8:
                body += struct.pack(e + "HHQ", tag, typ, len(vals)) + raw.ljust(8, b"\x00")
            else:
                body += struct.pack(e + "HHQQ", tag, typ, len(vals), extra_base + len(extra))
                extra += raw
        out.extend(body + struct.pack(e + "Q", 0) + extra)
        return at

    child = directory(*sub, None) if sub else None
    struct.pack_into(e + "Q", out, 8, directory(entries, strips, child))
    return bytes(out)


def grey_entries(w, h, bps, comp=1, rps=None, extra=()):
    return [(256, 3, [w]), (257, 3, [h]), (258, 3, [bps]), (259, 3, [comp]), (262, 3, [1]),
            (273, 4, []), (277, 3, [1]), (278, 3, [rps or h]), (279, 4, "auto"), *extra]


def main():
    # Only the corpora written here are rewritten; the others (fuzz_cost's)
    # are kept as they are.
    for target in WRITTEN:
        if os.path.isdir(os.path.join(SEEDS, target)):
            shutil.rmtree(os.path.join(SEEDS, target))
    files = {}
    for mode, w, h in (("1", 40, 12), ("L", 13, 9), ("P", 11, 7), ("RGB", 9, 6)):
        im = pattern(mode, w, h)
        files[f"{mode}-none"] = save(im, compression="raw")
        files[f"{mode}-lzw"] = save(im, compression="tiff_lzw")
        files[f"{mode}-packbits"] = save(im, compression="packbits")
    im = pattern("L", 13, 9)
    files["L-lzw-predictor"] = tiffcp(files["L-none"], "-c", "lzw:2", "-r", "4")
    files["RGB-lzw-predictor"] = tiffcp(files["RGB-none"], "-c", "lzw:2", "-r", "2")
    files["L-none-mm"] = tiffcp(files["L-none"], "-B", "-r", "3")
    files["P-lzw-mm"] = tiffcp(files["P-none"], "-B", "-c", "lzw", "-r", "2")
    files["L4-packbits"] = magick(files["L-none"], "-depth", "4", "-compress", "RLE")
    files["L4-lzw"] = magick(files["L-none"], "-depth", "4", "-compress", "LZW")
    bilevel = save(pattern("1", 40, 12), compression="raw")
    for name, args in (("mh", ["-c", "g3:1d"]), ("g3-1d", ["-c", "g3:1d:fill"]), ("g3-2d", ["-c", "g3:2d"]),
                       ("g4", ["-c", "g4"]), ("g4-strips", ["-c", "g4", "-r", "5"]),
                       ("g3-2d-fill2", ["-c", "g3:2d", "-f", "lsb2msb"]), ("g4-mm", ["-B", "-c", "g4"])):
        files[f"1-{name}"] = tiffcp(bilevel, *args)
    # Modified Huffman proper (Compression 2): rewrite the Compression value
    # of a T.4 one-dimensional file without EOLs is not possible, so PIL's
    # encoder through libtiff writes it.
    files["1-ccitt-rle"] = save(pattern("1", 40, 12), compression="tiff_ccitt")
    # Two pages, the second with its own compression.
    two = io.BytesIO()
    pattern("L", 8, 4).save(two, format="TIFF", save_all=True, compression="tiff_lzw",
                            append_images=[pattern("RGB", 5, 3)])
    files["two-pages"] = two.getvalue()
    # 6-bit samples, uncompressed, two strips.
    six = bytes((x * 3 + y * 7) & 0xFF for y in range(6) for x in range(5))  # 5 px x 6 bits = 30 bits -> 4 bytes
    six_rows = [bytes(((y * 37 + k * 11) & 0xFF) for k in range(4)) for y in range(6)]
    files["L6-none"] = handmade([grey_entries(5, 6, 6, rps=3)], [[b"".join(six_rows[:3]), b"".join(six_rows[3:])]])
    del six
    # No StripByteCounts: the filter builds them from the offsets.
    rows = [bytes((x * 9 + y) & 0xFF for x in range(7)) for y in range(5)]
    nobc = grey_entries(7, 5, 8, rps=2)
    nobc = [(t, ty, None if t == 279 else v) for t, ty, v in nobc]
    files["L-no-bytecounts"] = handmade([nobc], [[b"".join(rows[0:2]), b"".join(rows[2:4]), rows[4]]])
    # FillOrder 2 on an uncompressed bilevel image, big-endian.
    files["1-none-fill2-mm"] = handmade([grey_entries(16, 3, 1, extra=[(266, 3, [2])])],
                                        [[bytes([0x81, 0x42, 0x24, 0x18, 0xF0, 0x0F])]], big_endian=True)
    # A directory with two SubIFDs and a next directory: sections A, a2, a1, B.
    a = grey_entries(4, 2, 8)
    files["subifds"] = handmade([a, grey_entries(3, 2, 8), grey_entries(2, 2, 8), grey_entries(5, 1, 8)],
                                [[bytes(range(8))], [bytes(range(10, 16))], [bytes(range(20, 24))],
                                 [bytes(range(30, 35))]], sub_ifds={0: [1, 2]})
    # Separate planes decoded in turns: RGB planes of 8000 x 1000 (24 MB
    # decoded) whose strips hold the first rows only (40, or 8 of
    # PackBits); the rest are rows the strips' bytes do not reach.
    flat = Image.new("RGB", (8000, 40), (40, 90, 200))
    for x in range(0, 8000, 97):
        flat.putpixel((x, (x // 97) % 40), (x & 0xFF, 7, 250))
    for name, comp, args, rows in (("lzw", 5, ["-c", "lzw"], 40), ("zip", 8, ["-c", "zip:p9"], 40),
                                   ("packbits", 32773, ["-c", "packbits"], 8)):
        part = flat.crop((0, 0, 8000, rows))
        data = tiffcp(save(part, compression="raw"), "-p", "separate", "-r", str(rows), *args)
        t = Image.open(io.BytesIO(data)).tag_v2
        planes = [data[o:o + c] for o, c in zip(t[273], t[279])]
        entries = [(256, 3, [8000]), (257, 3, [1000]), (258, 3, [8, 8, 8]), (259, 3, [comp]), (262, 3, [2]),
                   (273, 4, []), (277, 3, [3]), (278, 3, [1000]), (279, 4, "auto"), (284, 3, [2])]
        files[f"planar-{name}-in-turns"] = handmade([entries], [planes])
    # The EPS layout (file id 1504): the TIFF at the offset stored at byte 20.
    inner = files["L-packbits"]
    eps = bytearray(b"\xc5\xd0\xd3\xc6" + bytes(28))
    struct.pack_into("<II", eps, 20, len(eps), len(inner))
    files["eps-packbits"] = bytes(eps) + inner

    # Tiles (cut at the picture's edges, and one larger than the picture;
    # fax-coded ones too),
    # JPEG strips and tiles with their tables apart, YCbCr without JPEG in
    # data units of 2 x 2, and CIE L*a*b*.
    grey = save(pattern("L", 40, 24), compression="raw")
    rgb = save(pattern("RGB", 35, 20), compression="raw")
    files["L-packbits-tiles"] = tiffcp(grey, "-c", "packbits", "-t", "-w", "16", "-l", "16")
    files["L-lzw-tiles-big"] = tiffcp(files["L-none"], "-c", "lzw:2", "-t", "-w", "32", "-l", "16")
    files["RGB-none-tiles"] = tiffcp(rgb, "-t", "-w", "16", "-l", "16")
    files["1-packbits-tiles"] = tiffcp(bilevel, "-c", "packbits", "-t", "-w", "16", "-l", "16")
    files["1-g4-tiles"] = tiffcp(bilevel, "-c", "g4", "-t", "-w", "16", "-l", "16")
    files["1-g3-2d-tiles-fill2"] = tiffcp(bilevel, "-c", "g3:2d:fill", "-f", "lsb2msb", "-t", "-w", "32", "-l", "16")
    files["L-jpeg"] = tiffcp(grey, "-c", "jpeg", "-r", "8")
    files["RGB-jpeg"] = tiffcp(rgb, "-c", "jpeg", "-r", "16")
    files["RGB-jpeg-tiles"] = tiffcp(rgb, "-c", "jpeg:r", "-t", "-w", "16", "-l", "16")
    units = bytes((i * 37 + 11) & 0xFF for i in range(4 * 6 * 3))  # 7 x 5 pixels: 4 x 3 units of 6
    ycc = [(256, 3, [7]), (257, 3, [5]), (258, 3, [8, 8, 8]), (259, 3, [1]), (262, 3, [6]), (273, 4, []),
           (277, 3, [3]), (278, 3, [4]), (279, 4, "auto"), (530, 3, [2, 2])]
    files["YCbCr-22"] = handmade([ycc], [[units[:48], units[48:]]])
    # Data units of 4 x 2 in tiles of 16 x 16, the picture 20 x 10.
    ycc_tiles = [(256, 3, [20]), (257, 3, [10]), (258, 3, [8, 8, 8]), (259, 3, [1]), (262, 3, [6]), (277, 3, [3]),
                 (322, 3, [16]), (323, 3, [16]), (324, 4, []), (325, 4, "auto"), (530, 3, [4, 2])]
    files["YCbCr-42-tiles"] = handmade([ycc_tiles], [[bytes((i * 29 + t * 101) & 0xFF for i in range(320))
                                                      for t in range(2)]])
    lab = [(256, 3, [6]), (257, 3, [3]), (258, 3, [8, 8, 8]), (259, 3, [1]), (262, 3, [8]), (273, 4, []),
           (277, 3, [3]), (278, 3, [3]), (279, 4, "auto")]
    files["Lab-none"] = handmade([lab], [[bytes((i * 53) & 0xFF for i in range(54))]])

    # Deflate and ZSTD with and without differencing, deep and shallow
    # samples, alpha, CMYK and separate planes.
    files["L-zip-predictor"] = tiffcp(files["L-none"], "-c", "zip:2", "-r", "4")
    files["RGB-zstd"] = tiffcp(files["RGB-none"], "-c", "zstd", "-r", "2")
    files["RGB-zip-separate-mm"] = tiffcp(files["RGB-none"], "-B", "-c", "zip", "-p", "separate", "-r", "3")
    files["L16-zip-predictor"] = tiffcp(magick(files["L-none"], "-depth", "16"), "-c", "zip:2", "-r", "3")
    files["L12-none"] = magick(files["L-none"], "-depth", "12", "-compress", "None")
    files["L2-none"] = magick(files["L-none"], "-depth", "2", "-compress", "None")
    files["RGBA-zstd-predictor"] = tiffcp(magick(files["RGB-none"], "-alpha", "set", "-channel", "A",
                                                 "-evaluate", "set", "40%", "+channel"), "-c", "zstd:2", "-r", "2")
    files["CMYK-lzw-separate"] = tiffcp(magick(files["RGB-none"], "-colorspace", "CMYK"), "-c", "lzw", "-p",
                                        "separate", "-r", "2")

    # BigTIFF: tiffcp -8 in both byte orders (differencing, separate planes,
    # a palette, Group 4, tiles, 16-bit samples, two pages), and by hand:
    # in-entry values, LONG8 / SLONG8 fields, an IFD8 SubIFD, and an
    # ImageLength beyond 65,535 rows whose strip lies past the input (the
    # option bytes make the file go on with zeros).
    files["big-L-lzw-predictor"] = tiffcp(files["L-none"], "-8", "-c", "lzw:2", "-r", "4")
    files["big-RGB-zip-separate-mm"] = tiffcp(files["RGB-none"], "-8", "-B", "-c", "zip", "-p", "separate", "-r", "3")
    files["big-P-packbits-mm"] = tiffcp(files["P-none"], "-8", "-B", "-c", "packbits", "-r", "2")
    files["big-1-g4-mm"] = tiffcp(bilevel, "-8", "-B", "-c", "g4")
    files["big-L-packbits-tiles"] = tiffcp(grey, "-8", "-c", "packbits", "-t", "-w", "16", "-l", "16")
    files["big-L16-zstd-predictor-mm"] = tiffcp(magick(files["L-none"], "-depth", "16"), "-8", "-B", "-c",
                                                "zstd:2", "-r", "3")
    files["big-two-pages"] = tiffcp(files["two-pages"], "-8")
    rgb_rows = bytes((i * 23 + 5) & 0xFF for i in range(5 * 4 * 3))
    files["big-RGB-wide-types-mm"] = handmade_big(
        [(256, 16, [5]), (257, 17, [4]), (258, 3, [8, 8, 8]), (259, 3, [1]), (262, 3, [2]), (273, 16, []),
         (277, 3, [3]), (278, 16, [2]), (279, 16, "auto")],
        [rgb_rows[:30], rgb_rows[30:]], big_endian=True,
        sub=([(254, 4, [1]), (256, 3, [3]), (257, 3, [2]), (258, 3, [8]), (259, 3, [1]), (262, 3, [1]),
              (273, 16, []), (277, 3, [1]), (278, 3, [2]), (279, 16, "auto")], [bytes(range(40, 46))]))
    files["big-L-tall-long-file"] = handmade_big(
        [(256, 3, [2]), (257, 16, [70000]), (258, 3, [8]), (259, 3, [1]), (262, 3, [1]), (273, 16, [4096]),
         (277, 3, [1]), (278, 4, [0xFFFFFFFF]), (279, 16, [140000])], [])

    def write(target, name, data):
        d = os.path.join(SEEDS, target)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)

    for name, data in sorted(files.items()):
        fid = b"\x01" if name.startswith("eps") else b"\x00"
        if name.endswith("long-file"):
            # The file goes on with 160 KiB of zeros past the input.
            write("fuzz_stream", name, data + bytes([fid[0], 3, 0, 7, 11, 13, 160, 0x80]))
            write("fuzz_restore", name, data + bytes([fid[0], 5, 9, 1, 2, 3, 160, 0x80]))
            continue
        # Straight through; then with saves and restores and short reads.
        write("fuzz_stream", name, data + fid + bytes(7))
        write("fuzz_stream", name + "-mixed", data + bytes([fid[0] | 0x04, 3, 0, 7, 11, 13, 17, 19]))
        write("fuzz_restore", name, data + fid + bytes([0, 5, 9, 1, 2, 3, 4]))

        simple = not name.startswith(("eps", "subifds", "L6", "L-no-", "1-none-fill2", "YCbCr", "Lab", "L16", "L12",
                                      "L2", "RGBA", "CMYK", "big", "planar")) and \
            "tiles" not in name and "jpeg" not in name and "zip" not in name and "zstd" not in name
        w, rps, bpr, comp, chunks = strips(data) if simple else (0, 0, 0, 0, [])
        for i, chunk in enumerate(chunks[:2]):
            out = bpr * rps
            if comp == 5:
                write("fuzz_lzw", f"{name}-{i}", chunk + struct.pack("<I", out - 1)[:3] + bytes(5))
            elif comp == 32773:
                write("fuzz_packbits", f"{name}-{i}", chunk + struct.pack("<HH", bpr, rps) + bytes(4))
            elif comp in (2, 30, 31, 4):
                kind = {2: 0, 30: 1, 31: 2, 4: 3}[comp]
                if "fill2" in name:
                    continue
                write("fuzz_fax", f"{name}-{i}", chunk + bytes([kind]) + struct.pack("<H", w) + bytes(5))
    # A strip of 100,000 bytes that the input does not hold: the option
    # bytes make the host's file go on with 120 KiB of zeros.
    big = handmade([[(256, 4, [40000]), (257, 3, [2]), (258, 3, [8]), (259, 3, [32773]), (262, 3, [1]),
                     (273, 4, []), (277, 3, [1]), (278, 3, [2]), (279, 4, [100000])]],
                   [[bytes([0x81, 0x33, 0x7F]) + bytes(range(128))]])
    write("fuzz_stream", "packbits-long-file", big + bytes([0, 3, 0, 7, 11, 13, 120, 0x80]))
    write("fuzz_restore", "packbits-long-file", big + bytes([0, 5, 9, 1, 2, 3, 120, 0x80]))
    n = sum(len(fs) for _, _, fs in os.walk(SEEDS))
    print(f"wrote {n} seeds under {SEEDS}")


if __name__ == "__main__":
    sys.exit(main())
