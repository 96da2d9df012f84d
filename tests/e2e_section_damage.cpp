// Damaged rows, rows held back and directories dropped, as a host reads
// them in the section record (VwGetInfo VWINFO_SECTION) after reading the
// section.  Rows are delivered as decoded whatever the damage; the record
// says which of them are damaged and why.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "faxbits.h"
#include "testhost.h"
#include "tiffbuild.h"

namespace {

using th::Bytes;

constexpr uint16_t kShort = 3, kLong = 4;

using th::Lib;

FLSECTIONINFO Info(th::Session &s) {
    int32_t got = 0;
    const FLSECTIONINFO info = s.sectionRecord(&got);
    EXPECT_EQ(got, static_cast<int32_t>(sizeof info));
    return info;
}

// 9-bit LZW codes, most significant bit first.
Bytes Codes9(const std::vector<uint16_t> &codes) {
    faxtest::BitWriter w;
    for (uint16_t c : codes)
        for (int b = 8; b >= 0; --b) w.add((c >> b) & 1 ? "1" : "0");
    return w.bytes();
}

// The MH codes of a row of `width` pixels whose pixels [from, to) are black.
std::string MhRow(uint32_t width, uint32_t from, uint32_t to) {
    std::string s = faxtest::RunCodes(0, from);
    if (to > from) s += faxtest::RunCodes(1, to - from) + (to < width ? faxtest::RunCodes(0, width - to) : "");
    else s += faxtest::RunCodes(1, width - from);
    return s;
}

const char *const kEol = "000000000001";

// A grey image of width x length in strips of rps rows.
th::Dir Grey(uint32_t width, uint32_t length, uint16_t compression, uint32_t rps, std::vector<Bytes> strips,
             uint16_t bps = 8) {
    return th::Image(width, length, bps, 1, 1, compression, rps, std::move(strips));
}

struct DamageCase {
    const char *name;
    Bytes file;
    uint32_t rowsDamaged, firstDamaged, lastDamaged;
    uint16_t kind;
};

std::vector<DamageCase> Cases() {
    std::vector<DamageCase> v;
    // 4 x 4 grey, one strip: 'A' then codes that build ABAB..., then a code
    // past the next free entry: 6 bytes decoded, rows 1 to 3 damaged.
    v.push_back({"lzw code not in the table",
                 th::Build1(Grey(4, 4, 5, 4, {Codes9({256, 65, 66, 258, 260, 400, 257})})), 3, 1, 3,
                 FLDAMAGE_LZW_CODE});
    v.push_back({"lzw end of information early",
                 th::Build1(Grey(4, 4, 5, 4, {Codes9({256, 65, 66, 258, 260, 257})})), 3, 1, 3, FLDAMAGE_MISSING});
    v.push_back({"lzw whole", th::Build1(Grey(2, 1, 5, 1, {Codes9({256, 65, 66, 257})})), 0, 0, 0, FLDAMAGE_NONE});
    // 4 x 4 PackBits: two whole rows, then a literal of four that has two.
    v.push_back({"packbits run past its strip",
                 th::Build1(Grey(4, 4, 32773, 4, {{0x07, 1, 2, 3, 4, 5, 6, 7, 8, 0x03, 9, 10}})), 2, 2, 3,
                 FLDAMAGE_PACKBITS_RUN});
    v.push_back({"packbits whole", th::Build1(Grey(4, 2, 32773, 2, {{0xFD, 7, 0xFD, 8}})), 0, 0, 0, FLDAMAGE_NONE});
    // A replicate run of 8 in rows of 4 is cut at the row's end: the
    // second row has no bytes left.
    v.push_back({"packbits run across rows", th::Build1(Grey(4, 2, 32773, 2, {{0xF9, 7}})), 1, 1, 1,
                 FLDAMAGE_PACKBITS_RUN});
    {
        // T.4 one-dimensional, 3 rows: the second row's codes are garbage;
        // the third resynchronises at its EOL.
        faxtest::BitWriter w;
        w.add(kEol).add(MhRow(32, 4, 9)).add(kEol).add("0000000011111111").add(kEol).add(MhRow(32, 1, 30));
        th::Dir d = th::Image(32, 3, 1, 1, 0, 3, 3, {w.bytes()});
        d.entries.push_back(th::E(292, kLong, {0}));
        v.push_back({"fax row resynchronised at the next EOL", th::Build1(d), 1, 1, 1, FLDAMAGE_FAX_CODE});
    }
    {
        // Group 4, 5 rows claimed: two V0 rows, then the end of the
        // facsimile block.
        faxtest::BitWriter w;
        w.add("1").add("1").add(kEol).add(kEol);
        v.push_back({"fax data end before the image", th::Build1(th::Image(16, 5, 1, 1, 0, 4, 5, {w.bytes()})), 3, 2,
                     4, FLDAMAGE_FAX_END});
    }
    {
        // Modified Huffman: every row from the second on is past the data.
        faxtest::BitWriter w;
        w.add(MhRow(16, 2, 5)).align();
        v.push_back({"mh rows past the data", th::Build1(th::Image(16, 4, 1, 1, 0, 2, 4, {w.bytes()})), 3, 1, 3,
                     FLDAMAGE_FAX_END});
    }
    {
        // 6 rows of one row per strip, 4 strips listed.
        th::Dir d = Grey(3, 6, 32773, 1, {{0x02, 1, 2, 3}, {0x02, 1, 2, 3}, {0x02, 1, 2, 3}, {0x02, 1, 2, 3}});
        v.push_back({"strips missing", th::Build1(d), 2, 4, 5, FLDAMAGE_MISSING});
    }
    {
        // Uncompressed, 4 rows of 8 bytes, the second strip past the end of
        // the file.
        th::Dir d = Grey(8, 4, 1, 2, {Bytes(16, 0x33)});
        d.stripTags = th::StripTags::None;
        d.entries.push_back(th::E(273, kLong, {8, 0x00F00000}));
        d.entries.push_back(th::E(279, kLong, {16, 16}));
        v.push_back({"uncompressed strip past the end of the file", th::Build1(d), 2, 2, 3, FLDAMAGE_MISSING});
    }
    {
        // A PackBits strip of 400 bytes that begins at the file's last two
        // bytes (zeros: one literal byte); the rest reads as zeros.
        auto file = [](uint32_t at) {
            th::Dir d = Grey(4, 4, 32773, 4, {});
            d.stripTags = th::StripTags::None;
            d.entries.push_back(th::E(273, kLong, {at}));
            d.entries.push_back(th::E(279, kLong, {400}));
            return th::Build1(d);
        };
        const Bytes sized = file(8);
        v.push_back({"packbits strip past the end of the file", file(static_cast<uint32_t>(sized.size() - 2)), 4, 0, 3,
                     FLDAMAGE_MISSING});
    }
    {
        // An LZW strip of 400 bytes of which the file holds the codes of
        // the first row only: the rows decoded from the zeros read past its
        // end are damaged.
        th::Dir d = Grey(4, 4, 5, 4, {});
        d.stripTags = th::StripTags::None;
        d.entries.push_back(th::E(273, kLong, {0}));
        d.entries.push_back(th::E(279, kLong, {400}));
        const uint32_t at = static_cast<uint32_t>(th::Build1(d).size());
        d.entries[d.entries.size() - 2] = th::E(273, kLong, {at});
        Bytes file = th::Build1(d);
        const Bytes codes = Codes9({256, 65, 66, 67, 68});
        file.insert(file.end(), codes.begin(), codes.end());
        v.push_back({"lzw strip past the end of the file", file, 3, 1, 3, FLDAMAGE_MISSING});
    }
    {
        // 4 x 4 RGB in separate planes, PackBits: the red strip ends after
        // three rows, the blue after one: the rows are damaged from the
        // earliest damage of their planes on, whichever plane has it.
        auto rows = [](int n) {
            Bytes b;
            for (int i = 0; i < n; i++) b.insert(b.end(), {0x03, 1, 2, 3, 4});
            return b;
        };
        th::Dir d = th::Image(4, 4, 8, 3, 2, 32773, 4, {rows(3), rows(4), rows(1)});
        d.entries.push_back(th::E(284, kShort, {2}));
        v.push_back({"separate planes, a later plane damaged earlier", th::Build1(d), 3, 1, 3, FLDAMAGE_PACKBITS_RUN});
    }
    {
        // A short uncompressed image: 100 x 100 declared, one byte stored.
        th::Dir d = Grey(100, 100, 1, 100, {Bytes(1, 9)});
        v.push_back({"short uncompressed image", th::Build1(d), 100, 0, 99, FLDAMAGE_MISSING});
    }
    return v;
}

TEST(SectionDamage, DamagedRowsAreCountedWithTheirKind) {
    for (const DamageCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        th::Session s(Lib(), c.file);
        ASSERT_EQ(s.open(), 0);
        s.section();
        ASSERT_EQ(s.rec.count(th::Event::BailOut), 0);
        s.read();
        ASSERT_EQ(s.rec.count(th::Event::BailOut), 0);
        const FLSECTIONINFO info = Info(s);
        EXPECT_EQ(info.wStatus, 0);
        EXPECT_EQ(info.dwRowsDamaged, c.rowsDamaged);
        if (c.rowsDamaged != 0) {
            EXPECT_EQ(info.dwFirstDamagedRow, c.firstDamaged);
            EXPECT_EQ(info.dwLastDamagedRow, c.lastDamaged);
        }
        EXPECT_EQ(info.wDamage, c.kind);
    }
}

// Damaged rows are counted as they are delivered: half a section read
// counts the damaged rows of that half; a restore to an earlier row and a
// second reading of the same rows counts none twice.
TEST(SectionDamage, CountedAsDeliveredAndOnceAfterARestore) {
    th::Dir d = Grey(100, 100, 1, 100, {Bytes(1, 9)});
    th::Session s(Lib(), th::Build1(d));
    ASSERT_EQ(s.open(), 0);
    s.section();
    int rows = 0;
    s.rec.breakAnswer = [&](uint16_t) -> uint16_t { return ++rows >= 10 ? 1 : 0; };
    s.read();
    EXPECT_EQ(Info(s).dwRowsDamaged, 10u);
    const tiff_save_data at10 = s.save();
    rows = 0;
    s.read();
    EXPECT_EQ(Info(s).dwRowsDamaged, 20u);
    s.restore(at10);
    rows = 0;
    s.read();
    EXPECT_EQ(Info(s).dwRowsDamaged, 20u);
    s.rec.breakAnswer = nullptr;
    s.read();
    EXPECT_EQ(Info(s).dwRowsDamaged, 100u);
    EXPECT_EQ(Info(s).dwLastDamagedRow, 99u);
}

// The 110-byte file that declares 65,535 x 65,535 uncompressed rows: its
// rows are delivered (zeros) and counted damaged as they are read.
TEST(SectionDamage, HugeDeclaredUncompressedImage) {
    th::Dir d;
    d.entries = {th::E(256, kLong, {65535}), th::E(257, kLong, {65535}), th::E(258, kShort, {8}),
                 th::E(259, kShort, {1}),     th::E(262, kShort, {1}),     th::E(278, kLong, {65535})};
    d.strips = {Bytes(1, 0)};
    th::Session s(Lib(), th::Build1(d));
    ASSERT_EQ(s.open(), 0);
    s.section();
    int rows = 0;
    s.rec.breakAnswer = [&](uint16_t) -> uint16_t { return ++rows >= 3 ? 1 : 0; };
    s.read();
    ASSERT_EQ(s.rec.count(th::Event::Row), 3);
    const FLSECTIONINFO info = Info(s);
    EXPECT_EQ(info.dwRowsDamaged, 3u);
    EXPECT_EQ(info.dwFirstDamagedRow, 0u);
    EXPECT_EQ(info.wDamage, FLDAMAGE_MISSING);
}

TEST(SectionDamage, RowsBeyondSixteenBitsAreHeldBack) {
    struct {
        uint32_t length;
        uint16_t type;
        uint32_t heldBack;
    } const cases[] = {{65537, kLong, 2}, {65535, kLong, 0}, {70000, kLong, 4465}, {300, kShort, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        th::Dir d;
        d.entries = {th::E(256, kShort, {1}),         th::E(257, c.type, {c.length}), th::E(258, kShort, {8}),
                     th::E(259, kShort, {1}),         th::E(262, kShort, {1}),        th::E(278, kLong, {c.length})};
        d.strips = {Bytes(c.length, 0x5A)};
        th::Session s(Lib(), th::Build1(d));
        ASSERT_EQ(s.open(), 0);
        s.section();
        ASSERT_EQ(s.rec.count(th::Event::Header), 1);
        EXPECT_EQ(s.rec.events[1].header.wImageLength, std::min<uint32_t>(c.length, 65535));
        const FLSECTIONINFO info = Info(s);
        EXPECT_EQ(info.dwRowsHeldBack, c.heldBack);
        EXPECT_EQ(info.dwImageLength, c.length);
        EXPECT_EQ(info.dwRowsDamaged, 0u);
    }
}

TEST(SectionDamage, DirectoriesThatCannotBeQueuedAreCounted) {
    // One directory naming n SubIFDs and a next directory: 19 are queued.
    for (uint32_t n : {3u, 18u, 30u}) {
        SCOPED_TRACE(n);
        th::Tiff t;
        std::vector<uint32_t> subs;
        for (uint32_t i = 0; i < n; i++) subs.push_back(2 + i);
        th::Dir first = Grey(2, 1, 1, 1, {Bytes(2, 1)});
        first.entries.push_back(th::SubIfds(330, subs));
        first.nextDir = 1;
        t.dirs.push_back(first);
        th::Dir next = Grey(2, 1, 1, 1, {Bytes(2, 2)});
        next.nextOffset = 0;
        t.dirs.push_back(next);
        for (uint32_t i = 0; i < n; i++) {
            th::Dir sub = Grey(2, 1, 1, 1, {Bytes(2, 3)});
            sub.nextOffset = 0;
            t.dirs.push_back(sub);
        }
        th::Session s(Lib(), th::Build(t));
        ASSERT_EQ(s.open(), 0);
        s.section();
        const uint32_t queued = std::min<uint32_t>(n + 1, 19);
        EXPECT_EQ(Info(s).dwDirsDropped, n + 1 - queued);
        EXPECT_EQ(s.save().IfdStackCount, queued);
    }
}

}  // namespace
