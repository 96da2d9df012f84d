// Fax strips: Tiff2LineDeStrip for Compression 2, 3 (one- and
// two-dimensional) and 4, driven as the strip reader drives it.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "flplat_test.h"
#include "faxbits.h"
#include "faxstrip_fixture.h"

using namespace faxtest;

namespace {

const char *const V0 = "1", *const EOL = "000000000001";

std::string Px(const Bytes &row, uint16_t width) { return PixelsOf(row.data(), width); }

// The MH codes of a row given as a pixel string.
std::string MhRow(const std::string &pixels) {
    std::string s;
    int c = 0;
    size_t i = 0;
    while (i < pixels.size()) {
        size_t j = i;
        while (j < pixels.size() && (pixels[j] == '#') == (c == 1)) ++j;
        s += RunCodes(c, static_cast<uint32_t>(j - i));
        c ^= 1;
        i = j;
    }
    if (c == 1) s += RunCodes(1, 0);  // never needed: a row ends where its runs do
    return s;
}

TEST(FaxStrip, ModifiedHuffmanRowsBeginOnByteBoundaries) {
    FaxImage img(2, 10);
    BitWriter w;
    w.add("1000").add("011").add("1000");  // white 3, black 4, white 3: ends at bit 3 of byte 1
    w.add("10101");                          // the rest of the byte is not looked at
    w.add("00111");                          // white 10
    w.align();
    w.add("0111").add("00011").add("000111");  // white 2, black 7, white 1
    img.load(w.bytes());
    Bytes row;
    EXPECT_EQ(img.next(&row), 0);
    EXPECT_EQ(Px(row, 10), "...####...");
    EXPECT_EQ(img.sd.dwCmOffset, 2u);
    EXPECT_EQ(img.sd.wCmBitOffset, 0u);
    EXPECT_EQ(img.next(&row), 0);
    EXPECT_EQ(Px(row, 10), "..........");
    EXPECT_EQ(img.next(&row), 0);
    EXPECT_EQ(Px(row, 10), "..#######.");
    EXPECT_EQ(img.sd.dwCmOffset, 5u);
    // The strip's data are used up: white rows, status 0.
    EXPECT_EQ(img.next(&row), 0);
    EXPECT_EQ(Px(row, 10), "..........");
    EXPECT_EQ(FlPlatLockedBlocks(), 0);
}

const std::vector<std::string> kRows = {
    "....####........#...", "####################", "....................", "#..................#",
    ".#.#.#.#.#.#.#.#.#.#", "..........##########",
};

std::vector<std::string> Decode(FaxImage &img, size_t n, std::vector<int16_t> *st = nullptr) {
    std::vector<std::string> out;
    for (const Bytes &r : img.rows(n, st)) out.push_back(Px(r, img.width));
    return out;
}

TEST(FaxStrip, T4OneDimensionalWithAndWithoutFillBits) {
    for (int fill = 0; fill < 2; ++fill) {
        SCOPED_TRACE(fill ? "fill bits" : "no fill bits");
        BitWriter w;
        for (const std::string &r : kRows) {
            // Fill bits make every EOL end on a byte boundary.
            if (fill)
                while ((w.size() + 12) % 8) w.add("0");
            w.add(EOL).add(MhRow(r));
        }
        FaxImage img(3, 20, fill ? 4 : 0);
        img.load(w.bytes());
        std::vector<int16_t> st;
        EXPECT_EQ(Decode(img, kRows.size(), &st), kRows);
        EXPECT_EQ(st, std::vector<int16_t>(kRows.size(), 0));
    }
}

TEST(FaxStrip, T4FirstRowWithoutEolShowsTheSecondCodedRow) {
    BitWriter w;
    w.add(MhRow(kRows[0])).add(EOL).add(MhRow(kRows[1])).add(EOL).add(MhRow(kRows[2]));
    FaxImage img(3, 20);
    img.load(w.bytes());
    const std::vector<std::string> want = {kRows[1], kRows[2]};
    EXPECT_EQ(Decode(img, 2), want);
}

TEST(FaxStrip, T4TwoDimensionalTagBitChoosesTheDecoder) {
    BitWriter w;
    w.add(EOL).add("1").add(MhRow(kRows[0]));          // one-dimensional
    w.add(EOL).add("0").add(V0).add(V0).add(V0).add(V0).add(V0);  // copies the row above
    w.add(EOL).add("1").add(MhRow(kRows[3]));
    w.add(EOL).add("0").add("011").add(V0);                  // VR1, V0
    FaxImage img(3, 20, 1);
    img.load(w.bytes());
    std::vector<int16_t> st;
    const std::vector<std::string> got = Decode(img, 4, &st);
    EXPECT_EQ(got[0], kRows[0]);
    EXPECT_EQ(got[1], kRows[0]);
    EXPECT_EQ(got[2], kRows[3]);
    EXPECT_EQ(got[3], ".###################");
    EXPECT_EQ(st, (std::vector<int16_t>{0, 0, 0, 0}));
}

TEST(FaxStrip, T4DamagedRowResynchronisesAtTheNextEol) {
    BitWriter w;
    w.add(EOL).add(MhRow(kRows[0]));
    w.add(EOL).add("0111").add("10").add("00000000 1101");  // white 2, black 3, then no code
    w.add(EOL).add(MhRow(kRows[1]));
    w.add(EOL).add("0111").add("10").add("01000").add("10");  // white 2, black 3, white 11, black 3: 19, then
    w.add("0101000");                                         // white 24: past the row's end
    w.add(EOL).add(MhRow(kRows[5]));
    FaxImage img(3, 20);
    img.load(w.bytes());
    std::vector<int16_t> st;
    const std::vector<std::string> got = Decode(img, 5, &st);
    const std::vector<std::string> want = {kRows[0], "..###...............", kRows[1], "..###...........###.",
                                           kRows[5]};
    EXPECT_EQ(got, want);
    EXPECT_EQ(st, (std::vector<int16_t>{0, ST_FAX_NOCODE, 0, ST_FAX_OVERRUN, 0}));
}

TEST(FaxStrip, T4WithoutEolsLeft) {
    // No EOL: the row is decoded from the position all the same.
    BitWriter w;
    w.add(MhRow(kRows[3]));
    FaxImage img(3, 20);
    img.load(w.bytes());
    Bytes row;
    EXPECT_EQ(img.next(&row), 0);
    EXPECT_EQ(Px(row, 20), kRows[3]);
    // Two-dimensional: the tag bit is the last bit of the data, nothing is
    // left to decode.
    FaxImage img2(3, 20, 1);
    img2.load(Bytes{0xFF});
    img2.sd.wCmBitOffset = 7;
    EXPECT_EQ(img2.next(&row), ST_IOERR);
    EXPECT_EQ(Px(row, 20), std::string(20, '.'));
    EXPECT_EQ(img2.sd.dwCmOffset, 1u);
}

TEST(FaxStrip, T6EndOfFacsimileBlock) {
    BitWriter w;
    w.add(V0);                                                 // row 0: white
    w.add("001").add(MhRow("....########")).add(V0);           // row 1: H W4 B8, V0
    w.add(V0).add(V0).add(V0);                                 // row 2: the same
    w.add(EOL).add(EOL);
    FaxImage img(4, 20);
    img.load(w.bytes());
    std::vector<int16_t> st;
    const std::vector<std::string> got = Decode(img, 5, &st);
    const std::string black = "....########........";
    EXPECT_EQ(got, (std::vector<std::string>{std::string(20, '.'), black, black, std::string(20, '.'),
                                              std::string(20, '.')}));
    EXPECT_EQ(st, std::vector<int16_t>(5, 0));
    EXPECT_EQ(img.sd.bEndOfData, 1u);
}

TEST(FaxStrip, T6FailedRowIsDecodedAgainFromTheSameBits) {
    BitWriter w;
    w.add("001").add("0111").add("00000000");  // H, white 2, then no code
    FaxImage img(4, 20);
    img.load(w.bytes());
    std::vector<int16_t> st;
    Decode(img, 3, &st);
    EXPECT_EQ(st, std::vector<int16_t>(3, ST_FAX_NOCODE));
    EXPECT_EQ(img.sd.dwCmOffset, 0u);
    EXPECT_EQ(img.sd.wCmBitOffset, 0u);
}

TEST(FaxStrip, RowAtTheEndOfTheDataIsWhiteWithoutLockingTheStrip) {
    FaxImage img(4, 20);
    img.load(Bytes{0xFF, 0xFF});
    {
        GlobalLockGuard<> un(img.x.hUnStrip), ref(img.x.hUnStripRef);
        std::memset(un.get(), 0xFF, img.x.BytesPerRow);
        std::memset(ref.get(), 0, img.x.BytesPerRow);
    }
    img.sd.dwCmOffset = 2;
    FlPlatResetCounts();
    EXPECT_EQ(Tiff2LineDeStrip(img.proc.get(), &img.x), 0);
    EXPECT_EQ(FlPlatLockCalls(), 1);  // the row buffer only
    EXPECT_EQ(Px(img.current(), 20), std::string(20, '.'));
    // A position a host hands back that lies far past the data.
    img.sd.dwCmOffset = 0xFFFFFFFF;
    img.sd.wCmBitOffset = 0xFFFF;
    EXPECT_EQ(Tiff2LineDeStrip(img.proc.get(), &img.x), 0);
    img.sd.dwCmOffset = 0;
    img.sd.wCmBitOffset = 9;  // folded into the next byte: bit 1 of byte 1
    EXPECT_EQ(Tiff2LineDeStrip(img.proc.get(), &img.x), 0);  // V0 against a white row
    EXPECT_EQ(img.sd.dwCmOffset, 1u);
    EXPECT_EQ(img.sd.wCmBitOffset, 2u);
}

TEST(FaxStrip, SavedPositionAndReferenceRowRestoreTheSameRows) {
    // A Group 4 strip of rows that change from row to row.
    std::mt19937 rng(1);
    const uint16_t width = 300;
    std::vector<std::string> src;
    BitWriter w;
    std::string prev(width, '.');
    for (int r = 0; r < 40; ++r) {
        std::string row = prev;
        for (int k = 0; k < 6; ++k) {
            const size_t a = rng() % width, n = rng() % 20;
            for (size_t i = a; i < a + n && i < width; ++i) row[i] = row[i] == '#' ? '.' : '#';
        }
        // Coded as horizontal codes throughout: H, run, run, ...
        int c = 0;
        size_t i = 0;
        while (i < width) {
            size_t j = i;
            while (j < width && (row[j] == '#') == (c == 1)) ++j;
            size_t k = j;
            while (k < width && (row[k] == '#') != (c == 1)) ++k;
            w.add("001").add(RunCodes(c, static_cast<uint32_t>(j - i))).add(RunCodes(c ^ 1, static_cast<uint32_t>(k - j)));
            i = k;
        }
        src.push_back(row);
        prev = row;
    }
    FaxImage img(4, width);
    img.load(w.bytes());
    EXPECT_EQ(Decode(img, 10), std::vector<std::string>(src.begin(), src.begin() + 10));
    // Save: the position, and the row decoded last as the reference row.
    const uint32_t off = img.sd.dwCmOffset;
    const uint16_t bit = img.sd.wCmBitOffset;
    const Bytes ref = img.current();
    const uint32_t stripRow = img.stripRow;
    EXPECT_EQ(Decode(img, 15), std::vector<std::string>(src.begin() + 10, src.begin() + 25));
    // Restore, with the same strip held.
    img.sd.dwCmOffset = off;
    img.sd.wCmBitOffset = bit;
    {
        GlobalLockGuard<> un(img.x.hUnStrip);
        std::memcpy(un.get(), ref.data(), ref.size());
    }
    img.stripRow = stripRow;
    EXPECT_EQ(Decode(img, 30), std::vector<std::string>(src.begin() + 10, src.end()));
}

TEST(FaxStrip, ZerosAndGarbageNeverHangOrReadPastTheData) {
    std::mt19937 rng(9);
    const struct {
        uint16_t compression;
        long t4;
    } kinds[] = {{2, -1}, {3, -1}, {3, 1}, {3, 5}, {4, -1}};
    for (const auto &k : kinds) {
        for (int round = 0; round < 12; ++round) {
            SCOPED_TRACE(testing::Message() << k.compression << "/" << k.t4 << " round " << round);
            Bytes data(round == 0 ? 65536 : 1 + rng() % 3000);
            for (uint8_t &b : data) b = static_cast<uint8_t>(round < 2 ? 0 : rng() % (round < 6 ? 256 : 8));
            FaxImage img(k.compression, static_cast<uint16_t>(1 + rng() % 2000), k.t4);
            img.load(data, round % 2 ? 0x00 : 0xFF);
            for (int r = 0; r < 60; ++r) {
                const int16_t st = img.next(nullptr);
                ASSERT_TRUE(st == 0 || st == ST_FAX_NOCODE || st == ST_FAX_OVERRUN || st == ST_IOERR) << st;
                ASSERT_LE(img.sd.dwCmOffset, data.size());
                ASSERT_LT(img.sd.wCmBitOffset, 8u);
            }
            EXPECT_EQ(FlPlatLockedBlocks(), 0);
        }
    }
}

TEST(FaxStrip, FailedLocksUnlockWhatWasLocked) {
    for (const uint16_t compression : {2, 3, 4}) {
        BitWriter w;
        for (const std::string &r : kRows) {
            if (compression == 3) w.add(EOL).add("0");
            w.add(MhRow(r));
            if (compression == 2) w.align();
        }
        for (long n = 1; n <= 6; ++n) {
            FaxImage img(compression, 20, compression == 3 ? 1 : -1);
            img.load(w.bytes());
            FlPlatFailLock(n);
            const int16_t st = Tiff2LineDeStrip(img.proc.get(), &img.x);
            FlPlatFailLock(0);
            EXPECT_EQ(FlPlatLockedBlocks(), 0);
            (void)st;
        }
    }
}

}  // namespace

