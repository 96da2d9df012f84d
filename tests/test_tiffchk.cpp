// Image validation: rejections, repairs, derived fields and the
// StripByteCounts built for a file that has none.
#include <algorithm>
#include <cstring>
#include <functional>

#include "flplat_test.h"
#include "structfix.h"

namespace {

using th::Bytes;

// Stores one inline value, as LONG for the four slots named here and as SHORT for the others.
// Talloc and Thandle are not touched, so it must not be used on a slot that owns a block.
void Set(IMAG *x, int slot, uint32_t v, uint32_t count = 1) {
    TFIELD &f = x->tf[slot];
    f.Texists = 1;
    f.Tlength = count;
    f.Ttype = (slot == TS_STRIPOFFSETS || slot == TS_STRIPBYTECOUNTS || slot == TS_T4OPTIONS ||
               slot == TS_NEWSUBFILETYPE)
                  ? TT_LONG
                  : TT_SHORT;
    if (f.Ttype == TT_LONG) {
        f.val.Tdword = v;
    } else {
        // A SHORT slot holds larger values at 65535 and does not wrap them, so a case cannot turn
        // into a small valid number by accident.
        f.val.Tword[0] = v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v);
    }
}

// Fills a slot with LONGs by the storage rule: one value or none stays in val, more go to a block.
// The old field is overwritten without being freed, so the slot must not own a block yet.
void SetLongs(IMAG *x, int slot, const std::vector<uint32_t> &v) {
    TFIELD &f = x->tf[slot];
    f = TFIELD{};
    f.Texists = 1;
    f.Ttype = TT_LONG;
    f.Tlength = static_cast<uint32_t>(v.size());
    if (v.size() <= 1) {
        if (!v.empty()) f.val.Tdword = v[0];
        return;
    }
    void *lp = nullptr;
    // A failed ASSERT leaves only this helper, not the test that called it. The slot then exists
    // with a count but without Talloc.
    ASSERT_EQ(GetItLockIt(static_cast<uint32_t>(4 * v.size()), &f.Thandle, &lp), 0);
    std::memcpy(lp, v.data(), 4 * v.size());
    std::memcpy(&f.val, v.data(), 4);
    GlobalUnlock(f.Thandle);
    f.Tbytes = static_cast<uint32_t>(4 * v.size());
    f.Talloc = 1;
}

// A valid 8-bit grey image of 10 x 10 with one strip and its count.
void Valid(IMAG *x) {
    // The strip's 100 bytes are 10 rows of 10 and end at 108, inside the default 200-byte file.
    // Compression, SamplesPerPixel and RowsPerStrip are left out, so the tests also rely on how
    // CheckTiff treats them when absent.
    InitImag(x);
    Set(x, TS_NEWSUBFILETYPE, 0);
    Set(x, TS_IMAGEWIDTH, 10);
    Set(x, TS_IMAGELENGTH, 10);
    Set(x, TS_BITSPERSAMPLE, 8);
    Set(x, TS_PHOTOMETRIC, 1);
    Set(x, TS_STRIPOFFSETS, 8);
    Set(x, TS_STRIPBYTECOUNTS, 100);
}

// Builds the valid image, lets the setup change it, then runs CheckTiff once in the constructor.
// The file is all zeros, since the fields are set directly and only its size and position matter.
struct Checked {
    sf::Proc p;
    int16_t st;
    Checked(const std::function<void(IMAG *)> &setup, size_t fileSize = 200) : p(Bytes(fileSize, 0)) {
        Valid(p.imag());
        setup(p.imag());
        st = CheckTiff(p.imag(), &p.vx);
    }
    // The image's blocks are released while p, which holds the image, still exists.
    ~Checked() { CloseImag(p.imag()); }
    IMAG *x() { return p.imag(); }
};

