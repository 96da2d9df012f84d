// Strips decoded in turns against the same strips decoded whole, for every
// codec that can decode in turns: span by span of whole rows, in spans of
// every size, the bytes and the damage (where it begins and its kind) are
// those of the whole decode, over sound, cut, damaged and past-the-end
// streams; a span is written exactly, never past its end; a strip begun
// again gives the same bytes again.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec.h"
#include "codecwrite.h"
#include "flblock.h"
#include "flplat.h"
#include "jpegwrite.h"
#include "tiffbuild.h"
#include "tifftags.h"

namespace {

using th::Bytes;

// The compressed data of decoded bytes in rows of rowBytes, for a codec.
using Encoder = Bytes (*)(const Bytes &, uint32_t rowBytes);

Bytes LzwEncode(const Bytes &in, uint32_t /*rowBytes*/) {
    th::LzwWriter w;
    w.Put(in.data(), in.size());
    return w.Finish();
}

#if FLTIFF_WITH_DEFLATE
template <int level>
Bytes DeflateEncode(const Bytes &in, uint32_t /*rowBytes*/) {
    return enc::DeflateZlib(in, level);
}
#endif

Bytes PackBitsEncode(const Bytes &in, uint32_t rowBytes) {
    Bytes out;
    for (size_t at = 0; at < in.size(); at += rowBytes) th::PackBitsRow(in.data() + at, rowBytes, &out);
    return out;
}

#if FLTIFF_WITH_ZSTD
constexpr int kZstdLevel = 3;

// Two frames, the first of a part of the rows (frames follow each other in
// a strip).
Bytes ZstdEncode(const Bytes &in, uint32_t rowBytes) {
    Bytes out;
    const size_t split = in.size() / rowBytes / 3 * rowBytes;
    for (const auto &[from, n] : {std::pair<size_t, size_t>{0, split}, {split, in.size() - split}}) {
        const Bytes frame = enc::ZstdFrame(in.data() + from, n, kZstdLevel);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}
#endif

struct CodecCase {
    uint16_t compression;
    Encoder encode;
};

const CodecCase kCodecs[] = {
    {COMP_LZW, LzwEncode},
    {COMP_PACKBITS, PackBitsEncode},
#if FLTIFF_WITH_DEFLATE
    {COMP_DEFLATE, DeflateEncode<1>},
    {COMP_ADOBE_DEFLATE, DeflateEncode<9>},
    {COMP_DEFLATE, DeflateEncode<0>},
#endif
#if FLTIFF_WITH_ZSTD
    {COMP_ZSTD, ZstdEncode},
#endif
};

// Decoded data with long and short repeats, as pictures have.
Bytes Picture(size_t n, std::mt19937 &rng) {
    Bytes b;
    b.reserve(n);
    while (b.size() < n) {
        const uint32_t kind = rng() % 4;
        const size_t len = 1 + rng() % 300;
        if (kind == 0) {
            b.insert(b.end(), len, static_cast<uint8_t>(rng()));
        } else if (kind == 1 && b.size() > 1000) {
            const size_t from = rng() % (b.size() - len);
            for (size_t i = 0; i < len; i++) b.push_back(b[from + i]);
        } else {
            for (size_t i = 0; i < len; i++) b.push_back(static_cast<uint8_t>(rng() % 8));
        }
    }
    b.resize(n);
    return b;
}

struct Decoded {
    Bytes out;
    STRIPDAMAGE damage{NO_DAMAGE, FLDAMAGE_NONE};
    int16_t st = 0;
};

// One strip held as the strip reader holds it: its compressed bytes in
// hCmStrip (zeros from inFile on, and slack after them).
struct Held {
    IMAG x{};
    const CODEC *codec;
    uint32_t cmBytes, inFile;
    const uint8_t *lpCm = nullptr;  // hCmStrip, locked while the strip is held
    // fields: the image's fields the codec reads, set before it opens.
    Held(const CODEC *c, const Bytes &cm, uint32_t inFileBytes, uint32_t stripSize,
         const std::function<void(IMAG &)> &fields = {})
        : codec(c), cmBytes(static_cast<uint32_t>(cm.size())), inFile(inFileBytes) {
        if (fields) fields(x);
        x.hCmStrip = GlobalAlloc(GMEM_MOVEABLE, cm.size() + 16);
        uint8_t *p = static_cast<uint8_t *>(GlobalLock(x.hCmStrip));
        std::memset(p, 0, cm.size() + 16);
        std::memcpy(p, cm.data(), std::min<size_t>(cm.size(), inFile));
        lpCm = p;
        x.pCodec = c;
        if (c->Open != nullptr) {
            EXPECT_EQ(c->Open(&x, stripSize), 0);
        }
    }
    ~Held() {
        if (codec->End != nullptr) codec->End(&x);
        if (codec->Close != nullptr) codec->Close(&x);
        GlobalFreeAndClear(x.hDePrivate);
        GlobalUnlock(x.hCmStrip);
        GlobalFreeAndClear(x.hCmStrip);
    }
    CODECIO Io(uint8_t *out, uint32_t outBytes, uint32_t fullBytes, uint32_t rowBytes, size_t outRoom) const {
        return {lpCm, cmBytes, inFile, cmBytes + size_t{16}, out, outBytes, fullBytes, outRoom, rowBytes};
    }
    Decoded Whole(uint32_t outBytes, uint32_t fullBytes, uint32_t rowBytes) {
        Decoded d;
        Bytes room(outBytes + 128, 0xEE);
        d.st = codec->Decode(&x, Io(room.data(), outBytes, fullBytes, rowBytes, room.size()), &d.damage);
        d.out.assign(room.begin(), room.begin() + outBytes);
        return d;
    }
    // Begin, then spans of the rows `rows(i)` gives, until outBytes.
    // moving: the compressed bytes are at another address on every call
    // (the old copy overwritten), as a block that moves would be.
    Decoded InTurns(uint32_t outBytes, uint32_t fullBytes, uint32_t rowBytes, std::mt19937 &rng, uint32_t maxRows,
                    bool moving = false) {
        Decoded d;
        CODECIO io = Io(nullptr, outBytes, fullBytes, rowBytes, 0);
        Bytes moved;
        const auto move = [&] {
            if (!moving) return;
            Bytes next(lpCm, lpCm + cmBytes + 16);
            std::fill(moved.begin(), moved.end(), 0xFF);
            moved.swap(next);
            io.lpCm = moved.data();
        };
        move();
        EXPECT_EQ(codec->Begin(&x, io), 0);
        uint32_t at = 0;
        while (at < outBytes) {
            const uint32_t rows = 1 + rng() % maxRows;
            const uint32_t bytes = std::min(rows * rowBytes, outBytes - at);
            Bytes span(bytes + 64, 0xA5);
            STRIPDAMAGE damage{NO_DAMAGE, FLDAMAGE_NONE};
            move();
            const int16_t st = codec->Next(&x, io, {span.data(), at, bytes}, &damage);
            if (st != 0 && d.st == 0) d.st = st;
            for (size_t i = bytes; i < span.size(); i++)
                if (span[i] != 0xA5) {
                    ADD_FAILURE() << "span at " << at << " of " << bytes << " bytes written past its end";
                    break;
                }
            if (damage.dwFrom != NO_DAMAGE && d.damage.dwFrom == NO_DAMAGE) d.damage = damage;
            d.out.insert(d.out.end(), span.begin(), span.begin() + bytes);
            at += bytes;
        }
        if (codec->End != nullptr) codec->End(&x);
        return d;
    }
};

void ExpectSame(const Decoded &whole, const Decoded &turns, const std::string &what) {
    EXPECT_EQ(turns.st, whole.st) << what;
    EXPECT_EQ(turns.damage.dwFrom, whole.damage.dwFrom) << what;
    EXPECT_EQ(turns.damage.wKind, whole.damage.wKind) << what;
    ASSERT_EQ(turns.out.size(), whole.out.size()) << what;
    size_t i = 0;
    while (i < whole.out.size() && turns.out[i] == whole.out[i]) i++;
    EXPECT_EQ(i, whole.out.size()) << what << ": bytes differ from " << i;
}

TEST(CodecTurns, SpansGiveTheWholeDecodeBytesAndDamage) {
    std::mt19937 rng(1234);
    for (const CodecCase &cc : kCodecs) {
        const CODEC *codec = FindCodec(cc.compression);
        ASSERT_NE(codec, nullptr);
        ASSERT_NE(codec->Begin, nullptr);
        for (int trial = 0; trial < 120; trial++) {
            const uint32_t rowBytes = 1 + rng() % 700;
            const uint32_t rows = 1 + rng() % (200000 / rowBytes + 1);
            const Bytes pic = Picture(static_cast<size_t>(rows) * rowBytes, rng);
            Bytes cm = cc.encode(pic, rowBytes);
            uint32_t inFile = static_cast<uint32_t>(cm.size());
            std::string what = "codec " + std::to_string(cc.compression) + " trial " + std::to_string(trial);
            switch (trial % 6) {
                case 0: break;  // sound
                case 1:         // cut: the stream ends early
                    cm.resize(rng() % (cm.size() + 1));
                    inFile = static_cast<uint32_t>(cm.size());
                    what += " cut";
                    break;
                case 2:  // past the end of the file: zeros from inFile on
                    inFile = static_cast<uint32_t>(rng() % (cm.size() + 1));
                    what += " past the file's end at " + std::to_string(inFile);
                    break;
                case 3:  // bits changed
                    for (int k = 0; k < 3; k++) cm[rng() % cm.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                    what += " bit flips";
                    break;
                case 4:  // bytes changed, and past the end
                    for (int k = 0; k < 2; k++) cm[rng() % cm.size()] = static_cast<uint8_t>(rng());
                    inFile = static_cast<uint32_t>(cm.size() - rng() % (cm.size() / 4 + 1));
                    what += " bytes changed, past the end";
                    break;
                default:  // claims more rows than the stream holds
                    what += " more rows claimed";
                    break;
            }
            const uint32_t fullRows = trial % 6 == 5 ? rows + 1 + rng() % 50 : rows;
            const uint32_t outBytes = fullRows * rowBytes;
            const uint32_t fullBytes = outBytes + (trial % 3 == 0 ? rowBytes * (rng() % 4) : 0);
            Held held(codec, cm, inFile, outBytes);
            const Decoded whole = held.Whole(outBytes, fullBytes, rowBytes);
            const uint32_t maxRows = 1 + rng() % (rows < 64 ? rows : 64);
            ExpectSame(whole, held.InTurns(outBytes, fullBytes, rowBytes, rng, maxRows), what);
            // Begun again, the same.
            ExpectSame(whole, held.InTurns(outBytes, fullBytes, rowBytes, rng, maxRows), what + ", begun again");
            if (::testing::Test::HasFailure()) return;
        }
    }
}

#if FLTIFF_WITH_JPEG

using JpegStrip = enc::JpegStream;

constexpr int kJpegQuality = 85;

// A JPEG stream as TIFF writers make one: grey, or RGB stored as YCbCr
// with the chroma halved both ways; baseline or progressive; whole, or
// abbreviated with its tables apart (JPEGTables).
JpegStrip JpegEncode(uint32_t w, uint32_t h, int comps, bool progressive, bool abbreviated, std::mt19937 &rng) {
    Bytes px(static_cast<size_t>(w) * h * comps);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            for (int k = 0; k < comps; k++)
                px[(static_cast<size_t>(y) * w + x) * comps + k] =
                    static_cast<uint8_t>((x * (3 + k) + y * (5 - k) + (rng() & 31)) & 0xFF);
    enc::JpegParams p = enc::GreyOrYCbCr(w, h, comps, kJpegQuality);
    p.progressive = progressive;
    p.abbreviated = abbreviated;
    return enc::WriteJpeg(p, enc::RowsOf(px.data(), static_cast<size_t>(w) * comps));
}

// JPEG strips of every kind the whole decode tells apart, decoded whole
// and in turns: sound (grey and YCbCr, baseline and progressive, tables
// apart or not), cut short, damaged in the middle, running past the end
// of the file, holding fewer rows than claimed, of the wrong width or
// number of components.  Spans of random rows give the whole decode's
// bytes and damage, and so does the strip begun again.
TEST(CodecTurns, JpegSpansGiveTheWholeDecodeBytesAndDamage) {
    const CODEC *codec = FindCodec(COMP_JPEG);
    ASSERT_NE(codec, nullptr);
    ASSERT_NE(codec->Begin, nullptr);
    enum Change { kSound, kCut, kDamaged, kPastEnd, kFewerRows, kWider, kComps };
    struct Case {
        const char *name;
        int comps;
        bool progressive, abbreviated;
        Change change;
    };
    const Case cases[] = {
        {"grey", 1, false, false, kSound},
        {"grey, tables apart", 1, false, true, kSound},
        {"ycbcr 2 x 2, tables apart", 3, false, true, kSound},
        {"ycbcr progressive", 3, true, false, kSound},
        {"grey progressive, tables apart", 1, true, true, kSound},
        {"grey cut short", 1, false, true, kCut},
        {"ycbcr cut short", 3, false, true, kCut},
        {"ycbcr progressive cut short", 3, true, false, kCut},
        {"grey damaged in the middle", 1, false, false, kDamaged},
        {"ycbcr damaged in the middle", 3, false, true, kDamaged},
        {"ycbcr progressive damaged", 3, true, false, kDamaged},
        {"ycbcr past the end of the file", 3, false, true, kPastEnd},
        {"grey holds fewer rows than claimed", 1, false, false, kFewerRows},
        {"ycbcr of another width", 3, false, true, kWider},
        {"grey claimed as three samples", 1, false, false, kComps},
    };
    std::mt19937 rng(77);
    for (const Case &c : cases) {
        for (int trial = 0; trial < 4; trial++) {
            const std::string what = std::string(c.name) + " trial " + std::to_string(trial);
            SCOPED_TRACE(what);
            const uint32_t w = 8 + rng() % 300, h = 1 + rng() % 160;
            JpegStrip e = JpegEncode(w, h, c.comps, c.progressive, c.abbreviated, rng);
            Bytes &cm = e.stream;
            uint32_t inFile = static_cast<uint32_t>(cm.size());
            uint32_t claimW = w, rows = h;
            int claimComps = c.comps;
            switch (c.change) {
                case kSound: break;
                case kCut:
                    cm.resize(cm.size() / 4 + rng() % (cm.size() * 3 / 4));
                    inFile = static_cast<uint32_t>(cm.size());
                    break;
                case kDamaged:
                    for (int k = 0; k < 6; k++) cm[cm.size() / 3 + rng() % (cm.size() / 3)] = static_cast<uint8_t>(rng());
                    break;
                case kPastEnd: inFile = static_cast<uint32_t>(cm.size() / 3 + rng() % (cm.size() / 2)); break;
                case kFewerRows: rows = h + 1 + rng() % 40; break;
                case kWider: claimW = w + 1; break;
                case kComps: claimComps = 3; break;
            }
            HGLOBAL hTables = nullptr;
            if (!e.tables.empty()) {
                hTables = GlobalAlloc(GMEM_MOVEABLE, e.tables.size());
                std::memcpy(GlobalLock(hTables), e.tables.data(), e.tables.size());
                GlobalUnlock(hTables);
            }
            const auto fields = [&](IMAG &x) {
                x.tf[TS_BITSPERSAMPLE].val.Tword[0] = 8;
                x.tf[TS_SAMPLESPERPIXEL].val.Tword[0] = static_cast<uint16_t>(claimComps);
                x.tf[TS_PHOTOMETRIC].val.Tword[0] = claimComps == 3 ? PHOTO_YCBCR : PHOTO_BLACKISZERO;
                if (hTables != nullptr) {
                    TFIELD &t = x.tf[TS_JPEGTABLES];
                    t.Texists = 1;
                    t.Talloc = 1;
                    t.Ttype = TT_UNDEFINED;
                    t.Tlength = t.Tbytes = static_cast<uint32_t>(e.tables.size());
                    t.Thandle = hTables;
                }
            };
            const uint32_t rowBytes = claimW * claimComps;
            const uint32_t outBytes = rows * rowBytes;
            {
                Held held(codec, cm, inFile, outBytes, fields);
                const Decoded whole = held.Whole(outBytes, outBytes, rowBytes);
                const uint32_t maxRows = 1 + rng() % 40;
                ExpectSame(whole, held.InTurns(outBytes, outBytes, rowBytes, rng, maxRows), what);
                ExpectSame(whole, held.InTurns(outBytes, outBytes, rowBytes, rng, maxRows, true),
                           what + ", begun again, the strip moving");
                // What each kind of strip must come to.
                if (c.change == kSound) {
                    EXPECT_EQ(whole.damage.dwFrom, NO_DAMAGE);
                } else if (c.change == kPastEnd) {
                    EXPECT_EQ(whole.damage.wKind, FLDAMAGE_MISSING);
                } else if (c.change == kWider || c.change == kComps) {
                    EXPECT_EQ(whole.damage.dwFrom, 0u);
                    EXPECT_EQ(whole.damage.wKind, FLDAMAGE_JPEG);
                } else if (c.change == kFewerRows) {
                    EXPECT_EQ(whole.damage.dwFrom, h * rowBytes);
                } else if (c.change == kCut) {
                    EXPECT_EQ(whole.damage.wKind, FLDAMAGE_JPEG);
                }
            }
            GlobalFree(hTables);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

#endif

}  // namespace
