// Sample layouts beyond 1, 4, 6 and 8 bits in one plane, end to end from
// small hand-built files: each case's stored row and the header kind,
// depth and row the host must get, and what the section record says of the
// extra samples.  Refused layouts say why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "streamfix.h"

namespace {

using namespace sx;

// A one-row image and what its delivery must look like. The strips hold sample bytes as they lie
// in the file, so a bigEndian case writes them high byte first. extras counts the samples beyond
// the colour ones and dropped those of them that do not reach the row: RGB with two extra samples
// gives 2 and 1.
struct LayoutCase {
    const char *name;
    uint32_t width;
    uint16_t bits, spp, photometric;
    bool bigEndian;
    std::vector<th::Entry> extra;   // further entries
    std::vector<Bytes> strips;      // one row; one strip per plane when separate
    uint16_t wantFlags, wantBits;
    Bytes wantRow;
    uint16_t extras = 0, dropped = 0;
    bool alpha = false;
};

FLSECTIONINFO Record(th::Session &s) { return s.sectionRecord(); }

TEST(SampleLayouts, RowsAsTheHostGetsThem) {
    // Tag 338 is ExtraSamples, and its value 2 means unassociated alpha.
    const std::vector<th::Entry> unassoc = {th::E(338, kShort, {2})};
    // Worked values: 0x1B is the 2-bit samples 0, 1, 2, 3, which times 5 are 0, 5, 10, 15, so the
    // row is 05 AF. The 12-bit 0x800 is 2048 x 255 / 4095 = 127.53, so 128. The CMYK pixel 128, 0,
    // 0, 64 gives red (255 - 128) x (255 - 64) / 255 = 95 and 191 for green and blue. WhiteIsZero
    // rows are scaled but not inverted; the header flag carries the meaning.
    const LayoutCase cases[] = {
        {"2-bit grey to 4-bit, v x 5", 4, 2, 1, 1, false, {}, {{0x1B}}, SO_GRAYSCALE, 4, {0x05, 0xAF}},
        {"2-bit WhiteIsZero keeps its flag", 4, 2, 1, 0, false, {}, {{0xE4}}, SO_GRAYSCALE | SO_WHITEZERO, 4,
         {0xFA, 0x50}},
        {"12-bit grey to 8-bit, rounded", 3, 12, 1, 1, false, {}, {{0x00, 0x0F, 0xFF, 0x80, 0x00}}, SO_GRAYSCALE, 8,
         {0, 255, 128}},
        {"5-bit grey across byte edges", 3, 5, 1, 1, false, {}, {{0x07, 0xFF}}, SO_GRAYSCALE, 8, {0, 255, 255}},
        {"16-bit grey, II", 3, 16, 1, 1, false, {}, {{0x00, 0x00, 0xFF, 0xFF, 0x00, 0x80}}, SO_GRAYSCALE, 8,
         {0, 255, 128}},
        {"16-bit grey, MM", 3, 16, 1, 1, true, {}, {{0x00, 0x00, 0xFF, 0xFF, 0x80, 0x7F}}, SO_GRAYSCALE, 8,
         {0, 255, 128}},
        {"32-bit integer grey", 2, 32, 1, 1, false, {}, {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80}},
         SO_GRAYSCALE, 8, {255, 128}},
        {"16-bit RGBA, unassociated alpha", 1, 16, 4, 2, false, unassoc,
         {{0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80, 0x00, 0x40}}, SO_RGBCOLOR, 32, {255, 0, 128, 64}, 1, 0, true},
        {"16-bit RGB with two extra samples: the first kept", 1, 16, 5, 2, false,
         {th::E(338, kShort, {2, 0})}, {{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}}, SO_RGBCOLOR, 32,
         {0, 0, 255, 255}, 2, 1, true},
        {"CMYK to RGB", 3, 8, 4, 5, false, {},
         {{255, 0, 0, 0, 0, 0, 0, 255, 128, 0, 0, 64}}, SO_RGBCOLOR, 24, {0, 255, 255, 0, 0, 0, 95, 191, 191}},
        {"CMYK + alpha", 1, 8, 5, 5, false, unassoc, {{0, 255, 0, 0, 77}}, SO_RGBCOLOR, 32, {255, 0, 255, 77}, 1, 0,
         true},
        {"separate planes, 8-bit RGB", 3, 8, 3, 2, false, {th::E(284, kShort, {2})},
         {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, SO_RGBCOLOR, 24, {1, 4, 7, 2, 5, 8, 3, 6, 9}},
        {"separate planes, 16-bit grey + alpha", 2, 16, 2, 1, false, {th::E(284, kShort, {2}), th::E(338, kShort, {1})},
         {{0x00, 0x00, 0xFF, 0xFF}, {0xFF, 0xFF, 0x00, 0x00}}, SO_GRAYSCALE, 16, {0, 255, 255, 0}, 1, 0, true},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.name);
        th::Dir d = th::Image(c.width, 1, c.bits, c.spp, c.photometric, 1, 1, c.strips);
        // Tags that th::Image takes no argument for, such as ExtraSamples (338) and
        // PlanarConfiguration (284), are added here.
        for (const th::Entry &e : c.extra) d.entries.push_back(e);
        th::Tiff t;
        // A wrong byte order would show in the rows: the MM sample 80 7F is 0x807F and gives 128,
        // but read low byte first it would be 0x7F80 and give 127.
        t.bigEndian = c.bigEndian;
        t.dirs.push_back(d);
        th::Session s(Lib(), th::Build(t));
        ASSERT_EQ(s.open(), 0);
        s.section();
        s.read();
        // A refused section has no header or rows to compare, so the case stops here instead of
        // failing on each later check.
        ASSERT_EQ(s.rec.count(th::Event::BailOut), 0);
        EXPECT_EQ(s.rec.header.wImageFlags, c.wantFlags);
        EXPECT_EQ(s.rec.header.wBitsPerPixel, c.wantBits);
        const std::vector<Bytes> rows = s.rec.recordedRows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], c.wantRow);
        const FLSECTIONINFO info = Record(s);
        EXPECT_EQ(info.wExtraSamples, c.extras);
        EXPECT_EQ(info.wExtraDropped, c.dropped);
        // The flags are tested by mask, because other bits may be set beside the alpha bit.
        EXPECT_EQ((info.dwFlags & FLSECT_ALPHA) != 0, c.alpha);
        // Each layout in the table needs conversion, even the 8-bit RGB one, whose three planes
        // have to be interleaved.
        EXPECT_NE(info.dwFlags & FLSECT_CONVERTED, 0u);
    }
}

