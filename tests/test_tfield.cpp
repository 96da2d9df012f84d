// Tag fields: reading values, type conversion, copying out, maxima.
#include <cstring>

#include "flplat_test.h"
#include "structfix.h"

namespace {

using th::Bytes;

// A field laid out by the storage rule, holding the given values.
TFIELD MakeField(uint16_t type, const std::vector<uint32_t> &values) {
    TFIELD f{};
    f.Texists = 1;
    f.Ttag = 999;
    f.Ttype = type;
    // Starts at one byte in case GtTiffSizeof sets nothing for a type it does not know, as the
    // TypeConvert table also builds a field of type 7.
    uint16_t size = 1;
    GtTiffSizeof(type, &size);
    // A rational takes two entries of the list, so {300, 1, 7, 2} gives a Tlength of 2 and 16
    // bytes of values. Other types take one entry per value.
    uint32_t per = type == TT_RATIONAL ? 2 : 1;
    f.Tlength = static_cast<uint32_t>(values.size() / per);
    uint32_t unit = type == TT_RATIONAL ? 4 : size;
    Bytes b(values.size() * unit);
    // The first unit bytes of each 32-bit number are its low bytes on a little-endian host, so
    // SHORT 300 is stored as 2C 01. Anything above the unit is cut off.
    for (size_t i = 0; i < values.size(); i++) std::memcpy(b.data() + i * unit, &values[i], unit);
    // Four bytes or fewer live in val itself and more go to a block: two SHORTs stay inline, three
    // (6 bytes) do not. An empty list copies nothing, since the data pointer of an empty vector
    // may be null.
    if (b.size() <= 4) {
        if (!b.empty()) std::memcpy(&f.val, b.data(), b.size());
    } else {
        void *lp = nullptr;
        EXPECT_EQ(GetItLockIt(static_cast<uint32_t>(b.size()), &f.Thandle, &lp), 0);
        std::memcpy(lp, b.data(), b.size());
        // val repeats the first four bytes of the block, a rule the FillTField and TypeConvert
        // tests check on their results.
        std::memcpy(&f.val, b.data(), 4);
        GlobalUnlock(f.Thandle);
        f.Tbytes = static_cast<uint32_t>(b.size());
        // From here the field owns the block, so the caller has to pass it to Free or hand it to
        // an image that CloseImag releases.
        f.Talloc = 1;
    }
    return f;
}

// The values of a field as unsigned numbers of its type's size.
std::vector<uint32_t> ValuesOf(const TFIELD &f) {
    uint16_t size = 1;
    GtTiffSizeof(f.Ttype, &size);
    // The length goes to TField2Buf as 16 bits, so the field must hold fewer than 65,536 bytes.
    // Its type must be at most four bytes wide as well, because each value is copied into a 32-bit
    // number below.
    Bytes b(static_cast<size_t>(f.Tlength) * size);
    if (!b.empty()) {
        EXPECT_EQ(TField2Buf(&f, b.data(), static_cast<uint16_t>(b.size())), 0);
    }
    std::vector<uint32_t> out;
    for (size_t i = 0; i + size <= b.size(); i += size) {
        uint32_t v = 0;
        std::memcpy(&v, b.data() + i, size);
        out.push_back(v);
    }
    return out;
}

// Releases a block only when the flag and the handle are both set, then clears them, so a second
// call or a call on an inline field does nothing. Values in val are left alone.
void Free(TFIELD &f) {
    if (f.Talloc && f.Thandle) GlobalFree(f.Thandle);
    f.Talloc = 0;
    f.Thandle = nullptr;
    f.Tbytes = 0;
}

// The field keeps its block's size: what the platform reports, 0 without one.
void ExpectBlockSizeKept(const TFIELD &f) {
    EXPECT_EQ(f.Tbytes, f.Talloc && f.Thandle ? GlobalSize(f.Thandle) : 0u);
}

// One directory entry read back from a built file, then filled.
struct Filled {
    sf::Proc p;
    DIRENTRY de{};
    TFIELD f{};
    int16_t st = 0;
    Filled(const th::Entry &e, bool be, Bytes tail = {}) : p(Build(e, be, std::move(tail))) {
        uint16_t order = be ? ORDER_MM : ORDER_II;
        // Offset 10 is the directory at 8 plus its two-byte entry count. The entry has to be read
        // before FillTField, which works from de and not from the file's bytes alone.
        EXPECT_EQ(GtTiffEntry(p.get(), order, 10, &de), 0);
        st = FillTField(p.get(), order, &de, 10, &f);
    }
    // Freeing here lets a test close the scope around Filled and then ask its BlockWatch for zero
    // live blocks.
    ~Filled() { Free(f); }
    static Bytes Build(const th::Entry &e, bool be, Bytes tail) {
        th::Tiff t;
        t.bigEndian = be;
        th::Dir &d = t.dirs.emplace_back();
        d.stripTags = th::StripTags::None;
        d.entries = {e};
        t.tail = std::move(tail);
        return th::Build(t);  // the directory lands at 8: the entry at 10
    }
};

// The talloc column follows from the byte count: {8, 9} as SHORTs is 4 bytes and stays in val, {8,
// 9, 10} is 6 and needs a block, and one rational is 8 and needs one too. Each row runs in both
// byte orders and must give the same numbers.
TEST(FillTField, StorageRuleInBothOrders) {
    struct Case {
        th::Entry e;
        int talloc;
        std::vector<uint32_t> values;
    } cases[] = {
        {th::E(258, TT_SHORT, {8, 9}), 0, {8, 9}},
        {th::E(258, TT_SHORT, {8, 9, 10}), 1, {8, 9, 10}},
        {th::E(300, TT_BYTE, {1, 2, 3, 4}), 0, {1, 2, 3, 4}},
        {th::E(300, TT_BYTE, {1, 2, 3, 4, 5}), 1, {1, 2, 3, 4, 5}},
        {th::E(273, TT_LONG, {0x12345678}), 0, {0x12345678}},
        {th::E(273, TT_LONG, {7, 0x80000000u}), 1, {7, 0x80000000u}},
        {th::E(282, TT_RATIONAL, {300, 1}), 1, {300, 1}},
        {th::E(330, TT_IFD, {0x01020304}), 0, {0x01020304}},
        {th::E(330, TT_IFD, {8, 0x80000000u}), 1, {8, 0x80000000u}},
        {th::E(258, TT_SHORT, {}), 0, {}},
    };
    for (bool be : {false, true}) {
        for (auto &c : cases) {
            SCOPED_TRACE(testing::Message() << (be ? "MM " : "II ") << c.e.tag << " x" << c.e.count);
            // Declared outside the inner scope so that the live count at the end is taken after
            // Filled has released its block.
            sf::BlockWatch w;
            {
                Filled fl(c.e, be);
                ASSERT_EQ(fl.st, 0);
                EXPECT_EQ(fl.f.Texists, 1);
                EXPECT_EQ(fl.f.Talloc, c.talloc);
                EXPECT_EQ(fl.f.Ttag, c.e.tag);
                EXPECT_EQ(fl.f.Tlength, c.e.count);
                EXPECT_EQ(fl.f.Tentryoffset, 10u);
                ExpectBlockSizeKept(fl.f);
                // A rational is two LONGs, wider than the 32-bit numbers ValuesOf collects, so
                // numerator and denominator are read straight into an array.
                if (c.e.type == TT_RATIONAL) {
                    uint32_t q[2];
                    ASSERT_EQ(TField2Buf(&fl.f, q, 8), 0);
                    EXPECT_EQ(q[0], c.values[0]);
                    EXPECT_EQ(q[1], c.values[1]);
                } else {
                    EXPECT_EQ(ValuesOf(fl.f), c.values);
                }
                if (c.talloc) {
                    // val holds the first four bytes of the values.
                    uint8_t first[4];
                    ASSERT_EQ(TField2Buf(&fl.f, first, 4), 0);
                    GlobalLockGuard<uint8_t> g(fl.f.Thandle);
                    EXPECT_EQ(std::memcmp(g.get(), &fl.f.val, 4), 0);
                }
                EXPECT_EQ(w.locked(), 0);
            }
            EXPECT_EQ(w.live(), 0);
        }
    }
}

TEST(FillTField, AllocLockAndReadFailuresLeaveNoBlock) {
    th::Entry e = th::E(258, TT_SHORT, {8, 8, 8});
    struct {
        int failAlloc, failLock;
        bool badOffset;
        int16_t want;
    } cases[] = {{1, 0, false, ST_NOALLOC}, {0, 1, false, ST_NOLOCK}, {0, 0, true, ST_IOERR}};
    // Each row sets both failure counters, and the last one sets both to 0, so no armed failure is
    // left for the tests that follow.
    for (auto c : cases) {
        sf::BlockWatch w;
        // Three SHORTs need 6 bytes, which do not fit in the entry, so the offset is followed.
        // 5000 lies far past the end of this small file.
        th::Entry ee = c.badOffset ? th::AtOffset(258, TT_SHORT, 3, 5000) : e;
        sf::Proc p(Filled::Build(ee, false, {}));
        DIRENTRY de{};
        ASSERT_EQ(GtTiffEntry(p.get(), ORDER_II, 10, &de), 0);
        FlPlatFailAlloc(c.failAlloc);
        FlPlatFailLock(c.failLock);
        TFIELD f{};
        EXPECT_EQ(FillTField(p.get(), ORDER_II, &de, 10, &f), c.want);
        EXPECT_EQ(f.Talloc, 0);
        EXPECT_EQ(w.live(), 0);
        EXPECT_EQ(w.locked(), 0);
    }
}

TEST(FillTField, ValuesPastOneReadAreReadWhole) {
    // 40,000 LONGs = 160,000 bytes of values.
    std::vector<uint32_t> v(40000);
    // Every value differs from its neighbours and the later ones pass 65,535, so a piece read
    // twice, skipped or put in the wrong place shows up.
    for (uint32_t i = 0; i < v.size(); i++) v[i] = i * 3 + 1;
    for (bool be : {false, true}) {
        sf::BlockWatch w;
        Filled fl(th::E(273, TT_LONG, v), be);
        ASSERT_EQ(fl.st, 0);
        ASSERT_EQ(fl.f.Talloc, 1);
        // The block is compared directly because ValuesOf passes its length as 16 bits and cannot
        // carry 160,000 bytes.
        GlobalLockGuard<uint32_t> g(fl.f.Thandle);
        ASSERT_TRUE(g);
        for (uint32_t i = 0; i < v.size(); i++) ASSERT_EQ(g.get()[i], v[i]) << i;
    }
}

// The sizes are chosen to look harmless in 32-bit arithmetic: 0x20000001 rationals of 8 bytes wrap
// to just 8. In the last row it is the end that wraps, as 0xFFFFF000 + 70,000 comes to 65,904.
TEST(FillTField, CountsTheFileCannotHoldAreRefusedBeforeAllocating) {
    struct {
        uint32_t count;
        uint16_t type;
        uint32_t offset;
    } cases[] = {
        {0x40000000u, TT_LONG, 8},   // 4 GiB, wraps to 0 in 32 bits
        {0x20000001u, TT_RATIONAL, 8},
        {0x80000000u, TT_SHORT, 8},  // wraps to 0 in 32 bits
        {20000, TT_LONG, 8},         // 80,000 bytes in a file of a few hundred
        {70000, TT_BYTE, 0xFFFFF000u},
    };
    for (auto c : cases) {
        sf::BlockWatch w;
        sf::Proc p(Filled::Build(th::AtOffset(273, c.type, c.count, c.offset), false, Bytes(200, 0)));
        DIRENTRY de{};
        ASSERT_EQ(GtTiffEntry(p.get(), ORDER_II, 10, &de), 0);
        TFIELD f{};
        // Reset after the file and entry are set up, so the count of 0 below covers FillTField
        // alone and shows that the refusal comes before any allocation.
        FlPlatResetCounts();
        EXPECT_EQ(FillTField(p.get(), ORDER_II, &de, 10, &f), ST_IOERR) << c.count;
        EXPECT_EQ(FlPlatAllocCalls(), 0);
        EXPECT_EQ(f.Talloc, 0);
        EXPECT_EQ(w.live(), 0);
    }
}

// Values that begin inside the file but run past its end are accepted, unlike an offset that lies
// wholly outside, which gives ST_IOERR above.
TEST(FillTField, ShortValuesCutByTheEndReadAsZeros) {
    // Three SHORTs whose last one lies past the end of the file.
    Bytes f = Filled::Build(th::AtOffset(258, TT_SHORT, 3, 0), false, {});
    // The old end of the file, where the three bytes pushed next will start.
    const uint32_t at = static_cast<uint32_t>(f.size());
    f.push_back(8);
    f.push_back(0);
    f.push_back(9);
    // the entry's value offset is patched to the tail
    std::memcpy(f.data() + 10 + 8, &at, 4);
    sf::Proc p(f);
    DIRENTRY de{};
    ASSERT_EQ(GtTiffEntry(p.get(), ORDER_II, 10, &de), 0);
    TFIELD t{};
    ASSERT_EQ(FillTField(p.get(), ORDER_II, &de, 10, &t), 0);
    // Six bytes are wanted and 08 00 09 are there: the first SHORT is whole, the second gets a
    // zero high byte and the third is all zeros.
    EXPECT_EQ(ValuesOf(t), (std::vector<uint32_t>{8, 9, 0}));
    Free(t);
}

// Values too large for the target are held at its maximum, not cut to their low bits, so LONG
// 70000 becomes 65535 and not 4464. Storage follows the new size: three BYTEs move from val to a
// block, two LONGs from a block to val.
TEST(TypeConvert, PairsAndSaturation) {
    struct Case {
        const char *name;
        uint16_t from;
        std::vector<uint32_t> in;
        uint16_t to;
        int16_t st;
        std::vector<uint32_t> out;
        int talloc;
    } cases[] = {
        {"LONG 70000 to SHORT", TT_LONG, {70000}, TT_SHORT, 0, {65535}, 0},
        {"SHORT 300 to BYTE", TT_SHORT, {300}, TT_BYTE, 0, {255}, 0},
        {"LONG 300 to BYTE", TT_LONG, {300}, TT_BYTE, 0, {255}, 0},
        {"BYTE 200 to LONG", TT_BYTE, {200}, TT_LONG, 0, {200}, 0},
        {"3 BYTEs to SHORT", TT_BYTE, {1, 2, 200}, TT_SHORT, 0, {1, 2, 200}, 1},
        {"2 LONGs to SHORT", TT_LONG, {5, 0x10000}, TT_SHORT, 0, {5, 65535}, 0},
        {"5 SHORTs to LONG", TT_SHORT, {1, 2, 3, 4, 65535}, TT_LONG, 0, {1, 2, 3, 4, 65535}, 1},
        {"2 SHORTs to BYTE", TT_SHORT, {256, 255}, TT_BYTE, 0, {255, 255}, 0},
        {"0 LONGs to SHORT", TT_LONG, {}, TT_SHORT, 0, {}, 0},
        {"0 SHORTs to BYTE", TT_SHORT, {}, TT_BYTE, 0, {}, 0},
        {"0 BYTEs to LONG", TT_BYTE, {}, TT_LONG, 0, {}, 0},
        {"ASCII to SHORT", TT_ASCII, {'a', 'b', 'c', 'd', 'e'}, TT_SHORT, 1, {}, 1},
        {"SHORT to ASCII", TT_SHORT, {1}, TT_ASCII, 1, {}, 0},
        {"RATIONAL to LONG", TT_RATIONAL, {1, 1}, TT_LONG, 1, {}, 1},
        {"RATIONAL to type 6", TT_RATIONAL, {1, 1}, TT_6, 1, {}, 1},
        {"LONG to type 0x8000", TT_LONG, {1}, TT_8000, 1, {}, 0},
        {"type 7 to SHORT", 7, {1}, TT_SHORT, 1, {}, 0},
        {"IFD to LONG", TT_IFD, {0x12345678}, TT_LONG, 0, {0x12345678}, 0},
        {"3 IFDs to LONG", TT_IFD, {8, 900, 70000}, TT_LONG, 0, {8, 900, 70000}, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        sf::BlockWatch w;
        TFIELD f = MakeField(c.from, c.in);
        // Kept for the refused conversions, which must leave the whole structure as it was, handle
        // included.
        const TFIELD before = f;
        EXPECT_EQ(TypeConvert(&f, c.to), c.st);
        if (c.st == 0) {
            EXPECT_EQ(f.Ttype, c.to);
            EXPECT_EQ(f.Talloc, c.talloc);
            ExpectBlockSizeKept(f);
            EXPECT_EQ(ValuesOf(f), c.out);
            if (f.Talloc) {
                GlobalLockGuard<uint8_t> g(f.Thandle);
                EXPECT_EQ(std::memcmp(g.get(), &f.val, 4), 0);
            }
        } else {
            EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
        }
        EXPECT_EQ(w.locked(), 0);
        // One block at most may remain: a converted field has released its old block, and one that
        // moved into val has none.
        EXPECT_EQ(w.live(), f.Talloc ? 1 : 0);
        Free(f);
    }
}

// Division drops the fraction, so 7/2 gives 3. A zero denominator gives 0 instead of a fault, and
// 200000/1 is held at 65535.
TEST(TypeConvert, RationalToShortGivesTheQuotient) {
    sf::BlockWatch w;
    TFIELD f = MakeField(TT_RATIONAL, {300, 1, 7, 2, 5, 0, 200000, 1, 0, 9});
    ASSERT_EQ(TypeConvert(&f, TT_SHORT), 0);
    EXPECT_EQ(f.Ttype, TT_SHORT);
    EXPECT_EQ(ValuesOf(f), (std::vector<uint32_t>{300, 3, 0, 65535, 0}));
    // A single rational moves into val.
    TFIELD g = MakeField(TT_RATIONAL, {72, 1});
    ASSERT_EQ(TypeConvert(&g, TT_SHORT), 0);
    // One SHORT needs two bytes, so the rational's 8-byte block is gone and g needs no Free. Only
    // f, with five SHORTs in 10 bytes, still owns one.
    EXPECT_EQ(g.Talloc, 0);
    EXPECT_EQ(g.val.Tword[0], 72);
    Free(f);
    EXPECT_EQ(w.live(), 0);
}

TEST(TypeConvert, SameTypeAndBrokenStorage) {
    sf::BlockWatch w;
    TFIELD r = MakeField(TT_RATIONAL, {1, 2});
    const TFIELD before = r;
    // Converting to the type a field already has succeeds without touching it, even for a
    // rational, which the table above refuses to turn into a LONG.
    EXPECT_EQ(TypeConvert(&r, TT_RATIONAL), 0);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
    Free(r);

    // Values that fit in val, yet a block; values that do not, and none.
    TFIELD a = MakeField(TT_SHORT, {1, 2, 3});
    // One SHORT is 2 bytes and belongs in val, yet Talloc still claims a block. TypeConvert
    // refuses the contradiction and does not choose between the two.
    a.Tlength = 1;
    EXPECT_EQ(TypeConvert(&a, TT_LONG), 1);
    Free(a);
    TFIELD b = MakeField(TT_SHORT, {1});
    b.Tlength = 100;
    EXPECT_EQ(TypeConvert(&b, TT_LONG), 1);
    // A block smaller than its count says.
    TFIELD c = MakeField(TT_SHORT, {1, 2, 3});
    // 1000 SHORTs would take 2000 bytes from a block of 6, so trusting the count would read past
    // its end.
    c.Tlength = 1000;
    EXPECT_EQ(TypeConvert(&c, TT_LONG), 1);
    Free(c);
    EXPECT_EQ(w.live(), 0);
}

// The failure numbers show the order of steps: lock the source, allocate the destination, lock the
// destination. BYTE values sit in val and need no source lock, so there the destination's lock is
// already the first.
TEST(TypeConvert, BlockFailuresLeaveTheFieldAsItWas) {
    struct {
        std::vector<uint32_t> in;
        uint16_t from, to;
        int failAlloc, failLock;
        int16_t want;
    } cases[] = {
        {{1, 2, 3}, TT_SHORT, TT_LONG, 0, 1, ST_NOLOCK},   // source lock
        {{1, 2, 3}, TT_SHORT, TT_LONG, 1, 0, ST_NOALLOC},  // destination block
        {{1, 2, 3}, TT_SHORT, TT_LONG, 0, 2, ST_NOLOCK},   // destination lock
        {{1, 2, 3}, TT_BYTE, TT_LONG, 1, 0, ST_NOALLOC},   // source in val
        {{1, 2, 3}, TT_BYTE, TT_LONG, 0, 1, ST_NOLOCK},
    };
    for (auto c : cases) {
        sf::BlockWatch w;
        TFIELD f = MakeField(c.from, c.in);
        const TFIELD before = f;
        // Armed only after MakeField, which allocates and locks a block of its own and would use
        // up the failure.
        FlPlatFailAlloc(c.failAlloc);
        FlPlatFailLock(c.failLock);
        EXPECT_EQ(TypeConvert(&f, c.to), c.want);
        FlPlatFailAlloc(0);
        FlPlatFailLock(0);
        EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
        EXPECT_EQ(w.locked(), 0);
        // A SHORT row keeps its source block and a BYTE row has none, so a destination block left
        // behind by a failed step would show here.
        EXPECT_EQ(w.live(), f.Talloc ? 1 : 0);
        Free(f);
    }
}

TEST(TField2Buf, CopiesAtMostMax) {
    TFIELD absent{};
    uint8_t buf[16] = {};
    EXPECT_EQ(TField2Buf(&absent, buf, 4), 1);

    TFIELD l = MakeField(TT_LONG, {0x04030201});
    std::memset(buf, 0xEE, sizeof buf);
    // The limit may fall inside a value: two bytes of 0x04030201 are copied, and the 0xEE behind
    // them shows that the third was not written.
    EXPECT_EQ(TField2Buf(&l, buf, 2), 0);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{1, 2, 0xEE}));

