// Header, directory entries and typed reads in both byte orders.
#include <cstring>

#include "structfix.h"

namespace {

using th::Bytes;

// Unknown codes must still give a usable size instead of an error: 0 and 0xFFFF count as one byte
// per value, 0x8000 as four. A caller can therefore multiply a count by the size without checking
// the type first.
TEST(TiffSizeof, EveryCodeHasASize) {
    struct {
        uint16_t type, size;
    } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 4}, {5, 8}, {6, 2}, {7, 1}, {13, 4}, {0x8000, 4}, {0xFFFF, 1}};
    for (auto c : cases) {
        // 99 is none of the expected sizes, so a call that returns 0 without storing a size is
        // caught.
        uint16_t s = 99;
        EXPECT_EQ(GtTiffSizeof(c.type, &s), 0);
        EXPECT_EQ(s, c.size) << "type " << c.type;
    }
}

TEST(TiffHdr, BothOrdersAndUnknownMark) {
    // The 0x12345678 rows have four different bytes, which pins the place of each one; an offset
    // of 8 alone would not. In the last row the bytes 0x41 0x42, taken low byte first, give
    // 0x4241, and 0, 42 gives 0x2A00.
    struct {
        Bytes bytes;
        uint16_t order, version;
        uint32_t ifd;
    } cases[] = {
        {{'M', 'M', 0, 42, 0, 0, 0, 8}, ORDER_MM, 42, 8},
        {{'I', 'I', 42, 0, 8, 0, 0, 0}, ORDER_II, 42, 8},
        {{'M', 'M', 0, 42, 0x12, 0x34, 0x56, 0x78}, ORDER_MM, 42, 0x12345678},
        {{'I', 'I', 42, 0, 0x78, 0x56, 0x34, 0x12}, ORDER_II, 42, 0x12345678},
        // Neither mark: read as it stands, no swapping, and no complaint.
        {{'A', 'B', 0, 42, 0, 0, 0, 8}, 0x4241, 0x2A00, 0x08000000},
    };
    for (auto &c : cases) {
        sf::Proc p(c.bytes);
        TIFFHDR h{};
        EXPECT_EQ(GtTiffHdr(p.get(), &h), 0);
        EXPECT_EQ(h.thByteOrder, c.order);
        EXPECT_EQ(h.thVersion, c.version);
        EXPECT_EQ(h.thIfdOffset, c.ifd);
    }
}

TEST(TiffHdr, ReadFailuresStopAtOnce) {
    {
        // With an empty file the very first read has nothing to deliver, so the header fails
        // before any field is known.
        sf::Proc p(Bytes{});
        TIFFHDR h{};
        EXPECT_EQ(GtTiffHdr(p.get(), &h), -1);
    }
    {
        // Only the mark and version are there.
        sf::Proc p(Bytes{'I', 'I', 42, 0});
        TIFFHDR h{};
        EXPECT_EQ(GtTiffHdr(p.get(), &h), -1);
        // Fields are stored as they are read, so the order and version survive a failure at the
        // offset. A caller must go by the return value, not by whether the fields look filled.
        EXPECT_EQ(h.thByteOrder, ORDER_II);
        EXPECT_EQ(h.thVersion, 42);
    }
    {
        sf::Proc p(Bytes{'I', 'I', 42, 0, 8, 0, 0, 0});
        // The file is complete here, so the -1 can only come from the seek that is made to fail.
        // It also shows that reading the header takes more than one seek.
        p.file.failSeekAt = 2;
        TIFFHDR h{};
        EXPECT_EQ(GtTiffHdr(p.get(), &h), -1);
    }
}

TEST(TiffHdr, ReadsAtTiffStart) {
    // The 0xEE filler exposes a read from the wrong place: a header taken from byte 0 instead of
    // byte 40 would give the order 0xEEEE.
    Bytes f(100, 0xEE);
    Bytes hdr = {'M', 'M', 0, 42, 0, 0, 0, 8};
    std::copy(hdr.begin(), hdr.end(), f.begin() + 40);
    sf::Proc p(f, 40);
    TIFFHDR h{};
    EXPECT_EQ(GtTiffHdr(p.get(), &h), 0);
    EXPECT_EQ(h.thByteOrder, ORDER_MM);
    EXPECT_EQ(h.thIfdOffset, 8u);
    uint32_t size = 0;
    // The size is counted from the start of the TIFF data, not of the file: 100 - 40 = 60.
    EXPECT_EQ(GtTiffFileSize(p.get(), &size), 0);
    EXPECT_EQ(size, 60u);
}

