// Image directory loading, tag slots, GetTagValue and CloseImag.
#include <cstring>
#include <optional>
#include <string>

#include "flplat_test.h"
#include "structfix.h"

namespace {

using th::Bytes;
using th::E;

// A directory of a small valid image plus extra entries.
th::Dir Small(std::vector<th::Entry> extra = {}) {
    // Eight one-byte samples in two rows give 16 bytes per strip, and four rows make two strips,
    // the first at byte 8.
    th::Dir d = th::Image(8, 4, 8, 1, 1, 1, 2, {Bytes(16, 1), Bytes(16, 2)});
    for (auto &e : extra) d.entries.push_back(e);
    return d;
}

// Builds a file, loads one of its directories and releases the blocks again when it goes out of
// scope. Tests put it in an inner block so that they can check afterwards that no block is still
// live. The order of the members matters: offs must exist before p, since building p fills it.
struct Loaded {
    std::vector<uint32_t> offs;  // filled while p is built
    sf::Proc p;
    int16_t st = 0;
    Loaded(const th::Tiff &t, uint32_t dir = 0) : p(th::Build(t, &offs)) {
        st = GtIfdInfo(p.get(), offs[dir], t.bigEndian ? ORDER_MM : ORDER_II, 42, p.imag());
    }
    // The body runs before the members are destroyed, so the record inside p still exists when its
    // blocks are released.
    ~Loaded() { CloseImag(p.imag()); }
    IMAG *x() { return p.imag(); }
    uint32_t next() { return p->VwData.NextIfdOffset; }
};

th::Tiff One(th::Dir d, bool be) {
    th::Tiff t;
    t.bigEndian = be;
    t.dirs.push_back(std::move(d));
    return t;
}

// The parameter is false for II and true for MM, and it also becomes the ending of the test's
// name.
class BothOrders : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Ifd, BothOrders, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "MM" : "II"; });

TEST_P(BothOrders, SmallImageLoadsWithDefaults) {
    sf::BlockWatch w;
    th::Dir d;
    // Only the size is given; the builder adds the strip tags. Everything else the record holds
    // must therefore come from defaults.
    d.entries = {E(256, TT_SHORT, {8}), E(257, TT_SHORT, {4})};
    d.strips = {Bytes(32, 0)};
    {
        Loaded l(One(d, GetParam()));
        ASSERT_EQ(l.st, 0);
        IMAG *x = l.x();
        EXPECT_EQ(x->iFileType, GetParam() ? ORDER_MM : ORDER_II);
        EXPECT_EQ(x->iVersion, 42);
        EXPECT_EQ(x->tf[TS_IMAGEWIDTH].val.Tword[0], 8);
        EXPECT_EQ(x->tf[TS_IMAGELENGTH].val.Tword[0], 4);
        struct {
            int slot;
            uint16_t v;
        } defaults[] = {{TS_BITSPERSAMPLE, 1}, {TS_COMPRESSION, 1}, {TS_SAMPLESPERPIXEL, 1}, {TS_PREDICTOR, 1},
                        {TS_PHOTOMETRIC, 0}};
        for (auto df : defaults) {
            // A default fills in the value but leaves Texists at 0, so code can still tell a tag
            // that was in the file from one that was assumed.
            EXPECT_EQ(x->tf[df.slot].Texists, 0) << df.slot;
            EXPECT_EQ(x->tf[df.slot].val.Tword[0], df.v) << df.slot;
        }
        // The default RowsPerStrip of 65,535 is repaired to ImageLength.
        EXPECT_EQ(x->tf[TS_ROWSPERSTRIP].Texists, 0);
        EXPECT_EQ(x->tf[TS_ROWSPERSTRIP].val.Tword[0], 4);
        EXPECT_EQ(x->nStrips, 1);
        // Eight pixels of one bit with one sample each fill exactly one byte.
        EXPECT_EQ(x->BytesPerRow, 1);
        EXPECT_EQ(GetTagValue(x, TS_STRIPOFFSETS, 0), 8u);
        EXPECT_EQ(GetTagValue(x, TS_STRIPBYTECOUNTS, 0), 32u);
        // StripOffsets is the third entry, after tags 256 and 257, hence two entries of 12 bytes
        // beyond the count.
        EXPECT_EQ(x->tf[TS_STRIPOFFSETS].Tentryoffset, l.offs[0] + 2 + 12 * 2);
        EXPECT_EQ(l.next(), 0u);
        EXPECT_EQ(w.locked(), 0);
    }
    EXPECT_EQ(w.live(), 0);
}