// Presence is checked before values: a missing width with length 0 gives 4, not 17, and a missing
// length with width 0 gives 5, not 16. In the row of 2^32 bits, 65535 x 8193 samples of 8 bits
// come to 4,295,426,040 bits, which 32-bit arithmetic would wrap to a plausible row of 57,343
// bytes.
TEST(CheckTiff, RejectionsAndPasses) {
    struct Case {
        const char *name;
        std::function<void(IMAG *)> setup;
        int16_t st;
    } cases[] = {
        {"valid", [](IMAG *) {}, 0},
        {"no width, length 0", [](IMAG *x) { x->tf[TS_IMAGEWIDTH].Texists = 0; Set(x, TS_IMAGELENGTH, 0); }, 4},
        {"width 0, no length", [](IMAG *x) { Set(x, TS_IMAGEWIDTH, 0); x->tf[TS_IMAGELENGTH].Texists = 0; }, 5},
        {"width 0", [](IMAG *x) { Set(x, TS_IMAGEWIDTH, 0); }, 16},
        {"length 0", [](IMAG *x) { Set(x, TS_IMAGELENGTH, 0); }, 17},
        {"no StripOffsets", [](IMAG *x) { x->tf[TS_STRIPOFFSETS].Texists = 0; }, 6},
        {"no StripOffsets, JPEG", [](IMAG *x) { x->tf[TS_STRIPOFFSETS].Texists = 0; Set(x, TS_COMPRESSION, 6); }, 0},
        // Depths other than 1, 4, 6 and 8 pass to the conversion stage,
        // which refuses what it cannot deliver.
        {"BitsPerSample 2", [](IMAG *x) { Set(x, TS_BITSPERSAMPLE, 2); }, 0},
        {"BitsPerSample 16", [](IMAG *x) { Set(x, TS_BITSPERSAMPLE, 16); }, 0},
        {"BitsPerSample 17", [](IMAG *x) { Set(x, TS_BITSPERSAMPLE, 17); }, 12},
        {"BitsPerSample 16, SampleFormat 3",
         [](IMAG *x) { Set(x, TS_BITSPERSAMPLE, 16); Set(x, TS_SAMPLEFORMAT, 3); }, 12},
        {"BitsPerSample 2, Group 4", [](IMAG *x) { Set(x, TS_BITSPERSAMPLE, 2); Set(x, TS_COMPRESSION, 4); }, 12},
        {"BitsPerSample 6", [](IMAG *x) { Set(x, TS_BITSPERSAMPLE, 6); }, 0},
        {"BitsPerSample 1", [](IMAG *x) { Set(x, TS_BITSPERSAMPLE, 1); }, 0},
        {"BitsPerSample 4", [](IMAG *x) { Set(x, TS_BITSPERSAMPLE, 4); }, 0},
        {"Photometric 4", [](IMAG *x) { Set(x, TS_PHOTOMETRIC, 4); }, 9},
        {"Photometric 5, one sample", [](IMAG *x) { Set(x, TS_PHOTOMETRIC, 5); }, 9},
        {"Photometric 5, CMYK", [](IMAG *x) { Set(x, TS_PHOTOMETRIC, 5); Set(x, TS_SAMPLESPERPIXEL, 4); }, 0},
        {"Photometric 5, InkSet 2",
         [](IMAG *x) { Set(x, TS_PHOTOMETRIC, 5); Set(x, TS_SAMPLESPERPIXEL, 4); Set(x, TS_INKSET, 2); }, 9},
        {"Predictor 2, 16 bits", [](IMAG *x) { Set(x, TS_PREDICTOR, 2); Set(x, TS_BITSPERSAMPLE, 16); }, 0},
        {"Photometric 6", [](IMAG *x) { Set(x, TS_PHOTOMETRIC, 6); }, 0},
        {"Photometric absent", [](IMAG *x) { x->tf[TS_PHOTOMETRIC] = TFIELD{}; }, 0},
        {"Predictor 2, 8 bits", [](IMAG *x) { Set(x, TS_PREDICTOR, 2); }, 0},
        {"Predictor 2, 4 bits", [](IMAG *x) { Set(x, TS_PREDICTOR, 2); Set(x, TS_BITSPERSAMPLE, 4); }, 18},
        {"Predictor 3", [](IMAG *x) { Set(x, TS_PREDICTOR, 3); }, 10},
        {"Compression 7", [](IMAG *x) { Set(x, TS_COMPRESSION, 7); }, 0},
        {"Compression 0", [](IMAG *x) { Set(x, TS_COMPRESSION, 0); }, 0},
        {"PackBits 8 bits", [](IMAG *x) { Set(x, TS_COMPRESSION, 32773); }, 0},
        {"RGB, one BitsPerSample", [](IMAG *x) { Set(x, TS_SAMPLESPERPIXEL, 3); Set(x, TS_PHOTOMETRIC, 2); }, 0},
        {"G4 12288 wide", [](IMAG *x) { Set(x, TS_COMPRESSION, 4); Set(x, TS_BITSPERSAMPLE, 1);
                                        Set(x, TS_IMAGEWIDTH, 12288); }, 0},
        {"G4 12289 wide", [](IMAG *x) { Set(x, TS_COMPRESSION, 4); Set(x, TS_BITSPERSAMPLE, 1);
                                        Set(x, TS_IMAGEWIDTH, 12289); }, 16},
        {"G3 1D 20000 wide", [](IMAG *x) { Set(x, TS_COMPRESSION, 3); Set(x, TS_BITSPERSAMPLE, 1);
                                           // With bit 0 of T4Options clear the fax is
                                           // one-dimensional, so the 12,288 pixel limit of the
                                           // two-dimensional rows does not apply.
                                           Set(x, TS_T4OPTIONS, 0); Set(x, TS_IMAGEWIDTH, 20000); }, 0},
        {"G3 2D 12289 wide", [](IMAG *x) { Set(x, TS_COMPRESSION, 3); Set(x, TS_BITSPERSAMPLE, 1);
                                           // 5 is 4 + 1, and the 1 makes it two-dimensional, so
                                           // the limit applies as it does for Group 4.
                                           Set(x, TS_T4OPTIONS, 5); Set(x, TS_IMAGEWIDTH, 12289); }, 16},
        // Rows longer than BytesPerRow can count are refused, not cut.
        {"row of 65,535 bytes", [](IMAG *x) { Set(x, TS_IMAGEWIDTH, 65535); }, 0},
        {"row of 90,000 bytes", [](IMAG *x) { Set(x, TS_IMAGEWIDTH, 30000); Set(x, TS_SAMPLESPERPIXEL, 3);
                                              Set(x, TS_PHOTOMETRIC, 2); }, 16},
        {"row of 2^32 bits", [](IMAG *x) { Set(x, TS_IMAGEWIDTH, 65535); Set(x, TS_SAMPLESPERPIXEL, 8193); }, 16},
        {"no samples", [](IMAG *x) { Set(x, TS_SAMPLESPERPIXEL, 0); }, 16},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        sf::BlockWatch w;
        {
            Checked k(c.setup);
            EXPECT_EQ(k.st, c.st);
            // The flag tells about the byte counts, not about the verdict. The base image brings
            // its own count, so it stays 1 in the rejected cases too.
            EXPECT_EQ(k.x()->bStripsOk, 1);
        }
        EXPECT_EQ(w.live(), 0);
    }
}