// One 12-byte entry at offset 0 of the file, in each order.
TEST(TiffEntry, ValueFieldArrangement) {
    // The length counts values, not bytes. Values that fit in four bytes stay in deVal and are
    // swapped one by one: in MM, two SHORTs 0 1 0 2 become 1 0 2 0, while reversing all four bytes
    // would give 2 0 1 0 and exchange the two values. For 2^31 SHORTs the byte count is 2^32,
    // which is 0 in 32 bits and would wrongly look as if it fitted.
    struct Case {
        const char *name;
        uint16_t order;
        Bytes bytes;
        uint16_t tag, type;
        uint32_t length;
        Bytes deVal;  // the four bytes of deVal in memory
    } cases[] = {
        {"MM SHORT x1", ORDER_MM, {1, 0, 0, 3, 0, 0, 0, 1, 0x01, 0x02, 0, 0}, 256, 3, 1, {0x02, 0x01, 0, 0}},
        {"MM SHORT x2", ORDER_MM, {1, 0, 0, 3, 0, 0, 0, 2, 0, 1, 0, 2}, 256, 3, 2, {1, 0, 2, 0}},
        {"MM BYTE x3", ORDER_MM, {1, 2, 0, 1, 0, 0, 0, 3, 0x0A, 0x0B, 0x0C, 0}, 258, 1, 3, {0x0A, 0x0B, 0x0C, 0}},
        {"MM LONG x1", ORDER_MM, {1, 0x11, 0, 4, 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78}, 273, 4, 1,
         {0x78, 0x56, 0x34, 0x12}},
        // Six bytes of values: deVal is their position, in host order.
        {"MM SHORT x3", ORDER_MM, {1, 2, 0, 3, 0, 0, 0, 3, 0, 0, 0x01, 0x00}, 258, 3, 3, {0x00, 0x01, 0, 0}},
        {"MM type 7 x4", ORDER_MM, {0x87, 0x73, 0, 7, 0, 0, 0, 4, 1, 2, 3, 4}, 0x8773, 7, 4, {1, 2, 3, 4}},
        // A count whose product with the size wraps in 32 bits is still
        // far more than 4 bytes: deVal stays a position.
        {"MM SHORT x2^31", ORDER_MM, {1, 0, 0, 3, 0x80, 0, 0, 0, 0, 0, 0x10, 0}, 256, 3, 0x80000000u,
         {0x00, 0x10, 0, 0}},
        {"II SHORT x1", ORDER_II, {0, 1, 3, 0, 1, 0, 0, 0, 0x02, 0x01, 0, 0}, 256, 3, 1, {0x02, 0x01, 0, 0}},
        {"II BYTE x3", ORDER_II, {2, 1, 1, 0, 3, 0, 0, 0, 0x0A, 0x0B, 0x0C, 0}, 258, 1, 3, {0x0A, 0x0B, 0x0C, 0}},
        {"II LONG x1", ORDER_II, {0x11, 1, 4, 0, 1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}, 273, 4, 1,
         {0x78, 0x56, 0x34, 0x12}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        sf::Proc p(c.bytes);
        DIRENTRY de{};
        ASSERT_EQ(GtTiffEntry(p.get(), c.order, 0, &de), 0);
        EXPECT_EQ(de.deTag, c.tag);
        EXPECT_EQ(de.deType, c.type);
        EXPECT_EQ(de.deLength, c.length);
        Bytes got(4);
        // Copying the raw bytes compares the layout in memory, which is what matters to code that
        // later takes deVal as bytes, as SHORTs or as one LONG.
        std::memcpy(got.data(), &de.deVal, 4);
        EXPECT_EQ(got, c.deVal);
    }
}

TEST(TiffEntry, ShortFileFails) {
    // Four bytes hold just the tag and the type, so the entry fails at its length. With the offset
    // 100 not even the tag can be read.
    sf::Proc p(Bytes{1, 0, 3, 0});
    DIRENTRY de{};
    EXPECT_EQ(GtTiffEntry(p.get(), ORDER_II, 0, &de), -1);
    EXPECT_EQ(de.deTag, 1);  // the part read before the failure stays
    EXPECT_EQ(GtTiffEntry(p.get(), ORDER_II, 100, &de), -1);
}

// A RATIONAL is swapped as two separate LONGs, so 1 to 8 become 4 3 2 1 8 7 6 5 and not 8 down to
// 1. TT_8000 values take four bytes each but keep their order even in MM. In II nothing moves.
TEST(GtData, OrderAndTypes) {
    Bytes f = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    struct {
        uint16_t order, type, n;
        Bytes want;
    } cases[] = {
        {ORDER_MM, TT_BYTE, 4, {1, 2, 3, 4}},
        {ORDER_MM, TT_ASCII, 4, {1, 2, 3, 4}},
        {ORDER_MM, TT_SHORT, 4, {2, 1, 4, 3, 6, 5, 8, 7}},
        {ORDER_MM, TT_6, 2, {2, 1, 4, 3}},
        {ORDER_MM, TT_LONG, 2, {4, 3, 2, 1, 8, 7, 6, 5}},
        {ORDER_MM, TT_RATIONAL, 1, {4, 3, 2, 1, 8, 7, 6, 5}},
        {ORDER_MM, TT_8000, 2, {1, 2, 3, 4, 5, 6, 7, 8}},
        {ORDER_II, TT_LONG, 2, {1, 2, 3, 4, 5, 6, 7, 8}},
        {ORDER_II, TT_SHORT, 1, {1, 2}},
    };
    for (auto &c : cases) {
        sf::Proc p(f);
        // The buffer is exactly as long as the expected result, so a read that takes more than n
        // values would run over its end.
        Bytes got(c.want.size(), 0);
        ASSERT_EQ(GtData(p.get(), c.order, 0, c.n, c.type, got.data()), 0);
        EXPECT_EQ(got, c.want) << "type " << c.type;
    }
}

TEST(GtData, NothingAskedNothingRead) {
    sf::Proc p(Bytes{1, 2, 3});
    uint8_t b = 0x55;
    // The offset 100 lies far past this three-byte file, so success here means that a count of
    // zero is settled before the position is looked at.
    EXPECT_EQ(GtData(p.get(), ORDER_II, 100, 0, TT_LONG, &b), 0);
    EXPECT_EQ(p.file.reads + p.file.seeks, 0);
    EXPECT_EQ(b, 0x55);
}

TEST(GtData, AtOrPastTheEndFails) {
    sf::Proc p(Bytes{1, 2, 3, 4});
    uint32_t v = 0;
    // Offset 4 is the first byte after the data. Not one byte can be delivered there, and that is
    // a failure, unlike the partly filled read further down.
    EXPECT_EQ(GtData(p.get(), ORDER_II, 4, 1, TT_LONG, &v), -1);
    EXPECT_EQ(GtData(p.get(), ORDER_II, 1000, 1, TT_LONG, &v), -1);
    // A position the host cannot seek to with a signed distance fails.
    EXPECT_EQ(GtData(p.get(), ORDER_II, 0xFFFFFFF0u, 1, TT_LONG, &v), -1);
    // A short read is a success; the rest keeps what it held.
    uint8_t buf[4] = {9, 9, 9, 9};
    // Two of the four bytes exist from position 2 on, so buf becomes 3, 4, 9, 9. The return value
    // does not tell a caller that the read came up short.
    EXPECT_EQ(VRead(p.get(), 2, 4, buf), 0);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(buf[2], 9);
}

TEST(GtData, RunsLongerThanOneReadAreSplit) {
    // 20,000 LONGs = 80,000 bytes: more than one host read may move.
    const uint32_t n = 20000;
    // The values are written high byte first, so each one must come back equal to its index after
    // the MM swap.
    Bytes f(4 * n);
    for (uint32_t i = 0; i < n; i++) {
        f[4 * i] = static_cast<uint8_t>(i >> 24);
        f[4 * i + 1] = static_cast<uint8_t>(i >> 16);
        f[4 * i + 2] = static_cast<uint8_t>(i >> 8);
        f[4 * i + 3] = static_cast<uint8_t>(i);
    }
    sf::Proc p(f);
    std::vector<uint32_t> got(n, 0xFFFFFFFF);
    ASSERT_EQ(GtData(p.get(), ORDER_MM, 0, static_cast<uint16_t>(n), TT_LONG, got.data()), 0);
    for (uint32_t i = 0; i < n; i++) ASSERT_EQ(got[i], i) << i;
    // The first read ends inside a value: 65,535 = 4 * 16,383 + 3, so value 16,383 has its last
    // byte in the second read. Swapping each read by itself would break that value.
    EXPECT_EQ(p.file.readSizes, (std::vector<uint32_t>{65535, 80000 - 65535}));
}

TEST(GtHugeData, ChunksThroughTheTransferBuffer) {
    Bytes f(10000);
    for (size_t i = 0; i < f.size(); i++) f[i] = static_cast<uint8_t>(i * 7);
    sf::Proc p(f);
    Bytes out(10000, 0), buf(4096);
    ASSERT_EQ(GtHugeData(p.get(), ORDER_MM, 0, 10000, TT_BYTE, out.data(), buf.data()), 0);
    EXPECT_EQ(out, f);
    // The 4,096-byte buffer sets the piece size: 4,096 + 4,096 + 1,808 = 10,000.
    EXPECT_EQ(p.file.readSizes, (std::vector<uint32_t>{4096, 4096, 1808}));

    // The list is emptied so that the last check sees only the call with a count of zero, which
    // must succeed without a read.
    p.file.readSizes.clear();
    EXPECT_EQ(GtHugeData(p.get(), ORDER_MM, 0, 0, TT_BYTE, out.data(), buf.data()), 0);
    EXPECT_TRUE(p.file.readSizes.empty());
}

TEST(GtHugeData, SwapsEachChunkAndStopsAtAFailure) {
    // 3,000 SHORTs in "MM": chunks of 2,048 and 952 values.
    Bytes f(6000);
    for (uint32_t i = 0; i < 3000; i++) {
        f[2 * i] = static_cast<uint8_t>(i >> 8);
        f[2 * i + 1] = static_cast<uint8_t>(i);
    }
    {
        sf::Proc p(f);
        std::vector<uint16_t> out(3000);
        Bytes buf(4096);
        ASSERT_EQ(GtHugeData(p.get(), ORDER_MM, 0, 3000, TT_SHORT, out.data(), buf.data()), 0);
        // Each piece has to be swapped before it is delivered. Value 2,048 is the first of the
        // second piece, so a slip at the border would show there.
        for (uint32_t i = 0; i < 3000; i++) ASSERT_EQ(out[i], i);
        EXPECT_EQ(p.file.readSizes, (std::vector<uint32_t>{4096, 1904}));
    }
    {
        sf::Proc p(f);
        // The second read fails, so the call returns -1 with 2,048 values already in place. The
        // output is not undone, and the 0xFFFF filler shows that nothing was written after them.
        p.file.failReadAt = 2;
        std::vector<uint16_t> out(3000, 0xFFFF);
        Bytes buf(4096);
        EXPECT_EQ(GtHugeData(p.get(), ORDER_MM, 0, 3000, TT_SHORT, out.data(), buf.data()), -1);
        EXPECT_EQ(out[2047], 2047);  // the first chunk was delivered
        EXPECT_EQ(out[2048], 0xFFFF);
    }
}

TEST(GtHugeData, ShortReadsBringZerosNotThePreviousPiece) {
    // The host delivers nothing from byte `stop` on, within a file that
    // goes on: a piece read short holds zeros past what was delivered (the
    // transfer buffer starts out holding another piece's bytes), and a
    // piece that begins there fails.
    Bytes f(12000);
    for (size_t i = 0; i < f.size(); i++) f[i] = static_cast<uint8_t>(i * 7 + 1);
    // With stop at 5,000 the second piece, from 4,096 on, gets 904 bytes and must end in 3,192
    // zeros. With stop at 5,001 the SHORT at byte 5,000 has only its high byte, so after the swap
    // it is a zero followed by that byte.
    struct {
        uint16_t type, size, order;
        uint32_t stop;
    } cases[] = {
        {TT_BYTE, 1, ORDER_II, 5000},  // the second piece of 4,096 bytes is cut
        {TT_BYTE, 1, ORDER_MM, 4097},
        {TT_SHORT, 2, ORDER_MM, 5001},  // cut within a value: its delivered byte stays
        {TT_LONG, 4, ORDER_MM, 6000},
        {TT_LONG, 4, ORDER_II, 4200},
    };
    for (auto c : cases) {
        sf::Proc p(f);
        p.file.failFromByte = c.stop;
        const uint32_t n = 8192 / c.size;  // two pieces
        // Both blocks start out as 0xEE, so output left unwritten or stale buffer bytes do not
        // pass for the expected zeros.
        Bytes out(8192, 0xEE), buf(4096, 0xEE);
        ASSERT_EQ(GtHugeData(p.get(), c.order, 0, n, c.type, out.data(), buf.data()), 0) << c.stop;
        // What a read of the same run into a cleared block gives.
        Bytes want(f.begin(), f.begin() + c.stop);
        want.resize(8192, 0);
        // The zeros are added before the swap, since a value that was cut is swapped together with
        // its zero filling.
        if (c.order == ORDER_MM && c.size == 2) swapb(want.data(), want.data(), 8192);
        if (c.order == ORDER_MM && c.size == 4) swapw(want.data(), want.data(), 8192);
        EXPECT_EQ(out, want) << c.stop;
        // A piece that begins where the host stops delivering fails.
        sf::Proc q(f);
        q.file.failFromByte = c.stop;
        // 12,288 bytes make three pieces, and the third begins at 8,192, beyond every stop in the
        // table. It gets no byte at all, which fails the whole call although the piece before it
        // was merely short.
        Bytes out3(12288), buf3(4096);
        EXPECT_EQ(GtHugeData(q.get(), c.order, 0, 12288 / c.size, c.type, out3.data(), buf3.data()), -1) << c.stop;
    }
}

TEST(Swap, WholeUnitsOnlyAndOverlap) {
    uint8_t a[7] = {1, 2, 3, 4, 5, 6, 7};
    // Five bytes hold two whole pairs, so the fifth stays as it is. In the same way swapw takes
    // one group of four out of seven bytes and leaves the last three.
    swapb(a, a, 5);
    EXPECT_EQ(Bytes(a, a + 7), (Bytes{2, 1, 4, 3, 5, 6, 7}));
    uint8_t b[7] = {1, 2, 3, 4, 5, 6, 7};
    swapw(b, b, 7);
    EXPECT_EQ(Bytes(b, b + 7), (Bytes{4, 3, 2, 1, 5, 6, 7}));

    // Destination above the source and overlapping it: the result is that
    // of swapping a copy of the source.
    uint8_t c[10] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0};
    // Working upwards, the first group would be written over c[4] and c[5], which hold the 5 and 6
    // of the second group, before they had been read.
    swapw(c, c + 2, 8);
    EXPECT_EQ(Bytes(c + 2, c + 10), (Bytes{4, 3, 2, 1, 8, 7, 6, 5}));
    uint8_t d[6] = {1, 2, 3, 4, 0, 0};
    swapb(d, d + 1, 4);
    EXPECT_EQ(Bytes(d + 1, d + 5), (Bytes{2, 1, 4, 3}));
    // Destination below the source.
    uint8_t e[6] = {0, 0, 1, 2, 3, 4};
    // Here the danger is reversed: writing the last pair first would destroy the 1 and 2 at e[2]
    // and e[3].
    swapb(e + 2, e, 4);
    EXPECT_EQ(Bytes(e, e + 4), (Bytes{2, 1, 4, 3}));
}