TEST_P(BothOrders, EntriesAndTheirStatuses) {
    const Bytes three = {1, 2, 3};
    // A LONG that is too big for a SHORT slot is held at the limit: 70,000 becomes 65,535, where
    // plain truncation would give 4,464. A RATIONAL put into a SHORT slot is divided and loses its
    // fraction: 9 / 2 gives 4. The first value 0xFFFFFFFF is a marker, because the offset a
    // SubIFDs entry holds is known only once the file is built.
    struct Case {
        const char *name;
        std::vector<th::Entry> extra;
        int16_t st;
        int slot;          // slot to look at, -1 none
        uint16_t type;     // its type
        uint32_t first;    // its first value
    } cases[] = {
        {"ImageWidth LONG 70000 held as SHORT 65535", {E(256, TT_LONG, {70000})}, 0, TS_IMAGEWIDTH, TT_SHORT, 65535},
        {"later ImageWidth wins", {E(256, TT_SHORT, {3, 4, 5}), E(256, TT_SHORT, {6})}, 0, TS_IMAGEWIDTH, TT_SHORT,
         6},
        {"XPosition read and dropped", {E(286, TT_RATIONAL, {300, 1})}, 0, -1, 0, 0},
        {"XResolution RATIONAL kept", {E(282, TT_RATIONAL, {300, 1})}, 0, TS_XRESOLUTION, TT_RATIONAL, 300},
        {"YResolution SHORT held as LONG", {E(283, TT_SHORT, {200})}, 0, TS_YRESOLUTION, TT_LONG, 200},
        // A tag kept beyond the first table never fails a directory.
        {"XResolution with unreadable values dropped", {th::AtOffset(282, TT_RATIONAL, 1, 900000)}, 0, -1, 0, 0},
        {"XResolution as ASCII dropped", {th::Raw(282, TT_ASCII, 6, {'3', '0', '0', 'd', 'p', 0})}, 0, -1, 0, 0},
        {"SampleFormat kept", {E(339, TT_SHORT, {1})}, 0, TS_SAMPLEFORMAT, TT_SHORT, 1},
        {"ExtraSamples BYTE held as SHORT", {E(338, TT_BYTE, {2})}, 0, TS_EXTRASAMPLES, TT_SHORT, 2},
        {"unknown tag dropped", {E(50000, TT_BYTE, {1, 2, 3, 4, 5, 6})}, 0, -1, 0, 0},
        {"ImageWidth ASCII fails", {th::Raw(256, TT_ASCII, 3, {'a', 'b', 0})}, 1, -1, 0, 0},
        {"ASCII in a block fails", {th::Raw(256, TT_ASCII, 6, {'a', 'b', 'c', 'd', 'e', 0})}, 1, -1, 0, 0},
        {"dropped tag with unreadable values", {th::AtOffset(306, TT_ASCII, 20, 900000)}, 0, -1, 0, 0},
        {"ReferenceBlackWhite RATIONAL kept",
         {E(532, TT_RATIONAL, {0, 1, 255, 1, 128, 1, 255, 1, 128, 1, 255, 1})}, 0, TS_REFBLACKWHITE, TT_RATIONAL, 0},
        {"ReferenceBlackWhite SHORT held as LONG", {E(532, TT_SHORT, {0, 255, 128, 255, 128, 255})}, 0,
         TS_REFBLACKWHITE, TT_LONG, 0},
        {"YCbCrCoefficients RATIONAL", {E(529, TT_RATIONAL, {299, 1000, 587, 1000, 114, 1000})}, 0, TS_YCBCRCOEFFS,
         TT_RATIONAL, 299},
        {"BitsPerSample BYTE held as SHORT", {E(258, TT_BYTE, {8})}, 0, TS_BITSPERSAMPLE, TT_SHORT, 8},
        {"StripOffsets SHORT held as LONG", {E(273, TT_SHORT, {8, 9, 10})}, 0, TS_STRIPOFFSETS, TT_LONG, 8},
        {"T4Options SHORT held as LONG", {E(292, TT_SHORT, {0})}, 0, TS_T4OPTIONS, TT_LONG, 0},
        {"ColorMap as RATIONAL gives quotients", {E(320, TT_RATIONAL, {9, 2})}, 0, TS_COLORMAP, TT_SHORT, 4},
        {"SubIFDs", {th::SubIfds(330, {0})}, 0, TS_SUBIFDS, TT_LONG, 0xFFFFFFFF},
        // A field of no values takes nothing from its entry's value bytes.
        {"ImageWidth of no values is 0", {th::Raw(256, TT_SHORT, 0, {8, 0, 0, 0})}, 16, TS_IMAGEWIDTH, TT_SHORT, 0},
        {"T4Options of no values is 0", {th::Raw(292, TT_LONG, 0, {1, 0, 0, 1})}, 0, TS_T4OPTIONS, TT_LONG, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        sf::BlockWatch w;
        th::Dir d;
        d.entries = {E(257, TT_SHORT, {4})};
        for (auto &e : c.extra) d.entries.push_back(e);
        d.entries.push_back(E(256, TT_SHORT, {8}));
        // A case that looks at the ImageWidth slot must not have the usual ImageWidth of 8 beside
        // its own. The other cases keep it, so their status comes from the extra entry and not
        // from a missing width.
        if (c.slot == TS_IMAGEWIDTH) d.entries.pop_back();
        d.strips = {Bytes(32, 0)};
        {
            Loaded l(One(d, GetParam()));
            EXPECT_EQ(l.st, c.st);
            if (c.slot >= 0) {
                const TFIELD &f = l.x()->tf[c.slot];
                EXPECT_EQ(f.Texists, 1);
                EXPECT_EQ(f.Ttype, c.type);
                // val is expected to hold the first value even when a field has several:
                // StripOffsets {8, 9, 10} must show 8 there, and a RATIONAL its first numerator.
                uint32_t first = c.type == TT_SHORT ? f.val.Tword[0] : f.val.Tdword;
                EXPECT_EQ(first, c.first == 0xFFFFFFFF ? l.offs[0] : c.first);
            }
            // Only kept fields and the record's own blocks are live.
            long held = 0;
            // Each field that owns a block counts once. More live blocks than that would mean that
            // a conversion, a dropped tag or a replaced ImageWidth left one behind.
            for (const TFIELD &f : l.x()->tf) held += f.Talloc && f.Thandle ? 1 : 0;
            EXPECT_EQ(w.live(), held);
            EXPECT_EQ(w.locked(), 0);
        }
        EXPECT_EQ(w.live(), 0);
    }
}

// A tag the record does not keep is passed over: values past the end of
// the file, counts too big to hold, types of no known size never fail the
// directory, and nothing is read or allocated for them.  Kept tags are read
// and checked as before.
TEST_P(BothOrders, UnkeptTagsAreNeverRead) {
    // The last two cases are the counterpart: their tags are kept, so the same sort of bad
    // position gives -1. The 40,000 SHORTs start inside the file at byte 8 but need 80,000 bytes,
    // so they run past its end after a valid start.
    struct Case {
        const char *name;
        th::Entry entry;
        int16_t st;
    } cases[] = {
        {"Make past the end", th::AtOffset(271, TT_ASCII, 100, 900000), 0},
        {"ICC profile too big to hold", th::AtOffset(34675, 7, 0x7FFFFFFF, 8), 0},
        {"private LONGs past the end, over one read", th::AtOffset(50000, TT_LONG, 100000, 900000), 0},
        {"private tag of an unknown type", th::AtOffset(50001, 99, 0xFFFFFFFF, 8), 0},
        {"kept ColorMap past the end", th::AtOffset(320, TT_SHORT, 768, 900000), -1},
        {"kept GrayResponseCurve past the end, over one read", th::AtOffset(291, TT_SHORT, 40000, 8), -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        sf::BlockWatch w;
        {
            Loaded l(One(Small({c.entry}), GetParam()));
            EXPECT_EQ(l.st, c.st);
            // A directory that loads must also be usable: the odd entry may not disturb the width
            // or the two strips.
            if (c.st == 0) {
                EXPECT_EQ(l.x()->tf[TS_IMAGEWIDTH].val.Tword[0], 8);
                EXPECT_EQ(l.x()->nStrips, 2);
            }
            long held = 0;
            for (const TFIELD &f : l.x()->tf) held += f.Talloc && f.Thandle ? 1 : 0;
            // This holds for the failing cases too, where fields loaded before the failure may
            // still own blocks until CloseImag.
            EXPECT_EQ(w.live(), held);
        }
        EXPECT_EQ(w.live(), 0);
    }
    // Values inside the file are not read either: the directory costs the
    // same reads whether an unkept tag's values are out of line or in the
    // entry.
    const std::string text(300, 'x');
    Loaded inLine(One(Small({th::Raw(271, TT_ASCII, 2, {'a', 0})}), GetParam()));
    Loaded outOfLine(One(Small({th::Raw(271, TT_ASCII, 301, Bytes(text.begin(), text.end() + 1))}), GetParam()));
    ASSERT_EQ(inLine.st, 0);
    ASSERT_EQ(outOfLine.st, 0);
    // Both files hold the same tags and differ in the value of tag 271 alone, two bytes in the
    // entry against 301 outside it. Any read of the outside values would raise the second count.
    EXPECT_EQ(outOfLine.p.file.reads, inLine.p.file.reads);
}

TEST_P(BothOrders, NextDirectoryProbe) {
    // Without a nextOffset the builder links to the directory that follows. A link that leads past
    // the end is turned into 0, and the status stays 0 because the current page is sound, so
    // callers can take 0 as the only end mark.
    struct Case {
        const char *name;
        std::optional<uint32_t> nextOffset;
        bool expectSecond;  // NextIfdOffset is the second directory's offset
    } cases[] = {
        {"chain", std::nullopt, true},
        {"zero ends the chain", 0u, false},
        {"past the end ends it quietly", 1000000u, false},
        {"far past the end", 0xFFFFFFFFu, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        th::Tiff t;
        t.bigEndian = GetParam();
        t.dirs = {Small(), Small()};
        t.dirs[0].nextOffset = c.nextOffset;
        Loaded l(t);
        EXPECT_EQ(l.st, 0);
        EXPECT_EQ(l.next(), c.expectSecond ? l.offs[1] : 0u);
    }
}

TEST_P(BothOrders, AFailingEntryStillGivesTheNextDirectory) {
    // The first page cannot load; the second stays reachable.
    th::Tiff t;
    t.bigEndian = GetParam();
    // Tag 277 with a type its slot cannot take gives status 1. The link is still followed, so one
    // bad page does not hide the pages after it.
    t.dirs = {Small({th::Raw(277, TT_ASCII, 2, {'x', 0})}), Small()};
    Loaded l(t);
    EXPECT_EQ(l.st, 1);
    EXPECT_EQ(l.next(), l.offs[1]);

    th::Tiff u = t;
    // Here the values of a kept tag cannot be read, which gives -1 instead of 1. The next
    // directory must be found in this case as well.
    u.dirs[0] = Small({th::AtOffset(320, TT_SHORT, 768, 0x7FFFFF00)});
    Loaded m(u);
    EXPECT_EQ(m.st, -1);
    EXPECT_EQ(m.next(), m.offs[1]);
}

TEST_P(BothOrders, DirectoriesOutsideTheFile) {
    {
        // A count that takes the entries past the end of the file.
        th::Tiff t = One(Small(), GetParam());
        // 200 entries need 2,400 bytes, far more than this small file has. The link would stand
        // after them, so it cannot be found either and must be 0.
        t.dirs[0].entryCount = 200;
        sf::BlockWatch w;
        Loaded l(t);
        EXPECT_EQ(l.st, -1);
        EXPECT_EQ(l.next(), 0u);
        EXPECT_EQ(w.locked(), 0);
    }
    {
        // The directory's last entry runs past the end.
        th::Tiff t = One(Small(), GetParam());
        std::vector<uint32_t> offs;
        Bytes f = th::Build(t, &offs);
        // This is the smallest count whose last entry does not fit. If 150 bytes follow the count,
        // 12 entries fit and n is 13, which needs 156.
        const uint16_t n = static_cast<uint16_t>((f.size() - offs[0] - 2) / 12 + 1);
        // The count is patched in the file's own byte order; otherwise the loader would see a
        // quite different number.
        f[offs[0]] = static_cast<uint8_t>(GetParam() ? n >> 8 : n);
        f[offs[0] + 1] = static_cast<uint8_t>(GetParam() ? n : n >> 8);
        sf::Proc p(f);
        EXPECT_EQ(GtIfdInfo(p.get(), offs[0], GetParam() ? ORDER_MM : ORDER_II, 42, p.imag()), -1);
        CloseImag(p.imag());
    }
    {
        // The directory itself lies past the end.
        sf::Proc p(th::Build(One(Small(), GetParam())));
        // ORDER_II is passed for both parameters, which makes no difference, since there is
        // nothing at this position to put in order.
        EXPECT_EQ(GtIfdInfo(p.get(), 100000, ORDER_II, 42, p.imag()), -1);
        EXPECT_EQ(p->VwData.NextIfdOffset, 0u);
        CloseImag(p.imag());
    }
    {
        // A next-directory offset cut by the end of the file (one strip:
        // every value stands in its entry).
        th::Tiff t = One(th::Image(8, 4, 8, 1, 1, 1, 4, {Bytes(32, 1)}), GetParam());
        std::vector<uint32_t> offs;
        Bytes f = th::Build(t, &offs);
        uint16_t n = 0;
        // The cut leaves the count, all ten entries and two of the four bytes of the link. The
        // page itself is complete, so it loads with status 0, and the half link counts as the end
        // of the chain.
        f.resize(offs[0] + 2 + 12 * 10 + 2);  // 10 entries
        sf::Proc p(f);
        ASSERT_EQ(GtData(p.get(), GetParam() ? ORDER_MM : ORDER_II, offs[0], 1, TT_SHORT, &n), 0);
        // Checks that the cut was made at the right place: eight entries of Image and the two
        // strip tags.
        ASSERT_EQ(n, 10);
        EXPECT_EQ(GtIfdInfo(p.get(), offs[0], GetParam() ? ORDER_MM : ORDER_II, 42, p.imag()), 0);
        EXPECT_EQ(p->VwData.NextIfdOffset, 0u);
        CloseImag(p.imag());
    }
}

TEST(Ifd, AHostThatCannotMeasureTheFileStillLoads) {
    th::Tiff t;
    t.dirs = {Small(), Small()};
    std::vector<uint32_t> offs;
    sf::Proc p(th::Build(t, &offs));
    // The first tell fails, so the size of the file is unknown. The link to the second directory
    // must then be accepted as it stands, not be taken for one past the end.
    p.file.failTellAt = 1;
    EXPECT_EQ(GtIfdInfo(p.get(), offs[0], ORDER_II, 42, p.imag()), 0);
    EXPECT_EQ(p->VwData.NextIfdOffset, offs[1]);
    CloseImag(p.imag());
}

TEST(Ifd, EmptyDirectoryFailsValidation) {
    th::Dir d;
    d.stripTags = th::StripTags::None;
    th::Tiff t = One(d, false);
    t.tail = Bytes(8, 0);
    Loaded l(t);
    // The directory can be read, so the status is not the -1 of a failed read but a positive one,
    // given because the page lacks what an image needs.
    EXPECT_EQ(l.st, 4);
    EXPECT_EQ(l.next(), 0u);
}

TEST(Ifd, TiffInsideAnotherFile) {
    Bytes tiff = th::Build(One(Small(), true));
    sf::Proc p(th::Embed(tiff, 300), 300);
    TIFFHDR h{};
    ASSERT_EQ(GtTiffHdr(p.get(), &h), 0);
    ASSERT_EQ(GtIfdInfo(p.get(), h.thIfdOffset, h.thByteOrder, 42, p.imag()), 0);
    EXPECT_EQ(p.imag()->tf[TS_IMAGEWIDTH].val.Tword[0], 8);
    // Offsets stay relative to the start of the TIFF data: the second strip is at 8 + 16 = 24, not
    // at 324.
    EXPECT_EQ(GetTagValue(p.imag(), TS_STRIPOFFSETS, 1), 24u);
    CloseImag(p.imag());
}

TEST(Ifd, BuiltCountsOfAnEmbeddedTiffEndAtTheEndOfTheFile) {
    th::Dir d = th::Image(4, 4, 8, 1, 1, 1, 4, {Bytes(16, 1)});
    d.stripTags = th::StripTags::OffsetsOnly;
    Bytes tiff = th::Build(One(d, false));
    sf::Proc p(th::Embed(tiff, 300), 300);
    TIFFHDR h{};
    ASSERT_EQ(GtTiffHdr(p.get(), &h), 0);
    ASSERT_EQ(GtIfdInfo(p.get(), h.thIfdOffset, h.thByteOrder, 42, p.imag()), 0);
    // The strip at TIFF position 8 runs to the end of the TIFF data.
    EXPECT_EQ(GetTagValue(p.imag(), TS_STRIPBYTECOUNTS, 0), tiff.size() - 8);
    CloseImag(p.imag());
}

TEST(Ifd, EveryAllocationAndLockFailureLeavesNothingBehind) {
    // A directory with several blocks: BitsPerSample x3, a dropped
    // RATIONAL, two strips, and no StripByteCounts (built by validation).
    th::Dir d = th::Image(4, 4, 8, 3, 2, 1, 2, {Bytes(24, 1), Bytes(24, 2)});
    d.stripTags = th::StripTags::OffsetsOnly;
    d.entries.push_back(E(282, TT_RATIONAL, {72, 1}));
    d.entries.push_back(E(256, TT_LONG, {4}));  // converted: LONG to SHORT
    for (bool be : {false, true}) {
        for (int lock = 0; lock < 2; lock++) {
            // Each round makes one later call fail. Once n is greater than the number of calls the
            // load makes, nothing fails and the status is 0, so that has to be accepted too.
            for (long n = 1; n < 12; n++) {
                SCOPED_TRACE(testing::Message() << (be ? "MM" : "II") << (lock ? " lock " : " alloc ") << n);
                sf::BlockWatch w;
                std::vector<uint32_t> offs;
                sf::Proc p(th::Build(One(d, be), &offs));
                if (lock) {
                    // The failure is set up only after p is built, so that n counts the calls of
                    // the load itself.
                    FlPlatFailLock(n);
                } else {
                    FlPlatFailAlloc(n);
                }
                int16_t st = GtIfdInfo(p.get(), offs[0], be ? ORDER_MM : ORDER_II, 42, p.imag());
                // Both failures are switched off before the checks and CloseImag, which must work
                // normally to show what the load left behind.
                FlPlatFailAlloc(0);
                FlPlatFailLock(0);
                EXPECT_TRUE(st == 0 || st == 2 || st == 3) << st;
                if (st == 0 && !p.imag()->bStripsOk) {
                    // The derived counts got no block: marked, but empty.
                    EXPECT_EQ(p.imag()->tf[TS_STRIPBYTECOUNTS].Thandle, nullptr);
                    EXPECT_EQ(GetTagValue(p.imag(), TS_STRIPBYTECOUNTS, 0), 0u);
                    uint32_t m = 0;
                    // GtMaxTLong reports the missing block with status 3, while GetTagValue can
                    // only answer 0. Code that has to tell a failure from a true zero needs the
                    // status.
                    EXPECT_EQ(GtMaxTLong(p.imag(), TS_STRIPBYTECOUNTS, &m), 3);
                }
                EXPECT_EQ(w.locked(), 0);
                CloseImag(p.imag());
                EXPECT_EQ(w.live(), 0);
            }
        }
    }
}

// Every byte of a small two-page file changed, and the file cut at every
// length: each directory of the chain loads or fails with a status, reads
// stay in bounds (run under the sanitizers), and nothing is left behind.
TEST(Ifd, MutatedAndTruncatedFilesFailCleanly) {
    th::Tiff t;
    // The strips have their full size: 5 pixels * 3 samples * 2 rows = 30 bytes, and 15 for the
    // last row. The unchanged file is thus consistent, and each failure stems from the one change
    // made to it.
    t.dirs.push_back(th::Image(5, 3, 8, 3, 2, 1, 2, {Bytes(30, 1), Bytes(15, 2)}));
    t.dirs[0].entries.push_back(E(282, TT_RATIONAL, {72, 1}));
    t.dirs[0].entries.push_back(th::SubIfds(330, {1}));
    t.dirs.push_back(th::Image(9, 2, 1, 1, 0, 1, 2, {Bytes(4, 0xF0)}));
    t.dirs[1].stripTags = th::StripTags::OffsetsOnly;
    for (bool be : {false, true}) {
        t.bigEndian = be;
        const Bytes base = th::Build(t);
        std::vector<Bytes> files;
        for (size_t i = 0; i < base.size(); i++) {
            // The last value is the old byte plus one, which turns 0xFF into 0. Small steps like
            // this give counts, types and offsets that are only just wrong.
            for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}, static_cast<uint8_t>(base[i] + 1)}) {
                Bytes m = base;
                m[i] = v;
                files.push_back(std::move(m));
            }
            // Cuts the file to its first i bytes, from an empty file up to one that lacks only its
            // last byte.
            files.emplace_back(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(i));
        }
        for (const Bytes &f : files) {
            sf::BlockWatch w;
            sf::Proc p(f);
            TIFFHDR h{};
            // A damaged header leaves no directory to start from, and refusing it is a proper
            // outcome.
            if (GtTiffHdr(p.get(), &h) != 0) continue;
            uint32_t at = h.thIfdOffset;
            // A changed link can lead back to an earlier directory, so the walk is limited to four
            // steps and cannot run forever.
            for (int n = 0; n < 4 && at != 0; n++) {
                // The status is ignored on purpose, since a changed byte may or may not matter.
                // What counts is that no lock and no block remains.
                GtIfdInfo(p.get(), at, h.thByteOrder, 42, p.imag());
                at = p->VwData.NextIfdOffset;
                ASSERT_EQ(w.locked(), 0);
                // The same record takes the next directory, so its blocks are released first and
                // the count must be back at zero before each load.
                CloseImag(p.imag());
                ASSERT_EQ(w.live(), 0);
            }
        }
    }
}

