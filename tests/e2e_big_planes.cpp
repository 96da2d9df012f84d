// Big strips of separate planes (PlanarConfiguration 2) end to end: when
// the planes' strips for the same rows decode to more than the filter
// decodes whole, every plane's strip is decoded in turns by a decoder of
// its own, a band of rows per plane at a time, in bounded memory; each
// delivered row is put together from the planes' rows.  The rows are the
// picture's (and those of the same picture stored pixel by pixel in small
// strips, decoded whole); restores decode again from the strips' start;
// a damaged plane counts its rows as a strip of that plane decoded whole
// does.  The pictures are written at test time and checked as they arrive.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bigsession.h"
#include "codecwrite.h"
#include "flplat_test.h"
#include "jpegwrite.h"
#include "streamfix.h"

namespace {

using namespace sx;
using bigpic::BigSession;

constexpr uint16_t kLzw = 5, kPackBits = 32773, kDeflate = 8, kZstd = 50000, kJpeg = 7;
constexpr uint16_t kRgb = 2, kGrey = 1;
constexpr uint64_t kPeakBound = uint64_t{64} << 20;

// Row r of plane p: groups of seven rows of one level each (another for
// every plane), a ramp over every 256 columns in one row of each group,
// and one byte of another level at a place that moves from row to row and
// from plane to plane, so that rows, planes and places cannot be mistaken.
void PlaneRow(uint32_t p, uint32_t width, uint32_t r, uint8_t *row) {
    const uint8_t v = static_cast<uint8_t>((r / 7) * 29 + 11 + p * 67);
    std::memset(row, v, width);
    if (r % 7 == 3)
        for (uint32_t c = 0; c < width; c++) row[c] = static_cast<uint8_t>(v + (c & 0xFF));
    row[(static_cast<uint64_t>(r) * 7919 + p * 1013) % width] = static_cast<uint8_t>(v ^ 0x5A);
}

// The delivered row: the planes' samples pixel by pixel (RGB, RGBA and
// grey + alpha of 8 bits are delivered as stored pixel by pixel).
template <uint32_t kSpp>
void Interleaved(uint32_t width, uint32_t r, uint8_t *row) {
    std::vector<uint8_t> plane(width);
    for (uint32_t p = 0; p < kSpp; p++) {
        PlaneRow(p, width, r, plane.data());
        for (uint32_t c = 0; c < width; c++) row[static_cast<size_t>(c) * kSpp + p] = plane[c];
    }
}

bigpic::RowRoutine InterleavedOf(uint32_t spp) {
    switch (spp) {
        case 2:
            return Interleaved<2>;
        case 3:
            return Interleaved<3>;
        default:
            return Interleaved<4>;
    }
}

// Writes row r (of `bytes` bytes) into its argument.
using enc::RowSource;

// The encoders' settings: the fastest levels, for pictures this big.
constexpr int kDeflateLevel = 1, kZstdLevel = 1, kJpegQuality = 80;

// Rows [y0, y0 + rows) of a source compressed as one strip, differenced
// (8-bit samples, `spp` a pixel) first when predictor.
Bytes Encode(uint16_t compression, size_t bytes, uint32_t y0, uint32_t rows, const RowSource &source,
             bool predictor = false, uint32_t spp = 1) {
    Bytes row(bytes);
    auto next = [&](uint32_t r, uint8_t *into) {
        source(y0 + r, into);
        if (predictor)
            for (size_t i = bytes; i-- > spp;) into[i] = static_cast<uint8_t>(into[i] - into[i - spp]);
    };
    if (compression == kLzw) {
        th::LzwWriter w;
        for (uint32_t r = 0; r < rows; r++) {
            next(r, row.data());
            w.Put(row.data(), row.size());
        }
        return w.Finish();
    }
    if (compression == kPackBits) {
        Bytes out;
        for (uint32_t r = 0; r < rows; r++) {
            next(r, row.data());
            th::PackBitsRow(row.data(), row.size(), &out);
        }
        return out;
    }
#if FLTIFF_WITH_JPEG
    if (compression == kJpeg)  // a whole stream of one grey plane
        return enc::WriteJpeg(enc::GreyOrYCbCr(static_cast<uint32_t>(bytes), rows, 1, kJpegQuality), next).stream;
#endif
    Bytes raw(bytes * rows);
    for (uint32_t r = 0; r < rows; r++) next(r, raw.data() + bytes * r);
#if FLTIFF_WITH_ZSTD
    if (compression == kZstd) return enc::ZstdFrame(raw, kZstdLevel);
#endif
#if FLTIFF_WITH_DEFLATE
    if (compression == kDeflate) return enc::DeflateZlib(raw, kDeflateLevel);
#endif
    ADD_FAILURE() << "no encoder of compression " << compression << " in this build";
    return {};
}

// Whether this build decodes (and the test encodes) the compression.
bool Available(uint16_t compression) {
#if !FLTIFF_WITH_DEFLATE
    if (compression == kDeflate) return false;
#endif
#if !FLTIFF_WITH_ZSTD
    if (compression == kZstd) return false;
#endif
#if !FLTIFF_WITH_JPEG
    if (compression == kJpeg) return false;
#endif
    (void)compression;
    return true;
}

struct Layout {
    const char *name;
    uint16_t spp, photometric;
    uint16_t delivered = 0;  // samples delivered, when fewer (extra samples dropped)
    uint16_t Delivered() const { return delivered != 0 ? delivered : spp; }
};

// The image's directory without strips: 8 bits a sample, spp samples,
// alpha as the last of four or of grey + alpha.
th::Dir Directory(const Layout &l, uint32_t w, uint32_t h, uint16_t compression, uint32_t rps, bool planar,
                  bool predictor) {
    th::Dir d = th::Image(w, h, 8, l.spp, l.photometric, compression, rps, {});
    if (planar) d.entries.push_back(th::E(284, kShort, {2}));
    // Extra samples: the first an alpha, the others of no meaning.
    const uint16_t colour = l.photometric == kRgb ? 3 : 1;
    if (l.spp > colour) {
        std::vector<uint32_t> extra(l.spp - colour, 0);
        extra[0] = 2;
        d.entries.push_back(th::E(338, kShort, extra));
    }
    if (predictor) d.entries.push_back(th::E(317, kShort, {2}));
    return d;
}

// Every plane's strips, plane by plane (the order of the strip fields).
std::vector<Bytes> PlaneStrips(const Layout &l, uint32_t w, uint32_t h, uint16_t compression, uint32_t rps,
                               bool predictor) {
    std::vector<Bytes> strips;
    for (uint32_t p = 0; p < l.spp; p++)
        for (uint32_t y = 0; y < h; y += rps)
            strips.push_back(Encode(compression, w, y, std::min(rps, h - y),
                                    [&](uint32_t r, uint8_t *row) { PlaneRow(p, w, r, row); }, predictor));
    return strips;
}

// Reads the picture through, saving positions in the middle of a strip
// and near the end; then back to both (the second twice): every row is
// the picture's, in bounded memory, with no damage; nothing is left.
void ExpectBoundedAndRestorable(const Bytes &file, uint32_t spp, uint32_t w, uint32_t h, uint32_t mid,
                                uint64_t compressed) {
    constexpr uint32_t kNearEnd = 3, kRowsOnFromMid = 700;
    constexpr int kNearEndRestores = 2;
    const uint64_t before = FlPlatLiveBytes();
    FlPlatResetPeakBytes();
    {
        BigSession b(file, InterleavedOf(spp), w, static_cast<size_t>(w) * spp);
        ASSERT_EQ(b.s.open(), 0);
        b.s.section();
        BigSession::Saves saves;
        ASSERT_NO_FATAL_FAILURE(b.ReadThroughSaving(mid, h - kNearEnd, h, &saves));
        const uint64_t peak = FlPlatPeakBytes() - before;
        EXPECT_LE(peak, kPeakBound) << "peak " << peak;
        // The compressed strips of a band, one band of rows, the decoders.
        EXPECT_LE(peak, compressed + (uint64_t{8} << 20)) << "peak " << peak << ", compressed " << compressed;
        b.ExpectRestoresReadAgain(saves, kRowsOnFromMid, kNearEndRestores, h);
    }
    EXPECT_EQ(FlPlatLiveBytes(), before);
}

// 20,000 x 18,000 RGB in one LZW strip per plane: 1.08 GB of decoded rows,
// more than the filter may hold, which it refused before.
TEST(BigPlanes, RgbBeyondTheImageBoundInBoundedMemory) {
    const uint32_t w = 20000, h = 18000;
    const Layout rgb = {"rgb", 3, kRgb};
    const std::vector<Bytes> strips = PlaneStrips(rgb, w, h, kLzw, h, false);
    uint64_t compressed = 0;
    for (const Bytes &s : strips) compressed += s.size();
    th::Dir d = Directory(rgb, w, h, kLzw, h, true, false);
    d.strips = strips;
    ExpectBoundedAndRestorable(th::Build1(d), rgb.spp, w, h, 12345, compressed);
}

// Layouts, compressions, the predictor and strips of fewer rows than the
// image (several bands of strips, each too big to decode whole): the rows
// are the picture's, as are those of the same picture stored pixel by
// pixel in small strips, decoded whole.
TEST(BigPlanes, LayoutsAndCompressions) {
    const uint32_t w = 6000, h = 3000;  // 36 MB a plane pair, 54 MB RGB, 72 MB RGBA
    struct Case {
        Layout layout;
        uint16_t compression;
        uint32_t rps;
        bool predictor;
    };
    const Case cases[] = {
        {{"rgb", 3, kRgb}, kDeflate, h, false},
        {{"grey + alpha", 2, kGrey}, kLzw, h, true},
        {{"grey + alpha", 2, kGrey}, kDeflate, h, false},
        {{"rgba", 4, kRgb}, kPackBits, 1700, false},
        {{"rgb", 3, kRgb}, kLzw, 1100, false},
        // Delivered as RGBA; the last two planes are dropped.
        {{"rgb + 3 extra samples", 6, kRgb, 4}, kLzw, h, false},
    };
    bool skipped = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.layout.name) + ", compression " + std::to_string(c.compression) + ", " +
                     std::to_string(c.rps) + " rows a strip" + (c.predictor ? ", predictor" : ""));
        if (!Available(c.compression)) {
            skipped = true;
            continue;
        }
        // Each band of strips is more than the filter decodes whole.
        ASSERT_GT(uint64_t{c.layout.spp} * w * std::min(c.rps, h), uint64_t{16} << 20);
        const std::vector<Bytes> strips = PlaneStrips(c.layout, w, h, c.compression, c.rps, c.predictor);
        uint64_t compressed = 0;
        for (size_t i = 0; i < strips.size(); i += (h + c.rps - 1) / c.rps) compressed += strips[i].size();
        th::Dir d = Directory(c.layout, w, h, c.compression, c.rps, true, c.predictor);
        d.strips = strips;
        const uint16_t delivered = c.layout.Delivered();
        ExpectBoundedAndRestorable(th::Build1(d), delivered, w, h, 1777, 2 * compressed);

        // Pixel by pixel, in strips of 64 rows.  (Pixel by pixel, 8-bit
        // samples beyond RGBA's are delivered as stored, not dropped.)
        if (delivered != c.layout.spp) continue;
        const uint32_t spp = c.layout.spp;
        const size_t bpr = static_cast<size_t>(w) * spp;
        th::Dir contig = Directory(c.layout, w, h, c.compression, 64, false, c.predictor);
        const bigpic::RowRoutine picture = InterleavedOf(delivered);
        const RowSource stored = [&](uint32_t r, uint8_t *row) {
            std::vector<uint8_t> plane(w);
            for (uint32_t p = 0; p < spp; p++) {
                PlaneRow(p, w, r, plane.data());
                for (uint32_t x = 0; x < w; x++) row[static_cast<size_t>(x) * spp + p] = plane[x];
            }
        };
        for (uint32_t y = 0; y < h; y += 64)
            contig.strips.push_back(Encode(c.compression, bpr, y, std::min(64u, h - y), stored, c.predictor, spp));
        BigSession small(th::Build1(contig), picture, w, static_cast<size_t>(w) * delivered);
        ASSERT_EQ(small.s.open(), 0);
        small.s.section();
        small.ReadTo(h);
        EXPECT_EQ(small.sink.next, h);
        EXPECT_EQ(small.sink.bad, 0u) << "pixel by pixel: first bad row " << small.sink.firstBad;
    }
    if (skipped) GTEST_SKIP() << "built without Deflate: its cases did not run";
}

