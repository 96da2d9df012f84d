// Directory loading over real files, with libtiff as the oracle: every
// directory libtiff finds is loaded; where the image is one the filter
// takes, the numbers must agree, and every directory, taken or not, must
// load or fail cleanly with nothing left behind.
#include <tiffio.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "structfix.h"

namespace {

struct Listed {
    std::string path;
    bool libtiffDecodes;
};

// Reads the corpus list: the path is the first tab-separated column, and the sixth says "yes"
// where libtiff decodes the file.
std::vector<Listed> Manifest() {
    std::vector<Listed> out;
    std::ifstream in(th::CorpusPath("MANIFEST.tsv"));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string f[6];
        // A line with fewer columns leaves the rest empty, so such a file counts as not decoded by
        // libtiff.
        for (auto &s : f) std::getline(ss, s, '\t');
        if (!f[0].empty()) out.push_back({f[0], f[5] == "yes"});
    }
    return out;
}

struct LibDir {
    uint64_t offset;
    uint32_t width, length;
    uint16_t bits, samples, compression, photometric, planar, predictor;
    bool tiled;
    uint32_t strips;
};

std::vector<LibDir> LibtiffDirs(const std::string &path) {
    std::vector<LibDir> dirs;
    // The c stops libtiff from splitting one big strip into several. Without it the strip count
    // would not be the file's, and the comparison with nStrips would fail.
    TIFF *t = TIFFOpen(path.c_str(), "rc");
    if (!t) return dirs;
    {
        // Opening has already loaded the first directory, so it is recorded before
        // TIFFReadDirectory moves on. The cap of 200 bounds a very long chain.
        do {
            LibDir d{};
            d.offset = TIFFCurrentDirOffset(t);
            TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &d.width);
            TIFFGetField(t, TIFFTAG_IMAGELENGTH, &d.length);
            TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &d.bits);
            TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &d.samples);
            TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &d.compression);
            // 0xFFFF marks a missing tag. Taken accepts it, so a directory is not passed over for
            // lacking one.
            if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &d.photometric)) d.photometric = 0xFFFF;
            TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &d.planar);
            TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &d.predictor);
            if (d.predictor == 0) d.predictor = 1;
            d.tiled = TIFFIsTiled(t);
            d.strips = d.tiled ? 0 : TIFFNumberOfStrips(t);
            dirs.push_back(d);
        } while (TIFFReadDirectory(t) && dirs.size() < 200);
    }
    TIFFClose(t);
    return dirs;
}

// A directory this filter takes: strips, sizes and values it accepts.
bool Taken(const LibDir &d) {
    // Bytes in a row, rounded up: 10 pixels of one 1-bit sample are 10 bits, and (10 + 7) / 8
    // gives 2. The 64-bit start keeps large samples and widths from overflowing.
    const uint64_t row = (uint64_t{d.samples} * d.width * d.bits + 7) / 8;
    return !d.tiled && d.width > 0 && d.width <= 0xFFFF && d.length > 0 && d.length <= 0xFFFF &&
           (d.bits == 1 || d.bits == 4 || d.bits == 6 || d.bits == 8) && d.samples > 0 &&
           (d.photometric <= 3 || d.photometric == 6 || d.photometric == 0xFFFF) &&
           (d.predictor == 1 || (d.predictor == 2 && d.bits == 8)) && row <= 0xFFFF &&
           !((d.compression == 4 || d.compression == 3) && row > 1536);
}

// True when the directory has an entry of a kept tag whose type is none of
// BYTE, ASCII, SHORT, LONG and RATIONAL (SubIFDs typed IFD, for one): the
// filter refuses such a directory with status 1.
// A kept tag stored in a type that does not convert (IFD offsets read as
// LONG and do).
bool KeptTagOfOtherType(PROCtag *p, uint16_t order, uint32_t pos) {
    static const std::set<uint16_t> kept = {254, 256, 257, 258, 259, 262, 266, 273, 277, 278, 279,
                                            284, 290, 291, 292, 296, 317, 320, 330, 512, 513, 514,
                                            515, 519, 520, 521, 529, 530, 531, 532};
    uint16_t n = 0;
    // Read errors answer false, which leaves the directory to the Taken test.
    if (GtData(p, order, pos, 1, TT_SHORT, &n) != 0) return false;
    for (uint32_t i = 0; i < n; i++) {
        // Entries follow the 2-byte count at 12 bytes each, so entry 1 is at pos + 14.
        DIRENTRY de{};
        if (GtTiffEntry(p, order, pos + 2 + 12 * i, &de) != 0) return false;
        if (kept.count(de.deTag) && (de.deType == 0 || de.deType > 5) && de.deType != TT_IFD) return true;
    }
    return false;
}

