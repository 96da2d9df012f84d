// LZW decoder: code widths, Clear codes, the end of the bytes, string
// decoding (the KwKwK case, long strings, bad codes, the output bound),
// decoding in turns into windows, where damage begins, and the image
// record's entry points.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "flplat_test.h"
#include "flblock.h"
#include "lzw.h"
#include "tiffstrip.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Codes = std::vector<uint16_t>;

// ---- fixtures --------------------------------------------------------------

// A movable block holding bytes, with `slack` bytes of 0xEE after them.
HGLOBAL BlockOf(const Bytes &b, size_t slack = 0) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, b.size() + slack);
    GlobalLockGuard<uint8_t> p(h);
    if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
    std::memset(p.get() + b.size(), 0xEE, slack);
    return h;
}

Bytes BytesOf(HGLOBAL h) {
    GlobalLockGuard<uint8_t> p(h);
    return Bytes(p.get(), p.get() + GlobalSize(h));
}

// Packs codes most significant bit first at the widths the decoder expects:
// 9 bits after a Clear code, one bit more once 254, 766 and 1790 codes have
// followed it.
Bytes Pack(const Codes &codes) {
    Bytes out;
    uint32_t acc = 0, nacc = 0, width = 9, next = LZW_FIRST_FREE;
    for (uint16_t c : codes) {
        acc = (acc << width) | c;
        nacc += width;
        while (nacc >= 8) {
            out.push_back(static_cast<uint8_t>(acc >> (nacc - 8)));
            nacc -= 8;
        }
        acc &= (1u << nacc) - 1;
        if (c == LZW_CLEAR) {
            width = 9;
            next = LZW_FIRST_FREE;
        } else if (++next == (1u << width) && width < 12) {
            ++width;
        }
    }
    if (nacc) out.push_back(static_cast<uint8_t>(acc << (8 - nacc)));
    return out;
}

struct EncodeOptions {
    uint32_t clearAfter = 3837;  // data codes after which a Clear code is sent
    bool greedy = true;          // longest match; otherwise one code per byte
};

// A straightforward TIFF LZW encoder, for round trips: every code but the
// last of a Clear period defines the next free entry as its string followed
// by the first byte of the string that comes next, until the table is full.
Codes EncodeCodes(const Bytes &in, EncodeOptions o = {}) {
    Codes out{LZW_CLEAR};
    std::map<uint32_t, uint16_t> dict;  // (code << 8 | byte) -> code
    uint32_t next = LZW_FIRST_FREE, sent = 0;
    int32_t w = -1;
    for (uint8_t c : in) {
        if (w < 0) {
            w = c;
            continue;
        }
        const uint32_t key = static_cast<uint32_t>(w) << 8 | c;
        if (o.greedy) {
            auto it = dict.find(key);
            if (it != dict.end()) {
                w = it->second;
                continue;
            }
        }
        out.push_back(static_cast<uint16_t>(w));
        if (++sent == o.clearAfter) {
            out.push_back(LZW_CLEAR);
            dict.clear();
            next = LZW_FIRST_FREE;
            sent = 0;
        } else if (o.greedy && next < LZW_TABLE_ENTRIES) {
            dict[key] = static_cast<uint16_t>(next++);
        }
        w = c;
    }
    if (w >= 0) out.push_back(static_cast<uint16_t>(w));
    out.push_back(LZW_EOI);
    return out;
}

Bytes Encode(const Bytes &in, EncodeOptions o = {}) { return Pack(EncodeCodes(in, o)); }

Bytes Noise(size_t n, uint32_t seed, int levels = 256) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &v : b) v = static_cast<uint8_t>(rng() % levels);
    return b;
}

// A photo-like row pattern: a smooth ramp with a little noise.
Bytes Smooth(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>((i / 7) + rng() % 3);
    return b;
}

// The codes of a chunk, read bit by bit at the widths of Pack: the fixture's
// own check that Pack wrote what a test means.
Codes ReadCodes(const Bytes &chunk) {
    Codes codes;
    size_t bit = 0;
    uint32_t width = 9, next = LZW_FIRST_FREE;
    while (bit + width <= chunk.size() * 8) {
        uint32_t c = 0;
        for (uint32_t i = 0; i < width; i++, bit++) c = c << 1 | ((chunk[bit / 8] >> (7 - bit % 8)) & 1);
        codes.push_back(static_cast<uint16_t>(c));
        if (c == LZW_EOI) break;
        if (c == LZW_CLEAR) {
            width = 9;
            next = LZW_FIRST_FREE;
        } else if (++next == (1u << width) && width < 12) {
            ++width;
        }
    }
    return codes;
}

// The decoder's blocks for strips of up to maxOut bytes, freed at the end.
struct Decoder {
    HGLOBAL hTable = nullptr, hCodes = nullptr;
    explicit Decoder(uint32_t maxOut) { EXPECT_EQ(LzwDeOpen(maxOut, &hTable, &hCodes), ST_OK); }
    ~Decoder() { LzwDeClose(hCodes, hTable); }

