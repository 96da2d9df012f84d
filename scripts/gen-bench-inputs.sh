#!/usr/bin/env bash
# Writes the benchmark's input files into OUTDIR, the same bytes on every
# run with the same tools: a text page in every bilevel compression (the
# fax ones also in 26-row strips), a 20-page Group 4 file, grey and RGB
# photo-like images in LZW (with and without the horizontal predictor, the
# grey one also in 8-, 2- and 1-row strips), PackBits and uncompressed, and
# 8-bit palette graphics in LZW (flat shapes, and a dithered picture of
# short strings); the photos also in 256 x 256 tiles (LZW, Deflate) and in
# JPEG (strips and tiles); a 16-bit grey photo (Deflate with the predictor,
# uncompressed), RGBA photos of 8 and 16 bits a sample, CMYK photos with and
# without alpha; a grey scan in one LZW strip of 16 megapixels and of a
# gigapixel.
#
#   scripts/gen-bench-inputs.sh OUTDIR MHWRITE [BIGWRITE]
#
# MHWRITE is the bench helper that rewrites a bilevel TIFF with
# Compression 2 (Modified Huffman), which no command-line tool writes;
# BIGWRITE the one that writes the single-strip scans (a few seconds for
# the gigapixel, 26 MB); without it they are not written.
# Needs ImageMagick (convert), libtiff-tools (tiffcp, tiffinfo) and the
# DejaVu fonts.
set -euo pipefail

if [ $# -ne 2 ] && [ $# -ne 3 ]; then
  echo "usage: $0 OUTDIR MHWRITE [BIGWRITE]" >&2
  exit 2
fi
out="$1"
mhwrite="$2"
bigwrite="${3:-}"
mkdir -p "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# The text is set in DejaVu fonts (Debian's fonts-dejavu-core); another
# font would give other pixels.
for font in DejaVu-Serif DejaVu-Sans; do
  if ! convert -list font 2>/dev/null | grep "Font: $font\$" >/dev/null; then
    echo "$0: ImageMagick does not know the font $font (install fonts-dejavu-core)" >&2
    exit 1
  fi
done

# ImageMagick uses every core; one thread keeps the pixels independent of
# the machine and its load.
export MAGICK_THREAD_LIMIT=1
im() { convert "$@"; }
# The same picture with a given compression and strip height; tiffcp writes
# no date or software tags, so the bytes depend only on the pixels.
recode() {  # src dst compression rows-per-strip
  tiffcp -c "$3" -r "$4" "$1" "$2"
}

# ---- text page: 2480 x 3508 (A4 at 300 dpi), 1 bit, min-is-white ----------
# Sixty-two lines of words drawn from a fixed list by a fixed
# linear-congruential sequence, set in DejaVu Serif.
awk 'BEGIN {
  n = split("the of and to in is that for it as with was on be by this are from at " \
            "or an which not have has but all their were can more one its also been " \
            "other into these than some may such only two new time first over most " \
            "used any would many data between each then under after while where both " \
            "those through image file strip page filter decoder viewer table section " \
            "row pixel code value byte run black white", w, " ")
  s = 12345
  for (l = 0; l < 62; l++) {
    line = ""
    while (length(line) < 70) {
      s = (s * 1103515245 + 12345) % 2147483648
      line = line w[1 + int(s / 65536) % n] " "
    }
    print line
  }
}' > "$tmp/text.txt"
im -size 2480x3508 xc:white -font DejaVu-Serif -pointsize 38 -interline-spacing 6 \
   -fill black -annotate +150+200 "$(cat "$tmp/text.txt")" \
   -threshold 50% -depth 1 -type bilevel -define quantum:polarity=min-is-white \
   -compress none "$tmp/page.tif"

recode "$tmp/page.tif" "$out/page-g4.tif"       g4      3508
recode "$tmp/page.tif" "$out/page-g3-2d.tif"    g3:2d   3508
recode "$tmp/page.tif" "$out/page-g3-1d.tif"    g3:1d   3508
recode "$tmp/page.tif" "$out/page-packbits.tif" packbits 64
recode "$tmp/page.tif" "$out/page-none.tif"     none    64
# Fax pages in many small strips, as some scanners write them.
recode "$tmp/page.tif" "$out/page-g4-26rows.tif"    g4    26
recode "$tmp/page.tif" "$out/page-g3-2d-26rows.tif" g3:2d 26
recode "$tmp/page.tif" "$out/page-g3-1d-26rows.tif" g3:1d 26
"$mhwrite" "$tmp/page.tif" "$out/page-mh.tif"
pages=()
for _ in $(seq 20); do pages+=("$out/page-g4.tif"); done
rm -f "$out/page20-g4.tif"
tiffcp "${pages[@]}" "$out/page20-g4.tif"