// An absent or zero RowsPerStrip, or one above the image length, becomes the length. BytesPerRow
// rounds up to whole bytes: 3 pixels of 4 bits are 12 bits and take 2. nStrips comes from the
// number of offsets, not from the geometry: 100 rows at 8 per strip would need 13, yet one offset
// gives 1.
TEST(CheckTiff, DerivedFields) {
    struct Case {
        const char *name;
        std::function<void(IMAG *)> setup;
        uint16_t rows, bytesPerRow, nStrips;
    } cases[] = {
        {"RowsPerStrip absent", [](IMAG *x) { Set(x, TS_IMAGELENGTH, 100); }, 100, 10, 1},
        {"RowsPerStrip 0", [](IMAG *x) { Set(x, TS_IMAGELENGTH, 100); Set(x, TS_ROWSPERSTRIP, 0); }, 100, 10, 1},
        {"RowsPerStrip 8", [](IMAG *x) { Set(x, TS_IMAGELENGTH, 100); Set(x, TS_ROWSPERSTRIP, 8); }, 8, 10, 1},
        {"RowsPerStrip 200", [](IMAG *x) { Set(x, TS_IMAGELENGTH, 100); Set(x, TS_ROWSPERSTRIP, 200); }, 100, 10, 1},
        {"RGB 100 wide", [](IMAG *x) { Set(x, TS_IMAGEWIDTH, 100); Set(x, TS_SAMPLESPERPIXEL, 3); }, 10, 300, 1},
        {"1 bit 1728 wide", [](IMAG *x) { Set(x, TS_IMAGEWIDTH, 1728); Set(x, TS_BITSPERSAMPLE, 1); }, 10, 216, 1},
        {"4 bits 3 wide", [](IMAG *x) { Set(x, TS_IMAGEWIDTH, 3); Set(x, TS_BITSPERSAMPLE, 4); }, 10, 2, 1},
        {"three strips", [](IMAG *x) { SetLongs(x, TS_STRIPOFFSETS, {8, 40, 80}); SetLongs(x, TS_STRIPBYTECOUNTS,
                                                                                           {32, 40, 28}); },
         10, 10, 3},
        // More strip offsets than 16 bits count: held at 65,535, not wrapped.
        {"65,537 strips", [](IMAG *x) { SetLongs(x, TS_STRIPOFFSETS, std::vector<uint32_t>(65537, 8)); }, 10, 10,
         65535},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Checked k(c.setup);
        ASSERT_EQ(k.st, 0);
        EXPECT_EQ(k.x()->tf[TS_ROWSPERSTRIP].val.Tword[0], c.rows);
        EXPECT_EQ(k.x()->BytesPerRow, c.bytesPerRow);
        EXPECT_EQ(k.x()->nStrips, c.nStrips);
    }
}