    // Decodes a chunk into an output block of `expected` bytes plus 16
    // bytes of 0xEE; returns the status, and the output (slack included).
    int16_t Run(const Bytes &chunk, uint32_t expected, Bytes *out, size_t cmSlack = 0) {
        HGLOBAL hCm = BlockOf(chunk, cmSlack);
        HGLOBAL hUn = BlockOf(Bytes(expected, 0xAA), 16);
        const int16_t st = LzwDeChunk(hCm, chunk.size() + cmSlack, static_cast<uint32_t>(chunk.size()), hCodes, hTable,
                                      expected, hUn, expected + 16);
        *out = BytesOf(hUn);
        EXPECT_EQ(BytesOf(hCm), [&] {
            Bytes b = chunk;
            b.insert(b.end(), cmSlack, 0xEE);
            return b;
        }()) << "the chunk is read, never changed";
        GlobalFree(hCm);
        GlobalFree(hUn);
        return st;
    }

    // The decode's own status over a chunk (the strip reader sees 0), and
    // the bytes it wrote before it stopped.
    int16_t DecodeStatus(const Bytes &chunk, uint32_t expected, Bytes *out, uint32_t *written = nullptr) {
        HGLOBAL hCm = BlockOf(chunk);
        out->assign(expected + 16, 0xAA);
        int16_t inner = -1;
        uint32_t n = 0;
        EXPECT_EQ(LzwDePChunk(hCm, chunk.size(), static_cast<uint32_t>(chunk.size()), hCodes, hTable, expected,
                              out->data(), &n, &inner),
                  ST_OK);
        if (written) *written = n;
        GlobalFree(hCm);
        return inner;
    }

    // Where a bad code stopped the decoding, decoded whole and in windows
    // of `window` bytes (the same, or a failure is added).
    uint32_t DamageFrom(const Bytes &chunk, uint32_t expected, uint32_t window) {
        GlobalLockGuard<LZWTABLE> t(hTable);
        uint32_t from[2];
        for (int k = 0; k < 2; k++) {
            LZWSTRIP s;
            LzwStripBegin(&s, chunk.data(), chunk.size());
            Bytes out(expected);
            const uint32_t w = k == 0 ? expected : window;
            for (uint32_t base = 0; s.phase != LZW_PHASE_DONE && base < expected; base = s.written) {
                const uint32_t end = std::min(base + w, expected);
                LzwStripDecode(&s, t.get(), chunk.data(), chunk.size(), out.data(), base, end, expected);
                if (s.written == base && s.phase != LZW_PHASE_DONE) break;
            }
            from[k] = s.damageFrom;
        }
        EXPECT_EQ(from[0], from[1]) << "windows of " << window;
        return from[0];
    }

    // Decodes a chunk in turns, into windows of the sizes `windows` gives in
    // turn (the last one repeated), each window a fresh buffer that holds
    // only its own bytes; returns the bytes of all windows in order, zeros
    // up to `expected` where the decode ended early.
    Bytes InWindows(const Bytes &chunk, uint32_t expected, const std::vector<uint32_t> &windows) {
        GlobalLockGuard<LZWTABLE> t(hTable);
        LZWSTRIP s;
        LzwStripBegin(&s, chunk.data(), chunk.size());
        Bytes all;
        uint32_t base = 0;
        for (size_t turn = 0; s.phase != LZW_PHASE_DONE && base < expected; turn++) {
            const uint32_t w = windows[std::min(turn, windows.size() - 1)];
            const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{base} + w, expected));
            Bytes win(end - base, 0xCC);
            EXPECT_EQ(LzwStripDecode(&s, t.get(), chunk.data(), chunk.size(), win.data(), base, end, expected), ST_OK);
            EXPECT_GE(s.written, base);
            EXPECT_LE(s.written, end);
            all.insert(all.end(), win.begin(), win.begin() + (s.written - base));
            if (s.written == base && s.phase != LZW_PHASE_DONE) {
                ADD_FAILURE() << "no progress at " << base;
                break;
            }
            base = s.written;
        }
        all.resize(expected, 0);
        return all;
    }
};

Bytes WithTail(Bytes b, size_t zeros, size_t slack = 16) {
    b.insert(b.end(), zeros, 0x00);
    b.insert(b.end(), slack, 0xEE);
    return b;
}

// ---- the worked example and its variants --------------------------------

// Codes 256 65 66 258 260 257 at 9 bits:
//   256 Clear
//   65  'A'                      (no entry)
//   66  'B'                      258 = "AB"
//   258 "AB"                     259 = "BA"
//   260 the entry it defines:    260 = "AB" + 'A' = "ABA"
//   257 EOI
const Bytes kAbab = {0x80, 0x10, 0x48, 0x50, 0x28, 0x24, 0x04};
const Bytes kAbabOut = {0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x41};

TEST(LzwExample, SevenBytesExpandToTheirCodesAndDecode) {
    Decoder d(7);
    const Codes codes = ReadCodes(kAbab);
    EXPECT_EQ(codes, (Codes{256, 65, 66, 258, 260, 257}));
    EXPECT_EQ(Pack(codes), kAbab);
    Bytes out;
    EXPECT_EQ(d.Run(kAbab, 7, &out), ST_OK);
    EXPECT_EQ(out, WithTail(kAbabOut, 0));
}

