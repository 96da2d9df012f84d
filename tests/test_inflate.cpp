// The resumable zlib decoder against libdeflate: streams libdeflate
// compresses at every level (stored, fixed and dynamic blocks) decode to
// the same bytes however the output is asked for; damaged streams never
// read or write outside their buffers and end damaged wherever libdeflate
// refuses them; hand-made streams show each kind of damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codecwrite.h"
#include "inflate.h"

#if FLTIFF_WITH_DEFLATE
#include <libdeflate.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// The decoder's record, heap-allocated as a caller would.
std::unique_ptr<INFLATE> NewState() { return std::make_unique<INFLATE>(); }

struct Result {
    Bytes out;
    int16_t status = INFL_MORE;
};

// Decodes cm asking for chunks of sizes drawn from [1, maxChunk], with at
// most limit bytes taken in all.  Each call's output goes into a buffer of
// exactly that size (the address sanitizer sees any write past it).  With
// move, the record is copied to a fresh one between calls.
Result Decode(const Bytes &cm, uint32_t seed, size_t maxChunk, size_t limit = SIZE_MAX, bool move = false) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> chunk(1, maxChunk);
    auto s = NewState();
    // The compressed bytes in a block of exactly their size.
    std::unique_ptr<uint8_t[]> in(new uint8_t[std::max<size_t>(cm.size(), 1)]);
    if (!cm.empty()) std::memcpy(in.get(), cm.data(), cm.size());
    InflateBegin(s.get(), in.get(), cm.size());
    Result r;
    for (;;) {
        const size_t want = std::min(chunk(rng), limit - r.out.size());
        std::unique_ptr<uint8_t[]> buf(new uint8_t[want]);
        size_t got = 0;
        r.status = InflateNext(s.get(), in.get(), buf.get(), want, &got);
        EXPECT_LE(got, want);
        r.out.insert(r.out.end(), buf.get(), buf.get() + got);
        if (r.status != INFL_MORE) {
            EXPECT_EQ(InflateDelivered(s.get()), r.out.size());
            break;
        }
        EXPECT_EQ(got, want);
        if (r.out.size() >= limit) break;
        if (move) {
            auto moved = NewState();
            std::memcpy(static_cast<void *>(moved.get()), s.get(), sizeof(INFLATE));
            std::memset(static_cast<void *>(s.get()), 0xA5, sizeof(INFLATE));
            s = std::move(moved);
        }
    }
    return r;
}

#if FLTIFF_WITH_DEFLATE

// Sample data of several shapes.
Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &c : b) c = static_cast<uint8_t>(rng());
    return b;
}

Bytes TextLike(size_t n, uint32_t seed) {
    static const char *const kWords[] = {"strip ",  "tile ",  "row ",    "the ",   "of ",     "image ", "sample ",
                                         "pixel\n", "Deflate ", "history ", "window ", "code ",  "length ", "a "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const char *w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
        b.insert(b.end(), w, w + std::strlen(w));
    }
    b.resize(n);
    return b;
}

// Long runs of a few values, and repeats at every short distance (an
// image's rows of 1, 2, 3, 4 and more bytes a pixel).
Bytes Runs(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const size_t period = 1 + rng() % 9;
        const size_t len = 1 + rng() % 3000;
        Bytes pat(period);
        for (auto &c : pat) c = static_cast<uint8_t>(rng() % 4);
        for (size_t i = 0; i < len && b.size() < n; i++) b.push_back(pat[i % period]);
    }
    return b;
}

// A picture-like ramp with noise: what a photo's rows give the encoder.
Bytes Photo(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>((i % 3000) / 12 + rng() % 5);
    return b;
}

// libdeflate's verdict on a stream, given room for up to room bytes.
bool LibdeflateDecodes(const Bytes &cm, size_t room, Bytes *out) {
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    out->assign(room, 0);
    size_t got = 0;
    const libdeflate_result r = libdeflate_zlib_decompress(d, cm.data(), cm.size(), out->data(), room, &got);
    libdeflate_free_decompressor(d);
    out->resize(r == LIBDEFLATE_SUCCESS ? got : 0);
    return r == LIBDEFLATE_SUCCESS;
}

