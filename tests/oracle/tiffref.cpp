// tiffref: libtiff's decoding of a TIFF file, section by section, as the
// oracle of the fltiff tests.
//
//   tiffref FILE OUTDIR [OFFSET...]
//
// With offsets, describes and decodes the directories at those offsets.
// Without, walks the directories in the order fltiff delivers them (a directory,
// then its SubIFDs last one first, then its next directory; at most 19
// queued; stops at the first repeated directory) and prints one JSON line
// per directory with its tags as the file gives them.  For each directory
// libtiff can decode it writes OUTDIR/raw-OFFSET.bin, the rows as
// TIFFReadScanline returns them (strips of separate planes of whole-byte
// samples put together pixel by pixel), and, where TIFFRGBAImageOK allows,
// OUTDIR/rgba-OFFSET.bin, TIFFReadRGBAImageOriented's pixels, top row first.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// The whole file in memory, filled once by main. Get and what builds on it read from here, apart
// from libtiff's own handle.
std::vector<uint8_t> gFile;
// Kept so that Section can open the file a second time, with a memory map.
const char *gPath = nullptr;
// Set from the first byte before any number is read. Get depends on it even for the version field.
bool gBig = false;
bool gBigTiff = false;  // version 43: 8-byte counts and offsets, 20-byte entries

// Reads n bytes, 1 to 4, as an unsigned number in the file's byte order: the bytes 01 02 give 258
// in a big-endian file and 513 in a little-endian one. Past the end of the file it returns false
// and leaves v alone. The offsets come from 32-bit values and small steps, so the sum in the check
// does not wrap.
bool Get(uint64_t off, int n, uint32_t *v) {
    if (off + static_cast<uint64_t>(n) > gFile.size()) return false;
    uint32_t r = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t b = gFile[off + static_cast<uint64_t>(i)];
        r |= gBig ? b << (8 * (n - 1 - i)) : b << (8 * i);
    }
    *v = r;
    return true;
}

// What ReadRawDir finds. Where ok is false the directory ran past the end of the file. Main then
// queues nothing from it, though a photometric value found before that point is still printed.
struct RawDir {
    bool ok = false;
    // 0 means that no directory follows.
    uint32_t next = 0;
    std::vector<uint32_t> subifds;
    bool hasPhotometric = false;
    uint32_t photometric = 0;
};

// An 8-byte value of a BigTIFF (the test files are small: a value beyond
// 32 bits fails).
bool Get8(uint64_t off, uint32_t *v) {
    // The two halves are read apart because Get holds at most 4 bytes. The high half comes first
    // in a big-endian file and last in a little-endian one.
    uint32_t a, b;
    if (!Get(off, 4, &a) || !Get(off + 4, 4, &b)) return false;
    const uint32_t hi = gBig ? a : b;
    *v = gBig ? b : a;
    // By now v holds the low half even when the high half makes the call fail, so callers must go
    // by the result and not by v.
    return hi == 0;
}

// A count or offset of the file's width.
bool GetWide(uint64_t off, uint32_t *v) { return gBigTiff ? Get8(off, v) : Get(off, 4, v); }