class Corpus : public testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp at once and the test body does not run, so a machine without the
        // corpus shows skipped tests and not failures.
        if (!th::CorpusAvailable()) GTEST_SKIP() << "no corpus";
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    }
};

// libtiff's list of directories drives the test: each offset it reports is loaded here by
// GtIfdInfo and the two results are compared. A directory that is neither refused for a tag's type
// nor taken has no expected status, but its blocks are still checked.
TEST_F(Corpus, DirectoriesAgreeWithLibtiff) {
    int compared = 0;
    for (const Listed &f : Manifest()) {
        if (!f.libtiffDecodes) continue;
        const std::string path = th::CorpusPath(f.path);
        th::Bytes bytes = th::ReadFileBytes(path);
        if (bytes.empty()) continue;
        std::vector<LibDir> dirs = LibtiffDirs(path);
        sf::Proc p(bytes);
        TIFFHDR h{};
        ASSERT_EQ(GtTiffHdr(p.get(), &h), 0) << f.path;
        for (size_t i = 0; i < dirs.size(); i++) {
            const LibDir &d = dirs[i];
            SCOPED_TRACE(testing::Message() << f.path << " directory " << i);
            // Made before the load so that it sees the blocks the load takes.
            sf::BlockWatch w;
            IMAG *x = p.imag();
            const int16_t st = GtIfdInfo(p.get(), static_cast<uint32_t>(d.offset), h.thByteOrder, 42, x);
            // The next directory is known even where this one fails.
            if (i + 1 < dirs.size()) {
                EXPECT_EQ(p->VwData.NextIfdOffset, dirs[i + 1].offset);
            }
            // This comes before Taken because a directory may pass that test by its values and
            // still be refused for the type of one entry.
            if (KeptTagOfOtherType(p.get(), h.thByteOrder, static_cast<uint32_t>(d.offset))) {
                EXPECT_EQ(st, 1);
            } else if (Taken(d)) {
                EXPECT_EQ(st, 0);
                // EXPECT_EQ goes on after a mismatch, so the fields are read only where the load
                // succeeded.
                if (st == 0) {
                    compared++;
                    EXPECT_EQ(x->tf[TS_IMAGEWIDTH].val.Tword[0], d.width);
                    EXPECT_EQ(x->tf[TS_IMAGELENGTH].val.Tword[0], d.length);
                    EXPECT_EQ(x->tf[TS_BITSPERSAMPLE].val.Tword[0], d.bits);
                    EXPECT_EQ(x->tf[TS_SAMPLESPERPIXEL].val.Tword[0], d.samples);
                    EXPECT_EQ(x->tf[TS_COMPRESSION].val.Tword[0], d.compression);
                    EXPECT_EQ(x->nStrips, d.strips);
                    uint32_t m = 0;
                    EXPECT_EQ(GtMaxTLong(x, TS_STRIPBYTECOUNTS, &m), 0);
                    // With separate planes a row holds one sample per pixel, so this formula over
                    // all samples fits planar 1 alone.
                    if (d.planar == 1) {
                        EXPECT_EQ(x->BytesPerRow, (uint64_t{d.samples} * d.width * d.bits + 7) / 8);
                    }
                }
            }
            // Locks must be gone as soon as the load returns, whatever its status. The blocks
            // themselves may live until CloseImag.
            EXPECT_EQ(w.locked(), 0);
            CloseImag(x);
            EXPECT_EQ(w.live(), 0);
        }
    }
    // Unreadable files are passed over above, so without this floor the test could pass having
    // compared nothing.
    EXPECT_GT(compared, 20);
}

// Takes the listed files whether libtiff decodes them or not, and follows the chain by this
// loader's own next offset. The load's status is ignored on purpose: what counts is that no lock
// or block outlasts it.
TEST_F(Corpus, BrokenFilesLoadOrFailCleanly) {
    for (const Listed &f : Manifest()) {
        th::Bytes bytes = th::ReadFileBytes(th::CorpusPath(f.path));
        if (bytes.empty()) continue;
        SCOPED_TRACE(f.path);
        sf::Proc p(bytes);
        TIFFHDR h{};
        if (GtTiffHdr(p.get(), &h) != 0) continue;
        std::set<uint32_t> seen;
        uint32_t at = h.thIfdOffset;
        // A damaged chain may point back at itself. The walk ends at offset 0, at a repeated
        // offset or at the hundredth one.
        while (at != 0 && seen.insert(at).second && seen.size() < 100) {
            sf::BlockWatch w;
            GtIfdInfo(p.get(), at, h.thByteOrder, 42, p.imag());
            // Taken whether or not the load succeeded, so one bad directory does not end the walk.
            at = p->VwData.NextIfdOffset;
            EXPECT_EQ(w.locked(), 0);
            CloseImag(p.imag());
            EXPECT_EQ(w.live(), 0);
        }
    }
}

}  // namespace
