#!/usr/bin/python3
"""Writes sample.tif, the three-page sample of the fltiff command.

Page 1: a bilevel fax page, CCITT Group 4, WhiteIsZero.
Page 2: an RGB picture, LZW with horizontal differencing.
Page 3: an 8-bit palette picture, LZW.

The pictures are drawn with Python's PIL and compressed with libtiff's
tiffcp.  Run with Debian's python3 (python3-pil) and libtiff-tools:
    /usr/bin/python3 samples/make-sample.py samples/sample.tif
"""
import os
import subprocess
import sys
import tempfile

from PIL import Image, ImageDraw, ImageFont


def big_text(text, scale):
    font = ImageFont.load_default()
    box = font.getbbox(text)
    im = Image.new("L", (box[2] + 2, box[3] + 2), 0)
    ImageDraw.Draw(im).text((1, 1), text, fill=255, font=font)
    return im.resize((im.width * scale, im.height * scale), Image.NEAREST)


def fax_page():
    im = Image.new("1", (1728, 480), 1)
    d = ImageDraw.Draw(im)
    d.rectangle([40, 40, 1687, 439], outline=0, width=6)
    title = big_text("FLTIFF sample, page 1: CCITT Group 4 fax", 5)
    im.paste(0, (90, 90), title.point(lambda v: 255 if v > 127 else 0).convert("1"))
    for i in range(12):
        x = 100 + i * 130
        d.ellipse([x, 230, x + 100, 330], outline=0, width=4 + i)
    d.line([100, 380, 1628, 380], fill=0, width=3)
    small = big_text("black on white; the file says WhiteIsZero", 3)
    im.paste(0, (100, 395), small.point(lambda v: 255 if v > 127 else 0).convert("1"))
    return im


def rgb_page():
    w, h = 384, 256
    im = Image.new("RGB", (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            px[x, y] = (x * 255 // (w - 1), y * 255 // (h - 1), 255 - (x + y) * 255 // (w + h - 2))
    d = ImageDraw.Draw(im)
    d.ellipse([120, 60, 264, 204], fill=(255, 255, 255), outline=(0, 0, 0), width=3)
    d.rectangle([20, 20, 100, 100], fill=(200, 30, 30))
    d.polygon([(300, 200), (360, 240), (280, 245)], fill=(20, 20, 160))
    t = big_text("page 2: RGB, LZW", 2)
    im.paste((0, 0, 0), (20, 222), t)
    return im


def palette_page():
    w, h = 320, 200
    im = Image.new("RGB", (w, h), (250, 240, 200))
    d = ImageDraw.Draw(im)
    colours = [(230, 25, 75), (60, 180, 75), (255, 225, 25), (0, 130, 200),
               (245, 130, 48), (145, 30, 180), (70, 240, 240), (240, 50, 230)]
    for i, c in enumerate(colours):
        d.rectangle([10 + i * 38, 10, 40 + i * 38, 120], fill=c)
    t = big_text("page 3: palette", 2)
    im.paste((0, 0, 0), (60, 140), t)
    return im.convert("P", palette=Image.ADAPTIVE, colors=16).convert("P", palette=Image.ADAPTIVE)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "sample.tif"
    with tempfile.TemporaryDirectory() as tmp:
        raw = [os.path.join(tmp, "p%d.tif" % i) for i in range(3)]
        # PIL writes bilevel pages as BlackIsZero; store the inverted bits and
        # mark the page WhiteIsZero, so that 1 is black as on a fax.
        Image.eval(fax_page().convert("L"), lambda v: 255 - v).convert("1").save(raw[0], compression="raw")
        subprocess.run(["tiffset", "-s", "262", "0", raw[0]], check=True)
        rgb_page().save(raw[1], compression="raw")
        palette_page().save(raw[2], compression="raw")
        packed = [os.path.join(tmp, "c%d.tif" % i) for i in range(3)]
        # Group 4 with WhiteIsZero, as fax machines write it.
        subprocess.run(["tiffcp", "-c", "g4", "-r", "480", raw[0], packed[0]], check=True)
        subprocess.run(["tiffcp", "-c", "lzw:2", "-r", "16", raw[1], packed[1]], check=True)
        subprocess.run(["tiffcp", "-c", "lzw", "-r", "32", raw[2], packed[2]], check=True)
        subprocess.run(["tiffcp"] + packed + [out], check=True)


if __name__ == "__main__":
    main()
