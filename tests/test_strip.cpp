// The strip reader: the blocks of an image and their sizes, the bound on an
// image's working memory, failures while opening, rows read straight from
// the file or from the strip held, big strips through the staging block,
// bit order, predictor, and strips the fields do not list.
#include <algorithm>
#include <cstring>
#include <string>

#include "codec.h"
#include "flplat_test.h"
#include "structfix.h"
#include "tiffstrip.h"

namespace {

using th::Bytes;

constexpr uint16_t kShort = 3, kLong = 4;

// A directory loaded into an instance over the file, as a section loads it.
struct Loaded {
    sf::Proc p;
    int16_t st = -99;
    explicit Loaded(Bytes file) : p(std::move(file)) {
        TIFFHDR h{};
        if (GtTiffHdr(p.get(), &h) != 0) return;
        p->VwData.tfHeader = h;
        st = GtIfdInfo(p.get(), h.thIfdOffset, h.thByteOrder, 42, p.imag());
    }
    ~Loaded() { CloseImag(p.imag()); }
    IMAG *x() { return p.imag(); }
    PROCtag *proc() { return p.get(); }
    size_t size(HGLOBAL h) { return h ? GlobalSize(h) : 0; }
};

// PackBits rows as literal runs.
Bytes PackLiteral(const Bytes &rows) {
    Bytes out;
    for (size_t at = 0; at < rows.size();) {
        size_t n = std::min<size_t>(128, rows.size() - at);
        out.push_back(static_cast<uint8_t>(n - 1));
        out.insert(out.end(), rows.begin() + at, rows.begin() + at + n);
        at += n;
    }
    return out;
}

// Each row packed by itself, as TIFF's PackBits has it.
Bytes PackRows(const Bytes &pixels, uint32_t bpr) {
    Bytes out;
    for (size_t at = 0; at < pixels.size(); at += bpr) {
        Bytes one = PackLiteral(Bytes(pixels.begin() + at, pixels.begin() + at + bpr));
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

Bytes Pixels(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 13 + seed * 7 + (i >> 5));
    return b;
}

Bytes Row(IMAG *x, PROCtag *p, uint16_t row, int16_t *st = nullptr) {
    Bytes out(x->BytesPerRow, 0xEE);
    int16_t s = RdBCRow(p, x, row, x->BytesPerRow, out.data());
    if (st) *st = s;
    return out;
}

// ---- blocks --------------------------------------------------------------

TEST(OpenBC, BlocksOfEachKindOfImage) {
    struct Case {
        const char *name;
        uint16_t compression;
        long t4options;  // < 0: none
        bool predictor;
        bool unStrip, ref, cm, unRow, decoder, fax;
    };
    const Case cases[] = {
        {"uncompressed", 1, -1, false, false, false, false, false, false, false},
        {"uncompressed, predictor", 1, -1, true, false, false, false, false, false, false},
        {"LZW", 5, -1, false, true, false, true, false, true, false},
        {"PackBits, predictor", 32773, -1, true, true, false, true, true, false, false},
        {"T.6", 4, -1, false, true, true, true, false, false, true},
        {"T.4 1-d", 3, 0, false, true, false, true, false, false, true},
        {"T.4 2-d", 3, 1, false, true, true, true, false, false, true},
        {"Modified Huffman", 2, -1, false, true, false, true, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool bilevel = c.compression >= 2 && c.compression <= 4;
        const uint16_t bps = bilevel ? 1 : 8;
        const uint32_t width = 40, rps = 3;
        th::Dir d = th::Image(width, 7, bps, 1, 1, c.compression, rps, {Bytes(30), Bytes(50), Bytes(20)});
        if (c.predictor) d.entries.push_back(th::E(317, kShort, {2}));
        if (c.t4options >= 0) d.entries.push_back(th::E(292, kLong, {static_cast<uint32_t>(c.t4options)}));
        Loaded L(th::Build1(d));
        ASSERT_EQ(L.st, 0);
        IMAG *x = L.x();
        const uint32_t bpr = x->BytesPerRow;
        ASSERT_EQ(OpenBC(L.proc(), x), 0);
        EXPECT_EQ(L.size(x->hRowBuf), bpr);
        EXPECT_EQ(x->CurStrip, NO_STRIP);
        EXPECT_EQ(L.size(x->hUnStrip), c.unStrip ? (c.fax ? bpr : rps * bpr) + 128 : 0);
        EXPECT_EQ(L.size(x->hUnStripRef), c.ref ? bpr + 128 : 0);
        EXPECT_EQ(L.size(x->hCmStrip), c.cm ? 50u + 16 : 0);
        EXPECT_EQ(x->hCm2Strip, nullptr);
        EXPECT_EQ(L.size(x->hUnRow), c.unRow ? width + 12 : 0);
        EXPECT_EQ(L.size(x->hBuf1), c.unRow ? bpr + 12 : 0);
        EXPECT_EQ(x->hDePrivate != nullptr, c.decoder);
        EXPECT_EQ(x->hWCodeLut != nullptr, c.fax);
    }
}

// The staging block exists once the compressed block is above 65,535
// bytes, whether or not a strip needs it.
TEST(OpenBC, StagingBlockFromAMaxByteCountOf65520) {
    for (uint32_t biggest : {65519u, 65520u}) {
        th::Dir d = th::Image(8, 2, 8, 1, 1, 32773, 1, {Bytes(10), Bytes(biggest, 0x80)});
        Loaded L(th::Build1(d));
        ASSERT_EQ(L.st, 0);
        ASSERT_EQ(OpenBC(L.proc(), L.x()), 0);
        EXPECT_EQ(L.size(L.x()->hCmStrip), biggest + 16u);
        EXPECT_EQ(L.size(L.x()->hCm2Strip), biggest >= 65520 ? 4096u : 0u) << biggest;
    }
}

// A StripByteCounts larger than the file cannot be read: the compressed
// block is sized by the file instead.
TEST(OpenBC, CompressedBlockIsBoundedByTheFile) {
    th::Dir d = th::Image(8, 2, 8, 1, 1, 32773, 2, {});
    d.stripTags = th::StripTags::None;
    d.entries.push_back(th::E(273, kLong, {8}));
    d.entries.push_back(th::E(279, kLong, {0x7FFFFFF0u}));
    const Bytes file = th::Build1(d);
    Loaded L(file);
    ASSERT_EQ(L.st, 0);
    ASSERT_EQ(OpenBC(L.proc(), L.x()), 0);
    EXPECT_EQ(L.size(L.x()->hCmStrip), file.size() + 16);
    EXPECT_EQ(L.x()->hCm2Strip, nullptr);
    int16_t st = 99;
    Row(L.x(), L.proc(), 1, &st);
    EXPECT_EQ(st, 0);
}

// Sizes computed from the file are bounded before anything is allocated:
// a decoded strip is sized by the rows its bytes can reach, and a big one
// is held a band at a time.
TEST(OpenBC, WorkingMemoryOfOneImageIsBounded) {
    struct {
        const char *name;
        uint16_t compression;
        size_t stripBytes;
        int16_t status;
        uint64_t held;  // bytes beyond the compressed strip, at most
    } cases[] = {
        // 300,000 bytes of LZW codes can reach more than 1 GiB: one band
        // of the strip is held.
        {"LZW strip of 65535 rows of 65535 bytes, 300,000 bytes stored", 5, 300000, ST_OK,
         FL_STRIP_BAND_BYTES + (1u << 20)},
        // Three bytes reach one row.
        {"LZW strip of 65535 rows of 65535 bytes, 3 bytes stored", 5, 3, ST_OK, 1u << 20},
        {"PackBits strip of 65535 rows of 65535 bytes, 3 bytes stored", 32773, 3, ST_OK, 1u << 20},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes strip(c.stripBytes, 0);
        strip[0] = 0x80;
        th::Dir d = th::Image(21845, 65535, 8, 3, 2, c.compression, 65535, {strip});
        Loaded L(th::Build1(d));
        ASSERT_EQ(L.st, 0);
        const long live = FlPlatLiveBlocks();
        const uint64_t bytes = FlPlatLiveBytes();
        FlPlatResetCounts();
        EXPECT_EQ(OpenBC(L.proc(), L.x()), c.status);
        if (c.status != ST_OK) {
            EXPECT_EQ(FlPlatAllocCalls(), 0) << "refused before any allocation";
            EXPECT_EQ(FlPlatLiveBlocks(), live);
            EXPECT_EQ(L.x()->hRowBuf, nullptr);
        } else {
            EXPECT_LE(FlPlatLiveBytes() - bytes, c.stripBytes + c.held);
        }
    }
    // Just within the bound: an LZW strip of 12 MiB opens.
    th::Dir d = th::Image(4096, 3072, 8, 1, 1, 5, 3072, {Bytes{0x80, 0, 0}});
    Loaded L(th::Build1(d));
    ASSERT_EQ(L.st, 0);
    EXPECT_EQ(OpenBC(L.proc(), L.x()), 0);
}

TEST(OpenBC, MissingStripByteCountsThatCouldNotBeBuilt) {
    for (uint16_t c : {1, 5}) {
        th::Dir d = th::Image(8, 2, 8, 1, 1, c, 2, {Bytes(16, 0x42)});
        d.stripTags = th::StripTags::OffsetsOnly;
        Loaded L(th::Build1(d));
        ASSERT_EQ(L.st, 0);
        L.x()->bStripsOk = 0;
        // Rows straight from the file need no counts.
        EXPECT_EQ(OpenBC(L.proc(), L.x()), c == 1 ? ST_OK : ST_NOMEM) << c;
        if (c == 1) {
            EXPECT_EQ(Row(L.x(), L.proc(), 1), Bytes(8, 0x42));
        } else {
            EXPECT_EQ(L.x()->hRowBuf, nullptr);
        }
    }
}

// Every allocation of the open fails in turn: the open reports 1001 and
// leaves no block of its own behind.
TEST(OpenBC, EveryFailedAllocationIsUndone) {
    struct {
        uint16_t compression;
        bool predictor;
    } cases[] = {{5, true}, {4, false}, {32773, true}, {1, false}};
    for (auto c : cases) {
        SCOPED_TRACE(c.compression);
        th::Dir d = th::Image(64, 9, c.compression == 4 ? 1 : 8, 1, 1, c.compression, 4,
                              {Bytes(70000, 0x80), Bytes(20), Bytes(20)});
        if (c.predictor) d.entries.push_back(th::E(317, kShort, {2}));
        Loaded L(th::Build1(d));
        ASSERT_EQ(L.st, 0);
        const long live = FlPlatLiveBlocks();
        int failures = 0;
        for (long n = 1; n < 40; n++) {
            FlPlatFailAlloc(n);
            int16_t st = OpenBC(L.proc(), L.x());
            FlPlatFailAlloc(0);
            if (st == ST_OK) {
                EXPECT_GT(FlPlatLiveBlocks(), live);
                break;
            }
            failures++;
            EXPECT_EQ(st, ST_NOMEM) << n;
            EXPECT_EQ(FlPlatLiveBlocks(), live) << n;
            IMAG *x = L.x();
            for (HGLOBAL h : {x->hRowBuf, x->hUnStrip, x->hUnStripRef, x->hCmStrip, x->hCm2Strip, x->hUnRow, x->hBuf1,
                              x->hDePrivate, x->hWCodeLut, x->hBCodeLut})
                EXPECT_EQ(h, nullptr) << n;
        }
        EXPECT_GT(failures, 0);
        EXPECT_EQ(FlPlatLockedBlocks(), 0);
    }
}

// ---- rows ---------------------------------------------------------------------

TEST(RdBCRow, UncompressedRowsComeStraightFromTheFile) {
    const Bytes pixels = Pixels(5 * 7, 1);
    th::Dir d = th::Image(5, 7, 8, 1, 1, 1, 3, th::SplitRows(pixels, 5, 3));
    d.entries.push_back(th::E(317, kShort, {2}));  // not applied to stored rows
    Loaded L(th::Build1(d));
    ASSERT_EQ(L.st, 0);
    ASSERT_EQ(OpenBC(L.proc(), L.x()), 0);
    for (uint16_t r : {0, 6, 3, 3, 1}) {
        const int reads = L.p.file.reads;
        int16_t st = 99;
        EXPECT_EQ(Row(L.x(), L.proc(), r, &st), Bytes(pixels.begin() + r * 5, pixels.begin() + r * 5 + 5)) << r;
        EXPECT_EQ(st, 0);
        EXPECT_EQ(L.p.file.reads, reads + 1) << "every row is read from the file";
    }
}

// A row the host delivers only part of: those bytes, then zeros, whatever
// the caller's row held before.
TEST(RdBCRow, UncompressedRowDeliveredInPart) {
    const Bytes pixels = Pixels(5 * 7, 2);
    const Bytes file = th::Build1(th::Image(5, 7, 8, 1, 1, 1, 7, {pixels}));
    const auto at = std::search(file.begin(), file.end(), pixels.begin(), pixels.end());
    ASSERT_NE(at, file.end());
    Loaded L(file);
    ASSERT_EQ(L.st, 0);
    ASSERT_EQ(OpenBC(L.proc(), L.x()), 0);
    // Row 6 starts 30 bytes into the strip; reads from 3 bytes into it fail.
    L.p.file.maxChunk = 3;
    L.p.file.failFromByte = (at - file.begin()) + 33;
    EXPECT_EQ(Row(L.x(), L.proc(), 5), Bytes(pixels.begin() + 25, pixels.begin() + 30));
    Bytes want(pixels.begin() + 30, pixels.begin() + 33);
    want.insert(want.end(), 2, 0);
    EXPECT_EQ(Row(L.x(), L.proc(), 6), want);
}

TEST(RdBCRow, StripIsReadOnceAndReloadedWhenLeft) {
    const uint32_t bpr = 6;
    const Bytes pixels = Pixels(bpr * 10, 2);
    std::vector<Bytes> strips;
    for (uint32_t s = 0; s < 3; s++) {
        const uint32_t rows = s < 2 ? 4 : 2;
        strips.push_back(PackRows(Bytes(pixels.begin() + s * 4 * bpr, pixels.begin() + (s * 4 + rows) * bpr), bpr));
    }
    Loaded L(th::Build1(th::Image(bpr, 10, 8, 1, 1, 32773, 4, strips)));
    ASSERT_EQ(L.st, 0);
    ASSERT_EQ(OpenBC(L.proc(), L.x()), 0);
    auto want = [&](uint16_t r) { return Bytes(pixels.begin() + r * bpr, pixels.begin() + (r + 1) * bpr); };
    const int reads = L.p.file.reads;
    for (uint16_t r = 0; r < 4; r++) EXPECT_EQ(Row(L.x(), L.proc(), r), want(r));
    EXPECT_EQ(L.p.file.reads, reads + 1);
    EXPECT_EQ(Row(L.x(), L.proc(), 9), want(9));
    EXPECT_EQ(L.x()->CurStrip, 2);
    EXPECT_EQ(Row(L.x(), L.proc(), 2), want(2));
    EXPECT_EQ(L.p.file.reads, reads + 3);
    EXPECT_EQ(Row(L.x(), L.proc(), 1), want(1)) << "a row can be asked for again";
    EXPECT_EQ(L.p.file.reads, reads + 3);
}

// A strip of more than 65,535 bytes is read in pieces of 4,096 through the
// staging block.
TEST(RdBCRow, BigStripThroughTheStagingBlock) {
    const uint32_t bpr = 128, rows = 543;
    const Bytes pixels = Pixels(bpr * rows, 3);
    const Bytes strip = PackRows(pixels, bpr);
    ASSERT_GT(strip.size(), 65535u);
    Loaded L(th::Build1(th::Image(bpr, rows, 8, 1, 1, 32773, rows, {strip})));
    ASSERT_EQ(L.st, 0);
    ASSERT_EQ(OpenBC(L.proc(), L.x()), 0);
    ASSERT_NE(L.x()->hCm2Strip, nullptr);
    L.p.file.readSizes.clear();
    for (uint16_t r : {0, 300, 542})
        EXPECT_EQ(Row(L.x(), L.proc(), r), Bytes(pixels.begin() + r * bpr, pixels.begin() + (r + 1) * bpr)) << r;
    ASSERT_EQ(L.p.file.readSizes.size(), (strip.size() + 4095) / 4096);
    for (size_t i = 0; i + 1 < L.p.file.readSizes.size(); i++) EXPECT_EQ(L.p.file.readSizes[i], 4096u);
    EXPECT_EQ(L.x()->dwCmStripByteCount, strip.size());
}

// A compressed strip the host delivers only in part (its reads fail from
// some byte of its last piece on): the bytes delivered, then zeros, never
// what the block held before (the strip read before it) or what the
// staging block held (the strip's own earlier piece).
TEST(RdBCRow, CompressedStripDeliveredInPart) {
    const uint32_t bpr = 128;
    for (uint32_t rows : {8u, 543u}) {
        SCOPED_TRACE(rows);
        // Bytes of no period, so that strip 1 is found where it is.
        Bytes pixels(bpr * rows * 2);
        uint32_t seed = 12345;
        for (auto &b : pixels) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
        std::vector<Bytes> strips;
        for (uint32_t s = 0; s < 2; s++)
            strips.push_back(PackRows(Bytes(pixels.begin() + s * rows * bpr, pixels.begin() + (s + 1) * rows * bpr), bpr));
        const Bytes file = th::Build1(th::Image(bpr, rows * 2, 8, 1, 1, 32773, rows, strips));
        const auto at = std::search(file.begin(), file.end(), strips[1].begin(), strips[1].end());
        ASSERT_NE(at, file.end());
        Loaded L(file);
        ASSERT_EQ(L.st, 0);
        ASSERT_EQ(OpenBC(L.proc(), L.x()), 0);
        EXPECT_EQ((L.x()->hCm2Strip != nullptr), strips[1].size() > 65535u);
        EXPECT_EQ(Row(L.x(), L.proc(), 0), Bytes(pixels.begin(), pixels.begin() + bpr));
        // Reads fail from 200 bytes before the end of strip 1: within its
        // last piece of 4,096 bytes when it is read in pieces.
        const size_t cut = strips[1].size() - 200;
        L.p.file.failFromByte = (at - file.begin()) + static_cast<int64_t>(cut);
        int16_t st = 99;
        for (uint32_t r = 0; (r + 1) * (bpr + 1) <= cut; r += std::max(1u, rows / 7)) {
            const size_t from = static_cast<size_t>(rows + r) * bpr;
            EXPECT_EQ(Row(L.x(), L.proc(), static_cast<uint16_t>(rows + r), &st),
                      Bytes(pixels.begin() + from, pixels.begin() + from + bpr)) << r;
            EXPECT_EQ(st, 0);
        }
        EXPECT_EQ(Row(L.x(), L.proc(), static_cast<uint16_t>(2 * rows - 1), &st), Bytes(bpr, 0));
        EXPECT_EQ(st, 0);
    }
}

TEST(RdBCRow, FillOrder2AndPredictorOnACompressedStrip) {
    // Rows 10, 1, 1, 255 ... differenced; stored with every bit mirrored.
    const Bytes diffs = {10, 1, 1, 255, 20, 2, 2, 2};
    Bytes strip = PackRows(diffs, 4);
    uint8_t mirror[256];
    BuildReverseTable(mirror);
    for (auto &b : strip) b = mirror[b];
    th::Dir d = th::Image(4, 2, 8, 1, 1, 32773, 2, {strip});
    d.entries.push_back(th::E(266, kShort, {2}));
    d.entries.push_back(th::E(317, kShort, {2}));
    Loaded L(th::Build1(d));
    ASSERT_EQ(L.st, 0);
    ASSERT_EQ(OpenBC(L.proc(), L.x()), 0);
    EXPECT_EQ(Row(L.x(), L.proc(), 0), (Bytes{10, 11, 12, 11}));
    EXPECT_EQ(Row(L.x(), L.proc(), 1), (Bytes{20, 22, 24, 26}));
    EXPECT_EQ(Row(L.x(), L.proc(), 0), (Bytes{10, 11, 12, 11})) << "the strip held is not changed by the predictor";
}

// A compression no codec decodes is refused when the strip reader opens,
// with its reason, before any block is made or any strip read.
TEST(OpenBC, CompressionWithoutDecoderIsRefused) {
    // JPEG (7) is refused when the filter is built without libjpeg.
    for (uint16_t c : {uint16_t{6}, uint16_t{FLTIFF_WITH_JPEG ? 6 : 7}, uint16_t{34712}, uint16_t{99}}) {
        SCOPED_TRACE(c);
        Loaded L(th::Build1(th::Image(4, 2, 8, 1, 1, c, 2, {Bytes(8)})));
        ASSERT_EQ(L.st, 0);
        const int reads = L.p.file.reads;
        EXPECT_EQ(OpenBC(L.proc(), L.x()), ST_UNSUPPORTED);
        EXPECT_EQ(L.p.file.reads, reads);
        EXPECT_EQ(L.x()->hRowBuf, nullptr);
        EXPECT_EQ(L.x()->hUnStrip, nullptr);
        EXPECT_EQ(L.x()->Refusal.wReason, FLREASON_COMPRESSION);
        EXPECT_EQ(L.x()->Refusal.wTag, TAG_COMPRESSION);
        EXPECT_EQ(L.x()->Refusal.dwValue, c);
    }
}

// CCITT-coded rows that would need converting (the fax decoders give
// delivered bilevel rows, one at a time, never a strip of file rows to
// convert from) are refused before anything is allocated.
TEST(OpenBC, FaxRowsThatNeedConvertingAreRefused) {
    struct {
        const char *name;
        uint16_t bps, spp, photometric;
    } cases[] = {{"YCbCr", 8, 3, 6}};
    for (const auto &c : cases) {
        for (uint16_t compression : {uint16_t{2}, uint16_t{3}, uint16_t{4}}) {
            SCOPED_TRACE(std::string(c.name) + ", Compression " + std::to_string(compression));
            Loaded L(th::Build1(th::Image(35, 20, c.bps, c.spp, c.photometric, compression, 16, {Bytes(64), Bytes(64)})));
            ASSERT_EQ(L.st, 0);
            FlPlatResetCounts();
            EXPECT_EQ(OpenBC(L.proc(), L.x()), ST_UNSUPPORTED);
            EXPECT_EQ(L.x()->Refusal.wReason, FLREASON_LAYOUT);
            EXPECT_EQ(L.x()->Refusal.wTag, TAG_COMPRESSION);
            EXPECT_EQ(L.x()->hUnStrip, nullptr);
        }
    }
}

// A strip that cannot be read is not held: the next request reads it again.
TEST(RdBCRow, FailedStripReadHoldsNoStrip) {
    const Bytes pixels = Pixels(8, 4);
    Loaded L(th::Build1(th::Image(4, 2, 8, 1, 1, 32773, 2, {PackRows(pixels, 4)})));
    ASSERT_EQ(L.st, 0);
    ASSERT_EQ(OpenBC(L.proc(), L.x()), 0);
    L.p.file.failReadAt = L.p.file.reads + 1;
    int16_t st = 0;
    Row(L.x(), L.proc(), 0, &st);
    EXPECT_EQ(st, ST_IOERR);
    EXPECT_EQ(L.x()->CurStrip, NO_STRIP);
    EXPECT_EQ(Row(L.x(), L.proc(), 1, &st), Bytes(pixels.begin() + 4, pixels.end()));
    EXPECT_EQ(st, 0);
}

// An image whose length needs more strips than the fields list: the rows of
// the missing strips are zeros, and the last listed strip decodes no more
// rows than a strip holds.
TEST(RdBCRow, StripsTheFieldsDoNotList) {
    const uint32_t bpr = 5;
    const Bytes pixels = Pixels(bpr * 12, 5);
    // Strip 1 is the last listed, and its data go on for 8 rows.
    std::vector<Bytes> strips = {PackRows(Bytes(pixels.begin(), pixels.begin() + 3 * bpr), bpr),
                                 PackRows(Bytes(pixels.begin() + 3 * bpr, pixels.end()), bpr)};
    for (uint16_t c : {32773, 1}) {
        SCOPED_TRACE(c);
        th::Dir d = th::Image(bpr, 12, 8, 1, 1, c, 3, c == 1 ? th::SplitRows(Bytes(pixels.begin(), pixels.begin() + 6 * bpr), bpr, 3) : strips);
        Loaded L(th::Build1(d));
        ASSERT_EQ(L.st, 0);
        ASSERT_EQ(L.x()->nStrips, 2);
        ASSERT_EQ(OpenBC(L.proc(), L.x()), 0);
        for (uint16_t r = 0; r < 12; r++) {
            int16_t st = 99;
            Bytes want = r < 6 ? Bytes(pixels.begin() + r * bpr, pixels.begin() + (r + 1) * bpr) : Bytes(bpr, 0);
            EXPECT_EQ(Row(L.x(), L.proc(), r, &st), want) << r;
            EXPECT_EQ(st, 0);
        }
    }
}

}  // namespace