// Whole 16 and 32-bit samples: every 16-bit value, and 32-bit values
// either side of each rounding point, delivered as v x 255 / (2^b - 1)
// rounded, in both byte orders, with horizontal differencing undone first
// for pixels of 1, 3, 4 and 9 samples (RGB with six extra samples: the
// first kept).
TEST(SampleLayouts, WholeDeepSamplesScaledAndDifferencingUndone) {
    // PackBits of literal runs only: differencing needs a compression.
    auto literal = [](const Bytes &row) {
        // A literal run is a byte holding its length less one, then up to 128 bytes as they are. A
        // row of 40 pixels with nine 32-bit samples is 1440 bytes: eleven runs of 128 headed 0x7F,
        // then one of 32 headed 0x1F.
        Bytes out;
        for (size_t at = 0; at < row.size(); at += 128) {
            const size_t n = std::min<size_t>(128, row.size() - at);
            out.push_back(static_cast<uint8_t>(n - 1));
            out.insert(out.end(), row.begin() + static_cast<std::ptrdiff_t>(at),
                       row.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        return out;
    };
    for (uint16_t bits : {16, 32}) {
        // The largest sample value, used both as the divisor in the scaling and as the mask that
        // cuts a sample to its width.
        const uint64_t top = bits == 16 ? 0xFFFFu : 0xFFFFFFFFu;
        for (uint16_t spp : {1, 3, 4, 9}) {
            // One-sample 16-bit images are 256 x 256, which is 65,536 samples and so room for each
            // 16-bit value once. The others need only a few rows.
            const uint32_t width = bits == 16 && spp == 1 ? 256 : 40;
            const uint32_t length = bits == 16 && spp == 1 ? 256 : 7;
            const uint16_t photometric = spp == 1 ? 1 : 2;
            // The number of colour samples in a pixel; what spp has beyond it are extra samples.
            const uint16_t colour = spp == 1 ? 1 : 3;
            // The samples: every 16-bit value once, or numbers near where
            // v x 255 / top is a half, and others.
            std::vector<uint32_t> v(static_cast<size_t>(width) * length * spp);
            // The seed is fixed, so a failure repeats with the same samples. The multiplication
            // wraps modulo 2^64, which is well defined for an unsigned type.
            uint64_t lcg = 12345;
            for (size_t i = 0; i < v.size(); i++) {
                lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
                if (bits == 16 && spp == 1) {
                    v[i] = static_cast<uint32_t>(i);
                } else {
                    const uint64_t k = (lcg >> 33) % 255;
                    // The value, rounded down, at which v x 255 / top is k + 1/2. For k = 0 and 16
                    // bits it is 65535 / 510 = 128: 128 scales to 0.498 and gives 0, 129 scales to
                    // 0.502 and gives 1. Of three samples in turn, one gets this value, one the
                    // next higher, and one a pseudo-random number.
                    const uint64_t mid = (2 * k + 1) * top / 510;
                    v[i] = static_cast<uint32_t>(i % 3 == 2 ? (lcg >> 16) & top : mid + (i % 3));
                }
            }
            for (bool be : {false, true})
                for (bool predictor : {false, true}) {
                    SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(spp) + " samples" +
                                 (be ? ", MM" : ", II") + (predictor ? ", Predictor 2" : ""));
                    const size_t n = static_cast<size_t>(width) * spp, bytes = bits / 8;
                    std::vector<Bytes> strips;
                    std::vector<Bytes> want;
                    for (uint32_t y = 0; y < length; y++) {
                        Bytes row;
                        for (size_t i = 0; i < n; i++) {
                            uint32_t s = v[y * n + i];
                            // The difference is taken from the original samples of the pixel
                            // before, in the same channel. The first pixel of a row stays as it
                            // is, so each row can be undone by itself.
                            if (predictor && i >= spp) s -= v[y * n + i - spp];
                            // A negative difference wraps to the sample's width: from 5 down to 3
                            // in 16 bits is stored as 0xFFFE, and adding it back modulo 65536
                            // gives 3.
                            s &= static_cast<uint32_t>(top);
                            for (size_t k = 0; k < bytes; k++)
                                row.push_back(static_cast<uint8_t>(s >> (8 * (be ? bytes - 1 - k : k))));
                        }
                        strips.push_back(literal(row));
                        Bytes out;
                        // The expected row keeps the colour samples and at most one extra, so four
                        // of nine. Adding top / 2 before the division rounds to nearest, and the
                        // 64-bit product is needed because a 32-bit sample times 255 does not fit
                        // in 32 bits.
                        for (uint32_t x = 0; x < width; x++)
                            for (uint16_t c = 0; c < std::min<uint16_t>(spp, colour + 1); c++)
                                out.push_back(static_cast<uint8_t>(
                                    (uint64_t{v[y * n + x * spp + c]} * 255 + top / 2) / top));
                        want.push_back(out);
                    }
                    // Compression 32773 is PackBits. With one row per strip, strip y holds row y
                    // alone.
                    th::Dir d = th::Image(width, length, bits, spp, photometric, 32773, 1, strips);
                    // One ExtraSamples value for each sample beyond the colours: one for four
                    // samples, six for nine.
                    if (spp > colour) d.entries.push_back(th::E(338, kShort, std::vector<uint32_t>(spp - colour, 2)));
                    if (predictor) d.entries.push_back(th::E(317, kShort, {2}));
                    th::Tiff t;
                    t.bigEndian = be;
                    t.dirs.push_back(d);
                    th::Session s(Lib(), th::Build(t));
                    ASSERT_EQ(s.open(), 0);
                    s.section();
                    s.read();
                    ASSERT_EQ(s.rec.count(th::Event::BailOut), 0);
                    const std::vector<Bytes> rows = s.rec.recordedRows();
                    ASSERT_EQ(rows.size(), want.size());
                    // ASSERT ends the test at the first wrong row, so one scaling error does not
                    // print hundreds of rows.
                    for (size_t y = 0; y < rows.size(); y++) ASSERT_EQ(rows[y], want[y]) << "row " << y;
                }
        }
    }
}

// A 2-bit palette image sends 16 entries, the file's 4 first.
TEST(SampleLayouts, TwoBitPaletteSendsSixteenEntries) {
    th::Dir d = th::Image(4, 1, 2, 1, 3, 1, 1, {{0x1B}});
    // A ColorMap lists all reds, then all greens, then all blues, so four entries take twelve
    // values.
    d.entries.push_back(th::E(320, kShort, {0x1100, 0x2200, 0x3300, 0x4400, 0x5500, 0x6600, 0x7700, 0x8800,
                                            0x9900, 0xAA00, 0xBB00, 0xCC00}));
    th::Session s(Lib(), th::Build1(d));
    ASSERT_EQ(s.open(), 0);
    s.section();
    s.read();
    ASSERT_EQ(s.rec.count(th::Event::BailOut), 0);
    EXPECT_EQ(s.rec.header.wBitsPerPixel, 4);
    ASSERT_EQ(s.rec.palette.size(), 16u);
    // The high byte of each value is sent. Green of entry 3 is value 4 + 3 = 7, 0x8800, so 0x88;
    // blue of entry 2 is value 8 + 2 = 10, 0xBB00. Entry 4 lies past the file's four and is zero.
    EXPECT_EQ(s.rec.palette[1][0], 0x22);
    EXPECT_EQ(s.rec.palette[3][1], 0x88);
    EXPECT_EQ(s.rec.palette[2][2], 0xBB);
    EXPECT_EQ(s.rec.palette[4][0], 0);
    // Palette indices are widened to four bits without scaling: 0x1B stays 0, 1, 2, 3. Multiplied
    // by 5 as grey is, they would point at the wrong entries.
    EXPECT_EQ(s.rec.recordedRows()[0], (Bytes{0x01, 0x23}));
}

// What stays refused says why; an 8-bit signed image that was delivered as
// stored still is.
TEST(SampleLayouts, RefusedLayoutsSayWhy) {
    // The tag and value are those the section record must blame for the refusal.
    struct Case {
        const char *name;
        th::Dir dir;
        uint16_t reason, tag;
        uint32_t value;
    };
    // SampleFormat (339) is 3 for floating point and 2 for signed integers; InkSet (332) 2 means
    // inks other than CMYK.
    th::Dir float32 = th::Image(2, 1, 32, 1, 1, 1, 1, {Bytes(8, 0)});
    float32.entries.push_back(th::E(339, kShort, {3}));
    th::Dir signed16 = th::Image(2, 1, 16, 1, 1, 1, 1, {Bytes(4, 0)});
    signed16.entries.push_back(th::E(339, kShort, {2}));
    th::Dir ink2 = th::Image(1, 1, 8, 4, 5, 1, 1, {Bytes(4, 0)});
    ink2.entries.push_back(th::E(332, kShort, {2}));
    const Case cases[] = {
        {"floating point", float32, FLREASON_SAMPLEFORMAT, 339, 3},
        {"signed 16-bit", signed16, FLREASON_SAMPLEFORMAT, 339, 2},
        {"InkSet 2", ink2, FLREASON_PHOTOMETRIC, 332, 2},
        {"12-bit palette", th::Image(2, 1, 12, 1, 3, 1, 1, {Bytes(3, 0)}), FLREASON_LAYOUT, 258, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        th::Session s(Lib(), th::Build1(c.dir));
        // Opening succeeds for these files; the layout is judged when the section is started.
        ASSERT_EQ(s.open(), 0);
        s.section();
        EXPECT_EQ(s.rec.count(th::Event::BailOut), 1);
        // The refusal comes before a header is sent, so the host has no half-started image to
        // discard.
        EXPECT_EQ(s.rec.count(th::Event::Header), 0);
        const FLSECTIONINFO info = Record(s);
        EXPECT_EQ(info.wReason, c.reason);
        EXPECT_EQ(info.wReasonTag, c.tag);
        EXPECT_EQ(info.dwReasonValue, c.value);
    }
    // Signed 8-bit grey passes with its bytes unchanged: 0x80 and 0x7F are not shifted to an
    // unsigned range.
    th::Dir signed8 = th::Image(2, 1, 8, 1, 1, 1, 1, {{0x80, 0x7F}});
    signed8.entries.push_back(th::E(339, kShort, {2}));
    auto secs = th::DecodeAll(Lib(), th::Build1(signed8));
    ASSERT_EQ(secs.size(), 1u);
    EXPECT_FALSE(secs[0].bailedOut);
    EXPECT_EQ(secs[0].rows[0], (Bytes{0x80, 0x7F}));
}

}  // namespace