TEST(GetTagValue, ReadsWithinTheCount) {
    sf::BlockWatch w;
    IMAG x;
    InitImag(&x);
    EXPECT_EQ(GetTagValue(&x, TS_STRIPOFFSETS, 0), 0u);
    // StripByteCounts gets a valid value while StripOffsets is still empty. The same call gives 0
    // now and 55 further down, once an offset is present.
    x.tf[TS_STRIPBYTECOUNTS].Tlength = 1;
    x.tf[TS_STRIPBYTECOUNTS].val.Tdword = 55;
    EXPECT_EQ(GetTagValue(&x, TS_STRIPBYTECOUNTS, 0), 0u);  // no StripOffsets: 0 for every slot

    // A single offset held in val.
    x.tf[TS_STRIPOFFSETS] = TFIELD{1, 0, 273, TT_LONG, 1, nullptr, 0, {}, 0};
    x.tf[TS_STRIPOFFSETS].val.Tdword = 1234;
    EXPECT_EQ(GetTagValue(&x, TS_STRIPOFFSETS, 0), 1234u);
    EXPECT_EQ(GetTagValue(&x, TS_STRIPOFFSETS, 1), 0u);
    EXPECT_EQ(GetTagValue(&x, TS_STRIPBYTECOUNTS, 0), 55u);
    EXPECT_EQ(GetTagValue(&x, 99, 0), 0u);

    // Three offsets in a block.
    void *lp = nullptr;
    HGLOBAL h = nullptr;
    ASSERT_EQ(GetItLockIt(12, &h, &lp), 0);
    const uint32_t v[3] = {100, 200, 300};
    std::memcpy(lp, v, 12);
    // The block is unlocked before it goes into the field, because GetTagValue takes its own lock
    // for each call and the count of locks must end at zero.
    GlobalUnlock(h);
    // The field now owns the 12-byte block, so the CloseImag at the end releases it.
    x.tf[TS_STRIPOFFSETS] = TFIELD{1, 1, 273, TT_LONG, 3, h, 12, {}, 0};
    EXPECT_EQ(GetTagValue(&x, TS_STRIPOFFSETS, 0), 100u);
    EXPECT_EQ(GetTagValue(&x, TS_STRIPOFFSETS, 2), 300u);
    EXPECT_EQ(GetTagValue(&x, TS_STRIPOFFSETS, 3), 0u);  // past the count
    x.tf[TS_STRIPOFFSETS].Tlength = 1000;                 // a count the block does not hold
    // Index 999 is within the count of 1,000 but would lie at byte 3,996 of a 12-byte block. The
    // size of the block has to be checked as well as the count.
    EXPECT_EQ(GetTagValue(&x, TS_STRIPOFFSETS, 999), 0u);
    x.tf[TS_STRIPOFFSETS].Tlength = 3;
    // Index 1 is valid and holds 200, so the 0 can only come from the failed lock. A caller cannot
    // tell it from a stored 0.
    FlPlatFailLock(1);
    EXPECT_EQ(GetTagValue(&x, TS_STRIPOFFSETS, 1), 0u);
    FlPlatFailLock(0);
    EXPECT_EQ(w.locked(), 0);
    CloseImag(&x);
    EXPECT_EQ(w.live(), 0);
}