// A T.4 search that found no EOL is remembered for the strip held: the rows
// and positions that follow, also after a restore to an earlier position,
// are those of a search made afresh for every row.
TEST(FaxStrip, T4NoEolFoundIsRememberedWithTheSameRows) {
    std::mt19937 rng(21);
    const uint16_t width = 40;
    std::vector<std::string> pics;
    for (int r = 0; r < 6; ++r) {
        std::string p(width, '.');
        for (int k = 0; k < 3; ++k) {
            const size_t a = rng() % width, n = 1 + rng() % 9;
            for (size_t i = a; i < a + n && i < width; ++i) p[i] = '#';
        }
        pics.push_back(p);
    }
    auto rowsOf = [&](int from, int to) {
        std::string s;
        for (int r = from; r < to; ++r) s += MhRow(pics[r]);
        return s;
    };
    struct Case {
        const char *name;
        long t4;
        Bytes data;
    };
    std::vector<Case> cases;
    {
        BitWriter w;  // no EOL at all: MH rows one after the other
        w.add(rowsOf(0, 6));
        cases.push_back({"no EOL", 0, w.bytes()});
    }
    {
        BitWriter w;  // EOLs before the first three rows only
        for (int r = 0; r < 3; ++r) w.add(EOL).add(MhRow(pics[r]));
        w.add(rowsOf(3, 6));
        cases.push_back({"EOLs end half way", 0, w.bytes()});
    }
    {
        BitWriter w;  // two-dimensional coding, tag bits, EOLs end half way
        for (int r = 0; r < 2; ++r) w.add(EOL).add("1").add(MhRow(pics[r]));
        w.add("1").add(rowsOf(2, 6));
        cases.push_back({"2D EOLs end half way", 1, w.bytes()});
    }
    cases.push_back({"0x55 bytes", 0, Bytes(300, 0x55)});
    {
        Bytes b(400);
        for (uint8_t &v : b) v = static_cast<uint8_t>(rng());
        cases.push_back({"random bytes", 0, b});
    }

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int kRowsAsked = 24;
        // Searched afresh for every row.
        FaxImage fresh(3, width, c.t4);
        fresh.load(c.data);
        std::vector<Bytes> want;
        std::vector<int16_t> wantSt;
        std::vector<std::pair<uint32_t, uint16_t>> wantPos;
        for (int r = 0; r < kRowsAsked; ++r) {
            fresh.x.qwNoEolFrom = 0;
            Bytes row;
            wantSt.push_back(fresh.next(&row));
            want.push_back(row);
            wantPos.push_back({fresh.sd.dwCmOffset, fresh.sd.wCmBitOffset});
        }
        // Remembered; then restores to the positions after rows 1 and 7,
        // before and after the search that found no EOL.
        FaxImage kept(3, width, c.t4);
        kept.load(c.data);
        struct Saved {
            int row;
            uint32_t off;
            uint16_t bit;
            Bytes ref;
        };
        std::vector<Saved> saved;
        for (int r = 0; r < kRowsAsked; ++r) {
            Bytes row;
            EXPECT_EQ(kept.next(&row), wantSt[r]) << "row " << r;
            EXPECT_EQ(row, want[r]) << "row " << r;
            EXPECT_EQ(std::make_pair(kept.sd.dwCmOffset, kept.sd.wCmBitOffset), wantPos[r]) << "row " << r;
            if (r == 1 || r == 7) saved.push_back({r, kept.sd.dwCmOffset, kept.sd.wCmBitOffset, kept.current()});
        }
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            kept.sd.dwCmOffset = it->off;
            kept.sd.wCmBitOffset = it->bit;
            {
                GlobalLockGuard<> un(kept.x.hUnStrip);
                std::memcpy(un.get(), it->ref.data(), it->ref.size());
            }
            kept.stripRow = it->row + 1;
            for (int r = it->row + 1; r < kRowsAsked; ++r) {
                Bytes row;
                EXPECT_EQ(kept.next(&row), wantSt[r]) << "restored after " << it->row << ", row " << r;
                EXPECT_EQ(row, want[r]) << "restored after " << it->row << ", row " << r;
            }
        }
    }
}

// An EOL that begins before the place a search found none from, and ends
// after it, is still found from its start.
TEST(FaxStrip, T4EolAcrossTheRememberedPlaceIsFound) {
    const uint16_t width = 20;
    for (uint32_t lead : {3u, 8u, 13u}) {
        SCOPED_TRACE(lead);
        BitWriter w;
        w.zeros(lead).add(EOL).add(MhRow("...#####............"));
        FaxImage img(3, width, 0);
        img.load(w.bytes());
        // From one bit into the EOL there is none.
        img.sd.dwCmOffset = (lead + 1) / 8;
        img.sd.wCmBitOffset = static_cast<uint16_t>((lead + 1) % 8);
        EXPECT_NE(img.next(nullptr), 0);
        // From its first bit it is found, and the row after it decoded.
        img.sd.dwCmOffset = lead / 8;
        img.sd.wCmBitOffset = static_cast<uint16_t>(lead % 8);
        Bytes row;
        EXPECT_EQ(img.next(&row), 0);
        EXPECT_EQ(Px(row, width), "...#####............");
    }
}