struct Sample {
    const char *name;
    Bytes (*make)(size_t, uint32_t);
};
const Sample kSamples[] = {{"random", Random}, {"text", TextLike}, {"runs", Runs}, {"photo", Photo}};

TEST(Inflate, EveryLevelAndShapeDecodesAsCompressed) {
    const size_t kSizes[] = {0, 1, 2, 300, 32768, 32769, 70001, 300000, 1100000};
    uint32_t seed = 1;
    for (const Sample &sample : kSamples) {
        for (size_t n : kSizes) {
            const Bytes raw = sample.make(n, seed++);
            for (int level = 0; level <= 12; level++) {
                SCOPED_TRACE(std::string(sample.name) + " size " + std::to_string(n) + " level " + std::to_string(level));
                const Bytes cm = enc::DeflateZlib(raw, level);
                // Small chunks on small streams, bands of rows on big ones.
                const size_t maxChunk = n < 100000 ? 700 : 200000;
                const Result r = Decode(cm, seed + static_cast<uint32_t>(level), maxChunk);
                ASSERT_EQ(r.status, INFL_END);
                ASSERT_TRUE(r.out == raw);
            }
        }
    }
}

TEST(Inflate, OneByteAtATimeAndAfterTheRecordMoves) {
    const Bytes raw = Runs(150000, 7);
    for (int level : {0, 1, 6, 12}) {
        SCOPED_TRACE(level);
        const Bytes cm = enc::DeflateZlib(raw, level);
        const Result one = Decode(cm, 3, 1);
        EXPECT_EQ(one.status, INFL_END);
        EXPECT_TRUE(one.out == raw);
        const Result moved = Decode(cm, 4, 5000, SIZE_MAX, true);
        EXPECT_EQ(moved.status, INFL_END);
        EXPECT_TRUE(moved.out == raw);
    }
}

TEST(Inflate, BigStreamsInBands) {
    // Bigger than many windows: the history carries across every slide.
    Bytes raw = Photo(5u << 20, 11);
    const Bytes runs = Runs(3u << 20, 12);
    raw.insert(raw.end(), runs.begin(), runs.end());
    for (int level : {1, 9}) {
        SCOPED_TRACE(level);
        const Bytes cm = enc::DeflateZlib(raw, level);
        const Result r = Decode(cm, 5, 3u << 20);
        EXPECT_EQ(r.status, INFL_END);
        EXPECT_TRUE(r.out == raw);
    }
}

TEST(Inflate, PassingOverBytesKeepsTheStreamInStep) {
    const Bytes raw = TextLike(400000, 9);
    const Bytes cm = enc::DeflateZlib(raw, 6);
    auto s = NewState();
    InflateBegin(s.get(), cm.data(), cm.size());
    size_t got = 0;
    ASSERT_EQ(InflateNext(s.get(), cm.data(), nullptr, 123457, &got), INFL_MORE);
    ASSERT_EQ(got, 123457u);
    Bytes rest(raw.size());
    EXPECT_EQ(InflateNext(s.get(), cm.data(), rest.data(), rest.size(), &got), INFL_END);
    ASSERT_EQ(got, raw.size() - 123457);
    EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + static_cast<long>(got), raw.begin() + 123457));
    // Asking again after the end gives nothing.
    EXPECT_EQ(InflateNext(s.get(), cm.data(), rest.data(), 10, &got), INFL_END);
    EXPECT_EQ(got, 0u);
}

TEST(Inflate, StreamEndingExactlyAtTheBandSaysSo) {
    const Bytes raw = Random(1000, 2);
    const Bytes cm = enc::DeflateZlib(raw, 6);
    auto s = NewState();
    InflateBegin(s.get(), cm.data(), cm.size());
    Bytes out(raw.size());
    size_t got = 0;
    EXPECT_EQ(InflateNext(s.get(), cm.data(), out.data(), out.size(), &got), INFL_END);
    EXPECT_EQ(got, raw.size());
}