TEST(CloseImag, ReleasesEverythingOnceAndKeepsTheRest) {
    sf::BlockWatch w;
    IMAG x;
    InitImag(&x);
    CloseImag(&x);  // fresh: nothing to release
    EXPECT_EQ(w.live(), 0);

    HGLOBAL *handles[] = {&x.hRowBuf, &x.hUnStrip, &x.hUnStripRef, &x.hCmStrip, &x.hCm2Strip,
                          &x.hUnRow,  &x.hBuf1,    &x.hWCodeLut,   &x.hBCodeLut, &x.hDePrivate};
    for (HGLOBAL *h : handles) *h = GlobalAlloc(GMEM_MOVEABLE, 16);
    // The field owns a block of three SHORTs, six bytes. With the ten handles above this makes the
    // 11 live blocks checked below.
    x.tf[TS_BITSPERSAMPLE] = TFIELD{1, 1, 258, TT_SHORT, 3, GlobalAlloc(GMEM_MOVEABLE, 6), 6, {}, 0};
    x.tf[TS_BITSPERSAMPLE].val.Tword[0] = 8;
    x.tf[TS_IMAGEWIDTH] = TFIELD{1, 0, 256, TT_SHORT, 1, nullptr, 0, {}, 0};
    x.tf[TS_IMAGEWIDTH].val.Tword[0] = 640;
    x.nStrips = 7;
    static const uint8_t table[1] = {0};
    // The pointer refers to a static table and not to a block of the record, so CloseImag must
    // neither release nor clear it.
    x.lpT2Wlen = table;
    EXPECT_EQ(w.live(), 11);

    CloseImag(&x);
    EXPECT_EQ(w.live(), 0);
    // Clearing each handle is what makes the second CloseImag below harmless; a handle left in
    // place would be freed twice.
    for (HGLOBAL *h : handles) EXPECT_EQ(*h, nullptr);
    // A field that loses its block must stop claiming to exist, or later code would look for
    // values that are gone. ImageWidth lives in val and loses nothing, so it stays.
    EXPECT_EQ(x.tf[TS_BITSPERSAMPLE].Texists, 0);
    EXPECT_EQ(x.tf[TS_BITSPERSAMPLE].Talloc, 0);
    EXPECT_EQ(x.tf[TS_IMAGEWIDTH].Texists, 1);  // no block: left as it is
    EXPECT_EQ(x.nStrips, 7);
    EXPECT_EQ(x.lpT2Wlen, table);
    CloseImag(&x);  // twice: nothing more
    EXPECT_EQ(w.live(), 0);
}

}  // namespace