// A count is the distance to the next offset, and for the last strip the distance to the end of
// the file: {8, 1000, 3000} in 5000 bytes gives 992, 2000 and 2000. Where that distance would be
// negative, or the next offset is not greater, 4096 stands in.
TEST(CheckTiff, BuildsStripByteCountsFromTheOffsets) {
    struct Case {
        std::vector<uint32_t> offsets;
        size_t fileSize;
        std::vector<uint32_t> counts;
    } cases[] = {
        {{8, 1000, 3000}, 5000, {992, 2000, 2000}},
        {{3000, 1000}, 10000, {4096, 9000}},  // next offset not greater
        {{6000}, 5000, {4096}},               // starts past the end
        {{5000}, 5000, {0}},                  // starts at the end
        {{8}, 5000, {4992}},
        {{}, 100, {}},
    };
    for (auto &c : cases) {
        sf::BlockWatch w;
        {
            Checked k(
                [&](IMAG *x) {
                    SetLongs(x, TS_STRIPOFFSETS, c.offsets);
                    x->tf[TS_STRIPBYTECOUNTS] = TFIELD{};
                },
                c.fileSize);
            // Any position other than the start will do. Measuring the file moves it, and
            // CheckTiff has to put it back.
            k.p.file.pos = 33;
            // Shows later that the file really was moved, without which an unchanged position
            // would prove nothing.
            const int seeks = k.p.file.seeks;
            IMAG *x = k.x();
            // Run again now that the position is set, from a clean slot.
            if (x->tf[TS_STRIPBYTECOUNTS].Thandle) GlobalFree(x->tf[TS_STRIPBYTECOUNTS].Thandle);
            // The constructor's run has already filled this slot. Only an absent field is built
            // afresh, so it is cleared once its block has been freed.
            x->tf[TS_STRIPBYTECOUNTS] = TFIELD{};
            ASSERT_EQ(CheckTiff(x, &k.p.vx), 0);
            EXPECT_EQ(k.p.file.pos, 33u);
            EXPECT_GT(k.p.file.seeks, seeks);
            const TFIELD &f = x->tf[TS_STRIPBYTECOUNTS];
            EXPECT_EQ(f.Texists, 1);
            // Built counts sit in a block even when there is one value, which would fit in val, or
            // none at all.
            EXPECT_EQ(f.Talloc, 1);
            EXPECT_EQ(f.Ttag, 279);
            EXPECT_EQ(f.Ttype, TT_LONG);
            EXPECT_EQ(f.Tlength, c.counts.size());
            EXPECT_EQ(x->bStripsOk, 1);
            ASSERT_NE(f.Thandle, nullptr);
            EXPECT_EQ(f.Tbytes, 4 * c.counts.size());
            EXPECT_EQ(f.Tbytes, GlobalSize(f.Thandle));
            std::vector<uint32_t> got;
            for (uint16_t i = 0; i < c.counts.size(); i++) got.push_back(GetTagValue(x, TS_STRIPBYTECOUNTS, i));
            // Without strips there is nothing to compare, and GtMaxTLong would report 24 for a
            // LONG field of length 0.
            if (c.offsets.empty()) {
                EXPECT_TRUE(got.empty());
            } else {
                EXPECT_EQ(got, c.counts);
                uint32_t m = 0;
                EXPECT_EQ(GtMaxTLong(x, TS_STRIPBYTECOUNTS, &m), 0);
            }
            EXPECT_EQ(w.locked(), 0);
        }
        EXPECT_EQ(w.live(), 0);
    }
}