// Damaged copies of real streams: cut short, bits flipped, bytes
// overwritten.  Ours must end damaged wherever libdeflate refuses the
// stream, give libdeflate's bytes wherever it accepts it, and never hand
// out more than the stream can hold.
TEST(Inflate, DamagedStreamsAgreeWithLibdeflate) {
    std::mt19937 rng(99);
    int cases = 0, refused = 0;
    for (const Sample &sample : kSamples) {
        for (int level : {0, 1, 4, 9, 12}) {
            const Bytes raw = sample.make(20000 + rng() % 50000, rng());
            const Bytes cm = enc::DeflateZlib(raw, level);
            for (int k = 0; k < 60; k++) {
                Bytes bad = cm;
                switch (k % 4) {
                    case 0: bad.resize(rng() % cm.size()); break;
                    case 1: bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                    case 2:
                        for (int j = 0; j < 4; j++) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
                        break;
                    case 3: bad.resize(std::max<size_t>(2, rng() % cm.size())); bad.back() ^= 0x10; break;
                }
                SCOPED_TRACE(std::string(sample.name) + " level " + std::to_string(level) + " case " + std::to_string(k));
                // Room for far more than the stream held: a stream that
                // decodes to more is damaged either way.
                const size_t room = raw.size() * 2 + 1000;
                Bytes want;
                const bool ok = LibdeflateDecodes(bad, room, &want);
                const Result r = Decode(bad, static_cast<uint32_t>(k), 3000, room);
                cases++;
                if (ok) {
                    EXPECT_EQ(r.status, INFL_END);
                    EXPECT_TRUE(r.out == want);
                } else {
                    refused++;
                    EXPECT_LT(r.status, 0);
                    EXPECT_LE(r.out.size(), room);
                }
            }
        }
    }
    EXPECT_GT(refused, cases / 2);
}

// Bytes after the stream's checksum are not the stream's; libdeflate
// decodes such a stream too.
TEST(Inflate, BytesAfterTheChecksumAreIgnored) {
    const Bytes raw = TextLike(5000, 4);
    Bytes cm = enc::DeflateZlib(raw, 6);
    cm.insert(cm.end(), {0, 0, 0, 0, 0xFF});
    Bytes want;
    EXPECT_TRUE(LibdeflateDecodes(cm, raw.size(), &want));
    const Result r = Decode(cm, 1, 100);
    EXPECT_EQ(r.status, INFL_END);
    EXPECT_TRUE(r.out == raw);
}

#else

TEST(Inflate, NeedsLibdeflate) { GTEST_SKIP() << "built without libdeflate, the reference decoder"; }

#endif

// Hand-made streams, written code by code.
class BitWriter {
public:
    // A zlib header: CMF 0x78 (Deflate, 32 KiB window), FLG 0x9C.
    BitWriter() : bytes_{0x78, 0x9C} {}
    void Put(uint32_t value, uint32_t n) {
        for (uint32_t i = 0; i < n; i++) PutBit((value >> i) & 1u);
    }
    // A Huffman code, first bit highest.
    void PutCode(uint32_t code, uint32_t n) {
        for (uint32_t i = n; i-- > 0;) PutBit((code >> i) & 1u);
    }
    // Fixed codes (RFC 1951 3.2.6) for literals, the end of a block and
    // lengths 3..10 (symbols 257..264), and 5-bit distance codes.
    void FixedLiteral(uint32_t byte) {
        if (byte < 144)
            PutCode(0x30 + byte, 8);
        else
            PutCode(0x190 + byte - 144, 9);
    }
    void FixedEnd() { PutCode(0, 7); }
    void FixedShortLength(uint32_t len) { PutCode(len - 2, 7); }  // 3..10
    void FixedDistanceCode(uint32_t code) { PutCode(code, 5); }
    // Pads to a byte and appends the Adler-32 of data.
    Bytes Finish(const Bytes &data) {
        while (nbits_ != 0) PutBit(0);
        uint32_t a = 1, b = 0;
        for (uint8_t c : data) {
            a = (a + c) % 65521;
            b = (b + a) % 65521;
        }
        const uint32_t adler = b << 16 | a;
        for (int sh = 24; sh >= 0; sh -= 8) bytes_.push_back(static_cast<uint8_t>(adler >> sh));
        return bytes_;
    }
    Bytes Unfinished() const {
        Bytes b = bytes_;
        if (nbits_ != 0) b.push_back(cur_);
        return b;
    }

private:
    void PutBit(uint32_t bit) {
        cur_ = static_cast<uint8_t>(cur_ | bit << nbits_);
        if (++nbits_ == 8) {
            bytes_.push_back(cur_);
            cur_ = 0;
            nbits_ = 0;
        }
    }
    Bytes bytes_;
    uint8_t cur_ = 0;
    uint32_t nbits_ = 0;
};

