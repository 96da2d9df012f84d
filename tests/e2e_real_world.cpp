// Files as other writers make them, end to end through the routine table:
// compressed strips whose StripByteCounts say 0, and uncompressed ones
// whose counts the rows never needed; tags the filter does not keep whose
// values cannot be read; the open of an embedded TIFF through a host that
// reads in short pieces, and an open that fails on a stream in hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testhost.h"
#include "tiffbuild.h"

namespace {

using th::Bytes;

using th::Lib;

constexpr uint16_t kShort = 3, kLong = 4;
constexpr uint32_t kWidth = 40, kLength = 30;

Bytes Pixels(unsigned seed) {
    Bytes b(kWidth * kLength);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 37 + seed * 101 + (i >> 5));
    return b;
}

// LZW codes of data, one code per byte, a Clear code every 200 codes.
Bytes Lzw(const Bytes &data) { return th::LzwLiterals(data, 200); }

// PackBits: every row of kWidth (at most 128) bytes as one literal run.
Bytes PackBits(const Bytes &rows) {
    Bytes out;
    for (size_t at = 0; at < rows.size(); at += kWidth) {
        out.push_back(static_cast<uint8_t>(kWidth - 1));
        out.insert(out.end(), rows.begin() + static_cast<long>(at), rows.begin() + static_cast<long>(at + kWidth));
    }
    return out;
}

std::vector<Bytes> Rows(const Bytes &pixels) {
    std::vector<Bytes> r;
    for (size_t at = 0; at < pixels.size(); at += kWidth)
        r.emplace_back(pixels.begin() + static_cast<long>(at), pixels.begin() + static_cast<long>(at + kWidth));
    return r;
}

// A grey image of kLength rows in strips of rps rows, each compressed by
// pack, with the StripByteCounts entry given.
Bytes GreyFile(uint16_t compression, uint32_t rps, const Bytes &pixels, Bytes (*pack)(const Bytes &),
               const th::Entry &counts, bool bigEndian = false) {
    std::vector<Bytes> strips;
    for (const Bytes &s : th::SplitRows(pixels, kWidth, rps)) strips.push_back(pack ? pack(s) : s);
    th::Dir d = th::Image(kWidth, kLength, 8, 1, 1, compression, rps, strips);
    d.stripTags = th::StripTags::OffsetsOnly;
    d.entries.push_back(counts);
    return th::Build1(d, bigEndian);
}

// ---- StripByteCounts of 0 ---------------------------------------------------

// A count of 0 for a compressed strip inside the file is a count its writer
// did not know: the strip runs to the next strip or the end of the file,
// and decodes.  Uncompressed rows are read straight from the file.
TEST(ZeroStripByteCounts, StripsDecodeToTheirRows) {
    const Bytes pixels = Pixels(3);
    struct Case {
        const char *name;
        uint16_t compression;
        uint32_t rps;
        Bytes (*pack)(const Bytes &);
        th::Entry counts;
    } cases[] = {
        {"OneLzwStripLong", 5, kLength, Lzw, th::E(279, kLong, {0})},
        {"OneLzwStripShort", 5, kLength, Lzw, th::E(279, kShort, {0})},
        {"OnePackBitsStrip", 32773, kLength, PackBits, th::E(279, kLong, {0})},
        // The first strip's count is right, the other two say 0.
        {"PackBitsStrips", 32773, 10, PackBits, th::E(279, kLong, {10 * (kWidth + 1), 0, 0})},
        {"LzwStrips", 5, 10, Lzw, th::E(279, kShort, {0, 0, 0})},
        {"Uncompressed", 1, 10, nullptr, th::E(279, kLong, {0, 0, 0})},
    };
    for (const Case &c : cases) {
        for (bool be : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (be ? " MM" : " II"));
            const auto secs = th::DecodeAll(Lib(), GreyFile(c.compression, c.rps, pixels, c.pack, c.counts, be));
            ASSERT_EQ(secs.size(), 1u);
            EXPECT_FALSE(secs[0].bailedOut);
            EXPECT_EQ(secs[0].rows, Rows(pixels));
        }
    }
}

// ---- tags the filter does not keep --------------------------------------------

