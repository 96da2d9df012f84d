/*
 * Lays out a TIFF or BigTIFF in memory from a list of directories, and encodes strip data for it
 * as LZW or PackBits. The entry helpers record what to write, and Build runs Lay over the list
 * twice, because directories can refer to offsets that are known only once everything has been
 * placed. Lay takes its entries from EntriesOf and their bytes from ValueBytes, and a Writer
 * appends numbers in the chosen byte order. Explicit counts and offsets are written unchecked, so
 * malformed files can be built on purpose.
 */
#include "tiffbuild.h"

#include <cstring>
#include <stdexcept>

namespace th {

uint32_t TypeSize(uint16_t type) {
    switch (type) {
    case 3:   // SHORT
    case 8:   // SSHORT
        return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
    case 13:  // IFD
        return 4;
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
    case 16:  // LONG8
    case 17:  // SLONG8
    case 18:  // IFD8
        return 8;
    default:
        return 1;
    }
}

// A RATIONAL takes two values per count, so {300, 1} gives count 1. An odd leftover value is not
// counted but is still written.
Entry E(uint16_t tag, uint16_t type, std::vector<uint32_t> values) {
    Entry e;
    e.tag = tag;
    e.type = type;
    uint32_t per = (type == 5 || type == 10) ? 2 : 1;
    e.count = static_cast<uint32_t>(values.size() / per);
    e.values = std::move(values);
    return e;
}

// Only the count field changes: ValueBytes still writes just the values given, and in-line or
// out-of-line placement follows their size.
Entry EN(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint32_t> values) {
    Entry e = E(tag, type, std::move(values));
    e.count = count;
    return e;
}

Entry Raw(uint16_t tag, uint16_t type, uint32_t count, Bytes bytes) {
    Entry e;
    e.tag = tag;
    e.type = type;
    e.count = count;
    e.raw = std::move(bytes);
    e.useRaw = true;
    return e;
}

Entry AtOffset(uint16_t tag, uint16_t type, uint32_t count, uint64_t offset) {
    Entry e;
    e.tag = tag;
    e.type = type;
    e.count = count;
    e.valueOffset = offset;
    return e;
}

// The indices turn into offsets only in ValueBytes, once Lay has directory offsets to look up.
Entry SubIfds(uint16_t tag, std::vector<uint32_t> dirIndices) {
    Entry e = E(tag, 4, std::move(dirIndices));
    e.subIfds = true;
    return e;
}

namespace {

struct Writer {
    bool be;
    Bytes out;