    sf::BlockWatch w;
    TFIELD s = MakeField(TT_SHORT, {1, 2, 3, 4});
    std::memset(buf, 0xEE, sizeof buf);
    // The field's own size is a limit too: 16 bytes are allowed, 8 are held, and the ninth stays
    // 0xEE.
    EXPECT_EQ(TField2Buf(&s, buf, 16), 0);
    EXPECT_EQ(Bytes(buf, buf + 9), (Bytes{1, 0, 2, 0, 3, 0, 4, 0, 0xEE}));
    FlPlatFailLock(1);
    EXPECT_EQ(TField2Buf(&s, buf, 16), 3);
    FlPlatFailLock(0);
    EXPECT_EQ(w.locked(), 0);
    Free(s);
}

TEST(GtMaxTLong, LargestValueAndStatuses) {
    sf::BlockWatch w;
    IMAG x;
    InitImag(&x);
    uint32_t m = 77;
    EXPECT_EQ(GtMaxTLong(&x, TS_STRIPBYTECOUNTS, &m), 1);  // type never set
    // A LONG type with no values gives 24, distinct from the 1 for an unset type. The 77 in m
    // shows that a failure leaves the caller's number alone.
    x.tf[TS_STRIPBYTECOUNTS].Ttype = TT_LONG;
    EXPECT_EQ(GtMaxTLong(&x, TS_STRIPBYTECOUNTS, &m), 24);
    EXPECT_EQ(m, 77u);

    x.tf[TS_STRIPBYTECOUNTS] = MakeField(TT_LONG, {5, 900, 17});
    EXPECT_EQ(GtMaxTLong(&x, TS_STRIPBYTECOUNTS, &m), 0);
    EXPECT_EQ(m, 900u);
    FlPlatFailLock(1);
    m = 77;
    EXPECT_EQ(GtMaxTLong(&x, TS_STRIPBYTECOUNTS, &m), 3);
    EXPECT_EQ(m, 77u);
    FlPlatFailLock(0);

    x.tf[TS_STRIPOFFSETS] = MakeField(TT_LONG, {123456});
    EXPECT_EQ(GtMaxTLong(&x, TS_STRIPOFFSETS, &m), 0);
    EXPECT_EQ(m, 123456u);
    x.tf[TS_ROWSPERSTRIP] = MakeField(TT_SHORT, {8});
    // The slot holds a value, but a SHORT one, and only LONG fields are searched. Slot 40 gets the
    // same status.
    EXPECT_EQ(GtMaxTLong(&x, TS_ROWSPERSTRIP, &m), 1);
    EXPECT_EQ(GtMaxTLong(&x, 40, &m), 1);

    // A derived field marked allocated without a block.
    x.tf[TS_T4OPTIONS] = TFIELD{1, 1, 292, TT_LONG, 3, nullptr, 0, {}, 0};
    // A missing handle gives the same status as a failed lock. CheckTiff leaves StripByteCounts in
    // this state when it cannot build them.
    EXPECT_EQ(GtMaxTLong(&x, TS_T4OPTIONS, &m), 3);
    x.tf[TS_T4OPTIONS] = TFIELD{};
    // Closing the image releases the blocks its fields own, here the one behind the three byte
    // counts.
    CloseImag(&x);
    EXPECT_EQ(w.live(), 0);
    EXPECT_EQ(w.locked(), 0);
}

TEST(GetItLockIt, FailuresReleaseAndClear) {
    sf::BlockWatch w;
    // Any non-null value will do: it shows that a failure writes null to the handle and does not
    // leave the caller's old one.
    HGLOBAL h = reinterpret_cast<HGLOBAL>(1);
    void *lp = nullptr;
    FlPlatFailAlloc(1);
    EXPECT_EQ(GetItLockIt(16, &h, &lp), 2);
    EXPECT_EQ(h, nullptr);
    FlPlatFailLock(1);
    // Here the allocation worked and only the lock failed, so the block has to be released before
    // returning. The live count below checks that.
    EXPECT_EQ(GetItLockIt(16, &h, &lp), 3);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(w.live(), 0);
    ASSERT_EQ(GetItLockIt(16, &h, &lp), 0);
    EXPECT_EQ(w.locked(), 1);
    UnlockItFreeIt(h);
    EXPECT_EQ(w.live(), 0);
    EXPECT_EQ(w.locked(), 0);
}

}  // namespace