struct CodeCase {
    const char *name;
    Codes codes;
    uint32_t expected;      // dwOutExpected
    int16_t decodeStatus;   // the decode's own status
    Bytes out;              // bytes before the zeros that fill the rest
};

class LzwCodeCases : public ::testing::TestWithParam<CodeCase> {};

TEST_P(LzwCodeCases, Decode) {
    const CodeCase &c = GetParam();
    const Bytes chunk = Pack(c.codes);
    Decoder d(c.expected + 8);
    Bytes out;
    EXPECT_EQ(d.Run(chunk, c.expected, &out), ST_OK) << "the strip reader sees success";
    EXPECT_EQ(out, WithTail(c.out, c.expected - c.out.size()));
    EXPECT_EQ(d.DecodeStatus(chunk, c.expected, &out), c.decodeStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LzwCodeCases,
    ::testing::Values(
        CodeCase{"DoubleClearAtStart", {256, 256, 65, 66, 258, 260, 257}, 7, ST_OK, kAbabOut},
        CodeCase{"ClearThenEoiWritesNothing", {256, 257}, 4, ST_OK, {}},
        CodeCase{"NoLeadingClear", {65, 66, 257}, 4, ST_LZW_NOCLEAR, {}},
        // The output bound cuts the string of 260 after its first byte.
        CodeCase{"LongerThanExpected", {256, 65, 66, 258, 260, 257}, 5, ST_LZW_BAD, {0x41, 0x42, 0x41, 0x42, 0x41}},
        CodeCase{"ExactlyExpected", {256, 65, 66, 258, 260, 257}, 7, ST_OK, kAbabOut},
        CodeCase{"OneByteCodePastTheBound", {256, 65, 66, 256, 67, 257}, 2, ST_LZW_BAD, {0x41, 0x42}},
        // An early EOI: the rest of the strip is set to 0.
        CodeCase{"EarlyEoi", {256, 65, 66, 257}, 10, ST_OK, {0x41, 0x42}},
        // 261 is above the next free entry (260).
        CodeCase{"CodeAboveNextFree", {256, 65, 66, 258, 261, 66, 257}, 10, ST_LZW_BAD, {0x41, 0x42, 0x41, 0x42}},
        CodeCase{"StringCodeAfterClear", {256, 65, 66, 256, 258, 257}, 10, ST_LZW_BAD, {0x41, 0x42}},
        // A Clear code in mid-strip forgets the entries made before it:
        // after it, 259 is not defined yet.
        CodeCase{"ClearInMidStrip",
                 {256, 65, 66, 258, 256, 67, 259, 257},
                 12,
                 ST_LZW_BAD,
                 {0x41, 0x42, 0x41, 0x42, 0x43}},
        CodeCase{"ClearInMidStripKwKwK",
                 {256, 65, 66, 258, 256, 67, 258, 68, 257},
                 12,
                 ST_OK,
                 {0x41, 0x42, 0x41, 0x42, 0x43, 0x43, 0x43, 0x44}},
        CodeCase{"ClearJustBeforeEoi", {256, 65, 256, 257}, 3, ST_OK, {0x41}}),
    [](const auto &tp) { return std::string(tp.param.name); });

TEST(LzwExample, GetMask) {
    EXPECT_EQ(GetMask(9), 0x01FF);
    EXPECT_EQ(GetMask(10), 0x03FF);
    EXPECT_EQ(GetMask(11), 0x07FF);
    EXPECT_EQ(GetMask(12), 0x0FFF);
    EXPECT_EQ(GetMask(0), 0x0000);
    EXPECT_EQ(GetMask(16), 0xFFFF);
}

// ---- code widths ------------------------------------------------------------

// k one-byte codes after a Clear code, each at the width of its position;
// a decoder whose width schedule is off by one code reads garbage.
TEST(LzwWidths, WidthGrowsAtCodes255_767_1791) {
    for (uint32_t k : {253u, 254u, 255u, 256u, 765u, 766u, 767u, 768u, 1789u, 1790u, 1791u, 1792u, 3837u}) {
        const Bytes data = Noise(k, k);
        const Codes codes = EncodeCodes(data, {.clearAfter = 100000, .greedy = false});
        ASSERT_EQ(codes.size(), k + 2);
        ASSERT_EQ(ReadCodes(Pack(codes)), codes) << k;
        Decoder d(k);
        Bytes out;
        EXPECT_EQ(d.Run(Pack(codes), k, &out), ST_OK);
        EXPECT_EQ(out, WithTail(data, 0)) << k;
    }
}

TEST(LzwWidths, BitLengthOfEachStretch) {
    // 1 + 254 codes at 9 bits, then the EOI at 10 bits.
    Codes codes{256};
    for (int i = 0; i < 254; i++) codes.push_back(static_cast<uint16_t>(i));
    codes.push_back(257);
    EXPECT_EQ(Pack(codes).size(), (9 * 255 + 10 + 7) / 8);
}

// The table fills at the 3839th code after a Clear code (entry 4095).  Some
// encoders go on from there without a Clear code: the codes stay 12 bits
// wide and are decoded through the full table, defining nothing, until the
// next Clear code.  Each stream is decoded in one turn and in turns into
// small windows; the decode itself reports success.
TEST(LzwFullTable, DecodesPastTheLastEntry) {
    struct Case {
        const char *name;
        Bytes data;
        EncodeOptions opt;
    } cases[] = {
        // One-byte codes: the last entry is defined by the 3839th.
        {"EndsAtTheLastEntry", Noise(3839, 5), {.clearAfter = 100000, .greedy = false}},
        {"OneCodePastIt", Noise(3840, 6), {.clearAfter = 100000, .greedy = false}},
        {"ManyCodesPastIt", Noise(9000, 7), {.clearAfter = 100000, .greedy = false}},
        // Longest matches through a full table, with strings defined before
        // it filled.
        {"Greedy", Smooth(120000, 8), {.clearAfter = 100000}},
        // The table fills, 1000 codes follow, then a Clear code starts a new
        // table that fills again.
        {"FullThenClear", Noise(12000, 9), {.clearAfter = 4839, .greedy = false}},
    };
    for (const Case &c : cases) {
        const Bytes chunk = Encode(c.data, c.opt);
        const uint32_t n = static_cast<uint32_t>(c.data.size());
        Decoder d(n);
        Bytes out;
        EXPECT_EQ(d.Run(chunk, n, &out), ST_OK) << c.name;
        EXPECT_TRUE(out == WithTail(c.data, 0)) << c.name;
        EXPECT_TRUE(d.InWindows(chunk, n, {100}) == c.data) << c.name << " in turns";
        EXPECT_EQ(d.DecodeStatus(chunk, n, &out), ST_OK) << c.name;
    }
}

// Past a full table the codes still follow the rules after a Clear code:
// the first one must be a single byte, and no code may pass the next free
// entry.
TEST(LzwFullTable, BrokenStreamsAfterItKeepTheirStatus) {
    const Bytes data = Noise(3900, 10);
    Codes base = EncodeCodes(data, {.clearAfter = 100000, .greedy = false});
    base.pop_back();  // the EOI
    struct Case {
        const char *name;
        Codes tail;
        int16_t status;
        Bytes more;  // decoded after the data
    } cases[] = {
        {"Eoi", {257}, ST_OK, {}},
        {"ClearThenByte", {256, 65, 66, 258, 257}, ST_OK, {65, 66, 65, 66}},
        {"ClearThenString", {256, 258, 257}, ST_LZW_BAD, {}},
        {"ClearThenAboveNextFree", {256, 65, 66, 260, 257}, ST_LZW_BAD, {65, 66}},
    };
    for (const Case &c : cases) {
        Codes codes = base;
        codes.insert(codes.end(), c.tail.begin(), c.tail.end());
        const Bytes chunk = Pack(codes);
        Bytes want = data;
        want.insert(want.end(), c.more.begin(), c.more.end());
        const uint32_t n = static_cast<uint32_t>(want.size() + 10);
        Decoder d(n);
        Bytes out;
        EXPECT_EQ(d.Run(chunk, n, &out), ST_OK) << c.name << ": the strip reader sees success";
        EXPECT_EQ(out, WithTail(want, 10)) << c.name;
        EXPECT_EQ(d.DecodeStatus(chunk, n, &out), c.status) << c.name;
    }
}

// ---- round trips ------------------------------------------------------------

struct RoundTrip {
    const char *name;
    Bytes data;
    EncodeOptions opt;
};

class LzwRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(LzwRoundTrip, DecodesToTheSource) {
    const RoundTrip &c = GetParam();
    const Bytes chunk = Encode(c.data, c.opt);
    Decoder d(static_cast<uint32_t>(c.data.size()));
    Bytes out;
    ASSERT_EQ(d.Run(chunk, static_cast<uint32_t>(c.data.size()), &out), ST_OK);
    EXPECT_TRUE(out == WithTail(c.data, 0));
    Bytes direct;
    EXPECT_EQ(d.DecodeStatus(chunk, static_cast<uint32_t>(c.data.size()), &direct), ST_OK);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

Bytes Repeat(const Bytes &unit, size_t n) {
    Bytes b;
    while (b.size() < n) b.insert(b.end(), unit.begin(), unit.end());
    b.resize(n);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Data, LzwRoundTrip,
    ::testing::Values(
        RoundTrip{"Noise", Noise(50000, 1), {}},
        RoundTrip{"FewLevels", Noise(80000, 2, 4), {}},
        RoundTrip{"Smooth", Smooth(120000, 3), {}},
        // Many more codes than one table's worth, with a Clear code every 3837.
        RoundTrip{"MoreCodesThanTheBufferHolds", Noise(400000, 6), {}},
        RoundTrip{"ClearEvery100Codes", Noise(30000, 4, 8), {.clearAfter = 100}},
        RoundTrip{"ClearAfterEveryCode", Noise(3000, 5), {.clearAfter = 1}},
        // Strings of more than 255 bytes arise after 32,640 bytes with no
        // Clear code; these reach strings of about 3,800 bytes.
        RoundTrip{"LongStringsOfZeros", Bytes(2000000, 0), {}},
        RoundTrip{"LongStringsOfAPattern", Repeat({1, 2, 3}, 400000), {}},
        RoundTrip{"StringOf256", Bytes(32896, 7), {}},
        RoundTrip{"OneByte", Bytes{9}, {}},
        RoundTrip{"ThreeDistinctBytes", Bytes{1, 2, 3}, {}}),
    [](const auto &tp) { return std::string(tp.param.name); });

// A string of more than 255 bytes cut by the output bound.
TEST(LzwLongStrings, CutAtTheBound) {
    const Bytes data(100000, 0x33);
    const Bytes chunk = Encode(data);
    for (uint32_t expected : {33000u, 40000u, 99999u}) {
        Decoder d(100000);
        Bytes out;
        EXPECT_EQ(d.Run(chunk, expected, &out), ST_OK);
        EXPECT_EQ(out, WithTail(Bytes(expected, 0x33), 0, 16)) << expected;
    }
}

// Every output bound over strings of one to a few dozen bytes: the bytes
// within the bound are the data's, nothing is written past it.
TEST(LzwLongStrings, EveryBound) {
    Bytes data = Repeat({1, 2, 3, 4, 5, 6, 7}, 600);
    const Bytes tail = Noise(300, 31, 4);
    data.insert(data.end(), tail.begin(), tail.end());
    const Bytes chunk = Encode(data);
    Decoder d(static_cast<uint32_t>(data.size()));
    for (uint32_t expected = 0; expected <= data.size(); expected++) {
        Bytes out;
        ASSERT_EQ(d.Run(chunk, expected, &out), ST_OK);
        ASSERT_EQ(out, WithTail(Bytes(data.begin(), data.begin() + expected), 0)) << expected;
    }
}

// ---- turns, windows and the bytes of the chunk -----------------------------

// Every strip that decodes within the bytes the buffers are sized for
// decodes, however many Clear codes it carries (here about twice as many
// codes as bytes); a strip of twice that decodes as far as the bound.
TEST(LzwBuffers, ClearBeforeEveryCodeStillDecodes) {
    const Bytes data = Noise(1000, 6);
    Codes codes{256};
    for (uint8_t b : data) {
        codes.push_back(b);
        codes.push_back(256);
        codes.push_back(256);  // kept as one
    }
    codes.push_back(257);
    Decoder d(1000);
    Bytes out;
    ASSERT_EQ(d.Run(Pack(codes), 1000, &out), ST_OK);
    EXPECT_EQ(out, WithTail(data, 0));
    // Twice the data in a buffer sized for half of it.
    Codes twice = codes;
    twice.pop_back();
    twice.insert(twice.end(), codes.begin() + 1, codes.end());
    ASSERT_EQ(d.Run(Pack(twice), 1000, &out), ST_OK);
    EXPECT_EQ(out, WithTail(data, 0));
}

Bytes PackOldStyle(const Codes &codes);

// Decoded in turns into windows that hold only their own bytes (strings
// whose earlier copy lies in an earlier window are rebuilt through the
// prefix links, strings that cross a window's end are finished in the
// next): the same bytes as one whole decode, for every window size.
TEST(LzwBuffers, DecodedInTurnsIntoWindows) {
    struct Case {
        const char *name;
        Bytes chunk;
        uint32_t expected;
    };
    const Bytes pattern = Cat({Repeat({1, 2, 1, 2, 1}, 3000), Noise(2000, 51, 5), Bytes(40000, 7)});
    const std::vector<Case> cases = {
        {"Greedy", Encode(pattern), static_cast<uint32_t>(pattern.size())},
        {"ClearEvery3Codes", Encode(pattern, {.clearAfter = 3}), static_cast<uint32_t>(pattern.size())},
        {"ShortOutput", Encode(pattern), 5000},
        {"OldStyle", PackOldStyle(EncodeCodes(pattern)), static_cast<uint32_t>(pattern.size())},
        {"OldStylePastAFullTable", PackOldStyle(EncodeCodes(Noise(9000, 53), {.clearAfter = 100000, .greedy = false})),
         9000},
        {"PastAFullTable", Encode(pattern, {.clearAfter = 100000, .greedy = false}), static_cast<uint32_t>(pattern.size())},
        {"LongStrings", Encode(Bytes(300000, 4)), 300000},
    };
    for (const Case &c : cases) {
        Decoder d(c.expected);
        Bytes whole;
        ASSERT_EQ(d.Run(c.chunk, c.expected, &whole), ST_OK) << c.name;
        whole.resize(c.expected);
        for (const std::vector<uint32_t> &w : std::vector<std::vector<uint32_t>>{
                 {1}, {2}, {15}, {16}, {17}, {1000}, {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3000}}) {
            EXPECT_TRUE(d.InWindows(c.chunk, c.expected, w) == whole) << c.name << " " << w[0];
        }
    }
}

TEST(LzwBuffers, OddLengthChunkEndingInItsLastByte) {
    // 6 codes of 9 bits: 54 bits in 7 bytes, the last one partly used.
    ASSERT_EQ(kAbab.size() % 2, 1u);
    Decoder d(7);
    Bytes out;
    EXPECT_EQ(d.Run(kAbab, 7, &out, /*cmSlack=*/0), ST_OK);
    EXPECT_EQ(out, WithTail(kAbabOut, 0));
}

// A chunk whose bytes end before an EOI code decodes as far as its whole
// codes go; the blocks are exactly as large as the bytes, so a read past
// them is caught by the sanitizers.
TEST(LzwBuffers, ChunkEndingWithoutEoi) {
    const Bytes data = Smooth(20000, 8);
    const Bytes full = Encode(data);
    Decoder d(20000);
    for (size_t cut : {size_t(1), size_t(2), size_t(3), size_t(8), size_t(9), full.size() / 2, full.size() - 2,
                       full.size() - 1}) {
        const Bytes chunk(full.begin(), full.begin() + static_cast<long>(cut));
        Bytes out;
        EXPECT_EQ(d.Run(chunk, 20000, &out), ST_OK) << cut;
        // Whatever was decoded is a prefix of the data, the rest is 0.
        size_t n = 0;
        while (n < data.size() && out[n] == data[n]) n++;
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(n), out.begin() + 20000, [](uint8_t v) { return v == 0; }))
            << cut;
        if (cut > full.size() / 2 + 4) {
            EXPECT_GT(n, 0u) << cut;
        }
    }
}