    void put(uint64_t v, uint32_t size) {
        for (uint32_t i = 0; i < size; i++) {
            // For v = 0x1234 and size 2, big-endian shifts by 8 then 0 and gives 12 34;
            // little-endian shifts by 0 then 8 and gives 34 12.
            uint32_t shift = be ? 8 * (size - 1 - i) : 8 * i;
            out.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    void put16(uint32_t v) { put(v, 2); }
    void put32(uint32_t v) { put(v, 4); }
    void pad(size_t to) {
        if (out.size() < to) out.resize(to, 0);
    }
    void align2() {
        if (out.size() & 1) out.push_back(0);
    }
};

// The value bytes of an entry as they stand in the file.
Bytes ValueBytes(const Entry &e, bool be, const std::vector<uint32_t> &dirOffsets) {
    if (e.useRaw) return e.raw;
    Writer w{be, {}};
    uint32_t size = TypeSize(e.type);
    // A RATIONAL is 8 bytes but is stored as two 4-byte numbers, each in file order. FLOAT values
    // are taken as 32-bit patterns, not converted.
    uint32_t unit = (e.type == 5 || e.type == 10) ? 4 : size;
    for (uint32_t v : e.values) {
        if (e.subIfds) {
            // Build passes a full-length list of zeros on the first pass, so a bad index throws
            // there already.
            if (v >= dirOffsets.size()) throw std::out_of_range("SubIFD index past the directory list");
            v = dirOffsets[v];
        }
        w.put(v, unit);
    }
    return w.out;
}

// The entries of a directory as written, strip tags included.
std::vector<Entry> EntriesOf(const Dir &d, const std::vector<uint32_t> &stripOffsets, bool big) {
    std::vector<Entry> list = d.entries;
    bool hasOff = false, hasCnt = false;
    for (const Entry &e : list) {
        hasOff |= e.tag == 273;
        hasCnt |= e.tag == 279;
    }
    // Goes after entries with an equal or smaller tag, up to the first larger one. With 256, 278,
    // 282 given, 273 lands before 278 and 279 before 282.
    auto insert = [&list](Entry e) {
        size_t i = 0;
        while (i < list.size() && list[i].tag <= e.tag) i++;
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), std::move(e));
    };
    const uint16_t offsetType = big ? 16 : 4;
    if (d.stripTags != StripTags::None && !hasOff) insert(E(273, offsetType, stripOffsets));
    if (d.stripTags == StripTags::Auto && !hasCnt) {
        std::vector<uint32_t> counts;
        for (const Bytes &s : d.strips) counts.push_back(static_cast<uint32_t>(s.size()));
        insert(E(279, offsetType, counts));
    }
    return list;
}

// Writes the whole file with the given directory offsets; returns the
// offsets at which the directories actually landed.
std::vector<uint32_t> Lay(const Tiff &t, const std::vector<uint32_t> &dirOffsets, Bytes &file) {
    Writer w{t.bigEndian, {}};
    w.out.push_back(t.bigEndian ? 'M' : 'I');
    w.out.push_back(t.bigEndian ? 'M' : 'I');
    // Widths of the offsets, counts and entries of a classic TIFF or a BigTIFF.
    const uint32_t off = t.big ? 8 : 4, cnt = t.big ? 8 : 2, ent = t.big ? 20 : 12;
    w.put16(t.big && t.version == 42 ? 43 : t.version);
    if (t.big) {
        w.put16(8);
        w.put16(0);
    }
    uint64_t first = t.firstIfd ? *t.firstIfd : (dirOffsets.empty() ? 0 : dirOffsets[0]);
    w.put(first, off);

    std::vector<uint32_t> landed;
    for (size_t di = 0; di < t.dirs.size(); di++) {
        const Dir &d = t.dirs[di];
        std::vector<uint32_t> stripOffsets;
        for (const Bytes &s : d.strips) {
            // Strip positions are final as soon as they are written; only references between
            // directories need the second pass.
            stripOffsets.push_back(static_cast<uint32_t>(w.out.size()));
            w.out.insert(w.out.end(), s.begin(), s.end());
        }
        w.align2();
        std::vector<Entry> list = EntriesOf(d, stripOffsets, t.big);
        uint32_t ifd = static_cast<uint32_t>(w.out.size());
        landed.push_back(ifd);
        // First byte after the directory: with 10 classic entries at offset 24 it is 24 + 2 + 120
        // + 4 = 150.
        uint32_t valuesAt = ifd + cnt + ent * static_cast<uint32_t>(list.size()) + off;

        std::vector<Bytes> outOfLine;
        // An overriding entryCount alters this number alone; valuesAt and the entries written keep
        // to the real list.
        w.put(d.entryCount ? *d.entryCount : static_cast<uint32_t>(list.size()), cnt);
        for (const Entry &e : list) {
            w.put16(e.tag);
            w.put16(e.type);
            w.put(e.count, off);
            if (e.valueOffset) {
                w.put(*e.valueOffset, off);
                continue;
            }
            Bytes v = ValueBytes(e, t.bigEndian, dirOffsets);
            // Short values are padded at the end in both byte orders, so a big-endian SHORT 8
            // fills the classic field as 00 08 00 00.
            if (v.size() <= off) {
                v.resize(off, 0);
                w.out.insert(w.out.end(), v.begin(), v.end());
            } else {
                w.put(valuesAt, off);
                // Rounds up to even, 7 to 8 for example, to match the align2 after each block
                // below. Both must change together or later offsets will miss their values.
                valuesAt += static_cast<uint32_t>((v.size() + 1) & ~size_t{1});
                outOfLine.push_back(std::move(v));
            }
        }
        uint64_t next = 0;
        // A raw nextOffset wins over nextDir, which wins over the default chain. A nextDir past
        // the list gives 0 and does not throw.
        if (d.nextOffset) {
            next = *d.nextOffset;
        } else if (d.nextDir) {
            next = *d.nextDir < dirOffsets.size() ? dirOffsets[*d.nextDir] : 0;
        } else if (di + 1 < t.dirs.size()) {
            next = dirOffsets.size() > di + 1 ? dirOffsets[di + 1] : 0;
        }
        w.put(next, off);
        for (const Bytes &v : outOfLine) {
            w.out.insert(w.out.end(), v.begin(), v.end());
            w.align2();
        }
    }
    w.out.insert(w.out.end(), t.tail.begin(), t.tail.end());
    file = std::move(w.out);
    return landed;
}

}  // namespace

Bytes Build(const Tiff &t, std::vector<uint32_t> *dirOffsets) {
    // Offsets do not change the layout's sizes, so a second pass with the
    // offsets of the first is final.
    Bytes file;
    std::vector<uint32_t> offs(t.dirs.size(), 0);
    offs = Lay(t, offs, file);
    Lay(t, offs, file);
    if (dirOffsets) *dirOffsets = offs;
    return file;
}

Bytes Build1(const Dir &d, bool bigEndian, bool big) {
    Tiff t;
    t.bigEndian = bigEndian;
    t.big = big;
    t.dirs.push_back(d);
    return Build(t);
}

Dir Image(uint32_t width, uint32_t length, uint16_t bitsPerSample, uint16_t samplesPerPixel, uint16_t photometric,
          uint16_t compression, uint32_t rowsPerStrip, std::vector<Bytes> strips) {
    Dir d;
    // 65535 is still a SHORT; 65536 becomes a LONG.
    auto dim = [](uint16_t tag, uint32_t v) { return E(tag, v > 0xFFFF ? 4 : 3, {v}); };
    d.entries.push_back(E(254, 4, {0}));
    d.entries.push_back(dim(256, width));
    d.entries.push_back(dim(257, length));
    d.entries.push_back(E(258, 3, std::vector<uint32_t>(samplesPerPixel ? samplesPerPixel : 1, bitsPerSample)));
    d.entries.push_back(E(259, 3, {compression}));
    d.entries.push_back(E(262, 3, {photometric}));
    d.entries.push_back(E(277, 3, {samplesPerPixel}));
    d.entries.push_back(dim(278, rowsPerStrip));
    d.strips = std::move(strips);
    return d;
}

std::vector<Bytes> SplitRows(const Bytes &pixels, uint32_t bytesPerRow, uint32_t rowsPerStrip) {
    std::vector<Bytes> strips;
    size_t step = static_cast<size_t>(bytesPerRow) * rowsPerStrip;
    // A zero step would never advance the loop. Otherwise the last strip may be short: 10 rows at
    // 4 per strip give 4, 4 and 2.
    if (step == 0) return strips;
    for (size_t at = 0; at < pixels.size(); at += step) {
        size_t end = at + step < pixels.size() ? at + step : pixels.size();
        strips.emplace_back(pixels.begin() + static_cast<std::ptrdiff_t>(at),
                            pixels.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return strips;
}

Bytes Embed(const Bytes &tiff, uint32_t at, uint8_t filler) {
    // Keeps the offset field at bytes 20 to 23 in front of the TIFF. Offsets inside the TIFF stay
    // relative to its own start.
    if (at < 24) at = 24;
    Bytes out(at, filler);
    out[20] = static_cast<uint8_t>(at);
    out[21] = static_cast<uint8_t>(at >> 8);
    out[22] = static_cast<uint8_t>(at >> 16);
    out[23] = static_cast<uint8_t>(at >> 24);
    out.insert(out.end(), tiff.begin(), tiff.end());
    return out;
}

Bytes LzwLiterals(const Bytes &data, uint32_t clearEvery) {
    Bytes out;
    uint32_t acc = 0, nacc = 0, width = 9, next = 258;
    auto put = [&](uint32_t code) {
        acc = (acc << width) | code;
        nacc += width;
        while (nacc >= 8) {
            out.push_back(static_cast<uint8_t>(acc >> (nacc - 8)));
            nacc -= 8;
        }
        acc &= (1u << nacc) - 1;
        // The Clear code itself has gone out at the old width; the reset applies from the next
        // code. After it, 254 codes take next from 258 to 512, so the 255th is the first at 10
        // bits.
        if (code == 256) {
            width = 9;
            next = 258;
        } else if (++next == (1u << width) && width < 12) {
            ++width;
        }
    };
    put(256);
    for (size_t i = 0; i < data.size(); i++) {
        put(data[i]);
        if (clearEvery != 0 && i % clearEvery == clearEvery - 1) put(256);
    }
    put(257);
    if (nacc) out.push_back(static_cast<uint8_t>(acc << (8 - nacc)));
    return out;
}

void PackBitsRow(const uint8_t *row, size_t n, Bytes *out) {
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 128 && row[i + run] == row[i]) run++;
        // A pair is replicated only when it ends the row; elsewhere it joins a literal. The row
        // AAABCC becomes 254 A, then 2 B C C, as the literal has already taken in the last pair.
        if (run >= 3 || (run == 2 && i + run == n)) {
            out->push_back(static_cast<uint8_t>(257 - run));
            out->push_back(row[i]);
            i += run;
            continue;
        }
        // A literal up to the next run of three.
        size_t len = 0;
        while (i + len < n && len < 128 &&
               !(i + len + 2 < n && row[i + len] == row[i + len + 1] && row[i + len] == row[i + len + 2]))
            len++;
        if (len == 0) len = 1;
        out->push_back(static_cast<uint8_t>(len - 1));
        out->insert(out->end(), row + i, row + i + len);
        i += len;
    }
}

// Slots start at 0 and gen_ at 1, so no slot matches before it is filled.
LzwWriter::LzwWriter() : child_(4096u * 256u, 0) { Code(256); }

void LzwWriter::Code(uint32_t code) {
    // The decoder reads this code at the width its table's next entry
    // calls for, which stays one behind this table's.
    const uint32_t width = next_ >= 2048 ? 12 : next_ >= 1024 ? 11 : next_ >= 512 ? 10 : 9;
    acc_ = (acc_ << width) | code;
    nacc_ += width;
    while (nacc_ >= 8) {
        out_.push_back(static_cast<uint8_t>(acc_ >> (nacc_ - 8)));
        nacc_ -= 8;
    }
    acc_ &= (uint64_t{1} << nacc_) - 1;
}

// prefix_ holds the string matched so far and survives between calls, so data may be cut anywhere.
// ABAB sends 65 and 66, defines 258 as AB, and leaves 258 pending for Finish.
void LzwWriter::Put(const uint8_t *data, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const uint8_t b = data[i];
        if (prefix_ < 0) {
            prefix_ = b;
            continue;
        }
        uint32_t &slot = child_[static_cast<size_t>(prefix_) * 256 + b];
        if ((slot >> 12) == gen_) {
            prefix_ = static_cast<int32_t>(slot & 0xFFF);
            continue;
        }
        Code(static_cast<uint32_t>(prefix_));
        // The Clear code must go out before next_ is reset, while the reader still expects 12
        // bits. Raising gen_ then makes every slot stale, and b starts the first string of the new
        // table.
        if (next_ == 4093) {
            Code(256);
            next_ = 258;
            gen_++;
        } else {
            slot = gen_ << 12 | next_++;
        }
        prefix_ = b;
    }
}

Bytes LzwWriter::Finish() {
    if (prefix_ >= 0) {
        Code(static_cast<uint32_t>(prefix_));
        // The final string counts as a table step too. If it went out at next_ 511 in 9 bits, End
        // of Information must follow in 10.
        if (next_ < 4093) next_++;
    }
    Code(257);
    if (nacc_ != 0) out_.push_back(static_cast<uint8_t>(acc_ << (8 - nacc_)));
    prefix_ = -1;
    // Moves the output away and leaves the table as it is, so a writer serves for one stream only.
    return std::move(out_);
}

}  // namespace th
