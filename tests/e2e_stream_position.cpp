// Positions end to end, through the routine table of the loaded library:
// saved positions restored in another order deliver what the first pass
// delivered; damaged position records, routines called out of order and
// bad file handles are safe; a page that fails leaves the pages after it
// reachable through the position record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "flplat_test.h"
#include "streamfix.h"

namespace {

using namespace sx;

// Three sections and a SubIFD, several strips each, both kinds of palette.
Bytes MultiSectionFile(bool bigEndian) {
    th::Tiff t;
    t.bigEndian = bigEndian;
    th::Dir a = Uncompressed(5, 7, 8, 1, 1, 3, 1);
    th::Dir sub = Uncompressed(9, 3, 1, 1, 0, 1, 2);
    th::Dir b = Uncompressed(4, 5, 8, 3, 2, 2, 3);
    th::Dir c = Uncompressed(6, 6, 4, 1, 3, 4, 4);
    std::vector<uint32_t> cmap(48);
    for (uint32_t i = 0; i < 48; i++) cmap[i] = i * 1000;
    c.entries.push_back(th::E(320, kShort, cmap));
    a.entries.push_back(th::SubIfds(330, {1}));
    a.nextDir = 2;
    sub.nextOffset = 0;
    t.dirs = {a, sub, b, c};
    return th::Build(t);
}

TEST(StreamPosition, RestoresInAnyOrderDeliverTheFirstPass) {
    for (bool be : {false, true}) {
        SCOPED_TRACE(be ? "MM" : "II");
        const Bytes file = MultiSectionFile(be);
        th::Session s(Lib(), file);
        s.rec.breakAnswer = [](uint16_t) -> uint16_t { return 1; };
        ASSERT_EQ(s.open(), 0);
        std::vector<Saved> points = FirstPass(s);
        const std::vector<Event> first = s.rec.events;
        ASSERT_EQ(th::SplitSections(first).size(), 4u);
        ASSERT_GT(points.size(), 20u);

        ExpectRestoresInAnyOrder(s, points, first, be ? 7 : 3);

        // A new session over the same file restores a position saved by
        // the first.
        th::Session other(Lib(), file);
        other.rec.breakAnswer = s.rec.breakAnswer;
        ASSERT_EQ(other.open(), 0);
        for (size_t k : {size_t(5), points.size() / 2, points.size() - 3}) {
            RestoreAndRun(other, points[k]);
            ExpectTailMatches(first, points[k].eventIndex, other.rec.events, "other session, point " + std::to_string(k));
        }
    }
}

TEST(StreamPosition, DamagedRecordsAreSafe) {
    const Bytes file = MultiSectionFile(false);
    for (bool seek : {true, false}) {
        th::Session s(Lib(), file);
        s.rec.breakAnswer = [](uint16_t) -> uint16_t { return 1; };
        ASSERT_EQ(s.open(), 0);
        std::vector<Saved> points = FirstPass(s);
        const std::vector<Event> first = s.rec.events;
        // A point in the middle of a section, and where it leads.
        size_t mid = 0;
        for (size_t k = 0; k < points.size(); k++)
            if (!points[k].needSection && points[k].sd.CurRow == 2) mid = k;
        ASSERT_NE(mid, 0u);
        for (const Damage &dmg : kDamage) {
            tiff_save_data rec = points[mid].sd;
            dmg.apply(rec);
            DriveDamaged(s, rec, seek, std::string(dmg.name) + (seek ? " (seek)" : " (set only)"));
        }
        // Random records, and random bytes over a good one.
        std::mt19937 rng(seek ? 11 : 12);
        for (int n = 0; n < 30; n++) {
            tiff_save_data rec = points[mid].sd;
            auto *bytes = reinterpret_cast<uint8_t *>(&rec);
            if (n < 10) {
                for (size_t i = 0; i < sizeof rec; i++) bytes[i] = static_cast<uint8_t>(rng());
            } else {
                for (int k = 0; k < 4; k++) bytes[rng() % 100] = static_cast<uint8_t>(rng());
            }
            DriveDamaged(s, rec, seek, "random record " + std::to_string(n));
        }
        // The good record still restores exactly.
        s.rec.clear();
        s.rec.rowBytes = points[mid].rowBytes;
        s.restore(points[mid].sd);
        Driver d{s};
        d.needSection = false;
        d.runToEnd();
        ExpectTailMatches(first, points[mid].eventIndex, s.rec.events, "good record after damaged ones");
    }
}

// Fields that cannot affect an uncompressed image, damaged: rows as before.
TEST(StreamPosition, FaxFieldsDoNotDisturbUncompressedRows) {
    const Bytes file = MultiSectionFile(true);
    th::Session s(Lib(), file);
    s.rec.breakAnswer = [](uint16_t) -> uint16_t { return 1; };
    ASSERT_EQ(s.open(), 0);
    std::vector<Saved> points = FirstPass(s);
    const std::vector<Event> first = s.rec.events;
    for (size_t k = 1; k < points.size(); k += 3) {
        tiff_save_data rec = points[k].sd;
        rec.wCmBitOffset = 9;
        rec.dwCmOffset = 0xFFFFFFFFu;
        rec.bEndOfData = 5;
        s.rec.clear();
        s.rec.rowBytes = points[k].rowBytes;
        s.restore(rec);
        Driver d{s};
        d.needSection = points[k].needSection;
        d.runToEnd();
        ExpectTailMatches(first, points[k].eventIndex, s.rec.events, "point " + std::to_string(k));
    }
}

// A host that writes into every row it is handed (after the recorder has
// kept a copy): the rows a restore delivers are still the file's, also
// from the strip the filter holds, whose rows were handed out.
TEST(StreamPosition, RowsTheHostWritesIntoDoNotComeBack) {
    struct Scribbler : hostkit::Sink {
        void Row(const uint8_t *row, size_t bytes) override {
            // The filter hands the host a row it may write into.
            std::memset(const_cast<uint8_t *>(row), 0xA5, bytes);
        }
        uint16_t ScanLineBreak() override { return 1; }
    };
    const uint32_t width = 40, length = 21, rps = 8;
    const Bytes pixels = Pattern(width * length, 9);
    const std::vector<Bytes> rows = th::SplitRows(pixels, width, 1);
    std::vector<Bytes> packbits, lzw;
    for (uint32_t s0 = 0; s0 < length; s0 += rps) {
        Bytes pb;
        th::LzwWriter w;
        for (uint32_t r = s0; r < std::min(length, s0 + rps); r++) {
            th::PackBitsRow(rows[r].data(), width, &pb);
            w.Put(rows[r].data(), width);
        }
        packbits.push_back(pb);
        lzw.push_back(w.Finish());
    }
    const struct {
        const char *name;
        uint16_t compression;
        std::vector<Bytes> strips;
    } cases[] = {{"PackBits", 32773, packbits}, {"LZW", 5, lzw}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        th::Session s(Lib(), th::Build1(th::Image(width, length, 8, 1, 1, c.compression, rps, c.strips)));
        Scribbler scribbler;
        s.rec.sink = &scribbler;
        ASSERT_EQ(s.open(), 0);
        std::vector<Saved> points = FirstPass(s);
        const std::vector<Event> first = s.rec.events;
        ASSERT_EQ(th::SplitSections(first).size(), 1u);
        ASSERT_EQ(th::SplitSections(first)[0].rows, rows);
        std::vector<size_t> order(points.size());
        for (size_t i = 0; i < order.size(); i++) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(5));
        for (size_t k : order) {
            s.rec.rows = 0;  // the sink is handed the rows again
            RestoreAndRun(s, points[k]);
            ExpectTailMatches(first, points[k].eventIndex, s.rec.events, "restore of point " + std::to_string(k));
        }
    }
}