// Old-style streams: codes least significant bit first, each width one
// code longer (the width grows when the decoder's next free entry reaches
// 512, 1024, 2048), at most 12 bits; their encoders stopped making entries
// when the table was full and went on without a Clear code.
Bytes PackOldStyle(const Codes &codes) {
    Bytes out;
    uint64_t acc = 0;
    uint32_t nacc = 0, width = 9, next = LZW_FIRST_FREE;
    for (uint16_t c : codes) {
        acc |= static_cast<uint64_t>(c) << nacc;
        nacc += width;
        while (nacc >= 8) {
            out.push_back(static_cast<uint8_t>(acc));
            acc >>= 8;
            nacc -= 8;
        }
        if (c == LZW_CLEAR) {
            width = 9;
            next = LZW_FIRST_FREE;
        } else if (++next == (1u << width) + 1 && width < 12) {
            ++width;
        }
    }
    if (nacc) out.push_back(static_cast<uint8_t>(acc));
    return out;
}

TEST(LzwOldStyle, RoundTrips) {
    struct Case {
        const char *name;
        Bytes data;
        EncodeOptions opt;
    } cases[] = {
        {"Greedy", Noise(40000, 21, 16), {}},
        {"LongStrings", Bytes(300000, 9), {}},
        // 6000 one-byte codes with no Clear code: the table fills at the
        // 3839th and the rest define nothing.
        {"PastAFullTable", Noise(6000, 22), {.clearAfter = 100000, .greedy = false}},
    };
    for (const Case &c : cases) {
        const Bytes chunk = PackOldStyle(EncodeCodes(c.data, c.opt));
        ASSERT_EQ(chunk[0], 0x00) << c.name;
        ASSERT_EQ(chunk[1] & 1, 1) << c.name;
        Decoder d(static_cast<uint32_t>(c.data.size()));
        Bytes out;
        EXPECT_EQ(d.Run(chunk, static_cast<uint32_t>(c.data.size()), &out), ST_OK) << c.name;
        EXPECT_TRUE(out == WithTail(c.data, 0)) << c.name;
    }
}