TEST(FileSize, KeepsThePositionAndReportsFailure) {
    sf::Proc p(Bytes(300, 0));
    // Measuring may move the file position, so a place other than the start shows that it is put
    // back afterwards.
    p.file.pos = 17;
    uint32_t size = 0;
    EXPECT_EQ(GtTiffFileSize(p.get(), &size), 0);
    EXPECT_EQ(size, 300u);
    EXPECT_EQ(p.file.pos, 17u);
    // The limit is added to the tells already made, so the failure falls on the second tell of the
    // next call.
    p.file.failTellAt = p.file.tells + 2;
    EXPECT_EQ(GtTiffFileSize(p.get(), &size), -1);
}

// ---- the test builder itself ------------------------------------------------

TEST(Builder, LayoutReadsBackInBothOrders) {
    for (bool be : {false, true}) {
        th::Tiff t;
        t.bigEndian = be;
        t.dirs.push_back(th::Image(4, 2, 8, 1, 1, 1, 1, {Bytes(4, 1), Bytes(4, 2)}));
        // SubIfds takes directory indexes, not offsets. The builder has to turn index 1 into the
        // position of the second directory, which is compared with offs[1] below.
        t.dirs[0].entries.push_back(th::SubIfds(330, {1}));
        t.dirs.push_back(th::Image(2, 1, 8, 1, 1, 1, 1, {Bytes(2, 3)}));
        t.dirs[1].nextDir = 0;  // a loop
        std::vector<uint32_t> offs;
        Bytes f = th::Build(t, &offs);
        sf::Proc p(f);
        uint16_t order = be ? ORDER_MM : ORDER_II;
        TIFFHDR h{};
        ASSERT_EQ(GtTiffHdr(p.get(), &h), 0);
        EXPECT_EQ(h.thByteOrder, order);
        EXPECT_EQ(h.thIfdOffset, offs[0]);
        EXPECT_EQ(offs[0] % 2, 0u);

        uint16_t n = 0;
        ASSERT_EQ(GtData(p.get(), order, offs[0], 1, TT_SHORT, &n), 0);
        // 8 of Image, StripOffsets, StripByteCounts and SubIFDs.
        ASSERT_EQ(n, 11);
        std::vector<uint16_t> tags;
        uint32_t stripOff = 0, subifd = 0;
        for (uint16_t i = 0; i < n; i++) {
            DIRENTRY de{};
            // Entries follow the two-byte count and take 12 bytes each, so entry i stands at
            // offs[0] + 2 + 12 * i.
            ASSERT_EQ(GtTiffEntry(p.get(), order, offs[0] + 2 + 12 * i, &de), 0);
            tags.push_back(de.deTag);
            if (de.deTag == 273) {
                // Two LONG offsets need eight bytes and do not fit in the entry, so deVal is the
                // position of the array and the first strip's offset takes one more read.
                EXPECT_EQ(de.deLength, 2u);
                ASSERT_EQ(GtData(p.get(), order, de.deVal, 1, TT_LONG, &stripOff), 0);
            }
            if (de.deTag == 330) subifd = de.deVal;
        }
        // TIFF requires the entries of a directory to be in ascending order of their tags.
        EXPECT_EQ(tags, (std::vector<uint16_t>{254, 256, 257, 258, 259, 262, 273, 277, 278, 279, 330}));
        EXPECT_EQ(subifd, offs[1]);
        EXPECT_EQ(f[stripOff], 1);
        uint32_t next = 0;
        // The link to the next directory comes right after the last entry, here at offs[0] + 2 +
        // 12 * 11 = offs[0] + 134.
        ASSERT_EQ(GtData(p.get(), order, offs[0] + 2 + 12 * n, 1, TT_LONG, &next), 0);
        EXPECT_EQ(next, offs[1]);
        // From here on n is the second directory's count, which the position of its own link
        // depends on.
        ASSERT_EQ(GtData(p.get(), order, offs[1], 1, TT_SHORT, &n), 0);
        ASSERT_EQ(GtData(p.get(), order, offs[1] + 2 + 12 * n, 1, TT_LONG, &next), 0);
        EXPECT_EQ(next, offs[0]);
    }
}

TEST(Builder, EmbedStoresTheOffsetAtByte20) {
    Bytes tiff = th::Build1(th::Image(1, 1, 8, 1, 1, 1, 1, {Bytes{7}}));
    Bytes f = th::Embed(tiff, 4096);
    ASSERT_EQ(f.size(), 4096 + tiff.size());
    // 4,096 is 0x1000, stored low byte first as 00 10 00 00.
    EXPECT_EQ(Bytes(f.begin() + 20, f.begin() + 24), (Bytes{0x00, 0x10, 0, 0}));
    sf::Proc p(f, 4096);
    TIFFHDR h{};
    ASSERT_EQ(GtTiffHdr(p.get(), &h), 0);
    EXPECT_EQ(h.thVersion, 42);
}

}  // namespace