TEST(StreamPosition, RestoreOfAnUnloadableDirectoryBailsOut) {
    th::Session s(Lib(), MultiSectionFile(false));
    ASSERT_EQ(s.open(), 0);
    s.section();
    tiff_save_data rec = s.save();
    rec.CurIfdOffset = 0x00FFFFFEu;
    s.rec.clear();
    s.restore(rec);
    ASSERT_EQ(s.rec.events.size(), 1u) << Describe(s.rec.events);
    EXPECT_EQ(s.rec.events[0].kind, Event::BailOut);
    EXPECT_EQ(s.rec.events[0].value, 1);
    // Nothing is loaded now: reads and tells deliver nothing.
    s.rec.clear();
    EXPECT_EQ(s.read(), 0);
    s.save();
    EXPECT_TRUE(s.rec.events.empty());
}

// ---- calls out of order and bad handles ----------------------------------------------

TEST(StreamOrder, CallsOutOfOrderDeliverNothing) {
    const Bytes file = MultiSectionFile(false);
    {
        // Before any open: read, tell, seek, section, close.
        th::Session s(Lib(), file);
        EXPECT_EQ(s.read(), 0);
        tiff_save_data sd = s.save();
        s.restore(sd);
        EXPECT_EQ(s.read(), 0);
        EXPECT_EQ(s.rec.count(Event::Row), 0);
        s.section();
        EXPECT_EQ(s.rec.count(Event::Row), 0);
        EXPECT_EQ(s.rec.count(Event::Header), 0);
        EXPECT_TRUE(HasBailOut(s.rec.events));
        s.close();
        s.close();
    }
    {
        // A read after open but before the first section.
        th::Session s(Lib(), file);
        ASSERT_EQ(s.open(), 0);
        EXPECT_EQ(s.read(), 0);
        EXPECT_TRUE(s.rec.events.empty());
        // A section after close loads the directory again.
        s.section();
        s.close();
        s.rec.clear();
        EXPECT_EQ(s.read(), 0);
        EXPECT_TRUE(s.rec.events.empty());
        s.section();
        s.read();
        EXPECT_GT(s.rec.count(Event::Row), 0);
        // Opened twice without a close: the first stream's blocks go.
        const long live = FlPlatLiveBlocks();
        ASSERT_EQ(s.open(), 0);
        EXPECT_LT(FlPlatLiveBlocks(), live);
        s.section();
        s.read();
    }
}