// ---- damaged planes -----------------------------------------------------------

// Every row of a section and its record, read straight through.
struct Rows : hostkit::Sink {
    std::vector<Bytes> rows;
    void Row(const uint8_t *row, size_t bytes) override { rows.emplace_back(row, row + bytes); }
};

FLSECTIONINFO ReadAll(const Bytes &file, uint32_t h, hostkit::Sink *sink) {
    th::Session s(Lib(), file);
    s.rec.keepEvents = false;
    s.rec.sink = sink;
    EXPECT_EQ(s.open(), 0);
    s.section();
    while (s.rec.rows < h) {
        const uint32_t before = s.rec.rows;
        s.read();
        if (s.rec.rows == before) break;
    }
    EXPECT_EQ(s.rec.rows, h);
    return s.sectionRecord();
}

// Checks each planar row against the planes' rows: the picture's, or for
// a damaged plane those of its strip read as a grey image by itself.
struct PlanesSink : hostkit::Sink {
    uint32_t width = 0, spp = 0, next = 0, bad = 0, firstBad = 0xFFFFFFFFu;
    std::vector<const std::vector<Bytes> *> planes;  // null: the picture's
    Bytes plane;
    void Row(const uint8_t *row, size_t bytes) override {
        bool same = bytes == static_cast<size_t>(width) * spp;
        for (uint32_t p = 0; p < spp && same; p++) {
            plane.assign(width, 0);
            if (planes[p] == nullptr)
                PlaneRow(p, width, next, plane.data());
            else if (next < planes[p]->size())
                plane = (*planes[p])[next];
            for (uint32_t c = 0; c < width && same; c++) same = row[static_cast<size_t>(c) * spp + p] == plane[c];
        }
        if (!same && bad++ == 0) firstBad = next;
        next++;
    }
};