// A compressed strip whose count is 0 while its offset lies inside the file
// gets the count built for a file without StripByteCounts; every other
// count stays as the file gives it.
TEST(CheckTiff, ZeroCountsOfCompressedStripsAreBuilt) {
    // Only zero counts change. In the fax row, offset 300 is followed by 100, so the first strip
    // gets 4096 and the last 5000 - 100 = 4900. Offsets of 0, or at or past the end, keep their 0,
    // whereas a wholly absent field gets 4096 for a strip past the end. With fewer counts than
    // offsets the next offset still bounds the strip: 1000 - 8 = 992.
    struct Case {
        const char *name;
        uint16_t compression;
        std::vector<uint32_t> offsets, counts;
        std::vector<uint32_t> want;
    } cases[] = {
        {"OneLzwStrip", 5, {8}, {0}, {4992}},
        {"PackBitsStrips", 32773, {8, 1000, 3000}, {992, 0, 0}, {992, 2000, 2000}},
        {"Fax", 4, {300, 100}, {0, 0}, {4096, 4900}},
        {"NextOffsetNotGreater", 5, {300, 100}, {0, 500}, {4096, 500}},
        {"AtOffsetZero", 5, {0, 1000}, {0, 0}, {0, 4000}},
        {"AtOrPastTheEnd", 5, {5000, 6000}, {0, 0}, {0, 0}},
        {"NonZeroCountsKept", 5, {8, 1000}, {99999, 1}, {99999, 1}},
        {"FewerCountsThanOffsets", 5, {8, 1000}, {0}, {992}},
        {"Uncompressed", 1, {8, 1000}, {0, 0}, {0, 0}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        sf::BlockWatch w;
        {
            Checked k(
                [&](IMAG *x) {
                    Set(x, TS_COMPRESSION, c.compression);
                    // Group 4 is refused at other depths such as 2 bits, so the fax row has to be
                    // bilevel to reach the counts.
                    Set(x, TS_BITSPERSAMPLE, c.compression == 4 ? 1 : 8);
                    SetLongs(x, TS_STRIPOFFSETS, c.offsets);
                    // A single count is stored in val and several in a block, so the table covers
                    // repairs in both places.
                    SetLongs(x, TS_STRIPBYTECOUNTS, c.counts);
                },
                5000);
            ASSERT_EQ(k.st, 0);
            IMAG *x = k.x();
            EXPECT_EQ(k.p.file.pos, 0u);
            // Values are replaced in place: the field does not grow to match the number of
            // offsets.
            EXPECT_EQ(x->tf[TS_STRIPBYTECOUNTS].Tlength, c.counts.size());
            std::vector<uint32_t> got;
            for (uint16_t i = 0; i < c.want.size(); i++) got.push_back(GetTagValue(x, TS_STRIPBYTECOUNTS, i));
            EXPECT_EQ(got, c.want);
            uint32_t m = 0;
            ASSERT_EQ(GtMaxTLong(x, TS_STRIPBYTECOUNTS, &m), 0);
            // The largest count must reflect the repaired values, not the zeros the file gave.
            EXPECT_EQ(m, *std::max_element(c.want.begin(), c.want.end()));
            EXPECT_EQ(w.locked(), 0);
        }
        EXPECT_EQ(w.live(), 0);
    }
}

// Being unable to build the counts is reported through bStripsOk, while CheckTiff itself still
// returns 0. The lock numbers show that the block for the counts is locked before the one with the
// offsets.
TEST(CheckTiff, CountsThatCannotBeBuiltAreNotARejection) {
    struct Case {
        const char *name;
        int failAlloc, failLock, failTell;
    } cases[] = {
        {"no block", 1, 0, 0},
        {"counts block not locked", 0, 1, 0},
        {"offsets block not locked", 0, 2, 0},
        {"file not measured", 0, 0, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        sf::BlockWatch w;
        sf::Proc p(Bytes(5000, 0));
        IMAG *x = p.imag();
        Valid(x);
        SetLongs(x, TS_STRIPOFFSETS, {8, 1000, 3000});
        x->tf[TS_STRIPBYTECOUNTS] = TFIELD{};
        // Armed after SetLongs, which allocates and locks the offsets block itself and would
        // otherwise meet the failure first.
        FlPlatFailAlloc(c.failAlloc);
        FlPlatFailLock(c.failLock);
        // failTellAt is compared with a running total, so the calls made so far are added: 2 means
        // the second tell from here. 0 leaves it off.
        p.file.failTellAt = c.failTell ? p.file.tells + c.failTell : 0;
        EXPECT_EQ(CheckTiff(x, &p.vx), 0);
        FlPlatFailAlloc(0);
        FlPlatFailLock(0);
        EXPECT_EQ(x->bStripsOk, 0);
        const TFIELD &f = x->tf[TS_STRIPBYTECOUNTS];
        EXPECT_EQ(f.Texists, 1);
        // The field still claims three allocated values but has no handle, as any block already
        // obtained was released. Readers must cope with that: GetTagValue gives 0 and GtMaxTLong
        // gives 3.
        EXPECT_EQ(f.Talloc, 1);
        EXPECT_EQ(f.Tlength, 3u);
        EXPECT_EQ(f.Thandle, nullptr);
        EXPECT_EQ(GetTagValue(x, TS_STRIPBYTECOUNTS, 1), 0u);
        uint32_t m = 0;
        EXPECT_EQ(GtMaxTLong(x, TS_STRIPBYTECOUNTS, &m), 3);
        EXPECT_EQ(w.locked(), 0);
        // Closing has to accept a field marked as allocated whose handle is null, and still
        // release the offsets block.
        CloseImag(x);
        EXPECT_EQ(w.live(), 0);
    }
}

// Group 4 counts as two-dimensional by itself, while compression 3 depends on bit 0 of T4Options:
// 4 leaves that bit clear and 1 sets it. The fields are all inline, so no block has to be released
// at the end.
TEST(CheckTiff, TwoDimensionalFax) {
    IMAG x;
    InitImag(&x);
    EXPECT_FALSE(IsTwoDimFax(&x));
    Set(&x, TS_COMPRESSION, 4);
    EXPECT_TRUE(IsTwoDimFax(&x));
    Set(&x, TS_COMPRESSION, 3);
    EXPECT_FALSE(IsTwoDimFax(&x));
    Set(&x, TS_T4OPTIONS, 4);
    EXPECT_FALSE(IsTwoDimFax(&x));
    Set(&x, TS_T4OPTIONS, 1);
    EXPECT_TRUE(IsTwoDimFax(&x));
    // The value 1 is still in val, but an absent field must not be read, so the answer goes back
    // to one-dimensional.
    x.tf[TS_T4OPTIONS].Texists = 0;
    EXPECT_FALSE(IsTwoDimFax(&x));
}

}  // namespace