// The directory's entries as stored, read without libtiff.
RawDir ReadRawDir(uint32_t off) {
    RawDir d;
    // Classic TIFF has a 2-byte count, 12-byte entries and a 4-byte value field; BigTIFF has 8, 20
    // and 8. The rest of the function works from these three sizes.
    const uint64_t countBytes = gBigTiff ? 8 : 2, entryBytes = gBigTiff ? 20 : 12, field = gBigTiff ? 8 : 4;
    uint32_t count;
    if (!(gBigTiff ? Get8(off, &count) : Get(off, 2, &count))) return d;
    for (uint32_t i = 0; i < count; ++i) {
        // In a classic file with the directory at 8, entry 1 starts at 8 + 2 + 12 = 22.
        uint64_t e = off + countBytes + entryBytes * i;
        uint32_t tag, type, n, val;
        // A damaged, huge count ends here at the first entry outside the file, and the directory
        // comes back with ok still false.
        if (!Get(e, 2, &tag) || !Get(e + 2, 2, &type) || !GetWide(e + 4, &n)) return d;
        const uint64_t v = e + 4 + field;  // the value field
        // Bytes per value: SHORT 2, LONG and IFD 4, LONG8 and IFD8 8, BYTE 1. Other types get 0,
        // which makes the photometric test below pass over the entry.
        int size = type == 3 ? 2 : (type == 4 || type == 13) ? 4 : (type == 16 || type == 18) ? 8 : type == 1 ? 1 : 0;
        if (tag == 262 && size) {
            if (!(size == 8 ? Get8(v, &val) : Get(v, size, &val))) return d;
            d.hasPhotometric = true;
            d.photometric = val;
        }
        if (tag == 330 && (type == 4 || type == 13 || type == 16 || type == 18)) {
            // Values that fit the field are stored in it, and otherwise it holds their offset. In
            // a classic file one 4-byte SubIFD offset is inline, while two need 8 bytes and lie
            // elsewhere.
            const bool inline_ = static_cast<uint64_t>(n) * size <= field;
            uint64_t at = v;
            if (!inline_ && !GetWide(v, &val)) return d;
            if (!inline_) at = val;
            // The cap bounds the work on a damaged count. An offset that cannot be read ends the
            // list but keeps those before it and does not fail the directory.
            for (uint32_t k = 0; k < n && k < 4096; ++k) {
                if (!(size == 8 ? Get8(at + 8ull * k, &val) : Get(at + 4ull * k, 4, &val))) break;
                d.subifds.push_back(val);
            }
        }
    }
    // The next directory's offset stands right after the last entry: for 10 entries in a classic
    // directory at 8 that is 8 + 2 + 120 = 130. If it cannot be read, the chain ends here and the
    // directory still counts as read.
    if (!GetWide(off + countBytes + entryBytes * count, &d.next)) d.next = 0;
    d.ok = true;
    return d;
}

// Swallows libtiff's errors and warnings. What fails shows as false in the JSON line instead.
void Silent(const char *, const char *, va_list) {}

bool WriteFile(const std::string &path, const std::vector<uint8_t> &data) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Closing comes first in the test so that the file is closed even after a short write. Its
    // result counts because buffered data may fail to reach the disk only then.
    return std::fclose(f) == 0 && ok;
}