TEST(StreamOrder, NullAndForeignFileHandles) {
    const Bytes file = MultiSectionFile(false);
    th::Session s(Lib(), file);
    uint8_t foreign[4096] = {};
    SOFILE bad[] = {nullptr, reinterpret_cast<SOFILE>(foreign)};
    for (SOFILE h : bad) {
        SOFILTERINFOtag info{};
        EXPECT_EQ(s.lib.rtns.StreamOpen(h, FI_TIFF, "x", &info, s.hProc), -1);
        EXPECT_STREQ(info.szFilterName, "TIFF");
    }
    ASSERT_EQ(s.open(), 0);
    s.section();
    s.rec.clear();
    for (SOFILE h : bad) {
        EXPECT_EQ(s.lib.rtns.StreamRead(h, s.hProc), 0);
        EXPECT_EQ(s.lib.rtns.StreamTell(h, s.hProc), 0);
        EXPECT_EQ(s.lib.rtns.StreamSeek(h, s.hProc), 0);
    }
    EXPECT_EQ(s.rec.count(Event::Row), 0);
    // The good handle goes on where the stream stood.
    s.read();
    EXPECT_EQ(s.rec.count(Event::Row), 7);
    s.rec.clear();
    s.lib.rtns.StreamSection(nullptr, s.hProc);
    EXPECT_TRUE(HasBailOut(s.rec.events));
    EXPECT_EQ(s.rec.count(Event::Header), 0);
}

// With no bail-out routine installed (SODummy in its slot), every routine
// stops by itself after the failure and the instance stays usable.
TEST(StreamOrder, DummyBailOutLeavesTheInstanceSafe) {
    th::Tiff t;
    th::Dir good = Uncompressed(3, 2, 8, 1, 1, 1, 1);
    th::Dir bad = Uncompressed(3, 2, 8, 1, 1, 1, 2);
    for (th::Entry &e : bad.entries)
        if (e.tag == 258) e = th::E(258, kShort, {17});
    t.dirs = {bad, good};
    th::Session s(Lib(), th::Build(t));
    const long lockedBefore = FlPlatLockedBlocks();
    s.lib.rtns.SetSoRtn(SO_BAILOUT, nullptr, s.hProc);
    ASSERT_EQ(s.open(), 0);
    EXPECT_EQ(s.section(), 0);
    EXPECT_EQ(s.rec.count(Event::Header), 0);
    EXPECT_EQ(s.read(), 0);
    s.save();
    s.restore(s.save());
    EXPECT_EQ(s.rec.count(Event::Row), 0);
    EXPECT_EQ(FlPlatLockedBlocks(), lockedBefore);
    s.close();
}

// ---- a page that fails does not hide the pages after it -------------------------------

// A host that moves past a failed section through the position record, as
// the public header describes.
std::vector<th::Section> DecodeMovingPastFailures(const Bytes &file) {
    th::Session s(Lib(), file);
    if (s.open() != 0) return {};
    for (int n = 0; n < 32; n++) {
        size_t before = s.rec.events.size();
        s.section();
        if (!HasBailOut(s.rec.events, before)) s.read();
        uint16_t closing = 0;
        for (size_t i = before; i < s.rec.events.size(); i++)
            if (s.rec.events[i].kind == Event::Break && s.rec.events[i].value != SO_BREAK_SCANLINE)
                closing = s.rec.events[i].value;
        if (closing == SO_BREAK_SECTION) continue;
        if (closing == SO_BREAK_EOF || !HasBailOut(s.rec.events, before)) break;
        if (!MovePastFailedSection(s)) break;
    }
    return th::SplitSections(s.rec.events);
}

