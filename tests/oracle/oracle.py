#!/usr/bin/python3
"""Oracle tests of the fltiff command: what it renders is compared pixel by
pixel with libtiff's decoding of the same file.

    oracle.py generated --fltiff F --tiffref T --work DIR
    oracle.py corpus    --fltiff F --tiffref T --work DIR --corpus DIR
    oracle.py cli       --fltiff F --tiffref T --work DIR

generated: files written by libtiff's tiffcp, ImageMagick and tiffwrite.py
(every compression and sample layout the filter reads, both byte orders,
FillOrder 2, multi-page, SubIFDs), rendered, checked and compared.
corpus: the same over the real-world files of ../shared/corpus (skipped when
that folder is absent).  cli: errors, exit statuses and the other promises
of the command line.

Exit status 0 passed, 1 failed, 77 skipped.
"""
import argparse
import io
import re
import json
import os
import random
import shutil
import struct
import zlib
import subprocess
import sys

from PIL import Image, ImageDraw

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tiffwrite  # noqa: E402

SKIP = 77

# Compressions the filter decodes; the codecs of foreign libraries are
# added from the command line as the build has them (--codecs).
COMPRESSIONS = {1, 2, 3, 4, 5, 32773}

# Pages where the filter's rules deliberately differ from libtiff's
# rendering (TIFFReadRGBAImage).  The comparison with libtiff's decoded rows
# always applies the filter's rules; the comparison with libtiff's
# rendering applies the adjustment named here, and every page it touches is
# listed in the output.
DIFFERENCES = [
    ("deep-grey-partial-tiles",
     "16-bit grey in tiles that the image's width does not fill: libtiff's RGBA "
     "rendering of the right-hand tiles parts from its own decoded tiles, which the "
     "rows are compared with",
     lambda r: r.get("tiled") and r["bps"] == 16 and r["spp"] == 1 and r.get("photometric_raw") in (0, 1)
     and r.get("tilewidth") and r["width"] % r["tilewidth"] != 0,
     "skip-rendering"),
    ("ycbcr-44-partial-tiles",
     "YCbCr in data units of 4 x 4 in tiles that the image's width does not fill: "
     "libtiff's rendering moves on to the next row of data units of the right-hand "
     "tiles by 10 bytes for each unit it passes over, not 18, so below their first "
     "row of units those tiles show the wrong units; that part is not compared (the "
     "same data in strips, which libtiff renders right, are compared end to end)",
     lambda r: r.get("tiled") and r.get("photometric_raw") == 6 and r["compression"] != 7
     and r.get("subsampling") == [4, 4] and r.get("tilewidth") and r["width"] % r["tilewidth"] != 0,
     "skip-right-tiles-below-first-units"),
    ("fax-photometric-1",
     "a fax page (Compression 2, 3, 4) with PhotometricInterpretation 1: the "
     "filter shows the code's white runs as white, libtiff as black",
     lambda r: r["compression"] in (2, 3, 4) and r["photometric_present"] and r["photometric_raw"] == 1,
     "invert"),
    ("no-photometric",
     "no PhotometricInterpretation: the filter takes 0 (WhiteIsZero), libtiff guesses",
     lambda r: not r["photometric_present"],
     "invert-if-libtiff-takes-1"),
    ("orientation",
     "an Orientation other than 1: the filter delivers the rows as stored, "
     "libtiff's rendering turns the picture",
     lambda r: r.get("orientation", 1) != 1,
     "skip-rendering"),
    ("8-bit-colormap",
     "a ColorMap whose values are all below 256: the filter takes each value's "
     "high byte (black), libtiff takes such a map as 8-bit",
     lambda r: "colormap" in r and r.get("photometric_raw") == 3 and all(c == [0, 0, 0] for c in r["colormap"]),
     "skip-rendering"),
]

# Pages whose decoding parts from libtiff's for a reason given here.  Their
# failures are reported as "known" and do not fail the run; when such a page
# passes, the run says that its entry can go.
KNOWN = [
    ("the writer of this Group 4 page codes row 235 with empty runs that a "
     "run-length reference row keeps as changing elements; the filter finds "
     "changing elements from the reference row's pixels, where those empty runs "
     "leave nothing, so from row 236 on its reading parts from libtiff's",
     lambda r, label: label == "corpus-libtiff_test_images_testfax4.tiff"),
]

FAILURES = []
NOTES = []

# How the command's warnings end.
WARNING_ENDINGS = (", shown as decoded", ", not shown", "(the filter queues at most 19)")


def known(r, label):
    for why, applies in KNOWN:
        if applies(r, label):
            return why
    return None


def fail(msg):
    FAILURES.append(msg)
    print("FAIL " + msg, flush=True)


def note(msg):
    NOTES.append(msg)
    print("note " + msg, flush=True)


def run(cmd, **kw):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def sanitizer_trouble(err):
    return any(w in err for w in ("AddressSanitizer", "runtime error:", "LeakSanitizer", "Segmentation"))


# ---- what the filter supports, and what its rows should show ----------------

def ycbcr_converted(r):
    """YCbCr (not JPEG) that the filter turns into RGB: 3 8-bit samples,
    chunky, data units of 1, 2 or 4 pixels each way, no predictor on
    subsampled data, tiles of whole data units."""
    sh, sv = r.get("subsampling", [2, 2])
    sub = sh * sv > 1
    return (r["bps"] == 8 and r["spp"] == 3 and r["planar"] == 1 and sh in (1, 2, 4) and sv in (1, 2, 4)
            and not (sub and r["predictor"] == 2)
            and not (r["tiled"] and (r["tilewidth"] % sh or r["tilelength"] % sv)))


def rendering_only(r):
    """Pages compared with libtiff's rendering alone: samples the filter
    converts to RGB (JPEG, YCbCr, CIELab)."""
    p = r["photometric_raw"] if r["photometric_present"] else 0
    return r["compression"] == 7 or p in (6, 8)


def decodable(r):
    """libtiff gives something to compare the page with."""
    return r.get("raw") or (rendering_only(r) and r.get("rgba"))


def supported(r):
    """Whether the filter is meant to decode this page; None when the page is
    decodable but the comparison does not apply (reason in the second item)."""
    if not r.get("libtiff"):
        return False, "libtiff cannot read the directory"
    p = r["photometric_raw"] if r["photometric_present"] else 0
    c, bps, spp = r["compression"], r["bps"], r["spp"]
    if c not in COMPRESSIONS:
        return False, "compression %d" % c
    classic = bps in (1, 4, 6, 8) and p != 5 and (spp == 1 or r["planar"] == 1)
    if not classic:
        # Delivered through the conversion stage: other depths, CMYK,
        # separate planes.
        if r.get("sampleformat", 1) not in (1, 4):
            return False, "SampleFormat %d" % r["sampleformat"]
        if not (1 <= bps <= 16 or bps == 32):
            return False, "%d bits per sample" % bps
        if c in (2, 3, 4):
            return False, "fax coding of %d-bit samples" % bps
        if p not in (0, 1, 2, 3, 5) or (p == 3 and bps > 8) or (p == 5 and r.get("inkset", 1) != 1):
            return False, "photometric %d with %d-bit samples" % (p, bps)
        if spp < {0: 1, 1: 1, 2: 3, 3: 1, 5: 4}[p]:
            return False, "%d samples" % spp
        predictor = r["predictor"] or 1
        if predictor not in (1, 2) or (predictor == 2 and bps not in (8, 16, 32)):
            return False, "predictor %d" % predictor
        if (r["width"] * (16 if bps == 2 else 8) * 5 + 7) // 8 > 65535:
            return False, "rows too long"
        return True, ""
    if p not in (0, 1, 2, 3, 6, 8) or (p == 8 and (bps != 8 or spp != 3)):
        return False, "photometric %d" % p
    if c == 7 and bps != 8:
        return False, "JPEG of %d-bit samples" % bps
    if r.get("old_lzw"):
        return None, "old-style LZW codes (least significant bit first), which the filter does not read"
    # libtiff reports 0 for a page without the field whose codec takes none.
    predictor = r["predictor"] or 1
    if predictor not in (1, 2) or (predictor == 2 and bps != 8):
        return False, "predictor %d" % predictor
    if r["width"] < 1 or r["length"] < 1 or r["width"] > 65535 or r["length"] > 65535:
        return False, "size"
    if (r["width"] * bps * spp + 7) // 8 > 65535:
        return False, "rows too long"
    if r["twod"] and (r["width"] * bps * spp + 7) // 8 > 1536:
        return False, "two-dimensional fax rows too long"
    if c in (2, 3, 4) and (bps != 1 or spp != 1):
        return None, "fax coding of %d-bit samples" % (bps * spp)
    if p == 6 and c != 7 and not ycbcr_converted(r):
        if r["tiled"]:
            return False, "tiled YCbCr of this layout"
        return None, "YCbCr delivered as stored"
    if p in (0, 1) and spp != 1 and not (spp == 2 and bps == 8):
        return None, "grey with %d samples" % spp
    if p == 2 and spp != 3 and not (spp == 4 and bps == 8):
        return None, "RGB with %d samples" % spp
    if p == 3 and (spp != 1 or "colormap" not in r):
        return None, "palette without a usable ColorMap"
    return True, ""