TEST(LzwOldStyle, TruncatedAndMutatedAreSafe) {
    const Bytes data = Repeat({1, 2, 3, 1, 2, 4}, 3000);
    const Bytes full = PackOldStyle(EncodeCodes(data));
    Decoder d(3000);
    std::mt19937 rng(23);
    for (size_t i = 2; i < full.size(); i += 3) {
        Bytes chunk = full;
        chunk[i] = static_cast<uint8_t>(rng());
        Bytes out;
        EXPECT_EQ(d.Run(chunk, 3000, &out), ST_OK);
        EXPECT_EQ(d.Run(Bytes(full.begin(), full.begin() + static_cast<long>(i)), 3000, &out), ST_OK);
    }
}

TEST(LzwBuffers, EmptyChunk) {
    Decoder d(16);
    Bytes out;
    EXPECT_EQ(d.Run({}, 16, &out), ST_OK);
    EXPECT_EQ(out, WithTail({}, 16));
}

// Every byte of a small valid chunk changed in turn, and every truncation:
// no status but 0 or 2001 reaches the caller, nothing is written past the
// bound, and no read leaves the chunk (under the sanitizers).
TEST(LzwBuffers, MutationSweep) {
    const Bytes data = Repeat({10, 20, 30, 10, 20, 40}, 600);
    const Bytes full = Encode(data, {.clearAfter = 50});
    Decoder d(600);
    std::mt19937 rng(11);
    for (size_t i = 0; i < full.size(); i++) {
        for (int k = 0; k < 3; k++) {
            Bytes chunk = full;
            chunk[i] = static_cast<uint8_t>(rng());
            Bytes out;
            const int16_t st = d.Run(chunk, 600, &out);
            EXPECT_TRUE(st == ST_OK || st == ST_LZW_BAD);
            EXPECT_TRUE(std::all_of(out.begin() + 600, out.end(), [](uint8_t v) { return v == 0xEE; }));
        }
        Bytes out;
        EXPECT_EQ(d.Run(Bytes(full.begin(), full.begin() + static_cast<long>(i)), 600, &out), ST_OK);
    }
}