TEST(StreamFailures, PagesAfterAFailedPageAreDelivered) {
    struct Case {
        const char *name;
        void (*spoil)(th::Dir &);
        bool headerSent;
    };
    const Case cases[] = {
        {"BitsPerSample 17",
         [](th::Dir &d) {
             for (th::Entry &e : d.entries)
                 if (e.tag == 258) e = th::E(258, kShort, {17});
         },
         false},
        {"Compression 34712, which nothing decodes",
         [](th::Dir &d) {
             for (th::Entry &e : d.entries)
                 if (e.tag == 259) e = th::E(259, kShort, {34712});
         },
         false},
        {"entries pointing past the end of the file",
         [](th::Dir &d) {
             d.entries.push_back(th::AtOffset(291, kShort, 40, 0x00FFFF00u));
             d.entries.push_back(th::AtOffset(320, kShort, 48, 0x00FFFF80u));
         },
         false},
        {"LZW strip whose data is missing",
         [](th::Dir &d) {
             d.stripTags = th::StripTags::None;
             d.strips.clear();
             for (th::Entry &e : d.entries)
                 if (e.tag == 259) e = th::E(259, kShort, {5});
             d.entries.push_back(th::E(273, 4, {0x00FFFF00u}));
             d.entries.push_back(th::E(279, 4, {100}));
         },
         true},
    };
    for (const Case &c : cases) {
        for (bool be : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (be ? " MM" : " II"));
            th::Tiff t;
            t.bigEndian = be;
            th::Dir p1 = Uncompressed(4, 3, 8, 1, 1, 2, 1);
            th::Dir p2 = Uncompressed(5, 2, 8, 1, 1, 1, 2);
            th::Dir p3 = Uncompressed(6, 4, 8, 3, 2, 3, 3);
            c.spoil(p2);
            t.dirs = {p1, p2, p3};
            auto secs = DecodeMovingPastFailures(th::Build(t));
            ASSERT_EQ(secs.size(), 3u);
            EXPECT_EQ(secs[0].header.wImageWidth, 4);
            EXPECT_EQ(secs[0].rows.size(), 3u);
            EXPECT_EQ(secs[0].closingBreak, SO_BREAK_SECTION);
            EXPECT_FALSE(secs[0].bailedOut);
            EXPECT_TRUE(secs[1].bailedOut);
            EXPECT_TRUE(secs[1].rows.empty());
            EXPECT_EQ(secs[1].header.wImageWidth, c.headerSent ? 5 : 0);
            EXPECT_EQ(secs[2].header.wImageWidth, 6);
            EXPECT_EQ(secs[2].rows.size(), 4u);
            EXPECT_EQ(secs[2].closingBreak, SO_BREAK_EOF);
            EXPECT_FALSE(secs[2].bailedOut);
        }
    }
}

// A failed directory's SubIFDs are queued like a good one's.
TEST(StreamFailures, SubIfdsOfAFailedDirectoryAreQueued) {
    th::Tiff t;
    th::Dir bad = Uncompressed(3, 1, 8, 1, 1, 1, 1);
    bad.entries.clear();
    bad.entries.push_back(th::E(256, kShort, {3}));
    bad.entries.push_back(th::SubIfds(330, {1}));
    bad.entries.push_back(th::E(258, kShort, {16}));
    bad.nextDir = 2;
    th::Dir sub = Uncompressed(7, 2, 8, 1, 1, 1, 2);
    sub.nextOffset = 0;
    th::Dir next = Uncompressed(8, 2, 8, 1, 1, 1, 3);
    t.dirs = {bad, sub, next};
    auto secs = DecodeMovingPastFailures(th::Build(t));
    ASSERT_EQ(secs.size(), 3u);
    EXPECT_TRUE(secs[0].bailedOut);
    EXPECT_EQ(secs[1].header.wImageWidth, 7);
    EXPECT_EQ(secs[2].header.wImageWidth, 8);
    EXPECT_EQ(secs[2].closingBreak, SO_BREAK_EOF);
}

}  // namespace