// Make, Model, DateTime, an ICC profile or a private tag whose values lie
// past the end of the file, or are too big to hold, never cost the page;
// a kept tag whose values cannot be read still does.
TEST(UnkeptTags, NeverFailTheDirectory) {
    const Bytes pixels = Pixels(5);
    struct Case {
        const char *name;
        std::vector<th::Entry> extra;
        bool decodes;
    } cases[] = {
        {"MakeModelDateTimePastTheEnd",
         {th::AtOffset(271, 2, 100, 900000), th::AtOffset(272, 2, 30, 0xFFFFFFF0), th::AtOffset(306, 2, 20, 900000)},
         true},
        {"IccProfileTooBigToHold", {th::AtOffset(34675, 7, 0x7FFFFFFF, 8)}, true},
        {"PrivateTagOverOneReadPastTheEnd", {th::AtOffset(50000, kLong, 100000, 900000)}, true},
        {"PrivateTagOfUnknownType", {th::AtOffset(50001, 99, 0xFFFFFFFF, 8)}, true},
        {"KeptColorMapPastTheEnd", {th::AtOffset(320, kShort, 768, 900000)}, false},
    };
    for (const Case &c : cases) {
        for (bool be : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (be ? " MM" : " II"));
            th::Dir d = th::Image(kWidth, kLength, 8, 1, 1, 32773, 10, {});
            for (const Bytes &s : th::SplitRows(pixels, kWidth, 10)) d.strips.push_back(PackBits(s));
            for (const th::Entry &e : c.extra) d.entries.push_back(e);
            th::Tiff t;
            t.bigEndian = be;
            t.dirs = {d, th::Image(kWidth, kLength, 8, 1, 1, 1, kLength, {pixels})};
            const auto secs = th::DecodeAll(Lib(), th::Build(t));
            ASSERT_FALSE(secs.empty());
            EXPECT_EQ(secs[0].bailedOut, !c.decodes);
            if (c.decodes) {
                EXPECT_EQ(secs[0].rows, Rows(pixels));
                ASSERT_EQ(secs.size(), 2u);
                EXPECT_EQ(secs[1].rows, Rows(pixels));
            }
        }
    }
}

// ---- the open -------------------------------------------------------------------

// File id 1504: the offset of the TIFF data at byte 20 comes whole from a
// host that delivers a few bytes a read, as every other read does.
TEST(EmbeddedTiff, HostThatReadsInShortPieces) {
    const Bytes pixels = Pixels(7);
    const Bytes eps = th::Embed(th::Build1(th::Image(kWidth, kLength, 8, 1, 1, 1, 10, th::SplitRows(pixels, kWidth, 10))),
                                64, 0xC5);
    for (uint32_t chunk : {1u, 2u, 3u, 5u}) {
        SCOPED_TRACE(chunk);
        int16_t st = -2;
        const auto secs = th::DecodeWith(Lib(), eps, [&](th::MemFile &f) { f.maxChunk = chunk; }, FI_EPSTIFF, &st);
        EXPECT_EQ(st, 0);
        ASSERT_EQ(secs.size(), 1u);
        EXPECT_EQ(secs[0].rows, Rows(pixels));
    }
    // A file that ends inside the offset still does not open.
    int16_t st = 0;
    th::DecodeWith(Lib(), Bytes(eps.begin(), eps.begin() + 22), [](th::MemFile &f) { f.maxChunk = 1; }, FI_EPSTIFF, &st);
    EXPECT_EQ(st, -1);
}

// A VwStreamOpen that fails leaves the stream in hand as it was: its
// position record, its image and its queue of directories; the next read
// goes on from the row where it stood.
TEST(FailedOpen, LeavesTheStreamInHand) {
    const Bytes a = Pixels(8), b = Pixels(9);
    th::Tiff t;
    th::Dir first = th::Image(kWidth, kLength, 8, 1, 1, 32773, 10, {});
    for (const Bytes &s : th::SplitRows(a, kWidth, 10)) first.strips.push_back(PackBits(s));
    t.dirs = {first, th::Image(kWidth, kLength, 8, 1, 1, 1, kLength, {b})};
    Bytes eps = th::Embed(th::Build1(th::Image(kWidth, kLength, 8, 1, 1, 1, kLength, {b})), 64, 0xC5);
    eps[23] = 0x01;  // the TIFF data would start 16 MiB on, past the end
    struct Case {
        const char *name;
        Bytes file;
        int16_t fileId;
    } cases[] = {
        {"NotTiff", Bytes(100, 'x'), FI_TIFF},
        {"Empty", {}, FI_TIFF},
        {"ShortEps", Bytes(22, 0xC5), FI_EPSTIFF},
        {"EpsWithoutItsTiff", eps, FI_EPSTIFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        th::Session s(Lib(), th::Build(t));
        ASSERT_EQ(s.open(), 0);
        s.section();
        int rows = 0;
        s.rec.breakAnswer = [&](uint16_t kind) { return kind == SO_BREAK_SCANLINE && ++rows == 12 ? 1 : 0; };
        s.read();
        const tiff_save_data before = s.save();
        ASSERT_EQ(before.CurRow, 12u);

        // The other file, through a local handle of its own on the same
        // instance (which resets the output routines: installed again).
        const VWRTNStag &r = Lib().rtns;
        th::MemFile other(c.file);
        SOFILE local = nullptr;
        r.LocalUp(other.handle(), &local, s.hProc);
        hostkit::InstallRecorder(r, s.hProc, s.rec);
        SOFILTERINFOtag info{};
        EXPECT_EQ(r.StreamOpen(local, c.fileId, "other", &info, s.hProc), -1);
        HIOFILE back = nullptr;
        r.LocalDown(local, &back, s.hProc);
        EXPECT_EQ(back, other.handle());

        const tiff_save_data after = s.save();
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
        s.rec.breakAnswer = nullptr;
        s.read();
        s.section();
        for (int k = 0; k < 50 && s.rec.closingBreak != SO_BREAK_EOF; k++) s.read();
        const auto secs = th::SplitSections(s.rec.events);
        ASSERT_EQ(secs.size(), 2u);
        EXPECT_EQ(secs[0].rows, Rows(a));
        EXPECT_EQ(secs[1].rows, Rows(b));
    }
}

}  // namespace