// "abc" then a match of length 6 at distance 3, in one fixed block.
Bytes FixedAbcRepeat(uint32_t distCode, bool last = true) {
    BitWriter w;
    w.Put(last ? 1 : 0, 1);
    w.Put(1, 2);  // fixed codes
    for (uint8_t c : {'a', 'b', 'c'}) w.FixedLiteral(c);
    w.FixedShortLength(6);
    w.FixedDistanceCode(distCode);
    w.FixedEnd();
    return w.Finish(Bytes{'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c'});
}

struct HandCase {
    const char *name;
    Bytes stream;
    int16_t status;
    size_t goodBytes;  // bytes handed out before the status
};

std::vector<HandCase> HandCases() {
    std::vector<HandCase> cases;
    cases.push_back({"fixed block with a match", FixedAbcRepeat(2), INFL_END, 9});  // distance code 2: 3
    // Distance code 3 is a distance of 4: one byte before the first.
    cases.push_back({"distance before the first byte", FixedAbcRepeat(3), INFL_BAD_DISTANCE, 3});
    // Distance codes 30 and 31 have no meaning.
    cases.push_back({"distance code 30", FixedAbcRepeat(30), INFL_BAD_CODE, 3});
    {
        Bytes s = FixedAbcRepeat(2);
        s[s.size() - 1] ^= 1;
        cases.push_back({"checksum off by one bit", s, INFL_BAD_CHECKSUM, 9});
    }
    {
        Bytes s = FixedAbcRepeat(2);
        s.resize(s.size() - 2);
        cases.push_back({"checksum cut short", s, INFL_TRUNCATED, 9});
    }
    {
        // Only the literals: the match and the end are missing.
        BitWriter w;
        w.Put(1, 1);
        w.Put(1, 2);
        for (uint8_t c : {'a', 'b', 'c'}) w.FixedLiteral(c);
        cases.push_back({"fixed block cut after its literals", w.Unfinished(), INFL_TRUNCATED, 3});
    }
    {
        BitWriter w;
        w.Put(1, 1);
        w.Put(3, 2);  // block type 3
        cases.push_back({"block type 3", w.Finish({}), INFL_BAD_CODE, 0});
    }
    {
        // A stored block of 3 bytes then the last, fixed, empty block.
        BitWriter w;
        w.Put(0, 1);
        w.Put(0, 2);
        w.Put(0, 5);  // to the byte
        w.Put(3, 16);
        w.Put(0xFFFC, 16);
        for (uint8_t c : {'x', 'y', 'z'}) w.Put(c, 8);
        w.Put(1, 1);
        w.Put(1, 2);
        w.FixedEnd();
        cases.push_back({"stored block then fixed", w.Finish({'x', 'y', 'z'}), INFL_END, 3});
    }
    {
        BitWriter w;
        w.Put(1, 1);
        w.Put(0, 2);
        w.Put(0, 5);
        w.Put(3, 16);
        w.Put(0xFFFD, 16);  // not the complement of 3
        cases.push_back({"stored length and its complement differ", w.Finish({}), INFL_BAD_CODE, 0});
    }
    {
        BitWriter w;
        w.Put(1, 1);
        w.Put(0, 2);
        w.Put(0, 5);
        w.Put(10, 16);
        w.Put(0xFFF5, 16);
        for (uint8_t c : {'x', 'y', 'z'}) w.Put(c, 8);
        cases.push_back({"stored block cut short", w.Unfinished(), INFL_TRUNCATED, 3});
    }
    {
        // A dynamic block whose code-length code gives 18 three-bit codes
        // and one one-bit code: more codes than the lengths allow.
        BitWriter w;
        w.Put(1, 1);
        w.Put(2, 2);
        w.Put(0, 5);
        w.Put(0, 5);
        w.Put(15, 4);  // 19 code-length code lengths
        for (int i = 0; i < 19; i++) w.Put(i == 18 ? 1 : 3, 3);
        cases.push_back({"over-full code-length code", w.Finish({}), INFL_BAD_CODE, 0});
    }
    {
        // Repeat-the-previous-length as the very first length.
        BitWriter w;
        w.Put(1, 1);
        w.Put(2, 2);
        w.Put(0, 5);
        w.Put(0, 5);
        w.Put(0, 4);  // 4 lengths: symbols 16, 17, 18, 0
        for (int i = 0; i < 4; i++) w.Put(2, 3);  // each two bits: a complete code
        w.PutCode(1, 2);  // symbol 16 (codes: 0 is 00, 16 is 01, 17 is 10, 18 is 11)
        w.Put(0, 2);
        cases.push_back({"repeat with nothing before it", w.Finish({}), INFL_BAD_CODE, 0});
    }
    {
        // A dynamic block with no distance codes and a match: libdeflate
        // reads the empty distance code as a one-bit code of distance 1.
        // Code-length code: symbols 0, 1, 2 and 18, two bits each.
        BitWriter w;
        w.Put(1, 1);
        w.Put(2, 2);
        w.Put(1, 5);   // 258 literal/length codes
        w.Put(0, 5);   // 1 distance code
        w.Put(14, 4);  // 18 code-length code lengths, in their order
        for (int sym : {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1})
            w.Put(sym == 0 || sym == 1 || sym == 2 || sym == 18 ? 2 : 0, 3);
        const auto zeros = [&w](uint32_t n) {  // symbol 18: 11 to 138 zeros
            w.PutCode(3, 2);
            w.Put(n - 11, 7);
        };
        zeros(97);          // 0..96
        w.PutCode(1, 2);    // 'a': length 1
        zeros(138);         // 98..235
        zeros(20);          // 236..255
        w.PutCode(2, 2);    // end of block: length 2
        w.PutCode(2, 2);    // length 3: length 2
        w.PutCode(0, 2);    // the one distance code: length 0
        w.PutCode(0, 1);    // 'a'
        w.PutCode(3, 2);    // length 3
        w.Put(0, 1);        // distance code "0": distance 1
        w.PutCode(2, 2);    // end of block
        cases.push_back({"no distance codes, a match of distance 1", w.Finish({'a', 'a', 'a', 'a'}), INFL_END, 4});
    }
    cases.push_back({"empty", {}, INFL_TRUNCATED, 0});
    cases.push_back({"header alone", {0x78, 0x9C}, INFL_TRUNCATED, 0});
    cases.push_back({"method 7", {0x77, 0x85, 0x03, 0x00}, INFL_BAD_HEADER, 0});
    cases.push_back({"window of 64 KiB", {0x88, 0x98, 0x03, 0x00}, INFL_BAD_HEADER, 0});
    cases.push_back({"check bits wrong", {0x78, 0x9D, 0x03, 0x00}, INFL_BAD_HEADER, 0});
    cases.push_back({"preset dictionary", {0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00}, INFL_BAD_HEADER, 0});
    return cases;
}

TEST(Inflate, HandMadeStreamsEndAsTheyShould) {
    for (const HandCase &c : HandCases()) {
        SCOPED_TRACE(c.name);
        for (size_t chunk : {size_t{1}, size_t{4}, size_t{1000}}) {
            const Result r = Decode(c.stream, 1, chunk);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out.size(), c.goodBytes);
        }
#if FLTIFF_WITH_DEFLATE
        Bytes want;
        EXPECT_EQ(LibdeflateDecodes(c.stream, 1000, &want), c.status == INFL_END);
#endif
    }
}

}  // namespace