# ---- photo-like grey and RGB: 4000 x 3000, 8 bits per sample ---------------
# A seeded plasma fractal, softened a little, has the smooth areas and fine
# detail of a photograph.
im -seed 7 -size 4000x3000 plasma:fractal -blur 0x1.5 -colorspace Gray -depth 8 \
   -compress none "$tmp/grey.tif"
recode "$tmp/grey.tif" "$out/grey-lzw.tif"       lzw      64
recode "$tmp/grey.tif" "$out/grey-lzw-pred.tif"  lzw:2    64
recode "$tmp/grey.tif" "$out/grey-lzw-8rows.tif" lzw      8
recode "$tmp/grey.tif" "$out/grey-lzw-2rows.tif" lzw      2
recode "$tmp/grey.tif" "$out/grey-lzw-1row.tif"  lzw      1
recode "$tmp/grey.tif" "$out/grey-packbits.tif"  packbits 64
recode "$tmp/grey.tif" "$out/grey-none.tif"      none     64
recode "$tmp/grey.tif" "$out/grey-zip.tif"       zip      64
recode "$tmp/grey.tif" "$out/grey-zip-pred.tif"  zip:2    64

im -seed 11 -size 4000x3000 plasma:fractal -blur 0x1.5 -type TrueColor -depth 8 \
   -compress none "$tmp/rgb.tif"
recode "$tmp/rgb.tif" "$out/rgb-lzw.tif"      lzw   64
recode "$tmp/rgb.tif" "$out/rgb-lzw-pred.tif" lzw:2 64
recode "$tmp/rgb.tif" "$out/rgb-none.tif"     none  64
recode "$tmp/rgb.tif" "$out/rgb-zip.tif"      zip   64
recode "$tmp/rgb.tif" "$out/rgb-zip-pred.tif" zip:2 64
# One strip of 36 MB: decoded a band of rows at a time.
recode "$tmp/rgb.tif" "$out/rgb-zip-1strip.tif"      zip   3000
recode "$tmp/rgb.tif" "$out/rgb-zip-pred-1strip.tif" zip:2 3000

# ---- the same photos in tiles of 256 x 256 (4000 x 3000 is no multiple,
# so the last column and row are cut), and in JPEG (YCbCr 2 x 2, quality
# 90, the tables apart), in 16-row strips and in tiles -----------------------
tiffcp -c lzw -t -w 256 -l 256 "$tmp/grey.tif" "$out/grey-lzw-tiled.tif"
tiffcp -c lzw -t -w 256 -l 256 "$tmp/rgb.tif" "$out/rgb-lzw-tiled.tif"
tiffcp -c zip -t -w 256 -l 256 "$tmp/grey.tif" "$out/grey-zip-tiled.tif"
tiffcp -c jpeg:90 -r 16 "$tmp/rgb.tif" "$out/rgb-jpeg.tif"
tiffcp -c jpeg:90 -t -w 256 -l 256 "$tmp/rgb.tif" "$out/rgb-jpeg-tiled.tif"

# ---- deep samples, alpha and CMYK: the photos in 16-bit grey (Deflate with
# the predictor, and uncompressed), RGBA of 8 and 16 bits a sample (the
# alpha a second, smoother plasma), CMYK and CMYK with alpha -----------------
im -seed 7 -size 4000x3000 plasma:fractal -blur 0x1.5 -colorspace Gray -depth 16 \
   -compress none "$tmp/grey16.tif"
recode "$tmp/grey16.tif" "$out/grey16-zip-pred.tif" zip:2 64
recode "$tmp/grey16.tif" "$out/grey16-none.tif"     none  64
im -seed 11 -size 4000x3000 plasma:fractal -blur 0x1.5 -type TrueColor -depth 16 \
   -compress none "$tmp/rgb16.tif"
im -seed 13 -size 4000x3000 plasma:fractal -blur 0x4 -colorspace Gray -depth 16 \
   -compress none "$tmp/alpha16.tif"
im "$tmp/rgb16.tif" "$tmp/alpha16.tif" -compose CopyOpacity -composite -depth 16 \
   -compress none "$tmp/rgba16.tif"
im "$tmp/rgba16.tif" -depth 8 -compress none "$tmp/rgba.tif"
im "$tmp/rgb.tif" -colorspace CMYK -depth 8 -compress none "$tmp/cmyk.tif"
im "$tmp/rgba.tif" -colorspace CMYK -depth 8 -compress none "$tmp/cmyka.tif"
recode "$tmp/rgba.tif"   "$out/rgba-lzw.tif"   lzw 64
recode "$tmp/rgba16.tif" "$out/rgba16-zip.tif" zip 64
recode "$tmp/cmyk.tif"   "$out/cmyk-lzw.tif"   lzw 64
recode "$tmp/cmyka.tif"  "$out/cmyka-lzw.tif"  lzw 64

