// Small files that claim big images, one per compression and kind of
// claim, shared by the resource-bound tests: e2e_sweep_bounds (memory and
// host calls through the loaded library) and work/test_sweep_cost (work
// counted by the decoders).  Each file is a few KiB at most; each names
// what reading it cost before the filter bounded that cost by its bytes.
#ifndef SWEEPCASES_H
#define SWEEPCASES_H

#include <string>
#include <vector>

#include "tiffbuild.h"

namespace sweep {

using th::Bytes;

struct Case {
    std::string name;
    Bytes file;
    long rowsAsked;  // rows the host reads before it stops
    bool opens;      // the section opens
    // Memory the case may hold beyond the bound in proportion to its bytes,
    // where a library holds what the stream asks for (a ZSTD frame's window).
    uint64_t heldBeyond = 0;
};

// A ZSTD frame of one raw block of `n` bytes of 0x11, the window it claims
// 2^windowLog bytes, its content size not given.
inline Bytes ZstdRawFrame(uint32_t windowLog, uint32_t n) {
    Bytes f = {0x28, 0xB5, 0x2F, 0xFD, 0x00, static_cast<uint8_t>((windowLog - 10) << 3)};
    const uint32_t block = (n << 3) | 1;  // raw, last
    for (int k = 0; k < 3; k++) f.push_back(static_cast<uint8_t>(block >> (8 * k)));
    f.resize(f.size() + n, 0x11);
    return f;
}

inline th::Dir OneStrip(uint32_t width, uint32_t length, uint16_t bps, uint16_t spp, uint16_t compression,
                        uint16_t photometric, Bytes strip) {
    constexpr uint16_t kShort = 3, kLong = 4;
    th::Dir d;
    d.entries = {th::E(256, kLong, {width}),        th::E(257, kLong, {length}),       th::E(258, kShort, {bps}),
                 th::E(259, kShort, {compression}), th::E(262, kShort, {photometric}), th::E(277, kShort, {spp}),
                 th::E(278, kLong, {length})};
    d.strips = {std::move(strip)};
    return d;
}

// Bits "0101..." as bytes, most significant first, zero padded.
inline Bytes BitBytes(const std::string &bits) {
    Bytes b((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return b;
}

inline std::vector<Case> Cases() {
    constexpr uint16_t kLong = 4;
    std::vector<Case> v;
    // 110 bytes declaring 65,535 x 65,535 uncompressed bytes (StripByteCounts 1).
    v.push_back({"uncompressed 65535 x 65535 in 1 byte", th::Build1(OneStrip(65535, 65535, 8, 1, 1, 1, Bytes(1, 7))),
                 300, true});
    // 8 KiB of PackBits for 65,535 x 65,535 in strips of 8,192 rows: held 516 MB and filled it.
    {
        th::Dir d = OneStrip(65535, 65535, 8, 1, 32773, 1, {});
        Bytes strip;
        for (int i = 0; i < 4096; i++) strip.insert(strip.end(), {0x81, 0x11});
        d.strips = {strip};
        d.entries.back() = th::E(278, kLong, {8192});
        v.push_back({"packbits 65535 x 65535, 8 KiB", th::Build1(d), 200, true});
    }
    // 4 bytes of LZW for a 20,000 x 18,000 RGB strip: refused (over 1 GiB).
    v.push_back({"lzw rgb 20000 x 18000 in 4 bytes",
                 th::Build1(OneStrip(20000, 18000, 8, 3, 5, 2, {0x80, 0x00, 0x20, 0x40})), 20, true});
    // 4 KiB of LZW codes for 65,535 x 65,535 grey.
    {
        Bytes strip(4096);
        for (size_t i = 0; i < strip.size(); i++) strip[i] = static_cast<uint8_t>(i * 37 + (i >> 3));
        strip[0] = 0x80;
        strip[1] = 0x00;
        v.push_back({"lzw 65535 x 65535, 4 KiB", th::Build1(OneStrip(65535, 65535, 8, 1, 5, 1, strip)), 100, true});
        // 64 KiB of codes could reach 238 MB: the strip is decoded in
        // turns, and these codes (one byte each) end in the first row.
        Bytes bytes(60000);
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 37 + (i >> 3));
        v.push_back({"lzw 65535 x 65535, 64 KiB, in turns",
                     th::Build1(OneStrip(65535, 65535, 8, 1, 5, 1, th::LzwLiterals(bytes, 0))), 200, true});
    }
    // Separate planes: every plane's strip is decoded in turns, one band
    // of rows held for all of them.  4 bytes of LZW a plane for 10,000 x
    // 10,000 RGB: held and cleared 300 MB (the planes' strips, decoded
    // whole); 4 KiB of PackBits a plane for 32,767 x 65,535 grey + alpha
    // (2.1 GB a plane, the longest rows delivered): refused (over 1 GiB).
    {
        th::Dir d = OneStrip(10000, 10000, 8, 3, 5, 2, {});
        d.entries.push_back(th::E(284, 3, {2}));
        d.strips = {{0x80, 0x00, 0x20, 0x40}, {0x80, 0x00, 0x20, 0x40}, {0x80, 0x00, 0x20, 0x40}};
        v.push_back({"lzw rgb planar 10000 x 10000, 4 bytes a plane", th::Build1(d), 20, true});
    }
    {
        th::Dir d = OneStrip(32767, 65535, 8, 2, 32773, 1, {});
        d.entries.push_back(th::E(284, 3, {2}));
        d.entries.push_back(th::E(338, 3, {2}));
        Bytes strip;
        for (int i = 0; i < 2048; i++) strip.insert(strip.end(), {0x81, 0x11});
        d.strips = {strip, strip};
        v.push_back({"packbits grey + alpha planar 32767 x 65535, 4 KiB a plane", th::Build1(d), 200, true});
    }
    // 4 bytes of LZW for 100 x 65535 pixels of 5,000 16-bit samples (grey
    // + alpha delivered, 1 MB a stored row): every row past the one the
    // bytes reach cleared the stored row again (a 492-byte file of 20,000 x
    // 2,000 such pixels took 27 s).
    v.push_back({"lzw 5000 samples a pixel, 100 x 65535 in 4 bytes",
                 th::Build1(OneStrip(100, 65535, 16, 5000, 5, 1, {0x80, 0x00, 0x20, 0x40})), 2000, true});
    // T.4 with no EOL: 1728 x 65535, one 8 KiB strip of 0x55 bytes: 6.5 s
    // (every row searched the rest of the strip for an EOL).
    for (uint32_t t4 : {0u, 1u}) {
        th::Dir d = OneStrip(1728, 65535, 1, 1, 3, 0, Bytes(8192, 0x55));
        d.entries.push_back(th::E(292, kLong, {t4}));
        v.push_back({std::string("t4 no EOL, T4Options ") + std::to_string(t4), th::Build1(d), 65535, true});
    }
    // Group 4, 32 KiB of zeros: codes that are passed over, for every row
    // again after the first failed one.
    v.push_back({"g4 1728 x 65535, 32 KiB of zeros", th::Build1(OneStrip(1728, 65535, 1, 1, 4, 0, Bytes(32768, 0))),
                 4000, true});
    // Modified Huffman, white 0 and black 0 over and over: runs that do
    // not move on, for every row again.
    {
        std::string bits;
        while (bits.size() < 8 * 32768) bits += "001101010000110111";
        v.push_back({"mh 1728 x 65535, runs of 0 pixels",
                     th::Build1(OneStrip(1728, 65535, 1, 1, 2, 0, BitBytes(bits))), 4000, true});
    }
    // A file row far wider than the delivered one: 2,000 samples of 16
    // bits a pixel, delivered as grey and alpha, in a 1-byte file.  Every
    // row past the file's end is the same row of zeros, converted once
    // (each was cleared and converted, 40 MB a row); one file row is held
    // to convert.
    {
        constexpr uint64_t kStoredRow = 10000ull * 2000 * 2;
        Case wide{"uncompressed 2000 samples a pixel, 10000 x 60000, 1 byte",
                  th::Build1(OneStrip(10000, 60000, 16, 2000, 1, 1, Bytes(1, 7))), 100, true};
        wide.heldBeyond = kStoredRow + (1u << 20);
        v.push_back(wide);
    }
    // Tiles: a band holds a row of tiles across the whole width, as many
    // of their rows as the largest tile's bytes can give.  Every tile here
    // is the same few bytes at offset 8.
    {
        auto tiled = [](uint32_t width, uint32_t length, uint16_t bps, uint16_t compression, uint16_t photometric,
                        uint32_t tw, uint32_t tl, Bytes data, uint32_t listed = 0) {
            const uint32_t tiles = listed != 0 ? listed : ((width + tw - 1) / tw) * ((length + tl - 1) / tl);
            const uint32_t count = static_cast<uint32_t>(data.size());
            th::Dir d = OneStrip(width, length, bps, 1, compression, photometric, std::move(data));
            d.stripTags = th::StripTags::None;
            d.entries.pop_back();  // RowsPerStrip
            d.entries.push_back(th::E(322, kLong, {tw}));
            d.entries.push_back(th::E(323, kLong, {tl}));
            d.entries.push_back(th::E(324, kLong, std::vector<uint32_t>(tiles, 8)));
            d.entries.push_back(th::E(325, kLong, std::vector<uint32_t>(tiles, count)));
            return th::Build1(d);
        };
        // Group 4 tiles of 12,544 x 12,544 for 65,535 x 53,445, 8 bytes of
        // white rows each: held 102 MB for a band and 20 MB for a tile.
        v.push_back({"g4 tiles of 12544 x 12544, 8 bytes each",
                     tiled(65535, 53445, 1, 4, 0, 12544, 12544, Bytes(8, 0xFF)), 300, true});
        // One Group 4 tile as wide as the image, 1,000 bytes of white rows
        // (8,000 rows of 8 KiB): decoded a row at a time, not held.
        v.push_back({"g4 one tile of 65520 x 65520, 1000 bytes",
                     tiled(65535, 65535, 1, 4, 0, 65520, 65520, Bytes(1000, 0xFF), 1), 9000, true});
        // Uncompressed tiles of 4096 x 4096 for 65,535 x 65,535, 16 bytes
        // each: held 268 MB for a band.
        v.push_back({"uncompressed tiles of 4096 x 4096, 16 bytes each",
                     tiled(65535, 65535, 8, 1, 1, 4096, 4096, Bytes(16, 0x5A)), 300, true});
        // LZW tiles of 1024 x 1024 for 60,000 x 20,000, 4 bytes each.
        v.push_back({"lzw tiles of 1024 x 1024, 4 bytes each",
                     tiled(60000, 20000, 8, 5, 1, 1024, 1024, {0x80, 0x00, 0x20, 0x40}), 300, true});
        // Narrow LZW tiles across a wide image, three of them listed, of
        // 200 bytes: a band of whole rows as tall as the most the bytes can
        // reach was 268 MB.
        Bytes codes(200);
        for (size_t i = 0; i < codes.size(); i++) codes[i] = static_cast<uint8_t>(i * 37 + (i >> 3));
        codes[0] = 0x80;
        v.push_back({"lzw tiles of 16 x 4096 across 65535, three listed",
                     tiled(65535, 8192, 8, 5, 1, 16, 4096, codes, 3), 300, true});
    }
    // Deflate and ZSTD: 4 KiB that are no stream of theirs, for 65,535 x
    // 65,535 grey.  Deflate's decoded strip holds what 4 KiB can reach; a
    // ZSTD strip, which has no such bound, is decoded in turns, one band
    // of its rows held.
    {
        Bytes junk(4096);
        for (size_t i = 0; i < junk.size(); i++) junk[i] = static_cast<uint8_t>(i * 131 + (i >> 5));
#if !defined(FLTIFF_WITH_DEFLATE) || FLTIFF_WITH_DEFLATE
        v.push_back({"deflate 65535 x 65535, 4 KiB", th::Build1(OneStrip(65535, 65535, 8, 1, 8, 1, junk)), 100, true});
#endif
#if !defined(FLTIFF_WITH_DEFLATE) || FLTIFF_WITH_DEFLATE
        // 60 KiB of a sound stream could reach 62 MB: the strip is decoded
        // in turns.  One fixed-code block: a literal 0, then matches of 258
        // bytes one byte back (13 bits each) to the strip's end.
        Bytes zlib = {0x78, 0x01};
        uint32_t acc = 0, nacc = 0;
        auto put = [&](uint32_t code, uint32_t n) {  // a code, first bit highest
            for (uint32_t i = n; i-- > 0;) {
                acc |= ((code >> i) & 1u) << nacc;
                if (++nacc == 8) {
                    zlib.push_back(static_cast<uint8_t>(acc));
                    acc = nacc = 0;
                }
            }
        };
        put(0b110, 3);        // last block, fixed codes (bits 1, then type 1 low bit first)
        put(0b00110000, 8);   // literal 0
        while (zlib.size() < 60000) {
            put(0b11000101, 8);  // length 258
            put(0, 5);           // distance 1
        }
        v.push_back({"deflate 65535 x 65535, 60 KiB, in turns", th::Build1(OneStrip(65535, 65535, 8, 1, 8, 1, zlib)),
                     200, true});
#endif
#if !defined(FLTIFF_WITH_ZSTD) || FLTIFF_WITH_ZSTD
        v.push_back({"zstd 65535 x 65535, 4 KiB", th::Build1(OneStrip(65535, 65535, 8, 1, 50000, 1, junk)), 100, true});
        // 1 KiB of a sound frame for 4096 x 4096 grey: a strip of 16 MiB,
        // which was held whole, is decoded in turns, one band held.
        v.push_back({"zstd 4096 x 4096, 1 KiB", th::Build1(OneStrip(4096, 4096, 8, 1, 50000, 1, ZstdRawFrame(10, 1000))),
                     50, true});
        // A frame that claims the largest window the library takes (2^27
        // bytes), which it holds, counted, as libtiff's decoder does.
        v.push_back({"zstd 20000 x 20000, window of 2^27 claimed",
                     th::Build1(OneStrip(20000, 20000, 8, 1, 50000, 1, ZstdRawFrame(27, 1000))), 50, true,
                     (uint64_t{1} << 27) + (256u << 10)});
#endif
    }
#if !defined(FLTIFF_WITH_JPEG) || FLTIFF_WITH_JPEG
    // JPEG: a few bytes that are no JPEG stream, for 65,535 x 65,535 (4 GiB
    // decoded, refused over the image bound while it was decoded whole):
    // decoded in turns, one band held, every row damaged.
    v.push_back({"jpeg 65535 x 65535, 16 bytes", th::Build1(OneStrip(65535, 65535, 8, 1, 7, 1, Bytes(16, 0xFF))), 3,
                 true});
    // A progressive JPEG header of 8000 x 8000 grey with a DC scan of 800
    // blocks: libjpeg would hold the whole picture's coefficients (128 MB),
    // which 250 bytes cannot fill.  Refused before they are taken: the
    // rows are zeros, damaged.
    {
        Bytes j = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};  // one quantization table of ones
        j.insert(j.end(), 64, 1);
        j.insert(j.end(), {0xFF, 0xC2, 0x00, 0x0B, 0x08, 0x1F, 0x40, 0x1F, 0x40, 0x01, 0x01, 0x11, 0x00});
        j.insert(j.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01});  // a DC table of one 1-bit code
        j.insert(j.end(), 16, 0);
        j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00});
        j.insert(j.end(), 100, 0x00);
        j.insert(j.end(), {0xFF, 0xD9});
        v.push_back({"jpeg progressive 8000 x 8000, 250 bytes", th::Build1(OneStrip(8000, 8000, 8, 1, 7, 1, j)), 40,
                     true});
    }
    // A baseline JPEG header of 4096 x 4096 grey and 100 bytes of blocks
    // (a one-bit DC code, a one-bit end of block): the 16 MiB strip was held
    // whole; it is decoded in turns, one band held.
    {
        Bytes j = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
        j.insert(j.end(), 64, 1);
        j.insert(j.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x10, 0x00, 0x10, 0x00, 0x01, 0x01, 0x11, 0x00});
        for (uint8_t table : {0x00, 0x10}) {  // DC and AC tables of one 1-bit code each
            j.insert(j.end(), {0xFF, 0xC4, 0x00, 0x14, table, 0x01});
            j.insert(j.end(), 16, 0);
        }
        j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
        j.insert(j.end(), 100, 0x00);
        j.insert(j.end(), {0xFF, 0xD9});
        v.push_back({"jpeg 4096 x 4096, 350 bytes", th::Build1(OneStrip(4096, 4096, 8, 1, 7, 1, j)), 50, true});
    }
#else
    // Built without libjpeg: JPEG is refused when its section starts.
    v.push_back({"jpeg 65535 x 65535, 16 bytes", th::Build1(OneStrip(65535, 65535, 8, 1, 7, 1, Bytes(16, 0xFF))), 3,
                 false});
#endif
    return v;
}

}  // namespace sweep

#endif
