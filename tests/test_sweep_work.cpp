// Work in proportion to the file: a PackBits or LZW strip whose numbers
// claim many rows but whose bytes are few is decoded only as far as its
// bytes can reach, into a block no larger than those rows (for separate
// planes, which put a row together from every plane's strip, a band of
// rows of each decoded in turns); the rows past them still arrive as
// zeros, as a full decode gives them.
#include <cstring>

#include "codec.h"
#include "structfix.h"
#include "tiffstrip.h"

namespace {

using th::Bytes;

constexpr uint16_t kShort = 3;

struct WorkCase {
    const char *name;
    uint16_t compression;
    Bytes strip;
    Bytes firstRow;  // the first bytes of row 0
    uint16_t planes; // 3: RGB in separate planes, each of the strip's bytes
};

TEST(StripWork, UnreachableRowsAreNotDecoded) {
    const uint32_t width = 4096, length = 4096;  // one strip of 16 MiB decoded
    const WorkCase cases[] = {
        // Replicate 0x11 four times, then the bytes end.
        {"packbits", 32773, {0xFD, 0x11}, {0x11, 0x11, 0x11, 0x11, 0x00}, 1},
        // 9-bit codes Clear, 'A', 'B', EOI.
        {"lzw", 5, {0x80, 0x10, 0x48, 0x50, 0x10}, {0x41, 0x42, 0x00}, 1},
        // The planes' strips come to 48 MiB decoded.
        {"packbits rgb planar", 32773, {0xFD, 0x11}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                      0x11, 0x00}, 3},
        {"lzw rgb planar", 5, {0x80, 0x10, 0x48, 0x50, 0x10}, {0x41, 0x41, 0x41, 0x42, 0x42, 0x42, 0x00}, 3},
    };
    for (const WorkCase &c : cases) {
        SCOPED_TRACE(c.name);
        th::Dir d;
        d.entries = {th::E(256, kShort, {width}),        th::E(257, kShort, {length}), th::E(258, kShort, {8}),
                     th::E(259, kShort, {c.compression}), th::E(262, kShort, {1}),     th::E(278, kShort, {length})};
        d.strips = {c.strip};
        if (c.planes > 1) {
            d.entries[2] = th::E(258, kShort, {8, 8, 8});
            d.entries[4] = th::E(262, kShort, {2});
            d.entries.insert(d.entries.begin() + 5, th::E(277, kShort, {3}));
            d.entries.push_back(th::E(284, kShort, {2}));
            d.strips = {c.strip, c.strip, c.strip};
        }
        const uint32_t rowBytes = width * c.planes;
        sf::Proc p(th::Build1(d));
        TIFFHDR h{};
        ASSERT_EQ(GtTiffHdr(p.get(), &h), 0);
        p->VwData.tfHeader = h;
        IMAG *x = p.imag();
        ASSERT_EQ(GtIfdInfo(p.get(), h.thIfdOffset, h.thByteOrder, 42, x), 0);
        ASSERT_EQ(OpenBC(p.get(), x), 0);
        // The decoded-strip block holds the rows the largest strip's bytes
        // can reach (one row here), not the 16 MiB the strip claims; for
        // the planes, one band of rows, not their 48 MiB.
        const uint64_t held = c.planes == 1 ? 2u * width : FL_STRIP_BAND_BYTES + 128;
        EXPECT_LE(GlobalSize(x->hUnStrip), held);

        Bytes row(rowBytes, 0xEE);
        ASSERT_EQ(RdBCRow(p.get(), x, 0, static_cast<uint16_t>(rowBytes), row.data()), 0);
        EXPECT_TRUE(std::equal(c.firstRow.begin(), c.firstRow.end(), row.begin()));
        for (uint16_t r : {uint16_t{1}, uint16_t{2000}, uint16_t{length - 1}, uint16_t{0}}) {
            ASSERT_EQ(RdBCRow(p.get(), x, r, static_cast<uint16_t>(rowBytes), row.data()), 0);
            if (r != 0) {
                EXPECT_EQ(row, Bytes(rowBytes, 0)) << "row " << r;
            }
        }
        // Back to the first row: the same again.
        EXPECT_TRUE(std::equal(c.firstRow.begin(), c.firstRow.end(), row.begin()));
        CloseImag(x);
    }
}

}  // namespace