# ---- palette graphic: 2000 x 2000, 8-bit indices -----------------------------
im -size 2000x2000 xc:white \
   -fill '#3060c0' -draw 'circle 600,600 600,100' \
   -fill '#c03030' -draw 'rectangle 1000,200 1800,900' \
   -fill '#30a040' -draw 'polygon 200,1900 1000,1100 1800,1900' \
   -fill '#e0c020' -draw 'roundrectangle 1200,1000 1900,1500 60,60' \
   -font DejaVu-Sans -pointsize 120 -fill black -annotate +300+1050 'Palette graphic' \
   -colors 200 -type Palette -depth 8 -compress none "$tmp/palette.tif"
recode "$tmp/palette.tif" "$out/palette-lzw.tif" lzw 64
# A dithered palette picture: LZW strings of a few bytes only.
im -seed 5 -size 2000x2000 plasma:fractal -dither FloydSteinberg -colors 256 -type Palette -depth 8 \
   -compress none "$tmp/dither.tif"
recode "$tmp/dither.tif" "$out/palette-dither-lzw.tif" lzw 64

# ---- grey scan in one LZW strip: 32768 x 512 and 32768 x 32768 -------------
# The same picture per pixel at 16 megapixels (decoded whole) and at a
# gigapixel (1 GiB decoded: in turns), written a row at a time by libtiff.
if [ -n "$bigwrite" ]; then
  "$bigwrite" 32768 512 "$out/scan-lzw-16mp.tif"
  "$bigwrite" 32768 32768 "$out/scan-lzw-1gp.tif"
fi

# Every input must be what its name says.
check() {  # file field value
  if ! tiffinfo "$1" 2>/dev/null | grep "$2: *$3" >/dev/null; then
    echo "$1: expected $2 $3" >&2
    exit 1
  fi
}
for f in page-g4 page-g3-2d page-g3-1d page-mh page-packbits page-none page20-g4 page-g4-26rows page-g3-2d-26rows page-g3-1d-26rows; do
  check "$out/$f.tif" "Photometric Interpretation" "min-is-white"
  check "$out/$f.tif" "Bits/Sample" 1
done
check "$out/page-mh.tif" "Compression Scheme" "CCITT RLE"
check "$out/palette-lzw.tif" "Photometric Interpretation" "palette color"
check "$out/palette-dither-lzw.tif" "Photometric Interpretation" "palette color"
check "$out/palette-dither-lzw.tif" "Bits/Sample" 8
check "$out/grey-lzw-1row.tif" "Rows/Strip" 1
check "$out/palette-lzw.tif" "Bits/Sample" 8
if [ -n "$bigwrite" ]; then
  check "$out/scan-lzw-1gp.tif" "Rows/Strip" 32768
  check "$out/scan-lzw-1gp.tif" "Compression Scheme" "LZW"
fi
check "$out/rgb-lzw.tif" "Samples/Pixel" 3
check "$out/rgb-zip-1strip.tif" "Rows/Strip" 3000
check "$out/rgb-zip-pred-1strip.tif" "Rows/Strip" 3000
for f in grey-lzw-tiled rgb-lzw-tiled grey-zip-tiled rgb-jpeg-tiled; do
  check "$out/$f.tif" "Tile Width" 256
done
check "$out/rgb-jpeg.tif" "Photometric Interpretation" "YCbCr"
for f in grey16-zip-pred grey16-none rgba16-zip; do
  check "$out/$f.tif" "Bits/Sample" 16
done
for f in rgba-lzw rgba16-zip cmyka-lzw; do
  check "$out/$f.tif" "Extra Samples" "1<unassoc-alpha>"
done
check "$out/rgba-lzw.tif" "Samples/Pixel" 4
check "$out/cmyk-lzw.tif" "Samples/Pixel" 4
check "$out/cmyka-lzw.tif" "Samples/Pixel" 5
for f in cmyk-lzw cmyka-lzw; do
  check "$out/$f.tif" "Photometric Interpretation" "separated"
  check "$out/$f.tif" "InkSet" 1
done
[ "$(tiffinfo "$out/page20-g4.tif" 2>/dev/null | grep -c 'TIFF Directory')" = 20 ] || {
  echo "page20-g4.tif: expected 20 directories" >&2
  exit 1
}
ls -l "$out"/*.tif