// A plain reference: codes read bit by bit, strings kept whole.  Returns
// the output the strip reader gets (zeros where nothing was decoded), and
// in *damageFrom the bytes decoded before a bad code stopped it.
Bytes Reference(const Bytes &chunk, size_t expected, uint32_t *damageFrom = nullptr) {
    uint32_t dummy;
    if (damageFrom == nullptr) damageFrom = &dummy;
    *damageFrom = NO_DAMAGE;
    const Codes codes = ReadCodes(chunk);
    Bytes out;
    std::vector<Bytes> table(4096);
    for (int i = 0; i < 256; i++) table[i] = {static_cast<uint8_t>(i)};
    size_t empty = LZW_FIRST_FREE;
    int32_t old = -1;
    if (codes.empty() || codes[0] != LZW_CLEAR) {
        *damageFrom = 0;
        return Bytes(expected, 0);
    }
    for (uint16_t c : codes) {
        if (c == LZW_EOI) break;
        if (c == LZW_CLEAR) {
            empty = LZW_FIRST_FREE;
            old = -1;
            continue;
        }
        if (old < 0) {
            if (c >= LZW_FIRST_FREE) {
                if (out.size() < expected) *damageFrom = static_cast<uint32_t>(out.size());
                break;
            }
            out.push_back(static_cast<uint8_t>(c));
            old = c;
            continue;
        }
        if (c > empty) {
            if (out.size() < expected) *damageFrom = static_cast<uint32_t>(out.size());
            break;
        }
        Bytes str = c < empty ? table[c] : table[old];
        if (c == empty) str.push_back(table[old][0]);
        out.insert(out.end(), str.begin(), str.end());
        if (empty < 4096) {  // a full table defines nothing
            table[empty] = table[old];
            table[empty].push_back(str[0]);
            ++empty;
        }
        old = c;
        if (out.size() > expected) break;
    }
    out.resize(expected, 0);
    return out;
}

