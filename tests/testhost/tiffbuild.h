// A test-only TIFF builder: makes a TIFF file in memory from a byte order
// and a list of directories.
//
// Use:
//
//   th::Tiff t;                                   // "II", version 42
//   t.bigEndian = true;                           // "MM"
//   t.dirs.push_back(th::Image(8, 2, 8, 1, 1, 1, 2, {th::Bytes(16, 0x80)}));
//   th::Dir &d = t.dirs.emplace_back();           // a directory by hand:
//   d.entries = {
//       th::E(256, TT_SHORT, {8}),                // numbers, written in the order
//       th::E(257, TT_LONG, {2}),                 // of the file, in-line when they
//       th::E(258, TT_SHORT, {8, 8, 8}),          // fit in 4 bytes, else out of line
//       th::E(282, TT_RATIONAL, {300, 1}),        // RATIONAL: numerator, denominator
//       th::Raw(270, TT_ASCII, 4, {'a', 'b', 'c', 0}),  // value bytes as stored
//       th::AtOffset(291, TT_SHORT, 100, 0xFFFFFF00),   // deVal forced, no values
//       th::SubIfds(330, {2, 3}),                 // LONG offsets of dirs 2 and 3
//   };
//   d.strips = {th::Bytes(16, 0)};                // strip data of this directory
//   th::Bytes file = th::Build(t);
//
// Entries are written exactly in the order given (unsorted and duplicate
// tags stay as they are).  Unless the directory already has a StripOffsets
// (273) or StripByteCounts (279) entry, or says otherwise (stripTags), the
// builder adds them as LONG fields for the directory's strips, each placed
// before the first given entry with a larger tag.
//
// Layout: the 8-byte header, then for each directory its strip data, the
// directory itself (at an even offset) and its out-of-line values; then
// Tiff::tail.  By default each directory points to the next and the last
// to 0; Dir::nextDir points to a directory of the list (a loop, for
// example), Dir::nextOffset gives a raw offset.  Dir::entryCount writes
// another entry count than the number of entries (one that runs past the
// end of the file, say).
//
// Tiff::big writes a BigTIFF (version 43): a 16-byte header (offset size 8,
// reserved 0, 8-byte first-directory offset), 8-byte entry counts, 20-byte
// entries (8-byte count, 8-byte value field: values in-line when they fit
// in 8 bytes) and 8-byte next-directory offsets.  The strip tags it adds
// are LONG8.  firstIfd, nextOffset and valueOffset may then be beyond 32 bits.
//
// Embed() puts a built TIFF inside a larger file at a given offset, which
// is stored at byte 20 least significant byte first (file id 1504).
#ifndef TIFFBUILD_H
#define TIFFBUILD_H

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace th {

using Bytes = std::vector<uint8_t>;

struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint32_t> values;           // numbers (RATIONAL: num, den pairs)
    Bytes raw;                              // value bytes as stored, when useRaw
    bool useRaw = false;
    bool subIfds = false;                   // values are directory indices
    std::optional<uint64_t> valueOffset;    // deVal as written, no values placed
};

// Numbers; count is the number of values (pairs for RATIONAL).
Entry E(uint16_t tag, uint16_t type, std::vector<uint32_t> values);
// Numbers with an explicit count that may differ from values.size().
Entry EN(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint32_t> values);
// Value bytes as they stand in the file: in-line when at most 4 bytes,
// otherwise out of line.  count is written as given.
Entry Raw(uint16_t tag, uint16_t type, uint32_t count, Bytes bytes);
// An entry whose 4-byte value field holds offset (in the file's order) and
// whose values are not written anywhere.
Entry AtOffset(uint16_t tag, uint16_t type, uint32_t count, uint64_t offset);
// A LONG entry whose values are the offsets of the given directories.
Entry SubIfds(uint16_t tag, std::vector<uint32_t> dirIndices);

enum class StripTags { Auto, None, OffsetsOnly };

struct Dir {
    std::vector<Entry> entries;
    std::vector<Bytes> strips;
    StripTags stripTags = StripTags::Auto;
    std::optional<uint16_t> entryCount;     // written instead of entries.size()
    std::optional<uint32_t> nextDir;        // index of the next directory
    std::optional<uint64_t> nextOffset;     // raw next-directory offset
};

struct Tiff {
    bool bigEndian = false;
    bool big = false;                       // BigTIFF (version 43)
    uint16_t version = 42;                  // written as 43 when big
    std::optional<uint64_t> firstIfd;       // raw first-directory offset
    std::vector<Dir> dirs;
    Bytes tail;                             // appended after everything
};

// The file; offsets of each directory in *dirOffsets when given.
Bytes Build(const Tiff &t, std::vector<uint32_t> *dirOffsets = nullptr);

// A single-directory file in one call.
Bytes Build1(const Dir &d, bool bigEndian = false, bool big = false);

// A simple image: NewSubfileType 0, ImageWidth, ImageLength, BitsPerSample
// (one value per sample), Compression, PhotometricInterpretation,
// SamplesPerPixel, RowsPerStrip, and the strips given.  Width and length
// are SHORT when they fit, else LONG.
Dir Image(uint32_t width, uint32_t length, uint16_t bitsPerSample, uint16_t samplesPerPixel, uint16_t photometric,
          uint16_t compression, uint32_t rowsPerStrip, std::vector<Bytes> strips);

// LZW codes of data with no strings: a Clear code, one code per byte (the
// table's entries are defined but never used), a Clear code after every
// clearEvery codes (0: none after the first, so that the table fills at
// the 3839th code and the codes go on at 12 bits, as some writers do), and
// End of Information.
Bytes LzwLiterals(const Bytes &data, uint32_t clearEvery);

// PackBits of one row, appended to out: replicate runs of 2 to 128 equal
// bytes where there are three or more, literal runs of up to 128 between.
void PackBitsRow(const uint8_t *row, size_t n, Bytes *out);

// A TIFF LZW encoder fed in pieces, for big strips written at test time:
// the longest string in the table at each step, codes most significant bit
// first, the width growing one code early as TIFF writers do, a Clear code
// first and whenever the table is full, End of Information at the end.
class LzwWriter {
public:
    LzwWriter();
    void Put(const uint8_t *data, size_t n);
    Bytes Finish();

private:
    void Code(uint32_t code);
    // The entry of (prefix, byte) when stamped with the current table's
    // generation (high bits), so that a Clear code needs no clearing.
    std::vector<uint32_t> child_;
    uint32_t gen_ = 1;
    Bytes out_;
    uint64_t acc_ = 0;
    uint32_t nacc_ = 0;
    uint32_t next_ = 258;
    int32_t prefix_ = -1;
};

// Cuts uncompressed pixel bytes into strips of rowsPerStrip rows.
std::vector<Bytes> SplitRows(const Bytes &pixels, uint32_t bytesPerRow, uint32_t rowsPerStrip);

// A file of at least 24 bytes holding tiff at offset at (>= 24), with at
// stored at byte 20 least significant byte first.  filler fills the rest.
Bytes Embed(const Bytes &tiff, uint32_t at, uint8_t filler = 0);

// Size of a TIFF type as the builder writes it (1 for unknown types).
uint32_t TypeSize(uint16_t type);

}  // namespace th

#endif