// One plane's strip damaged (or two), in every compression that decodes
// in turns: the rows are put together from the planes' rows as they
// decode, those of a damaged plane as its strip gives them read by itself
// (as a grey image, decoded whole); the rows counted damaged begin at the
// earliest damage of the planes, of its kind, as that grey image counts
// them.  JPEG, being lossy, is compared with its planes read alone, each
// of them; sound strips too.
TEST(BigPlanes, DamagedPlanesCountAsTheirStripsDecodedWhole) {
    const uint32_t w = 4000, h = 3000;  // 12 MB a plane: decoded whole by itself
    const Layout rgb = {"rgb", 3, kRgb};
    struct Damage {
        uint32_t plane;
        enum Kind { Cut, Changed, PastTheEnd } kind;
        double at;  // where in the strip, as a part of its bytes
    };
    struct Case {
        std::string name;
        std::vector<Damage> damage;
    };
    const std::vector<Case> cases = {
        {"green counted short", {{1, Damage::Cut, 0.5}}},
        {"blue bytes changed", {{2, Damage::Changed, 0.4}}},
        {"blue past the end of the file", {{2, Damage::PastTheEnd, 0.6}}},
        {"red cut late, blue early", {{0, Damage::Cut, 0.8}, {2, Damage::Cut, 0.3}}},
        {"sound", {}},
    };
    bool skipped = false;
    for (uint16_t compression : {kLzw, kPackBits, kDeflate, kZstd, kJpeg}) {
        if (!Available(compression)) {
            skipped = true;
            continue;
        }
        const std::vector<Bytes> sound = PlaneStrips(rgb, w, h, compression, h, false);
        for (const Case &c : cases) {
            SCOPED_TRACE("compression " + std::to_string(compression) + ": " + c.name);
            // Where a ZSTD stream that is damaged within (not cut) stops
            // giving bytes depends on the room each call gives it, which
            // differs between a strip decoded whole and in turns, and with
            // the band's rows: those cases are not compared.
            bool within = false;
            for (const Damage &dm : c.damage) within = within || dm.kind != Damage::Cut;
            if (compression == kZstd && within) continue;
            std::vector<Bytes> strips = sound;
            std::vector<uint32_t> counts;
            for (const Bytes &s : strips) counts.push_back(static_cast<uint32_t>(s.size()));
            size_t lastHeld = strips.back().size();
            for (const Damage &dm : c.damage) {
                Bytes &s = strips[dm.plane];
                const size_t at = static_cast<size_t>(static_cast<double>(s.size()) * dm.at);
                if (dm.kind == Damage::Cut) {
                    s.resize(at);
                    counts[dm.plane] = static_cast<uint32_t>(at);
                } else if (dm.kind == Damage::Changed) {
                    for (size_t i = at; i < at + 48 && i < s.size(); i++) s[i] = static_cast<uint8_t>(i * 37 + 0x81);
                } else {
                    ASSERT_EQ(dm.plane, rgb.spp - 1u) << "only the last strip can run past the end";
                    lastHeld = at;
                }
            }
            // Each damaged plane by itself, a grey image of the same strip.
            const Layout grey = {"grey", 1, kGrey};
            std::vector<Rows> greyRows(rgb.spp);
            std::vector<FLSECTIONINFO> greyInfo(rgb.spp);
            PlanesSink sink;
            sink.width = w;
            sink.spp = rgb.spp;
            sink.planes.assign(rgb.spp, nullptr);
            uint32_t first = 0xFFFFFFFFu;
            uint16_t kind = FLDAMAGE_NONE;
            for (uint32_t p = 0; p < rgb.spp; p++) {
                const bool same = counts[p] == sound[p].size() && strips[p] == sound[p] &&
                                  (p + 1 < rgb.spp || lastHeld == strips[p].size());
                if (same && compression != kJpeg) continue;
                const size_t held = p + 1 < rgb.spp ? strips[p].size() : lastHeld;
                greyInfo[p] = ReadAll(bigpic::StripsAfterDirectory(Directory(grey, w, h, compression, h, false, false),
                                                           {strips[p]}, {counts[p]}, held),
                                      h, &greyRows[p]);
                sink.planes[p] = &greyRows[p].rows;
                if (greyInfo[p].dwRowsDamaged != 0 && greyInfo[p].dwFirstDamagedRow < first) {
                    first = greyInfo[p].dwFirstDamagedRow;
                    kind = greyInfo[p].wDamage;
                }
            }
            // (Changed PackBits runs may be runs still, changed ZSTD or
            // JPEG data may decode, wrongly, with no complaint.)
            if (!c.damage.empty() && (compression == kLzw || compression == kDeflate)) {
                ASSERT_NE(first, 0xFFFFFFFFu);
            }

            const uint64_t before = FlPlatLiveBytes();
            FlPlatResetPeakBytes();
            const FLSECTIONINFO info =
                ReadAll(bigpic::StripsAfterDirectory(Directory(rgb, w, h, compression, h, true, false), strips, counts, lastHeld),
                        h, &sink);
            EXPECT_LE(FlPlatPeakBytes() - before, uint64_t{32} << 20);
            EXPECT_EQ(sink.next, h);
            EXPECT_EQ(sink.bad, 0u) << "first row not put together from the planes' rows: " << sink.firstBad;
            if (first == 0xFFFFFFFFu) {
                EXPECT_EQ(info.dwRowsDamaged, 0u);
                continue;
            }
            EXPECT_EQ(info.dwFirstDamagedRow, first);
            EXPECT_EQ(info.wDamage, kind);
            EXPECT_EQ(info.dwLastDamagedRow, h - 1);
            EXPECT_EQ(info.dwRowsDamaged, h - first);
        }
    }
    if (skipped) GTEST_SKIP() << "built without Deflate, ZSTD or JPEG: their cases did not run";
}

}  // namespace