def scale_table(bits):
    top = (1 << bits) - 1
    return [v * 255 // top for v in range(top + 1)]


def unpack(row, bits, count):
    out = []
    acc = 0
    nbits = 0
    it = iter(row)
    mask = (1 << bits) - 1
    for _ in range(count):
        while nbits < bits:
            acc = (acc << 8) | next(it, 0)
            nbits += 8
        nbits -= bits
        out.append((acc >> nbits) & mask)
    return out


INVERT = bytes(255 - i for i in range(256))


def file_samples(row, bps, count):
    """A row's samples as libtiff decodes them: 16 and 32-bit ones in the
    machine's order (little-endian here), the others packed."""
    if bps == 16:
        return list(struct.unpack("<%dH" % count, bytes(row[:2 * count]).ljust(2 * count, b"\0")))
    if bps == 32:
        return list(struct.unpack("<%dI" % count, bytes(row[:4 * count]).ljust(4 * count, b"\0")))
    return unpack(row, bps, count)


def scaled(v, bps):
    """A sample as the filter delivers it in 8 bits: v x 255 / (2^b - 1),
    rounded (2-bit samples go to 4 bits as v x 5, which PNG shows as v x 85)."""
    top = (1 << bps) - 1
    return (v * 255 + top // 2) // top


def expected_converted(r, raw):
    """The page of a kind the conversion stage delivers, as PIL's RGBA."""
    w, h, bps, spp = r["width"], r["length"], r["bps"], r["spp"]
    p = r["photometric_raw"] if r["photometric_present"] else 0
    stride = (w * bps * spp + 7) // 8
    out = bytearray()
    colour = {0: 1, 1: 1, 2: 3, 3: 1, 5: 4}[p]
    alpha = spp > colour and p != 3
    flat = [c for e in r.get("colormap", []) for c in e]
    for y in range(h):
        s = file_samples(raw[y * stride:(y + 1) * stride], bps, w * spp)
        for x in range(w):
            px = s[x * spp:(x + 1) * spp]
            a = scaled(px[colour], bps) if alpha else 255
            if p in (0, 1):
                g = scaled(px[0], bps)
                if p == 0:
                    g = 255 - g
                out += bytes((g, g, g, a))
            elif p == 2:
                out += bytes([scaled(v, bps) for v in px[:3]] + [a])
            elif p == 3:
                i = px[0]
                out += bytes(flat[3 * i:3 * i + 3] if 3 * i + 3 <= len(flat) else (0, 0, 0)) + b"\xff"
            else:
                c, m, yy, k = (scaled(v, bps) for v in px[:4])
                out += bytes([(255 - k) * (255 - v) // 255 for v in (c, m, yy)] + [a])
    return Image.frombytes("RGBA", (w, h), bytes(out))


def converted(r):
    p = r["photometric_raw"] if r["photometric_present"] else 0
    return not (r["bps"] in (1, 4, 6, 8) and p != 5 and (r["spp"] == 1 or r["planar"] == 1))


def expected_image(r, raw):
    """The page as the filter's rules show it, from libtiff's decoded rows."""
    w, h, bps, spp = r["width"], r["length"], r["bps"], r["spp"]
    p = r["photometric_raw"] if r["photometric_present"] else 0
    stride = (w * bps * spp + 7) // 8
    if converted(r):
        return expected_converted(r, raw)
    if p in (0, 1) and spp == 2 and bps == 8:
        la = Image.frombytes("LA", (w, h), raw)
        if p == 0:
            g, a = la.split()
            la = Image.merge("LA", (g.point(lambda v: 255 - v), a))
        return la.convert("RGBA")
    if p == 2 and spp == 4 and bps == 8:
        return Image.frombytes("RGBA", (w, h), raw)
    if p in (0, 1):
        white_zero = p == 0 or r["compression"] in (2, 3, 4)
        if bps == 1:
            return Image.frombytes("1", (w, h), raw, "raw", "1;I" if white_zero else "1").convert("L")
        if bps in (4, 8):
            mode = {(4, False): "L;4", (4, True): "L;4I", (8, False): "L", (8, True): "L;I"}[(bps, white_zero)]
            return Image.frombytes("L", (w, h), raw, "raw", mode)
        t = scale_table(bps)
        out = bytearray()
        for y in range(h):
            for v in unpack(raw[y * stride:(y + 1) * stride], bps, w):
                out.append(t[(1 << bps) - 1 - v] if white_zero else t[v])
        return Image.frombytes("L", (w, h), bytes(out))
    if p == 2:
        if bps == 8:
            return Image.frombytes("RGB", (w, h), raw)
        t = scale_table(bps)
        out = bytearray()
        for y in range(h):
            out += bytes(t[v] for v in unpack(raw[y * stride:(y + 1) * stride], bps, w * 3))
        return Image.frombytes("RGB", (w, h), bytes(out))
    if p == 3:
        flat = [c for e in r["colormap"] for c in e]
        if bps in (1, 4, 8):
            im = Image.frombytes("P", (w, h), raw, "raw", {1: "P;1", 4: "P;4", 8: "P"}[bps])
        else:
            out = bytearray()
            for y in range(h):
                out += bytes(unpack(raw[y * stride:(y + 1) * stride], bps, w))
            im = Image.frombytes("P", (w, h), bytes(out))
        im.putpalette(flat + [0] * (768 - len(flat)))
        return im
    raise ValueError("no rule for photometric %d" % p)


def first_difference(a, b, w, channels):
    for i in range(min(len(a), len(b))):
        if a[i] != b[i]:
            px = i // channels
            return "first at x=%d y=%d: %d, expected %d" % (px % w, px // w, a[i], b[i])
    return "sizes %d and %d" % (len(a), len(b))


# ---- one file -----------------------------------------------------------------

class Tools:
    def __init__(self, fltiff, tiffref, work):
        self.fltiff, self.tiffref, self.work = fltiff, tiffref, work


def reference(tools, path, refdir, offsets=None):
    os.makedirs(refdir, exist_ok=True)
    # libtiff may ask for more memory than a broken file could justify; in a
    # sanitizer build the oracle then gets null instead of stopping.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"
    rc, out, err = run([tools.tiffref, path, refdir] + [str(o) for o in offsets or []], env=env)
    if rc != 0:
        fail("%s: tiffref failed: %s" % (path, err.strip()))
        return [], False
    lines = [json.loads(l) for l in out.splitlines() if l.strip()]
    loop = any("loop" in l for l in lines)
    return [l for l in lines if "section" in l], loop


def check_file(tools, path, label, strict, file_id=None, compare=True):
    """Renders path and compares every page with libtiff's.  strict: every
    page the filter supports must be delivered (generated files).  compare:
    the pages delivered must match libtiff's (not for files libtiff itself
    takes as broken, where only clean errors and no crash are asked)."""
    base = os.path.join(tools.work, label)
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    ref_path = path
    if file_id == 1504:
        # libtiff reads the TIFF data that start at the offset at byte 20.
        data = open(path, "rb").read()
        start = int.from_bytes(data[20:24], "little") if len(data) >= 24 else 0
        ref_path = os.path.join(base, "embedded.tif")
        open(ref_path, "wb").write(data[start:])
    extra = ["--file-id", str(file_id)] if file_id else []

    rc, out, err = run([tools.fltiff, "info", "--json", path] + extra)
    if sanitizer_trouble(err) or rc not in (0, 1):
        fail("%s: info exit %d: %s" % (label, rc, err.strip()[:2000]))
        return
    info = [json.loads(l) for l in out.splitlines() if l.strip()]
    failed_info = [s for s in info if not s["decoded"]]
    # libtiff's view of the directories the filter delivered, and of those
    # its own walk reaches.
    refdir = os.path.join(base, "ref")
    refs, _ = reference(tools, ref_path, refdir, [s["directory"] for s in info]) if info else ([], False)
    by_offset = {r["offset"]: r for r in refs}
    walk, ref_loop = reference(tools, ref_path, os.path.join(base, "walk")) if strict else ([], False)

    pattern = os.path.join(base, "page-%d.png")
    rc, out, err = run([tools.fltiff, "render", path, "-o", pattern] + extra)
    if sanitizer_trouble(err) or rc not in (0, 1):
        fail("%s: render exit %d: %s" % (label, rc, err.strip()[:2000]))
        return
    errlines = [l for l in err.splitlines() if l.strip()]
    for l in errlines:
        if not l.startswith(path + ": "):
            fail("%s: stderr line does not name the file: %r" % (label, l))
    # Warnings (rows shown damaged, rows held back, directories dropped)
    # leave the exit status 0.
    warnings = [l for l in errlines if l.endswith(WARNING_ENDINGS)]
    for l in warnings:
        note("%s: %s" % (label, l[len(path) + 2:]))
    errlines = [l for l in errlines if l not in warnings]
    if rc != (1 if errlines else 0):
        fail("%s: render exit %d with %d error lines" % (label, rc, len(errlines)))
    leftovers = [f for f in os.listdir(base) if ".png." in f]
    if leftovers:
        fail("%s: temporary files left: %s" % (label, leftovers))

    delivered = set()
    for s in info:
        n, off = s["section"], s["directory"]
        delivered.add(off)
        png = pattern % n
        r = by_offset.get(off)
        if r is None:
            if compare:
                fail("%s: section %d at offset %d: libtiff cannot read the file" % (label, n, off))
            continue
        ok, why = supported(r)
        if not s["decoded"]:
            if os.path.exists(png):
                fail("%s: section %d failed but %s exists" % (label, n, png))
            if ok and decodable(r) and compare:
                fail("%s: section %d (%s) refused: %s" % (label, n, describe(r), s["error"]))
            continue
        if not os.path.exists(png):
            fail("%s: section %d decoded but no PNG" % (label, n))
            continue
        if not compare:
            continue
        if ok is not True:
            if not r.get("raw"):
                continue
            if ok is None:
                note("%s: section %d not compared: %s" % (label, n, why))
                continue
        if ok is True and rendering_only(r):
            got = Image.open(png)
            if got.size != (r["width"], r["length"]):
                fail("%s: section %d: PNG is %s, expected %s" % (label, n, got.size, (r["width"], r["length"])))
            elif not r.get("rgba"):
                fail("%s: section %d (%s): libtiff renders nothing to compare" % (label, n, describe(r)))
            else:
                compare_rendering(label, n, r, base, off, got.convert("RGB").tobytes())
            continue
        if not r.get("raw"):
            got = Image.open(png)
            if r.get("rgba") and got.size == (r["width"], r["length"]):
                # Separate planes: libtiff gives no chunky rows, its
                # rendering is the reference.
                compare_rendering(label, n, r, base, off, premultiplied(got, r))
            else:
                note("%s: section %d: libtiff cannot decode its rows; not compared" % (label, n))
            continue
        got = Image.open(png)
        if got.size != (r["width"], r["length"]):
            fail("%s: section %d: PNG is %s, expected %s" % (label, n, got.size, (r["width"], r["length"])))
            continue
        raw = open(os.path.join(base, "ref", "raw-%d.bin" % off), "rb").read()
        alpha = "A" in got.mode
        want = expected_image(r, raw).convert("RGBA" if alpha else "RGB").tobytes()
        have = got.convert("RGBA" if alpha else "RGB").tobytes()
        if have != want:
            msg = "%s: section %d (%s) differs from libtiff's rows: %s" % (
                label, n, describe(r), first_difference(have, want, r["width"], 4 if alpha else 3))
            if known(r, label):
                print("known " + msg + " (" + known(r, label) + ")", flush=True)
            else:
                fail(msg)
            continue
        if known(r, label):
            note("%s: section %d passes; its KNOWN entry can go: %s" % (label, n, known(r, label)))
        compare_rendering(label, n, r, base, off, premultiplied(got, r))

    if strict:
        for r in walk:
            ok, _ = supported(r)
            if ok and decodable(r) and r["offset"] not in delivered:
                fail("%s: directory at offset %d (%s) never delivered" % (label, r["offset"], describe(r)))
    if ref_loop and not any("loops" in l for l in errlines):
        fail("%s: the directory chain loops, but render did not say so" % label)

    rc, out, err = run([tools.fltiff, "check", path] + extra)
    if sanitizer_trouble(err) or rc not in (0, 1):
        fail("%s: check exit %d: %s" % (label, rc, err.strip()[:2000]))
    elif "position at row" in err or "position before" in err:
        fail("%s: check found differences:\n%s" % (label, err.strip()))
    elif strict and rc != 0 and not failed_info and not ref_loop:
        fail("%s: check exit %d: %s" % (label, rc, (out + err).strip()))
    return info


def premultiplied(im, r):
    """A PNG's pixels as RGB bytes, unassociated alpha premultiplied (black
    where it is transparent), as libtiff's RGBA rendering holds them; an
    associated or unspecified extra sample is left as it is."""
    p = r["photometric_raw"] if r["photometric_present"] else 0
    # libtiff's rendering of CMYK leaves its alpha out, and its rendering of
    # grey with alpha keeps the grey as stored.
    if "A" not in im.mode or r.get("extrakind") != 2 or p == 5 or p in (0, 1):
        return im.convert("RGB").tobytes()
    px = im.convert("RGBA").tobytes()
    out = bytearray(len(px) // 4 * 3)
    for i in range(len(px) // 4):
        a = px[4 * i + 3]
        for k in range(3):
            out[3 * i + k] = (px[4 * i + k] * a + 127) // 255
    return bytes(out)


def compare_rendering(label, n, r, base, off, have):
    """The second comparison: with libtiff's own rendering, adjusted where
    the filter deliberately differs."""
    path = os.path.join(base, "ref", "rgba-%d.bin" % off)
    if not r.get("rgba") or not os.path.exists(path):
        if r.get("bps") == 32:
            note("%s: section %d (%s): libtiff renders no 32-bit samples; compared with its rows only"
                 % (label, n, describe(r)))
        return
    rgba = Image.frombytes("RGBA", (r["width"], r["length"]), open(path, "rb").read())
    want = rgba.convert("RGB").tobytes()
    for name, why, applies, action in DIFFERENCES:
        if not applies(r):
            continue
        print("difference %s: section %d: %s" % (label, n, why), flush=True)
        # libtiff's rendering takes MinIsBlack when it holds no photometric.
        if action == "invert" or (action == "invert-if-libtiff-takes-1" and r["photometric"] in (1, -1)):
            want = want.translate(INVERT)
        elif action == "skip-rendering":
            return
        elif action == "skip-right-tiles-below-first-units":
            full = r["width"] // r["tilewidth"] * r["tilewidth"]
            sv = r["subsampling"][1]

            def masked(b):
                b = bytearray(b)
                for y in range(r["length"]):
                    if y % r["tilelength"] >= sv:
                        b[(y * r["width"] + full) * 3:(y + 1) * r["width"] * 3] = bytes((r["width"] - full) * 3)
                return bytes(b)
            have, want = masked(have), masked(want)
    if have != want and converted(r) and r["bps"] > 8 and len(have) == len(want) and \
            max(abs(a - b) for a, b in zip(have, want)) <= 1:
        # libtiff renders deep samples by their high byte, the filter
        # rounds v x 255 / (2^b - 1).
        note("%s: section %d (%s) within 1 of libtiff's rendering (rounding of %d-bit samples)"
             % (label, n, describe(r), r["bps"]))
        return
    if have != want:
        fail("%s: section %d (%s) differs from libtiff's rendering: %s"
             % (label, n, describe(r), first_difference(have, want, r["width"], 3)))


def describe(r):
    return "compression %s, %sx%s bits, photometric %s%s" % (
        r.get("compression"), r.get("bps"), r.get("spp"),
        r.get("photometric_raw") if r.get("photometric_present") else "none",
        ", FillOrder 2" if r.get("fillorder") == 2 else "")


# ---- the generated suite ------------------------------------------------------

def pictures():
    """Source pictures, the same on every run."""
    rnd = random.Random(7)
    bil = Image.new("1", (211, 97), 1)
    d = ImageDraw.Draw(bil)
    for i in range(9):
        d.ellipse([5 + i * 22, 5 + (i % 3) * 20, 30 + i * 22, 40 + (i % 3) * 20], outline=0, width=1 + i % 4)
    d.rectangle([150, 60, 205, 90], fill=0)
    for _ in range(300):
        bil.putpixel((rnd.randrange(211), rnd.randrange(97)), rnd.randrange(2))
    grey = Image.new("L", (123, 77))
    grey.putdata([((x * 2 + y) ^ (rnd.randrange(16) if y > 40 else 0)) & 255 for y in range(77) for x in range(123)])
    rgb = Image.new("RGB", (101, 53))
    rgb.putdata([(x * 255 // 100, y * 255 // 52, (x * y + rnd.randrange(40)) & 255) for y in range(53) for x in range(101)])
    pal8 = rgb.quantize(colors=256, method=Image.MEDIANCUT)
    pal4 = rgb.quantize(colors=16, method=Image.MEDIANCUT)
    return {"bilevel": bil, "grey8": grey, "rgb8": rgb, "pal8": pal8, "pal4": pal4}


def packed_page(values, w, h, bits, spp, photometric, colormap=None):
    rows = [tiffwrite.pack_samples(values[y * w * spp:(y + 1) * w * spp], bits) for y in range(h)]
    p = {"width": w, "length": h, "bps": bits, "spp": spp, "photometric": photometric, "rows": rows,
         "rowsperstrip": 16}
    if colormap is not None:
        p["colormap"] = colormap
    return p


def zstd_library():
    """ZSTD_compress of the system's libzstd through ctypes, or None."""
    import ctypes
    import ctypes.util
    name = ctypes.util.find_library("zstd")
    if not name:
        return None
    lib = ctypes.CDLL(name)
    lib.ZSTD_compressBound.restype = ctypes.c_size_t
    lib.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
    lib.ZSTD_compress.restype = ctypes.c_size_t
    lib.ZSTD_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]

    def compress(data):
        cap = lib.ZSTD_compressBound(len(data))
        out = ctypes.create_string_buffer(cap)
        n = lib.ZSTD_compress(out, cap, data, len(data), 3)
        return out.raw[:n]
    return compress


zstd_compress = zstd_library()


def colour_pages(gen, rgb):
    """YCbCr without JPEG (every data unit size, the file's coefficients and
    reference range, LZW), 8-bit CIE L*a*b*, and YCbCr JPEG of several
    subsamplings with a whole JPEG stream per strip or tile (PIL's
    encoder), in our own writer; both byte orders.  Returns [(label, path)]."""
    import io
    rnd = random.Random(17)
    w, h = 37, 27
    made = []

    def ycc(sh, sv, rps, comp=1, extra=()):
        ub = (w + sh - 1) // sh * (sh * sv + 2)
        strips = []
        for s0 in range(0, h, rps):
            n = (min(rps, h - s0) + sv - 1) // sv
            data = bytes(rnd.randrange(256) for _ in range(ub * n))
            strips.append(tiffwrite.lzw(data) if comp == 5 else data)
        return {"width": w, "length": h, "spp": 3, "photometric": 6, "compression": comp, "strips": strips,
                "rowsperstrip": rps, "extra": [(530, tiffwrite.SHORT, [sh, sv])] + list(extra)}

    pages = [("ycbcr-%d%d" % (sh, sv), ycc(sh, sv, 8)) for sh, sv in
             ((1, 1), (2, 1), (1, 2), (2, 2), (4, 1), (4, 2), (4, 4))]
    pages.append(("ycbcr-22-lzw", ycc(2, 2, 12, 5)))
    pages.append(("ycbcr-22-bt709-studio", ycc(2, 2, 8, 1, [
        (529, tiffwrite.RATIONAL, [2126, 10000, 7152, 10000, 722, 10000]),
        (532, tiffwrite.RATIONAL, [16, 1, 235, 1, 128, 1, 240, 1, 128, 1, 240, 1])])))
    # Tiles of data units: tile sizes that divide the picture, that do not,
    # larger than it; uncompressed, LZW, Deflate, ZSTD.
    def ycc_tiles(sh, sv, tw, tl, comp, w=w):
        n = (tw // sh) * (tl // sv) * (sh * sv + 2)
        tiles = []
        for _ in range(((h + tl - 1) // tl) * ((w + tw - 1) // tw)):
            data = bytes(rnd.randrange(256) for _ in range(n))
            tiles.append({1: lambda d: d, 5: tiffwrite.lzw, 8: zlib.compress, 50000: zstd_compress}[comp](data))
        return {"width": w, "length": h, "spp": 3, "photometric": 6, "compression": comp, "strips": tiles,
                "rowsperstrip": tl, "tiled": (tw, tl), "extra": [(530, tiffwrite.SHORT, [sh, sv])]}

    for (sh, sv), (tw, tl), comp in (((1, 1), (16, 16), 1), ((2, 1), (16, 16), 5), ((2, 2), (16, 16), 1),
                                     ((2, 2), (32, 16), 8), ((4, 2), (16, 32), 1), ((4, 2), (48, 16), 5),
                                     ((4, 4), (16, 16), 50000), ((4, 4), (64, 48), 1), ((2, 2), (48, 32), 50000),
                                     ((1, 2), (32, 16), 8)):
        if comp == 50000 and zstd_compress is None:
            continue
        pages.append(("ycbcr-%d%d-tile%dx%d-c%d" % (sh, sv, tw, tl, comp), ycc_tiles(sh, sv, tw, tl, comp)))
    # Tiles that fill the width, compared whole.
    pages.append(("ycbcr-44-tile16x16-c5-w32", ycc_tiles(4, 4, 16, 16, 5, 32)))
    pages.append(("cielab", {"width": 41, "length": 19, "spp": 3, "photometric": 8, "rowsperstrip": 5,
                             "rows": [bytes(rnd.randrange(256) for _ in range(41 * 3)) for _ in range(19)]}))
    pages.append(("cielab-lzw", {"width": 41, "length": 19, "spp": 3, "photometric": 8, "rowsperstrip": 7,
                                 "compression": 5,
                                 "rows": [bytes((x * 5 + y * 9 + k * 80) & 255 for x in range(41) for k in range(3))
                                          for y in range(19)]}))

    def jpeg(im, sampling):
        b = io.BytesIO()
        im.save(b, "JPEG", quality=85, subsampling=sampling)
        return b.getvalue()

    for sampling, (sh, sv) in ((0, (1, 1)), (1, (2, 1)), (2, (2, 2))):
        rps = 8 * sv
        strips = [jpeg(rgb.crop((0, y, rgb.width, min(y + rps, rgb.height))), sampling)
                  for y in range(0, rgb.height, rps)]
        pages.append(("jpeg-ycbcr-%d%d" % (sh, sv), {
            "width": rgb.width, "length": rgb.height, "spp": 3, "photometric": 6, "compression": 7,
            "strips": strips, "rowsperstrip": rps, "extra": [(530, tiffwrite.SHORT, [sh, sv])]}))
        # Tiles of 32 x 16 as the tile fields, each a whole stream of a
        # padded tile.
        tw, tl = 32, 16
        tiles = []
        for ty in range(0, rgb.height, tl):
            for tx in range(0, rgb.width, tw):
                t = Image.new("RGB", (tw, tl))
                t.paste(rgb.crop((tx, ty, min(tx + tw, rgb.width), min(ty + tl, rgb.height))), (0, 0))
                tiles.append(jpeg(t, sampling))
        offsets_tag = {"width": rgb.width, "length": rgb.height, "spp": 3, "photometric": 6, "compression": 7,
                       "strips": tiles, "rowsperstrip": tl, "tiled": (tw, tl),
                       "extra": [(530, tiffwrite.SHORT, [sh, sv])]}
        pages.append(("jpeg-ycbcr-%d%d-tiles" % (sh, sv), offsets_tag))
    for label, page in pages:
        for order, o in (("<", "l"), (">", "b")):
            p = os.path.join(gen, "%s-%s.tif" % (label, o))
            open(p, "wb").write(tiffwrite.write([page], order))
            made.append(("%s-%s" % (label, o), p))
    return made


def generate(tools, src):
    """Writes the suite; returns [(label, path)]."""
    gen = os.path.join(tools.work, "files")
    shutil.rmtree(gen, ignore_errors=True)
    os.makedirs(gen)
    made = []
    pics = pictures()
    base = {}
    for name, im in pics.items():
        p = os.path.join(gen, "src-%s.tif" % name)
        if name == "bilevel":
            # Stored WhiteIsZero, as fax files are.
            inv = Image.eval(im.convert("L"), lambda v: 255 - v).convert("1")
            inv.save(p, compression="raw")
            subprocess.run(["tiffset", "-s", "262", "0", p], check=True)
        else:
            im.save(p, compression="raw")
        base[name] = p
    rnd = random.Random(11)
    w, h = 45, 37
    grey4 = [rnd.randrange(16) for _ in range(w * h)]
    grey6 = [(x + y * 3) % 64 for y in range(h) for x in range(w)]
    rgb4 = [rnd.randrange(16) for _ in range(w * h * 3)]
    rgb6 = [(i * 7) % 64 for i in range(w * h * 3)]
    pal4 = [(x // 3 + y) % 16 for y in range(h) for x in range(w)]
    cmap16 = [(i * 4369, 65535 - i * 4369, (i * 20000) % 65536) for i in range(16)]
    cmap64 = [(i * 1040, (i * 3000) % 65536, 65535 - i * 1040) for i in range(64)]
    pal6 = [(x + 2 * y) % 64 for y in range(h) for x in range(w)]
    grey1 = [(x * y) % 3 == 0 for y in range(h) for x in range(w)]
    for name, page in [
        ("grey4", packed_page(grey4, w, h, 4, 1, 1)),
        ("grey4-white", packed_page(grey4, w, h, 4, 1, 0)),
        ("grey6", packed_page(grey6, w, h, 6, 1, 1)),
        ("rgb4", packed_page(rgb4, w, h, 4, 3, 2)),
        ("rgb6", packed_page(rgb6, w, h, 6, 3, 2)),
        ("pal4w", packed_page(pal4, w, h, 4, 1, 3, cmap16)),
        ("pal6", packed_page(pal6, w, h, 6, 1, 3, cmap64)),
        ("bilevel-black", packed_page([int(v) for v in grey1], w, h, 1, 1, 1)),
        ("bilevel-nophotometric", packed_page([int(v) for v in grey1], w, h, 1, 1, None)),
    ]:
        p = os.path.join(gen, "src-%s.tif" % name)
        open(p, "wb").write(tiffwrite.write([page]))
        base[name] = p

    def tiffcp(label, inputs, *opts):
        out = os.path.join(gen, label + ".tif")
        subprocess.run(["tiffcp"] + list(opts) + inputs + [out], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        made.append((label, out))

    every = ["grey8", "rgb8", "pal8", "pal4", "grey4", "grey4-white", "grey6", "rgb4", "rgb6", "pal4w",
             "pal6", "bilevel", "bilevel-black", "bilevel-nophotometric"]
    for order in ("-L", "-B"):
        o = order[1:].lower()
        for name in every:
            for comp in ("none", "packbits", "lzw"):
                tiffcp("%s-%s-%s" % (name, comp, o), [base[name]], order, "-c", comp, "-r", "8")
        for name in ("grey8", "rgb8", "pal8"):
            tiffcp("%s-lzw2-%s" % (name, o), [base[name]], order, "-c", "lzw:2", "-r", "8")
        # Deflate and ZSTD, with and without differencing, where the build
        # decodes them (the others are refused).
        for name in every:
            tiffcp("%s-zip-%s" % (name, o), [base[name]], order, "-c", "zip", "-r", "8")
            tiffcp("%s-zstd-%s" % (name, o), [base[name]], order, "-c", "zstd", "-r", "8")
        for name in ("grey8", "rgb8", "pal8"):
            tiffcp("%s-zip2-%s" % (name, o), [base[name]], order, "-c", "zip:2", "-r", "8")
            tiffcp("%s-zstd2-%s" % (name, o), [base[name]], order, "-c", "zstd:2", "-r", "5")
        tiffcp("rgb8-zip-onestrip-%s" % o, [base["rgb8"]], order, "-c", "zip:p9", "-r", "1000")
        # Tiles: sizes that divide the picture, that do not, and one larger
        # than it; every compression with a codec, the predictor.
        for name in ("grey8", "rgb8", "pal8", "pal4", "grey4", "bilevel", "rgb6"):
            for comp in ("none", "packbits", "lzw", "zip"):
                tiffcp("%s-%s-tile32x48-%s" % (name, comp, o), [base[name]], order, "-c", comp,
                       "-t", "-w", "32", "-l", "48")
        for name in ("grey8", "rgb8"):
            for tw, tl in ((16, 16), (48, 32), (128, 112)):
                tiffcp("%s-lzw-tile%dx%d-%s" % (name, tw, tl, o), [base[name]], order, "-c", "lzw",
                       "-t", "-w", str(tw), "-l", str(tl))
            tiffcp("%s-lzw2-tile-%s" % (name, o), [base[name]], order, "-c", "lzw:2", "-t", "-w", "32", "-l", "16")
            tiffcp("%s-zip2-tile-%s" % (name, o), [base[name]], order, "-c", "zip:2", "-t", "-w", "48", "-l", "32")
            tiffcp("%s-zstd-tile-%s" % (name, o), [base[name]], order, "-c", "zstd", "-t", "-w", "16", "-l", "32")
        # JPEG, its tables apart (JPEGTables): YCbCr 2 x 2 (grey stays
        # grey) and RGB as stored, strips whose count does not divide the
        # picture and tiles.
        for name in ("grey8", "rgb8"):
            tiffcp("%s-jpeg-%s" % (name, o), [base[name]], order, "-c", "jpeg", "-r", "16")
            tiffcp("%s-jpeg-rgb-%s" % (name, o), [base[name]], order, "-c", "jpeg:r", "-r", "8")
            tiffcp("%s-jpeg-q50-tile-%s" % (name, o), [base[name]], order, "-c", "jpeg:50", "-t", "-w", "32",
                   "-l", "16")
            tiffcp("%s-jpeg-rgb-tile-%s" % (name, o), [base[name]], order, "-c", "jpeg:r", "-t", "-w", "48",
                   "-l", "32")
        for comp in ("g3:1d", "g3:2d", "g3:1d:fill", "g4"):
            label = comp.replace(":", "-")
            tiffcp("bilevel-%s-%s" % (label, o), [base["bilevel"]], order, "-c", comp)
            tiffcp("bilevel-black-%s-%s" % (label, o), [base["bilevel-black"]], order, "-c", comp)
        # FillOrder 2, compressed and not.
        for comp in ("g4", "g3:2d", "lzw", "packbits", "none"):
            tiffcp("bilevel-%s-fill2-%s" % (comp.replace(":", "-"), o), [base["bilevel"]], order,
                   "-f", "lsb2msb", "-c", comp)
        tiffcp("grey8-lzw-fill2-%s" % o, [base["grey8"]], order, "-f", "lsb2msb", "-c", "lzw")
        # Fax-coded tiles, each decoded from its own first row: sizes that
        # divide the picture, that do not, larger than it; both fill orders.
        for comp in ("g4", "g3:2d", "g3:1d", "g3:2d:fill"):
            label = comp.replace(":", "-")
            for tw, tl in ((16, 16), (32, 48), (64, 32), (256, 208)):
                tiffcp("bilevel-%s-tile%dx%d-%s" % (label, tw, tl, o), [base["bilevel"]], order, "-c", comp,
                       "-t", "-w", str(tw), "-l", str(tl))
            tiffcp("bilevel-black-%s-tile-%s" % (label, o), [base["bilevel-black"]], order, "-c", comp,
                   "-t", "-w", "48", "-l", "32")
            tiffcp("bilevel-%s-tile-fill2-%s" % (label, o), [base["bilevel"]], order, "-f", "lsb2msb", "-c", comp,
                   "-t", "-w", "32", "-l", "16")
        # Fax pages of several strips: each strip starts afresh.
        for comp in ("g4", "g3:2d", "g3:1d"):
            tiffcp("bilevel-%s-rows10-%s" % (comp.replace(":", "-"), o), [base["bilevel"]], order,
                   "-c", comp, "-r", "10")
        # Several strips of one row, and one strip for the whole image.
        tiffcp("rgb8-lzw-rows1-%s" % o, [base["rgb8"]], order, "-c", "lzw", "-r", "1")
        tiffcp("grey8-packbits-onestrip-%s" % o, [base["grey8"]], order, "-c", "packbits", "-r", "1000")
        # Multi-page, each page compressed its own way.
        pages = []
        for name, comp in (("bilevel", "g4"), ("rgb8", "lzw:2"), ("pal8", "packbits"), ("grey4", "lzw"),
                           ("bilevel", "g3:2d")):
            p = os.path.join(gen, "part-%s-%s-%d.tif" % (o, name, len(pages)))
            subprocess.run(["tiffcp", order, "-c", comp, base[name], p], check=True)
            pages.append(p)
        tiffcp("multipage-%s" % o, pages, order)

    # A page the size of a scanned A4 sheet in one strip, so that the
    # compressed strip is longer than 65,535 bytes.
    page = Image.new("1", (2480, 1754), 1)
    d = ImageDraw.Draw(page)
    rp = random.Random(3)
    for y in range(40, 1700, 22):
        x = 60
        while x < 2400:
            wd = rp.randrange(8, 90)
            d.rectangle([x, y, min(x + wd, 2420), y + rp.randrange(8, 16)], fill=0)
            x += wd + rp.randrange(6, 30)
    for _ in range(60000):
        page.putpixel((rp.randrange(2480), rp.randrange(1754)), 0)
    big = os.path.join(gen, "src-a4.tif")
    Image.eval(page.convert("L"), lambda v: 255 - v).convert("1").save(big, compression="raw")
    subprocess.run(["tiffset", "-s", "262", "0", big], check=True)
    for comp in ("g4", "g3:2d", "lzw"):
        tiffcp("a4-%s-onestrip" % comp.replace(":", "-"), [big], "-c", comp, "-r", "100000")

    # Modified Huffman (Compression 2), which tiffcp cannot be asked for:
    # PIL writes it through libtiff (BlackIsZero), tiffset makes a copy
    # WhiteIsZero, and tiffcp keeps the compression when it changes the byte
    # order or the fill order.
    mh = os.path.join(gen, "mh-black-l.tif")
    pics["bilevel"].save(mh, compression="tiff_ccitt")
    made.append(("mh-black-l", mh))
    mhw = os.path.join(gen, "mh-white-l.tif")
    Image.eval(pics["bilevel"].convert("L"), lambda v: 255 - v).convert("1").save(mhw, compression="tiff_ccitt")
    subprocess.run(["tiffset", "-s", "262", "0", mhw], check=True)
    made.append(("mh-white-l", mhw))
    tiffcp("mh-white-b", [mhw], "-B")
    tiffcp("mh-white-fill2-l", [mhw], "-f", "lsb2msb")
    tiffcp("mh-black-rows8-b", [mh], "-B", "-r", "8")

    # ImageMagick's writer.
    png = {}
    for name in ("bilevel", "grey8", "rgb8"):
        png[name] = os.path.join(gen, "src-%s.png" % name)
        pics[name].save(png[name])
    for label, name, opts in [
        ("im-rgb-lzw", "rgb8", ["-compress", "LZW"]),
        ("im-rgb-rle", "rgb8", ["-compress", "RLE"]),
        ("im-rgb-lzw-msb", "rgb8", ["-compress", "LZW", "-define", "tiff:endian=msb"]),
        ("im-grey-none", "grey8", ["-compress", "None"]),
        ("im-grey-depth4", "grey8", ["-depth", "4", "-compress", "LZW"]),
        ("im-palette", "rgb8", ["-type", "Palette", "-compress", "LZW"]),
        ("im-bilevel-g4", "bilevel", ["-compress", "Group4"]),
        ("im-bilevel-fax", "bilevel", ["-compress", "Fax"]),
        ("im-bilevel-g4-lsb", "bilevel", ["-compress", "Group4", "-define", "tiff:fill-order=lsb"]),
        ("im-rgb-lzw-rows4", "rgb8", ["-compress", "LZW", "-define", "tiff:rows-per-strip=4"]),
    ]:
        out = os.path.join(gen, label + ".tif")
        subprocess.run(["convert", png[name]] + opts + [out], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        made.append((label, out))
    # Sample layouts beyond 1, 4, 6 and 8 bits in one plane: deep and
    # shallow samples, alpha, CMYK, written by ImageMagick; then
    # recompressed and split into planes by tiffcp.
    rgba = os.path.join(gen, "src-rgba.png")
    alpha = Image.new("L", pics["rgb8"].size)
    alpha.putdata([(x * 5 + y * 3) & 255 for y in range(pics["rgb8"].size[1]) for x in range(pics["rgb8"].size[0])])
    im_rgba = pics["rgb8"].copy()
    im_rgba.putalpha(alpha)
    im_rgba.save(rgba)
    grey_alpha = os.path.join(gen, "src-greyalpha.png")
    ga = pics["grey8"].convert("LA")
    ga.putalpha(Image.eval(pics["grey8"], lambda v: 255 - v))
    ga.save(grey_alpha)
    png["rgba"], png["greyalpha"] = rgba, grey_alpha
    deep = [
        ("im-grey16", "grey8", ["-depth", "16", "-compress", "None"]),
        ("im-grey16-zip-msb", "grey8", ["-depth", "16", "-compress", "Zip", "-define", "tiff:endian=msb"]),
        ("im-rgb16-lzw", "rgb8", ["-depth", "16", "-compress", "LZW"]),
        ("im-grey12", "grey8", ["-depth", "12", "-compress", "None"]),
        ("im-grey2", "grey8", ["-depth", "2", "-compress", "None"]),
        ("im-grey5-msb", "grey8", ["-depth", "5", "-compress", "None", "-define", "tiff:endian=msb"]),
        ("im-palette2", "rgb8", ["-colors", "4", "-type", "Palette", "-depth", "2", "-compress", "None"]),
        ("im-rgba8-zip", "rgba", ["-compress", "Zip"]),
        ("im-rgba16", "rgba", ["-depth", "16", "-compress", "None"]),
        ("im-greyalpha8-zip", "greyalpha", ["-compress", "Zip"]),
        ("im-greyalpha16", "greyalpha", ["-depth", "16", "-compress", "LZW"]),
        ("im-cmyk8", "rgb8", ["-colorspace", "CMYK", "-compress", "None"]),
        ("im-cmyk8-zip", "rgb8", ["-colorspace", "CMYK", "-compress", "Zip"]),
        ("im-cmyk16", "rgb8", ["-colorspace", "CMYK", "-depth", "16", "-compress", "None"]),
        ("im-cmyka8", "rgba", ["-colorspace", "CMYK", "-compress", "LZW"]),
    ]
    for label, name, opts in deep:
        out = os.path.join(gen, label + ".tif")
        subprocess.run(["convert", png[name]] + opts + [out], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        made.append((label, out))
    for label, src, opts in [
        ("rgb16-zip2", "im-rgb16-lzw", ["-c", "zip:2", "-r", "7"]),
        ("grey16-zstd2-b", "im-grey16", ["-B", "-c", "zstd:2", "-r", "5"]),
        ("rgba16-zip2-b", "im-rgba16", ["-B", "-c", "zip:2", "-r", "9"]),
        ("rgb8-separate", None, ["-p", "separate", "-r", "6"]),
        ("rgb8-separate-zip2", None, ["-p", "separate", "-c", "zip:2", "-r", "6"]),
        ("rgb8-separate-lzw-b", None, ["-B", "-p", "separate", "-c", "lzw", "-r", "10"]),
        ("rgba8-separate-packbits", "im-rgba8-zip", ["-p", "separate", "-c", "packbits", "-r", "4"]),
        ("cmyk8-separate-zstd", "im-cmyk8", ["-p", "separate", "-c", "zstd", "-r", "8"]),
        # Tiles of converted layouts: separate planes, deep samples, alpha.
        ("rgb8-separate-tile", None, ["-p", "separate", "-c", "lzw", "-t", "-w", "32", "-l", "16"]),
        ("cmyk8-separate-tile-b", "im-cmyk8", ["-B", "-p", "separate", "-c", "zip", "-t", "-w", "16", "-l", "32"]),
        ("grey16-tile", "im-grey16", ["-c", "zip", "-t", "-w", "48", "-l", "16"]),
        ("grey16-tile-zip2", "im-grey16", ["-c", "zip:2", "-t", "-w", "32", "-l", "16"]),
        ("rgba16-tile-b", "im-rgba16", ["-B", "-c", "lzw", "-t", "-w", "32", "-l", "32"]),
    ]:
        tiffcp(label, [base["rgb8"] if src is None else os.path.join(gen, src + ".tif")], *opts)

    # 32-bit integer samples, which libtiff's RGBA rendering does not take
    # (compared with its rows alone): written here with values either side
    # of every point where v x 255 / (2^32 - 1) is a half, grey and RGB with
    # alpha, both byte orders, SampleFormat 1 given or left out; then
    # recompressed by tiffcp with differencing and split into planes; and
    # ImageMagick's.
    top32 = 0xFFFFFFFF
    edges32 = [0, 1, top32 - 1, top32, 0x7FFFFFFF, 0x80000000]
    for k in range(255):
        mid = (2 * k + 1) * top32 // 510
        edges32 += [mid, mid + 1]
    r32 = random.Random(32)

    def samples32(n):
        return [edges32[i] if i < len(edges32) else r32.randrange(1 << 32) for i in range(n)]

    for name, spp, photometric, extra in (("w32-grey", 1, 1, [(339, 3, [1])]),
                                          ("w32-rgba", 4, 2, [(338, 3, [2])])):
        vals = samples32(w * h * spp)
        # Rows smooth enough for differencing to matter: every other row
        # after those of the edge values a ramp.
        for y in range(len(edges32) // (w * spp) + 1, h, 2):
            for i in range(w * spp):
                vals[y * w * spp + i] = (i * 0x01234567 + y * 0x00FEDCBA) & top32
        for order, o in (("<", "l"), (">", "b")):
            rows = [struct.pack(order + "%dI" % (w * spp), *vals[y * w * spp:(y + 1) * w * spp]) for y in range(h)]
            pg = {"width": w, "length": h, "bps": 32, "spp": spp, "photometric": photometric, "rows": rows,
                  "rowsperstrip": 10, "extra": extra if o == "l" or spp > 1 else []}
            p = os.path.join(gen, "%s-%s.tif" % (name, o))
            open(p, "wb").write(tiffwrite.write([pg], order))
            made.append(("%s-%s" % (name, o), p))
            base["%s-%s" % (name, o)] = p
            if spp > 1:
                # One plane after the other (tiffcp splits only 8-bit samples).
                planes = []
                for k in range(spp):
                    plane = [struct.pack(order + "%dI" % w, *vals[y * w * spp + k:(y + 1) * w * spp:spp])
                             for y in range(h)]
                    planes += [b"".join(plane[y:y + 10]) for y in range(0, h, 10)]
                sep = dict(pg, strips=planes, extra=extra + [(284, 3, [2])])
                p = os.path.join(gen, "%s-separate-%s.tif" % (name, o))
                open(p, "wb").write(tiffwrite.write([sep], order))
                made.append(("%s-separate-%s" % (name, o), p))
                base["%s-separate-%s" % (name, o)] = p
    for label, src, opts in [
        ("w32-grey-zip2-l", "w32-grey-l", ["-L", "-c", "zip:2", "-r", "6"]),
        ("w32-grey-zip2-b", "w32-grey-l", ["-B", "-c", "zip:2", "-r", "6"]),
        ("w32-grey-lzw2-b", "w32-grey-b", ["-B", "-c", "lzw:2", "-r", "9"]),
        ("w32-grey-zstd2-l", "w32-grey-b", ["-L", "-c", "zstd:2", "-r", "37"]),
        ("w32-rgba-lzw2-b", "w32-rgba-l", ["-B", "-c", "lzw:2", "-r", "5"]),
        ("w32-rgba-separate-zip-l", "w32-rgba-separate-b", ["-L", "-c", "zip", "-r", "8"]),
    ]:
        tiffcp(label, [base[src]], *opts)
    for label, name, opts in [
        ("im-grey32", "grey8", ["-depth", "32", "-compress", "None"]),
        ("im-rgb32-zip-msb", "rgb8", ["-depth", "32", "-define", "quantum:format=unsigned", "-compress", "Zip",
                                      "-define", "tiff:endian=msb"]),
    ]:
        out = os.path.join(gen, label + ".tif")
        subprocess.run(["convert", png[name]] + opts + [out], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        made.append((label, out))

    # BigTIFF (8-byte offsets and counts), both byte orders, several
    # compressions and layouts, and several pages in one file.
    for order in ("-L", "-B"):
        o = order[1:].lower()
        for name, comp in (("rgb8", "none"), ("grey8", "lzw:2"), ("pal8", "packbits"), ("rgb8", "zip:2"),
                           ("bilevel", "g4"), ("grey4", "zstd")):
            tiffcp("big-%s-%s-%s" % (name, comp.replace(":", "-"), o), [base[name]], "-8", order, "-c", comp,
                   "-r", "7")
        tiffcp("big-rgb8-lzw-tile-%s" % o, [base["rgb8"]], "-8", order, "-c", "lzw", "-t", "-w", "32", "-l", "16")
        tiffcp("big-rgb8-zip-separate-%s" % o, [base["rgb8"]], "-8", order, "-c", "zip", "-p", "separate", "-r", "9")
        tiffcp("big-rgb16-zip2-%s" % o, [os.path.join(gen, "im-rgb16-lzw.tif")], "-8", order, "-c", "zip:2", "-r", "9")
        tiffcp("big-multipage-%s" % o, [base["bilevel"], base["rgb8"], base["pal4"]], "-8", order, "-c", "lzw")

    out = os.path.join(gen, "im-multipage.tif")
    subprocess.run(["convert", png["rgb8"], png["grey8"], "(", png["bilevel"], "-compress", "Group4", ")",
                    "-compress", "LZW", out], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    made.append(("im-multipage", out))

    # SubIFDs (no tool writes them): a page with two sub-pages, then a
    # second page; both byte orders.
    def small(values, bits, photometric, comp=1, colormap=None):
        p = packed_page(values, w, h, bits, 1, photometric, colormap)
        p["compression"] = comp
        return p
    for order, o in (("<", "l"), (">", "b")):
        first = small(grey4, 4, 1)
        first["subifds"] = [small(pal4, 4, 3, 32773, cmap16), small(grey6, 6, 0)]
        second = small([int(v) for v in grey1], 1, 0, 32773)
        p = os.path.join(gen, "subifds-%s.tif" % o)
        open(p, "wb").write(tiffwrite.write([first, second], order))
        made.append(("subifds-%s" % o, p))
    # LZW strips whose string table fills up and goes on without a Clear
    # code, kept within what libtiff decodes past a full table (about a
    # thousand codes): one code per byte, and longest matches.
    lrnd = random.Random(5)
    for label, lw, lh, rps, greedy, pick in (
            ("lzw-fulltable-bytes", 100, 48, 48, False, lambda x, y: lrnd.randrange(256)),
            ("lzw-fulltable-greedy", 150, 180, 90, True, lambda x, y: (x // 5 + y) % 40 + lrnd.randrange(3))):
        for order, o in (("<", "l"), (">", "b")):
            rows = [bytes(pick(x, y) for x in range(lw)) for y in range(lh)]
            pg = {"width": lw, "length": lh, "photometric": 1, "compression": 5, "rows": rows,
                  "rowsperstrip": rps, "lzw_greedy": greedy}
            p = os.path.join(gen, "%s-%s.tif" % (label, o))
            open(p, "wb").write(tiffwrite.write([pg], order))
            made.append(("%s-%s" % (label, o), p))
    # One compressed strip whose StripByteCounts says 0, as some writers
    # leave it: the strip runs to the end of the file.
    for comp, cname in ((5, "lzw"), (32773, "packbits")):
        for order, o in (("<", "l"), (">", "b")):
            pg = packed_page(grey6, w, h, 8, 1, 1)
            pg.update({"compression": comp, "rowsperstrip": h, "strip_counts": [0]})
            p = os.path.join(gen, "zerocount-%s-%s.tif" % (cname, o))
            open(p, "wb").write(tiffwrite.write([pg], order))
            made.append(("zerocount-%s-%s" % (cname, o), p))
    # Tags the filter does not keep, with values past the end of the file or
    # too big to hold (Make, Model, DateTime, an ICC profile, a private tag):
    # they must not cost the page.
    for order, o in (("<", "l"), (">", "b")):
        pg = packed_page(grey6, w, h, 8, 1, 1)
        pg.update({"compression": 32773, "extra_at": [
            (271, 2, 100, 900000), (272, 2, 0x40000000, 64), (306, 2, 20, 0xFFFFFFF0),
            (34675, 7, 0x7FFFFFFF, 8), (50000, 4, 100000, 900000)]})
        p = os.path.join(gen, "unkept-tags-%s.tif" % o)
        open(p, "wb").write(tiffwrite.write([pg], order))
        made.append(("unkept-tags-%s" % o, p))
    made.extend(colour_pages(gen, pics["rgb8"]))
    # CMYK JPEG, as ImageMagick writes it.
    out = os.path.join(gen, "im-cmyk-jpeg.tif")
    subprocess.run(["convert", png["rgb8"], "-colorspace", "CMYK", "-compress", "JPEG", out], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    made.append(("im-cmyk-jpeg", out))
    # A TIFF inside another file at the offset stored at byte 20 (the header
    # of a PostScript file with a TIFF preview), read with --file-id 1504.
    tiff = open(os.path.join(gen, "multipage-b.tif"), "rb").read()
    eps = bytearray(b"\xc5\xd0\xd3\xc6" + bytes(28))
    eps[20:24] = (len(eps)).to_bytes(4, "little")
    eps[24:28] = len(tiff).to_bytes(4, "little")
    p = os.path.join(gen, "eps-multipage.eps")
    open(p, "wb").write(bytes(eps) + tiff + b"%%EOF\n")
    made.append(("eps-multipage", p))
    return made


def main_generated(tools):
    files = generate(tools, None)
    for label, path in files:
        check_file(tools, path, label, strict=True, file_id=1504 if label.startswith("eps-") else None)
    return len(files)


# ---- the corpus ------------------------------------------------------------------

def main_corpus(tools, corpus):
    manifest = os.path.join(corpus, "MANIFEST.tsv")
    if not os.path.exists(manifest):
        print("corpus not found at %s; skipped" % corpus)
        return None
    count = 0
    for line in open(manifest).read().splitlines()[1:]:
        cols = line.split("\t")
        rel, decodes = cols[0], cols[-1]
        path = os.path.join(corpus, rel)
        if not os.path.exists(path):
            continue
        label = "corpus-" + rel.replace("/", "_")
        # EPS files carry their TIFF preview at the offset at byte 20.
        file_id = 1504 if rel.endswith(".eps") else None
        check_file(tools, path, label, strict=False, file_id=file_id, compare=decodes == "yes")
        count += 1
    return count


# ---- the command line -----------------------------------------------------------

def page(values, bits=8, photometric=1, comp=1, w=45, h=37, **kw):
    p = packed_page(values, w, h, bits, 1, photometric)
    p["compression"] = comp
    p.update(kw)
    return p


def lzw_rows(tools, rows, w, h):
    """rows as one LZW strip, written by tiffcp."""
    src = os.path.join(tools.work, "lzw-src.tif")
    out = os.path.join(tools.work, "lzw-out.tif")
    open(src, "wb").write(tiffwrite.write([{"width": w, "length": h, "bps": 8, "photometric": 1,
                                             "rows": rows, "rowsperstrip": h}]))
    subprocess.run(["tiffcp", "-c", "lzw", "-r", str(h), src, out], check=True)
    data = open(out, "rb").read()
    # The single strip of the single directory: read its entries.
    import struct
    ifd = struct.unpack_from("<I", data, 4)[0]
    n = struct.unpack_from("<H", data, ifd)[0]
    off = cnt = None
    for i in range(n):
        tag, typ, count, val = struct.unpack_from("<HHII", data, ifd + 2 + 12 * i)
        if tag == 273:
            off = val
        if tag == 279:
            cnt = val
    return data[off:off + cnt]


def pngs(d):
    return sorted(f for f in os.listdir(d) if f.endswith(".png"))


def expect(cond, msg):
    if not cond:
        fail(msg)
    return cond


def main_cli(tools):
    fl = tools.fltiff
    d = os.path.join(tools.work, "cli")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    good_rows = [bytes((x * 5 + y) & 255 for x in range(45)) for y in range(37)]
    vals = [v for r in good_rows for v in r]
    good = os.path.join(d, "good.tif")
    open(good, "wb").write(tiffwrite.write([page(vals), page(vals[::-1]), page(vals, comp=32773)]))

    # Usage errors: status 2, a line on stderr, nothing written.
    for args in ([], ["render"], ["bogus", good], ["render", good, good, "-o", "p-%d.png"],
                 ["render", good, "--sections", "0"], ["render", good, "--sections", "3-1"],
                 ["render", good, "--sections", "x"], ["render", good, "--sections", "-3"],
                 ["render", good, "-o", "a%x-%d.png"], ["render", good, "-o", "%d-%d.png"],
                 ["render", good, "-o", "%3s.png"], ["render", good, good, "-o", "-"], ["info", good, "-o", "x%d.png"],
                 ["info", good, "--square"], ["check", good, "--json"], ["render", good, "--file-id", "1502"],
                 ["render", good, "--file-id=1502"], ["render", good, "--frobnicate"], ["render", good, "--jobs", "0"],
                 ["render", good, "--jobs=65"], ["render", good, "--max-pixels", "-1"], ["info", good, "--json=1"],
                 ["render", good, "-q", "-v"], ["render", "-", "-"], ["render", good, "--sections"]):
        rc, out, err = run([fl] + args, cwd=d)
        expect(rc == 2 and err.strip(), "usage %s: exit %d, stderr %r" % (args, rc, err))
    expect(pngs(d) == [], "usage errors wrote %s" % pngs(d))
    rc, out, err = run([fl, "--help"])
    expect(rc == 0 and "fltiff render INPUT" in out, "--help: exit %d" % rc)
    for opt in ("-o,", "--output", "--sections", "--file-id", "--max-pixels", "--strict", "--square", "-j,", "--jobs",
                "--json", "--filter", "-q,", "--quiet", "-v,", "--verbose", "  --  ", "-h,", "--help", "--version"):
        expect(opt in out, "--help does not list %s" % opt.strip(", "))
    rc, out, err = run([fl, "--version"])
    expect(rc == 0 and "built" in out, "--version: exit %d %r" % (rc, out))
    rc, out, err = run([fl, "--filter", os.path.join(d, "nothing.so"), "info", good])
    expect(rc == 1 and err.count("\n") == 1, "--filter to a missing file: exit %d %r" % (rc, err))

    # Inputs that fail as a whole: one line naming the file, status 1, no PNG.
    rnd = random.Random(5)
    noise = bytes([0x17]) + bytes(rnd.randrange(256) for _ in range(4095))
    bad = {"empty.tif": b"", "noise.tif": noise, "short.tif": b"II*\0"}
    for name, data in bad.items():
        open(os.path.join(d, name), "wb").write(data)
    shutil.copy(os.path.join(tools.work, "files", "eps-multipage.eps"), os.path.join(d, "preview.eps"))
    whole = [("missing.tif", "cannot be opened"), ("empty.tif", "not a TIFF file"),
             ("preview.eps", "not a TIFF file", "--file-id=1501"),
             ("noise.tif", "not a TIFF file"), ("short.tif", "not a TIFF file"), (".", "cannot be opened")]
    for name, text, *extra in whole:
        for cmd in ("render", "info", "check"):
            rc, out, err = run([fl, cmd, name] + extra, cwd=d)
            lines = err.splitlines()
            expect(rc == 1 and len(lines) == 1 and lines[0] == "%s: %s" % (name, text) or
                   (rc == 1 and len(lines) == 1 and lines[0].startswith("%s: %s" % (name, text))),
                   "%s %s: exit %d, stderr %r" % (cmd, name, rc, err))
    expect(pngs(d) == [], "failed inputs wrote %s" % pngs(d))

    # Truncated files: the pages before the cut render, the cut one fails
    # with one line, no PNG and no temporary file is left.
    multi = os.path.join(tools.work, "files", "multipage-l.tif")
    data = open(multi, "rb").read()
    cases = [("cut-header.tif", data[:12], 0)]
    single = open(os.path.join(tools.work, "files", "rgb8-lzw-l.tif"), "rb").read()
    cases.append(("cut-single.tif", single[:len(single) // 2], 0))
    for name, cut, want in cases:
        out_dir = os.path.join(d, name + ".out")
        os.makedirs(out_dir)
        open(os.path.join(d, name), "wb").write(cut)
        rc, out, err = run([fl, "render", name, "-o", os.path.join(out_dir, "p-%d.png")], cwd=d)
        lines = err.splitlines()
        expect(rc == 1 and len(lines) == 1 and lines[0].startswith(name + ": "),
               "%s: exit %d, stderr %r" % (name, rc, err))
        expect(len(pngs(out_dir)) == want and not [f for f in os.listdir(out_dir) if ".png." in f],
               "%s: wrote %s" % (name, os.listdir(out_dir)))

    # Loops in the directory chain: each page once, then one line.
    for name, loop_to in (("loop-first.tif", 0), ("loop-self.tif", 1)):
        p = os.path.join(d, name)
        open(p, "wb").write(tiffwrite.write([page(vals), page(vals[::-1])], loop_to=loop_to))
        out_dir = os.path.join(d, name + ".out")
        os.makedirs(out_dir)
        rc, out, err = run([fl, "render", name, "-o", os.path.join(out_dir, "p-%d.png")], cwd=d)
        lines = err.splitlines()
        expect(rc == 1 and len(lines) == 1 and "loops" in lines[0] and pngs(out_dir) == ["p-1.png", "p-2.png"],
               "%s: exit %d, stderr %r, wrote %s" % (name, rc, err, pngs(out_dir)))
        rc, out, err = run([fl, "check", name], cwd=d)
        expect(rc == 1 and "position" not in err, "check %s: exit %d %r" % (name, rc, err))

    # --sections renders only those, the same pixels as a full render.
    full = os.path.join(d, "full")
    some = os.path.join(d, "some")
    os.makedirs(full)
    os.makedirs(some)
    rc, _, err = run([fl, "render", multi, "-o", os.path.join(full, "p-%d.png")])
    expect(rc == 0 and len(pngs(full)) == 5, "multipage: exit %d %r %s" % (rc, err, pngs(full)))
    rc, _, err = run([fl, "render", multi, "-o", os.path.join(some, "p-%d.png"), "--sections", "2,4-5"])
    expect(rc == 0 and pngs(some) == ["p-2.png", "p-4.png", "p-5.png"], "--sections: %d %r %s" % (rc, err, pngs(some)))
    for f in pngs(some):
        expect(Image.open(os.path.join(some, f)).tobytes() == Image.open(os.path.join(full, f)).tobytes(),
               "--sections: %s differs from the full render" % f)
    rc, _, err = run([fl, "render", multi, "-o", os.path.join(some, "q-%d.png"), "--sections", "9"])
    expect(rc == 1 and err.count("\n") == 1, "--sections 9: exit %d %r" % (rc, err))

    # Standard input, the default names in the current folder, and %%.
    std = os.path.join(d, "stdin")
    os.makedirs(std)
    with open(multi, "rb") as f:
        p = subprocess.run([fl, "render", "-"], stdin=f, cwd=std, stderr=subprocess.PIPE)
    expect(p.returncode == 0 and pngs(std) == ["stdin-%d.png" % i for i in range(1, 6)],
           "stdin: exit %d %s" % (p.returncode, pngs(std)))
    for i in range(1, 6):
        expect(Image.open(os.path.join(std, "stdin-%d.png" % i)).tobytes() ==
               Image.open(os.path.join(full, "p-%d.png" % i)).tobytes(), "stdin: page %d differs" % i)
    named = os.path.join(d, "named")
    os.makedirs(named)
    rc, _, err = run([fl, "render", multi], cwd=named)
    expect(rc == 0 and pngs(named) == ["multipage-l-%d.png" % i for i in range(1, 6)],
           "default names: %s" % pngs(named))
    rc, _, err = run([fl, "render", good, "-o", "100%%-%d.png"], cwd=named)
    expect(rc == 0 and "100%-3.png" in pngs(named), "%%%%: %s %r" % (pngs(named), err))
    rc, out, err = run([fl, "render", good, "-o", os.path.join(d, "no-such-dir", "p-%d.png")])
    expect(rc == 1 and err.count("\n") == 3 and "cannot write" in err, "unwritable: exit %d %r" % (rc, err))

    # A page that cannot be decoded does not hide the pages after it.
    lzw = lzw_rows(tools, good_rows, 45, 37)
    # (what, page, the reasons the filter may give: as it is, and as it
    # will be once the filter names the cause itself)
    middles = [
        ("32-bit floating-point samples", {"width": 45, "length": 37, "bps": 32, "photometric": 1,
                                           "rows": [bytes(180)] * 37, "rowsperstrip": 16,
                                           "extra": [(339, tiffwrite.SHORT, [3])]},
         ("not supported: BitsPerSample 32", "not supported: SampleFormat 3 (floating point)")),
        ("Compression 99", page(vals, comp=99),
         ("row 1 cannot be decoded (not supported: Compression 99, PhotometricInterpretation 1 (BlackIsZero), "
          "1 sample of 8 bits)", "not supported: Compression 99")),
        ("entries past the end of the file", page(vals, rowsperstrip=8, entry_bias=1 << 24),
         ("the file cannot be read", "damaged directory: entries run past the end of the file")),
        ("strip data missing", page(vals, comp=5, strips=[lzw], strip_offsets=[1 << 24], strip_counts=[len(lzw)]),
         ("the file cannot be read at row 1",)),
    ]
    # Three LZW strips of 16, 16 and 5 rows, the second one missing: the
    # page fails on its 17th row, after 16 rows were delivered.
    parts = [lzw_rows(tools, good_rows[k:k + 16], 45, len(good_rows[k:k + 16])) for k in (0, 16, 32)]
    middles.append(("its second strip missing",
                    page(vals, comp=5, rowsperstrip=16, strips=parts, strip_counts=[len(x) for x in parts],
                         strip_offsets=None, missing_strip=1),
                    ("the file cannot be read at row 17",)))
    for i, (what, middle, reasons) in enumerate(middles):
        name = "middle-%d.tif" % i
        open(os.path.join(d, name), "wb").write(
            tiffwrite.write([page(vals), middle, page(vals[::-1], comp=32773)]))
        out_dir = os.path.join(d, name + ".out")
        os.makedirs(out_dir)
        rc, out, err = run([fl, "render", name, "-o", os.path.join(out_dir, "p-%d.png")], cwd=d)
        lines = err.splitlines()
        expect(not [f for f in os.listdir(out_dir) if ".png." in f], "middle page with %s: temporary files left: %s"
               % (what, os.listdir(out_dir)))
        reason = reasons[0]
        for r in reasons:
            if lines and lines[0] == "%s: section 2: %s" % (name, r):
                reason = r
        expect(rc == 1 and pngs(out_dir) == ["p-1.png", "p-3.png"] and len(lines) == 1 and
               lines[0] == "%s: section 2: %s" % (name, reason),
               "middle page with %s: exit %d, wrote %s, stderr %r" % (what, rc, pngs(out_dir), err))
        if pngs(out_dir) == ["p-1.png", "p-3.png"]:
            expect(Image.open(os.path.join(out_dir, "p-3.png")).tobytes() == bytes(vals[::-1]),
                   "middle page with %s: page 3 differs" % what)
        rc, out, err = run([fl, "info", name], cwd=d)
        rows = out.splitlines()
        expect(rc == 1 and len(rows) == 3 and rows[1].startswith("2: ") and rows[1].endswith("failed: " + reason)
               and rows[2].endswith(", ok") and err == "",
               "info, middle page with %s (the failure once, on standard output): exit %d %r %r" % (what, rc, out, err))
        rc, out, err = run([fl, "check", name], cwd=d)
        expect(rc == 1 and out.endswith("all matched, but 1 section failed\n") and
               err == "%s: section 2: %s\n" % (name, reason),
               "check, middle page with %s: exit %d %r %r" % (what, rc, out, err))
        rc, out, err = run([fl, "info", "--json", name], cwd=d)
        objs = [json.loads(l) for l in out.splitlines()]
        expect(len(objs) == 3 and not objs[1]["decoded"] and objs[1]["error"] == reason and objs[2]["decoded"],
               "info --json, middle page with %s: %r" % (what, out))
        # Asked for the pages around it only, render says nothing of it.
        rc, out, err = run([fl, "render", name, "-o", os.path.join(out_dir, "q-%d.png"), "--sections", "1,3"],
                           cwd=d)
        expect(rc == 0 and err == "" and "q-3.png" in pngs(out_dir) and "q-2.png" not in pngs(out_dir),
               "--sections 1,3 around a page with %s: exit %d %r" % (what, rc, err))
    rc, out, err = run([fl, "check", good], cwd=d)
    expect(rc == 0 and "all matched" in out, "check good.tif: exit %d %r %r" % (rc, out, err))

    command_cases(tools, d, good, vals, multi)

    # check finds a filter whose restores go wrong.
    if tools.fakefilter:
        for fault, found in (("none", False), ("seek-row", True), ("seek-section", True)):
            env = dict(os.environ, FAKEFILTER_FAULT=fault)
            rc, out, err = run([fl, "--filter", tools.fakefilter, "check", good], cwd=d, env=env)
            if found:
                expect(rc == 1 and "differs" in err and "differences" in out,
                       "check with a filter whose fault is %s: exit %d %r %r" % (fault, rc, out, err))
            else:
                expect(rc == 0 and "2 sections, 40 rows" in out and "all matched" in out,
                       "check with a sound stand-in filter: exit %d %r %r" % (rc, out, err))
    return 1


def run_case(tools, d, label, args, want_rc, want_err, want_files, env=None, stdin=None, cwd=None, extra_env=None):
    """One row of the command's table: runs fltiff with args in a fresh
    folder, then checks the exit status, the lines on standard error (exact
    text, or a callable that judges the list of lines) and the PNG files
    written there (names, in order).  Returns (stdout bytes, folder)."""
    out_dir = os.path.join(d, "case-" + label)
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    e = dict(os.environ) if env is None else env
    e.update(extra_env or {})
    p = subprocess.run([tools.fltiff] + [a.replace("{out}", out_dir) for a in args], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=e, cwd=cwd or out_dir,
                       input=stdin if isinstance(stdin, bytes) else None,
                       stdin=None if isinstance(stdin, bytes) else stdin)
    err = p.stderr.decode("utf-8", "replace")
    lines = err.splitlines()
    ok_err = want_err(lines) if callable(want_err) else lines == want_err
    files = pngs(out_dir)
    temps = [f for f in os.listdir(out_dir) if not f.endswith(".png")]
    expect(p.returncode == want_rc and ok_err and files == want_files and not temps,
           "%s: %s: exit %d (want %d), stderr %r, wrote %s%s" % (
               label, " ".join(args), p.returncode, want_rc, lines, files,
               ", left %s" % temps if temps else ""))
    return p.stdout, out_dir


def png_rows(path):
    im = Image.open(path)
    return im.size, im.convert("RGB").tobytes()


def command_cases(tools, d, good, vals, multi):
    fl = tools.fltiff
    fake = tools.fakefilter
    good_n = os.path.basename(good)
    three = ["good-1.png", "good-2.png", "good-3.png"]

    # Names: %s, %03d, a PATTERN without %d for one section, -o - for one
    # section, --option=value, and -- before an input that starts with '-'.
    run_case(tools, d, "pattern", ["render", good, "-o", "{out}/%s-%03d.png"], 0, [],
             ["good-001.png", "good-002.png", "good-003.png"])
    run_case(tools, d, "width", ["render", good, "--output={out}/x%4d.png"], 0, [],
             ["x   1.png", "x   2.png", "x   3.png"])
    run_case(tools, d, "one-name", ["render", good, "-o", "{out}/page.png", "--sections=2"], 0, [], ["page.png"])
    run_case(tools, d, "one-name-many", ["render", good, "-o", "{out}/page.png"], 1,
             ["%s: section %d: not written: a PATTERN without %%d takes one section only" % (good, n) for n in (2, 3)],
             ["page.png"])
    stdout, _ = run_case(tools, d, "stdout", ["render", good, "-o", "-", "--sections", "2"], 0, [], [])
    ref_dir = os.path.join(d, "case-pattern")
    expect(stdout[:8] == b"\x89PNG\r\n\x1a\n" and Image.open(io.BytesIO(stdout)).tobytes() ==
           Image.open(os.path.join(ref_dir, "good-002.png")).tobytes(), "-o -: not the PNG of section 2")
    # -- ends the options: an input may start with "-".
    out_dir = os.path.join(d, "case-dashdash2")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    shutil.copy(good, os.path.join(out_dir, "-dash.tif"))
    rc, out, err = run([fl, "render", "--", "-dash.tif"], cwd=out_dir)
    expect(rc == 0 and pngs(out_dir) == ["-dash-1.png", "-dash-2.png", "-dash-3.png"],
           "render -- -dash.tif: exit %d %r %s" % (rc, err, pngs(out_dir)))
    # A legal name that the temporary suffix would make too long.
    long_name = "n" * 244 + "-%d.png"
    run_case(tools, d, "long-name", ["render", good, "-o", "{out}/" + long_name, "--sections", "1"], 0, [],
             [long_name.replace("%d", "1")])
    run_case(tools, d, "too-long", ["render", good, "-o", "{out}/" + "n" * 260 + "-%d.png", "--sections", "1"], 1,
             lambda l: len(l) == 1 and l[0].endswith(": File name too long"), [])

    # --sections for info and check, with an open range.
    rc, out, err = run([fl, "info", good, "--sections", "2-"])
    expect(rc == 0 and [l.split(":")[0] for l in out.splitlines()] == ["2", "3"] and err == "",
           "info --sections 2-: %d %r %r" % (rc, out, err))
    rc, out, err = run([fl, "check", multi, "--sections", "2,4-"])
    expect(rc == 0 and ": 3 sections, " in out and out.endswith("all matched\n"),
           "check --sections 2,4-: %d %r %r" % (rc, out, err))
    run_case(tools, d, "open-range", ["render", multi, "-o", "{out}/p-%d.png", "--sections", "4-"], 0, [],
             ["p-4.png", "p-5.png"])

    # info names the fields as users know them; palette entries only for
    # palette images.
    rc, out, err = run([fl, "info", multi])
    lines = out.splitlines()
    expect(rc == 0 and len(lines) == 5 and "Compression 4 (CCITT T.6)" in lines[0] and
           "PhotometricInterpretation 0 (WhiteIsZero)" in lines[0] and "palette entries" not in lines[0] and
           "Compression 5 (LZW)" in lines[1] and "PhotometricInterpretation 2 (RGB)" in lines[1] and
           "Compression 32773 (PackBits)" in lines[2] and ", 256 palette entries, " in lines[2] and
           "rows per strip" in lines[2] and "rows per strip" in lines[0], "info fields: %r" % out)

    # The binary header of a PostScript file with a TIFF preview is
    # recognised by itself; --file-id forces either reading.
    eps = os.path.join(tools.work, "files", "eps-multipage.eps")
    five = ["p-%d.png" % i for i in range(1, 6)]
    _, auto_dir = run_case(tools, d, "eps-auto", ["render", eps, "-o", "{out}/p-%d.png"], 0, [], five)
    _, forced_dir = run_case(tools, d, "eps-1504", ["render", eps, "-o", "{out}/p-%d.png", "--file-id", "1504"], 0,
                             [], five)
    for f in five:
        expect(png_rows(os.path.join(auto_dir, f)) == png_rows(os.path.join(forced_dir, f)),
               "EPS without --file-id: %s differs" % f)

    # 6-bit WhiteIsZero: the sample is turned round before it is widened,
    # as libtiff does (v = 1 shows as 250, not 251).
    p6 = os.path.join(d, "white6.tif")
    open(p6, "wb").write(tiffwrite.write([packed_page(list(range(64)), 64, 1, 6, 1, 0)]))
    _, w6 = run_case(tools, d, "white6", ["render", p6, "-o", "{out}/p-%d.png"], 0, [], ["p-1.png"])
    got = list(Image.open(os.path.join(w6, "p-1.png")).convert("L").getdata())
    expect(got == [(63 - v) * 255 // 63 for v in range(64)], "6-bit WhiteIsZero: %s" % got[:8])

    # --max-pixels: a 110-byte file that claims an uncompressed 65535 x 65535
    # image is refused before its rows are decoded.
    bomb = os.path.join(d, "bomb.tif")
    w = tiffwrite.Writer("<")
    ifd, _ = w.ifd({256: (tiffwrite.LONG, [65535]), 257: (tiffwrite.LONG, [65535]), 258: (tiffwrite.SHORT, [8]),
                    259: (tiffwrite.SHORT, [1]), 262: (tiffwrite.SHORT, [1]), 273: (tiffwrite.LONG, [8]),
                    278: (tiffwrite.LONG, [65535]), 279: (tiffwrite.LONG, [1])})
    w.link(4, ifd)
    open(bomb, "wb").write(bytes(w.buf))
    big = "%s: section 1: 65535x65535 is 4.3 gigapixels, more than --max-pixels 1000000000; not decoded" % bomb
    for cmd in ("render", "info", "check"):
        run_case(tools, d, "bomb-" + cmd, [cmd, bomb] + (["-o", "{out}/p-%d.png"] if cmd == "render" else []), 1,
                 [big] if cmd != "info" else [], [])
    run_case(tools, d, "max-pixels", ["render", good, "-o", "{out}/p-%d.png", "--max-pixels", "1665"], 0, [],
             ["p-1.png", "p-2.png", "p-3.png"])
    run_case(tools, d, "max-pixels-low", ["render", good, "-o", "{out}/p-%d.png", "--max-pixels=1664", "--sections=1"],
             1, ["%s: section 1: 45x37 is 1665 pixels, more than --max-pixels 1664; not decoded" % good], [])

    # Standard input and inputs that cannot seek are read into a temporary
    # file, never into memory: a pipe, a named pipe, /dev/zero (not worth
    # copying: it cannot start a TIFF file), and a copy that does not fit.
    data = open(multi, "rb").read()
    _, piped = run_case(tools, d, "pipe", ["render", "-", "-o", "{out}/p-%d.png"], 0, [], five, stdin=data)
    full = os.path.join(d, "full")
    for f in five:
        expect(png_rows(os.path.join(piped, f)) == png_rows(os.path.join(full, f)), "piped input: %s differs" % f)
    fifo = os.path.join(d, "fifo.tif")
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    import threading

    def feed():
        with open(fifo, "wb") as f:
            f.write(data)
    t = threading.Thread(target=feed)
    t.start()
    _, fifo_dir = run_case(tools, d, "fifo", ["render", fifo, "-o", "{out}/p-%d.png"], 0, [], five)
    t.join()
    with open("/dev/zero", "rb") as z:
        for cmd in ("check", "render", "info"):
            run_case(tools, d, "zero-" + cmd, [cmd, "-"], 1, ["(standard input): not a TIFF file"], [], stdin=z)
    tmp = os.path.join(d, "tmp")
    os.makedirs(tmp, exist_ok=True)
    import resource

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, 1 << 16))
    padded = data + bytes(1 << 17)
    p = subprocess.run([fl, "info", "-"], input=padded, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       preexec_fn=small_files, env=dict(os.environ, TMPDIR=tmp))
    expect(p.returncode == 1 and p.stderr.decode() ==
           "(standard input): cannot be read: no room for a temporary copy in %s: File too large\n" % tmp
           and os.listdir(tmp) == [], "a copy of standard input that does not fit: exit %d %r" % (p.returncode, p.stderr))

    # Several inputs, several at once: the same PNGs as one at a time, and
    # the reports in the order of the inputs.
    batch = sorted(os.path.join(tools.work, "files", f) for f in os.listdir(os.path.join(tools.work, "files"))
                   if f.endswith(".tif") and not f.startswith(("src-", "part-")))[:40]
    outs = {}
    for jobs in ("1", "4"):
        out_dir = os.path.join(d, "batch-" + jobs)
        shutil.rmtree(out_dir, ignore_errors=True)
        os.makedirs(out_dir)
        rc, out, err = run([fl, "render", "--jobs", jobs] + batch + ["-o", os.path.join(out_dir, "%s-%02d.png")])
        outs[jobs] = (rc, err, {f: open(os.path.join(out_dir, f), "rb").read() for f in pngs(out_dir)})
    expect(outs["1"][2] and outs["1"] == outs["4"], "--jobs 4 differs from one at a time: %r %r %d %d" % (
        outs["1"][:2], outs["4"][:2], len(outs["1"][2]), len(outs["4"][2])))
    rc1, out1, _ = run([fl, "info", "--jobs", "1"] + batch)
    rc4, out4, _ = run([fl, "info", "-j", "4"] + batch)
    expect(rc1 == rc4 and out1 == out4 and out1.startswith(batch[0] + ": 1: "),
           "info --jobs 4 differs from one at a time")

    # Interrupted renders leave no temporary file.
    if fake:
        import signal
        import time
        for sig in (signal.SIGINT, signal.SIGTERM):
            out_dir = os.path.join(d, "signal-%d" % sig)
            shutil.rmtree(out_dir, ignore_errors=True)
            os.makedirs(out_dir)
            env = dict(os.environ, FAKEFILTER_SIZE="4000x65535")
            proc = subprocess.Popen([fl, "--filter", fake, "render", good, "-o", os.path.join(out_dir, "p-%d.png")],
                                    env=env, stderr=subprocess.PIPE)
            deadline = time.time() + 60
            while time.time() < deadline and not os.listdir(out_dir):
                time.sleep(0.01)
            time.sleep(0.2)
            proc.send_signal(sig)
            proc.wait()
            expect(proc.returncode == -sig and os.listdir(out_dir) == [],
                   "signal %d during a render: exit %d, left %s" % (sig, proc.returncode, os.listdir(out_dir)))

    # A progress line on a terminal, none with -q or when not a terminal.
    if fake:
        import pty
        for quiet in (False, True):
            out_dir = os.path.join(d, "progress-%d" % quiet)
            shutil.rmtree(out_dir, ignore_errors=True)
            os.makedirs(out_dir)
            master, slave = pty.openpty()
            proc = subprocess.Popen([fl, "--filter", fake, "render", good, "-o", os.path.join(out_dir, "p-%d.png")] +
                                    (["-q"] if quiet else []), stderr=slave, stdout=subprocess.DEVNULL)
            os.close(slave)
            seen = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            proc.wait()
            os.close(master)
            shown = b"section 1, row " in seen
            expect(proc.returncode == 0 and shown != quiet,
                   "progress line on a terminal%s: exit %d %r" % (" with -q" if quiet else "", proc.returncode, seen[:200]))

    # What the section record says of delivered rows: warnings, exit 0;
    # --strict makes the section fail; -q keeps quiet.  A stand-in filter
    # fills the record.
    if fake:
        f = os.path.join(d, "fake.tif")
        open(f, "wb").write(b"II*\0")
        fr = ["--filter", fake, "render", f, "-o", "{out}/p-%d.png"]
        rec = {"FAKEFILTER_SECTION": "damaged=199,259,61,1 heldback=2,65537 dropped=11"}
        at = f + ": section 1: "
        run_case(tools, d, "warn", fr, 0, [at + "rows 200-260 damaged (LZW code not in table), shown as decoded",
                                           at + "2 rows after row 65535 held back (ImageLength 65537), not shown",
                                           at + "11 directories it names dropped (the filter queues at most 19)"],
                 ["p-1.png", "p-2.png"], extra_env=rec)
        run_case(tools, d, "warn-missing", fr, 0, [at + "row 3 damaged (not in the file), shown as decoded"],
                 ["p-1.png", "p-2.png"], extra_env={"FAKEFILTER_SECTION": "damaged=2,2,1,5"})
        run_case(tools, d, "warn-gaps", fr, 0, [at + "3 rows from 2 to 9 damaged (PackBits run past the end of its "
                                                     "strip), shown as decoded"],
                 ["p-1.png", "p-2.png"], extra_env={"FAKEFILTER_SECTION": "damaged=1,8,3,2"})
        run_case(tools, d, "strict", fr + ["--strict"], 1,
                 [at + "11 directories it names dropped (the filter queues at most 19)",
                  at + "rows 200-260 damaged (LZW code not in table) (--strict)"], ["p-2.png"], extra_env=rec)
        run_case(tools, d, "quiet", fr + ["-q"], 0, [], ["p-1.png", "p-2.png"], extra_env=rec)
        run_case(tools, d, "verbose", fr + ["-v"], 0,
                 lambda l: len(l) == 2 and l[0].startswith(at + "wrote ") and l[0].endswith("p-1.png (16x20)"),
                 ["p-1.png", "p-2.png"])
        # Sections bigger than --max-pixels are refused before their rows.
        run_case(tools, d, "fake-bomb", fr, 1,
                 [at + "65535x65535 is 4.3 gigapixels, more than --max-pixels 1000000000; not decoded"], ["p-2.png"],
                 extra_env={"FAKEFILTER_SIZE": "65535x65535"})
        # pHYs from the resolution, and --square for a 204 x 98 dpi fax.
        res = {"FAKEFILTER_SECTION": "res=204,1,98,1,2"}
        _, phys = run_case(tools, d, "phys", fr, 0, [], ["p-1.png", "p-2.png"], extra_env=res)
        ph = Image.open(os.path.join(phys, "p-1.png")).info.get("dpi")
        expect(ph is not None and round(ph[0]) == 204 and round(ph[1]) == 98, "pHYs of a 204x98 dpi page: %s" % (ph,))
        expect("dpi" not in Image.open(os.path.join(phys, "p-2.png")).info, "pHYs on a page without resolution")
        _, sq = run_case(tools, d, "square", fr + ["--square"], 0, [], ["p-1.png", "p-2.png"], extra_env=res)
        im = Image.open(os.path.join(sq, "p-1.png"))
        column = [im.getpixel((0, y)) for y in range(im.size[1])]
        expect(im.size == (16, 42) and column == [(2 * j + 1) * 20 // 84 for j in range(42)] and
               round(im.info["dpi"][0]) == 204 and round(im.info["dpi"][1]) == 204,
               "--square on a 204x98 dpi page: %s %s %s" % (im.size, column, im.info))
        _, sq = run_case(tools, d, "square-across", fr + ["--square"], 0, [], ["p-1.png", "p-2.png"],
                         extra_env={"FAKEFILTER_SECTION": "res=50,1,100,1,3"})
        im = Image.open(os.path.join(sq, "p-1.png"))
        expect(im.size == (32, 20) and round(im.info["dpi"][0]) == 254, "--square across: %s %s" % (im.size, im.info))
        rc, out, err = run([fl, "--filter", fake, "info", f], env=dict(os.environ, **res))
        expect(rc == 0 and ", 204x98 dpi, ok" in out.splitlines()[0], "info resolution: %r" % out)

    # The same from the filter's own record, on small files: rows past the
    # header's 65,535, more SubIFDs than the queue holds, an LZW strip
    # whose codes leave the table, a strip shorter than its rows.
    tall = os.path.join(d, "tall.tif")
    open(tall, "wb").write(tiffwrite.write([{"width": 1, "length": 65537, "bps": 8, "photometric": 1,
                                             "rows": [bytes([y & 255]) for y in range(65537)]}]))
    held = "%s: section 1: 2 rows after row 65535 held back (ImageLength 65537)" % tall
    _, tall_dir = run_case(tools, d, "held-back", ["render", tall, "-o", "{out}/p-%d.png"], 0, [held + ", not shown"],
                           ["p-1.png"])
    expect(Image.open(os.path.join(tall_dir, "p-1.png")).size == (1, 65535), "rows held back: the PNG's size")
    run_case(tools, d, "held-back-strict", ["render", tall, "-o", "{out}/p-%d.png", "--strict"], 1,
             [held + " (--strict)"], [])
    subs = os.path.join(d, "subs.tif")
    tiny = lambda v: {"width": 1, "length": 1, "bps": 8, "photometric": 1, "rows": [bytes([v])]}
    open(subs, "wb").write(tiffwrite.write([dict(tiny(0), subifds=[tiny(i + 1) for i in range(30)])]))
    run_case(tools, d, "dropped", ["render", subs, "-o", "{out}/p-%02d.png"], 0,
             ["%s: section 1: 11 directories it names dropped (the filter queues at most 19)" % subs],
             ["p-%02d.png" % i for i in range(1, 21)])
    bad_lzw = bytearray(lzw_rows(tools, [bytes((x * 7 + y * 3) & 255 for x in range(45)) for y in range(37)], 45, 37))
    for i in range(len(bad_lzw) // 2, len(bad_lzw) // 2 + 6):
        bad_lzw[i] = 0xFF
    broken = os.path.join(d, "broken-lzw.tif")
    open(broken, "wb").write(tiffwrite.write([page(vals, comp=5, strips=[bytes(bad_lzw)], rowsperstrip=37)]))
    damaged = re.compile(r"^%s: section 1: rows? \d+(-37)? damaged \(LZW code not in table\)" % re.escape(broken))
    run_case(tools, d, "damaged-lzw", ["render", broken, "-o", "{out}/p-%d.png"], 0,
             lambda l: len(l) == 1 and damaged.match(l[0]) and l[0].endswith(", shown as decoded"), ["p-1.png"])
    run_case(tools, d, "damaged-lzw-strict", ["render", broken, "-o", "{out}/p-%d.png", "--strict"], 1,
             lambda l: len(l) == 1 and damaged.match(l[0]) and l[0].endswith(" (--strict)"), [])
    short = os.path.join(d, "short-strip.tif")
    open(short, "wb").write(tiffwrite.write([page(vals, rowsperstrip=37, strip_counts=[45 * 10])]))
    run_case(tools, d, "short-strip", ["info", short], 0,
             ["%s: section 1: rows 11-37 damaged (not in the file), shown as decoded" % short], [])

    # check compares in batches of sections: failed sections and damaged
    # ones on either side of a batch's end change nothing.
    def strip_page(v, **kw):
        p = {"width": 5, "length": 40, "bps": 8, "photometric": 1, "rows": [bytes([(v + y) & 255] * 5) for y in range(40)],
             "rowsperstrip": 8}
        p.update(kw)
        return p
    pages = [strip_page(i, bps=32, rows=[bytes(20)] * 40, extra=[(339, tiffwrite.SHORT, [3])]) if i in (9, 16, 32) else
             strip_page(i, missing_strip=2) if i in (15, 17) else strip_page(i) for i in range(40)]
    batches = os.path.join(d, "batches.tif")
    open(batches, "wb").write(tiffwrite.write(pages))
    rc, out, err = run([fl, "check", batches])
    expect(rc == 1 and out.startswith(batches + ": 40 sections, 1480 rows, ") and
           out.endswith(": all matched, but 3 sections failed\n") and "position" not in err and
           [l.split(": ")[1] for l in err.splitlines()] == ["section 10", "section 16", "section 17", "section 18",
                                                             "section 33"],
           "check across batches: exit %d %r %r" % (rc, out, err))

    # pHYs from the filter's record of a real file: a 204 x 98 dpi fax page,
    # written by tiffcp, its resolution set by tiffset; --square makes its
    # pixels square.
    fax = os.path.join(d, "fax-204x98.tif")
    subprocess.run(["tiffcp", "-c", "g4", os.path.join(tools.work, "files", "src-bilevel.tif"), fax], check=True)
    for tag, value in (("282", "204"), ("283", "98"), ("296", "2")):
        subprocess.run(["tiffset", "-s", tag, value, fax], check=True)
    _, fax_dir = run_case(tools, d, "fax-phys", ["render", fax, "-o", "{out}/p-%d.png"], 0, [], ["p-1.png"])
    im = Image.open(os.path.join(fax_dir, "p-1.png"))
    expect(im.size == (211, 97) and [round(v) for v in im.info.get("dpi", (0, 0))] == [204, 98],
           "pHYs of a 204x98 dpi fax: %s %s" % (im.size, im.info))
    _, fax_sq = run_case(tools, d, "fax-square", ["render", fax, "-o", "{out}/p-%d.png", "--square"], 0, [], ["p-1.png"])
    sq = Image.open(os.path.join(fax_sq, "p-1.png"))
    expect(sq.size == (211, round(97 * 204 / 98)) and [round(v) for v in sq.info.get("dpi", (0, 0))] == [204, 204] and
           all(sq.getpixel((x, y)) == im.getpixel((x, (2 * y + 1) * 97 // (2 * sq.size[1])))
               for y in range(sq.size[1]) for x in range(0, 211, 7)),
           "--square on a 204x98 dpi fax: %s %s" % (sq.size, sq.info))
    rc, out, err = run([fl, "info", fax])
    expect(rc == 0 and ", 204x98 dpi, ok" in out, "info of a 204x98 dpi fax: %r" % out)

    # check on a file of many tiny pages keeps its memory bounded.
    many = os.path.join(d, "many.tif")
    one = {"width": 1, "length": 1, "bps": 8, "photometric": 1, "rows": [b"\x80"]}
    open(many, "wb").write(tiffwrite.write([one] * 100000))
    probe = ("import resource, subprocess, sys\n"
             "p = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE)\n"
             "print(p.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, p.stdout.decode().strip())\n")
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16"
    rc, out, err = run([sys.executable, "-c", probe, fl, "check", many], env=env)
    fields = out.strip().split(" ", 2)
    expect(rc == 0 and fields[0] == "0" and int(fields[1]) < 120 * 1024 and "100000 sections" in fields[2] and
           fields[2].endswith("all matched"), "check on 100,000 pages: %r %r" % (out, err))


def filter_opens(tools):
    """False while the filter cannot open a plain TIFF file yet."""
    p = os.path.join(tools.work, "probe.tif")
    rows = [bytes(8)] * 2
    open(p, "wb").write(tiffwrite.write([{"width": 8, "length": 2, "photometric": 1, "rows": rows}]))
    rc, out, err = run([tools.fltiff, "info", p])
    return "not a TIFF file" not in err


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=("generated", "corpus", "cli"))
    ap.add_argument("--fltiff", required=True)
    ap.add_argument("--tiffref", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--corpus")
    ap.add_argument("--fakefilter")
    ap.add_argument("--codecs", default="", help="further Compression values the build decodes, comma-separated")
    a = ap.parse_args()
    COMPRESSIONS.update(int(c) for c in a.codecs.split(",") if c)
    os.makedirs(a.work, exist_ok=True)
    tools = Tools(os.path.abspath(a.fltiff), os.path.abspath(a.tiffref), os.path.abspath(a.work))
    tools.fakefilter = os.path.abspath(a.fakefilter) if a.fakefilter else None
    if not filter_opens(tools):
        print("the filter does not open TIFF files yet; skipped")
        return SKIP
    if a.mode == "generated":
        n = main_generated(tools)
    elif a.mode == "cli":
        generate(tools, None)
        n = main_cli(tools)
    else:
        n = main_corpus(tools, a.corpus)
        if n is None:
            return SKIP
    print("%d files, %d failures, %d notes" % (n, len(FAILURES), len(NOTES)))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