// Random and changed streams (bits flipped, codes replaced by any code,
// bytes cut off) decode exactly as the reference decodes them, whole and
// in turns into small windows, and a bad code is reported where the
// reference stops.
TEST(LzwBuffers, AgreesWithAReferenceOnChangedStreams) {
    std::mt19937 rng(41);
    const Bytes data = Cat({Repeat({10, 20, 30, 10, 20, 40}, 700), Noise(500, 42, 8), Bytes(900, 3)});
    const Codes codes = EncodeCodes(data, {.clearAfter = 700});
    const Bytes full = Pack(codes);
    Decoder d(static_cast<uint32_t>(data.size()));
    for (int k = 0; k < 1500; k++) {
        Bytes chunk = full;
        if (k % 2 == 0) {
            const int changes = 1 + static_cast<int>(rng() % 3);
            for (int j = 0; j < changes; j++) chunk[rng() % chunk.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        } else {
            Codes c = codes;
            const int changes = 1 + static_cast<int>(rng() % 4);
            for (int j = 0; j < changes; j++) c[1 + rng() % (c.size() - 1)] = static_cast<uint16_t>(rng() % 1024);
            chunk = Pack(c);
        }
        if (k % 5 == 0) chunk.resize(rng() % chunk.size());
        if (chunk.size() >= 2 && chunk[0] == 0 && (chunk[1] & 1)) continue;  // reads as old-style
        const uint32_t expected = static_cast<uint32_t>(k % 3 == 0 ? data.size() : rng() % data.size());
        Bytes out;
        const int16_t st = d.Run(chunk, expected, &out);
        out.resize(expected);
        uint32_t wantFrom = 0;
        const Bytes want = Reference(chunk, expected, &wantFrom);
        ASSERT_EQ(out, want) << "case " << k;
        EXPECT_TRUE(st == ST_OK || st == ST_LZW_BAD);
        if (st == ST_OK) {
            EXPECT_EQ(d.DamageFrom(chunk, expected, 1 + static_cast<uint32_t>(rng() % 40)), wantFrom) << "case " << k;
            EXPECT_TRUE(d.InWindows(chunk, expected, {1 + static_cast<uint32_t>(rng() % 40)}) == want) << "case " << k;
        }
    }
}

// ---- strips in any order, the image record ----------------------------------

TEST(LzwImage, StripsDecodeInAnyOrder) {
    const Bytes a = Noise(5000, 12, 16), b = Repeat({1, 1, 2}, 5000);
    const Bytes ca = Encode(a), cb = Encode(b);
    IMAG x{};
    ASSERT_EQ(ImLzwDeOpen(&x, 5000), ST_OK);
    ASSERT_NE(x.hDePrivate, nullptr);
    HGLOBAL hUn = GlobalAlloc(GMEM_MOVEABLE, 5000 + 128);
    for (const Bytes *c : {&ca, &cb, &ca, &cb, &cb}) {
        x.hCmStrip = BlockOf(*c, 16);
        x.dwCmStripBlockBytes = static_cast<uint32_t>(c->size() + 16);
        ASSERT_EQ(ImLzwDeStrip(&x, static_cast<uint32_t>(c->size()), 5000, hUn, 5000 + 128), ST_OK);
        Bytes out = BytesOf(hUn);
        out.resize(5000);
        EXPECT_EQ(out, c == &ca ? a : b);
        GlobalFreeAndClear(x.hCmStrip);
    }
    // A last strip shorter than the others.
    const Bytes s = Noise(700, 13);
    const Bytes cs = Encode(s);
    x.hCmStrip = BlockOf(cs, 16);
    x.dwCmStripBlockBytes = static_cast<uint32_t>(cs.size() + 16);
    ASSERT_EQ(ImLzwDeStrip(&x, static_cast<uint32_t>(cs.size()), 700, hUn, 5000 + 128), ST_OK);
    Bytes out = BytesOf(hUn);
    EXPECT_TRUE(std::equal(s.begin(), s.end(), out.begin()));
    GlobalFreeAndClear(x.hCmStrip);
    GlobalFree(hUn);
    EXPECT_EQ(ImLzwDeClose(&x), ST_OK);
    GlobalFreeAndClear(x.hDePrivate);
}

// Where a strip's decoding met a bad code: the bytes decoded before it
// (what the strip reader counts damaged rows from); a strip that decodes
// whole, or whose bad code comes only after all its bytes, has no damage.
TEST(LzwImage, WhereDamageBegins) {
    struct Case {
        const char *name;
        Codes codes;
        uint32_t expected;
        uint32_t from;
    } cases[] = {
        {"Whole", {256, 65, 66, 258, 260, 257}, 7, NO_DAMAGE},
        {"CodeAboveNextFree", {256, 65, 66, 258, 261, 66, 257}, 10, 4},
        {"StringCodeAfterClear", {256, 65, 66, 256, 258, 257}, 10, 2},
        {"NoLeadingClear", {65, 66, 257}, 4, 0},
        {"BadCodeAfterTheLastByte", {256, 65, 66, 258, 300, 257}, 4, NO_DAMAGE},
    };
    Decoder d(64);
    for (const Case &c : cases) {
        EXPECT_EQ(d.DamageFrom(Pack(c.codes), c.expected, 3), c.from) << c.name;
        // The strip reader's view: the decode's status and the bytes written.
        Bytes out;
        uint32_t written = 0;
        const int16_t st = d.DecodeStatus(Pack(c.codes), c.expected, &out, &written);
        if (c.from != NO_DAMAGE) {
            EXPECT_EQ(written, c.from) << c.name;
            EXPECT_NE(st, ST_OK) << c.name;
        }
    }
}

TEST(LzwImage, AllocationFailuresLeaveNothingBehind) {
    const long before = FlPlatLiveBlocks();
    for (long n = 1; n <= 2; n++) {
        IMAG x{};
        FlPlatFailAlloc(n);
        EXPECT_EQ(ImLzwDeOpen(&x, 1000), ST_NOMEM) << n;
        FlPlatFailAlloc(0);
        EXPECT_EQ(x.hDePrivate, nullptr);
        EXPECT_EQ(FlPlatLiveBlocks(), before);
    }
    HGLOBAL t = reinterpret_cast<HGLOBAL>(1), c = reinterpret_cast<HGLOBAL>(1);
    FlPlatFailAlloc(1);
    EXPECT_EQ(LzwDeOpen(1000, &t, &c), ST_NOMEM);
    FlPlatFailAlloc(0);
    EXPECT_EQ(FlPlatLiveBlocks(), before);
    // The decoder's memory does not grow with the strip: the table only.
    ASSERT_EQ(LzwDeOpen(0xFFFFFFFFu, &t, &c), ST_OK);
    EXPECT_EQ(GlobalSize(t), LZW_TABLE_BYTES);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(LzwDeClose(c, t), ST_OK);
    EXPECT_EQ(FlPlatLiveBlocks(), before);
    EXPECT_EQ(FlPlatLockedBlocks(), 0);
}

TEST(LzwImage, LockFailureIsReported) {
    IMAG x{};
    ASSERT_EQ(ImLzwDeOpen(&x, 64), ST_OK);
    x.hCmStrip = BlockOf(kAbab, 16);
    x.dwCmStripBlockBytes = static_cast<uint32_t>(kAbab.size() + 16);
    HGLOBAL hUn = GlobalAlloc(GMEM_MOVEABLE, 64 + 128);
    for (long n = 1; n <= 4; n++) {
        FlPlatFailLock(n);
        const int16_t st = ImLzwDeStrip(&x, static_cast<uint32_t>(kAbab.size()), 7, hUn, 64 + 128);
        FlPlatFailLock(0);
        EXPECT_TRUE(st == ST_OK || st == ST_NOMEM) << n;
        EXPECT_EQ(FlPlatLockedBlocks(), 0) << n;
    }
    GlobalFree(hUn);
    GlobalFreeAndClear(x.hCmStrip);
    ImLzwDeClose(&x);
    GlobalFreeAndClear(x.hDePrivate);
}

}  // namespace