// Describes and decodes one directory. The JSON line grows in j and is printed once at the end,
// after the raw and rgba files have been tried, because it reports whether each was written. The
// values in raw come from the file itself, so that a missing or odd PhotometricInterpretation can
// be told from what libtiff makes of it.
void Section(TIFF *tif, int n, uint32_t off, const RawDir &raw, const std::string &outdir) {
    std::string j = "{\"section\":" + std::to_string(n) + ",\"offset\":" + std::to_string(off);
    j += ",\"photometric_present\":" + std::string(raw.hasPhotometric ? "true" : "false");
    j += ",\"photometric_raw\":" + std::to_string(raw.photometric);
    // A directory libtiff refuses still gets its line, so the section numbers keep step with the
    // walk.
    if (!TIFFSetSubDirectory(tif, off)) {
        std::printf("%s,\"libtiff\":false,\"error\":\"directory\"}\n", j.c_str());
        return;
    }
    // Width and length have no default in libtiff. Where the tags are missing they stay 0.
    uint32_t w = 0, h = 0, rps = 0;
    uint16_t bps = 1, spp = 1, comp = 1, phot = 0, planar = 1, pred = 1, fill = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &comp);
    // -1 when libtiff holds none; its RGBA rendering then takes
    // MinIsBlack for one sample per pixel.
    int photometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &phot) ? phot : -1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    // libtiff holds a Predictor only for the codecs that use one; for the
    // others its answer is not the file's (often 0), and 1 stands.
    if (comp == COMPRESSION_LZW || comp == COMPRESSION_ADOBE_DEFLATE || comp == COMPRESSION_DEFLATE ||
        comp == COMPRESSION_ZSTD)
        TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &pred);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    uint16_t orientation = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    uint16_t sampleFormat = 1, inkSet = 1, nExtra = 0;
    // Points into libtiff's own storage. It must not be freed, and is used before the handle moves
    // to a directory again.
    uint16_t *extraKinds = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkSet);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &nExtra, &extraKinds);
    // Old-style LZW (codes least significant bit first) starts 00 01.
    bool oldLzw = false;
    if (comp == 5 && !TIFFIsTiled(tif)) {
        // The first LZW code is the 9-bit clear code, 256. Written lowest bit first its eight zero
        // bits fill byte 0, and its one bit lands in bit 0 of byte 1. Written highest bit first,
        // byte 0 would be 0x80.
        uint8_t first[2] = {0, 0};
        oldLzw = TIFFReadRawStrip(tif, 0, first, 2) == 2 && first[0] == 0 && first[1] & 1;
    }
    uint32_t tileWidth = 0, tileLength = 0;
    if (TIFFIsTiled(tif)) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
    }
    uint32_t t4 = 0;
    // Group 4 is two-dimensional by definition. Group 3 is so where bit 0 of its options is set,
    // and a file without that tag counts as one-dimensional.
    bool twoD = comp == 4 || (comp == 3 && TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &t4) && (t4 & 1));
    j += ",\"width\":" + std::to_string(w) + ",\"length\":" + std::to_string(h) +
         ",\"bps\":" + std::to_string(bps) + ",\"spp\":" + std::to_string(spp) +
         ",\"compression\":" + std::to_string(comp) + ",\"photometric\":" + std::to_string(photometric) +
         ",\"planar\":" + std::to_string(planar) + ",\"predictor\":" + std::to_string(pred) +
         ",\"fillorder\":" + std::to_string(fill) + ",\"rowsperstrip\":" + std::to_string(rps) +
         ",\"orientation\":" + std::to_string(orientation) +
         ",\"sampleformat\":" + std::to_string(sampleFormat) + ",\"inkset\":" + std::to_string(inkSet) +
         ",\"extrasamples\":" + std::to_string(nExtra) +
         ",\"extrakind\":" + std::to_string(nExtra && extraKinds ? extraKinds[0] : 0) +
         ",\"old_lzw\":" + (oldLzw ? "true" : "false") +
         ",\"tiled\":" + (TIFFIsTiled(tif) ? "true" : "false") + ",\"twod\":" + (twoD ? "true" : "false") +
         ",\"tilewidth\":" + std::to_string(tileWidth) + ",\"tilelength\":" + std::to_string(tileLength);
    if (photometric == PHOTOMETRIC_YCBCR) {
        // 2 by 2 is the standard's default where the tag is missing.
        uint16_t sh = 2, sv = 2;
        TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &sh, &sv);
        j += ",\"subsampling\":[" + std::to_string(sh) + "," + std::to_string(sv) + "]";
    }
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    // The three arrays belong to libtiff and hold 2^bps entries each, so the limit of 8 bits keeps
    // the list to 256 colours. Of each 16-bit value the high byte is printed: 65535 gives 255.
    if (bps <= 8 && TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) {
        j += ",\"colormap\":[";
        uint32_t entries = 1u << bps;
        for (uint32_t i = 0; i < entries; ++i) {
            char e[40];
            std::snprintf(e, sizeof e, "%s[%u,%u,%u]", i ? "," : "", r[i] >> 8, g[i] >> 8, b[i] >> 8);
            j += e;
        }
        j += "]";
    }
    // The rows as libtiff decodes them.
    bool rawOk = false;
    tmsize_t line = TIFFScanlineSize(tif);
    // A line size of 0 or below makes this meaningless, so each branch below tests line before it
    // allocates.
    uint64_t total = static_cast<uint64_t>(line) * h;
    if (TIFFIsTiled(tif) && planar == 1 && photometric != PHOTOMETRIC_YCBCR && line > 0 && total <= (1ull << 30)) {
        // The rows put together from the tiles, cut at the image's edges.
        uint32_t tw = 0, tl = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl);
        const uint64_t pixelBits = static_cast<uint64_t>(bps) * spp;
        const tmsize_t tileRow = TIFFTileRowSize(tif);
        std::vector<uint8_t> data(static_cast<size_t>(total)), tile(static_cast<size_t>(TIFFTileSize(tif)));
        // Each tile must span whole bytes, or the next one across would start inside a byte and
        // the copy below could not place it. At 1 bit per pixel a width of 16 passes and 10 does
        // not.
        rawOk = tw > 0 && tl > 0 && tileRow > 0 && (tw * pixelBits) % 8 == 0;
        for (uint32_t ty = 0; rawOk && ty < h; ty += tl) {
            for (uint32_t tx = 0; rawOk && tx < w; tx += tw) {
                if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, tx, ty, 0, 0), tile.data(),
                                        static_cast<tmsize_t>(tile.size())) < 0) {
                    rawOk = false;
                    break;
                }
                // The last tile across is cut at the image's edge. With 100 one-bit pixels and
                // tiles 64 wide, the second tile gives 36 bits: 4 whole bytes and 4 bits more.
                const uint64_t bits = std::min<uint64_t>(tw, w - tx) * pixelBits;
                for (uint32_t y = 0; y < tl && ty + y < h; ++y) {
                    uint8_t *dst = data.data() + static_cast<size_t>(line) * (ty + y) + tx * pixelBits / 8;
                    const uint8_t *src = tile.data() + static_cast<size_t>(tileRow) * y;
                    std::memcpy(dst, src, static_cast<size_t>(bits / 8));
                    if (bits % 8) {
                        // Pixels fill a byte from its high bit. With 4 bits left over keep is
                        // 0x0F: the high four bits come from the tile, and the low four stay 0 as
                        // allocated, so the tile's padding does not leak into the output.
                        const uint8_t keep = static_cast<uint8_t>(0xFF >> (bits % 8));
                        dst[bits / 8] = static_cast<uint8_t>((dst[bits / 8] & keep) | (src[bits / 8] & ~keep));
                    }
                }
            }
        }
        if (rawOk) rawOk = WriteFile(outdir + "/raw-" + std::to_string(off) + ".bin", data);
    } else if (!TIFFIsTiled(tif) && planar == 1 && line > 0 && total <= (1ull << 30)) {
        std::vector<uint8_t> data(static_cast<size_t>(total));
        // Rows are read from the top down because a compressed strip is decoded in sequence. One
        // failed row gives up the whole file, so a raw file is not left half filled.
        rawOk = true;
        for (uint32_t y = 0; y < h; ++y) {
            if (TIFFReadScanline(tif, data.data() + static_cast<size_t>(line) * y, y, 0) < 0) {
                rawOk = false;
                break;
            }
        }
        if (rawOk) rawOk = WriteFile(outdir + "/raw-" + std::to_string(off) + ".bin", data);
    } else if (!TIFFIsTiled(tif) && planar == 2 && spp > 1 && bps % 8 == 0 && line > 0 &&
               total * spp <= (1ull << 30)) {
        // Strips of one plane each: the planes' rows put together pixel by
        // pixel, as one plane would hold them.
        const size_t unit = bps / 8, planeRow = static_cast<size_t>(line), row = planeRow * spp;
        std::vector<uint8_t> data(row * h), plane(planeRow);
        // Each plane's row must be exactly w samples long. A plane stored at another width would
        // not line up pixel by pixel, and raw stays false.
        rawOk = planeRow == static_cast<size_t>(w) * unit;
        // The plane is the outer loop so that each one is read through in row order. Switching
        // planes on every row would make libtiff start strips over.
        for (uint16_t s = 0; rawOk && s < spp; ++s) {
            for (uint32_t y = 0; y < h; ++y) {
                if (TIFFReadScanline(tif, plane.data(), y, s) < 0) {
                    rawOk = false;
                    break;
                }
                // Sample s of pixel x goes to (x * spp + s) * unit. In 16-bit RGB, pixel 1's blue
                // lands at (1 * 3 + 2) * 2 = 10.
                for (uint32_t x = 0; x < w; ++x)
                    std::memcpy(data.data() + row * y + (static_cast<size_t>(x) * spp + s) * unit,
                                plane.data() + static_cast<size_t>(x) * unit, unit);
            }
        }
        if (rawOk) rawOk = WriteFile(outdir + "/raw-" + std::to_string(off) + ".bin", data);
    }
    j += std::string(",\"raw\":") + (rawOk ? "true" : "false");
    // libtiff's own rendering.  Without a memory map libtiff refuses an
    // uncompressed tile of subsampled YCbCr ("Invalid tile byte count"),
    // which it reads through one (a second handle).
    bool rgbaOk = false;
    char emsg[1024] = "";
    // The directory is set again because the reads above have left the handle partway through its
    // strips or tiles. The limit of 2^28 pixels keeps the 4-byte pixels to 1 GiB.
    if (TIFFSetSubDirectory(tif, off) && TIFFRGBAImageOK(tif, emsg) &&
        static_cast<uint64_t>(w) * h <= (1ull << 28)) {
        std::vector<uint32_t> px(static_cast<size_t>(w) * h);
        // The last argument, 0, tells libtiff to carry on past data it cannot decode, so a damaged
        // image may still give a rendering.
        bool read = TIFFReadRGBAImageOriented(tif, w, h, px.data(), ORIENTATION_TOPLEFT, 0) != 0;
        if (!read && TIFFIsTiled(tif) && photometric == PHOTOMETRIC_YCBCR && comp == COMPRESSION_NONE) {
            TIFF *mapped = TIFFOpen(gPath, "r");
            if (mapped != nullptr) {
                read = TIFFSetSubDirectory(mapped, off) &&
                       TIFFReadRGBAImageOriented(mapped, w, h, px.data(), ORIENTATION_TOPLEFT, 0);
                TIFFClose(mapped);
            }
        }
        if (read) {
            std::vector<uint8_t> bytes;
            bytes.reserve(px.size() * 4);
            // libtiff packs a pixel into a 32-bit word. Taking it apart gives R, G, B, A in the
            // output whatever the host's byte order.
            for (uint32_t p : px) {
                bytes.push_back(static_cast<uint8_t>(TIFFGetR(p)));
                bytes.push_back(static_cast<uint8_t>(TIFFGetG(p)));
                bytes.push_back(static_cast<uint8_t>(TIFFGetB(p)));
                bytes.push_back(static_cast<uint8_t>(TIFFGetA(p)));
            }
            rgbaOk = WriteFile(outdir + "/rgba-" + std::to_string(off) + ".bin", bytes);
        }
    }
    j += std::string(",\"rgba\":") + (rgbaOk ? "true" : "false");
    std::printf("%s,\"libtiff\":true}\n", j.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tiffref FILE OUTDIR [OFFSET...]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    // A file that cannot be opened leaves gFile empty and is then reported as not a TIFF file.
    gFile.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Set before TIFFOpen, so that its complaints about a damaged header are dropped as well.
    TIFFSetErrorHandler(Silent);
    TIFFSetWarningHandler(Silent);
    uint32_t first = 0;
    // The 8 bytes cover the byte order, the version and a classic file's first offset. Failures
    // from here on exit with 0, as the JSON line carries the answer; 2 is kept for wrong usage.
    if (gFile.size() < 8 || !(gFile[0] == gFile[1] && (gFile[0] == 'I' || gFile[0] == 'M'))) {
        std::printf("{\"error\":\"not a TIFF file\"}\n");
        return 0;
    }
    gBig = gFile[0] == 'M';
    uint32_t version = 0;
    Get(2, 2, &version);
    gBigTiff = version == 43;
    // The first directory's offset stands at byte 4 of a classic header and at byte 8 of a BigTIFF
    // one, which is why the version is read first.
    if (gBigTiff ? !Get8(8, &first) : !Get(4, 4, &first)) first = 0;
    gPath = argv[1];
    // The m turns the memory map off for this handle.
    TIFF *tif = TIFFOpen(argv[1], "rm");
    if (tif == nullptr) {
        std::printf("{\"error\":\"libtiff cannot open\"}\n");
        return 0;
    }
    if (argc > 3) {
        for (int i = 3; i < argc; ++i) {
            // Offsets are decimal, as the output prints them, and sections count from 1 as in the
            // walk.
            uint32_t off = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10));
            Section(tif, i - 2, off, ReadRawDir(off), argv[2]);
        }
        TIFFClose(tif);
        return 0;
    }
    std::vector<uint32_t> stack;
    std::set<uint32_t> seen;
    uint32_t cur = first;
    for (int n = 1;; ++n) {
        // An offset is marked when it is visited, not when it is queued. One queued twice
        // therefore stops the walk at its second visit, even with others still waiting.
        if (!seen.insert(cur).second) {
            std::printf("{\"loop\":%u}\n", cur);
            break;
        }
        RawDir raw = ReadRawDir(cur);
        if (raw.ok) {
            auto push = [&](uint32_t o) {
                if (o != 0 && stack.size() < 19) stack.push_back(o);
            };
            // The next directory goes in first and so comes out last. With next 500 and SubIFDs
            // 100 and 200, the walk goes on to 200, then 100, then 500.
            push(raw.next);
            for (uint32_t s : raw.subifds) push(s);
        }
        // Also called where the raw read failed, since libtiff may still make something of the
        // directory.
        Section(tif, n, cur, raw, argv[2]);
        if (stack.empty()) break;
        cur = stack.back();
        stack.pop_back();
    }
    TIFFClose(tif);
    return 0;
}
