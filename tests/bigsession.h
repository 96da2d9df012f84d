// A host reading a big picture: each row is checked as it arrives against
// the picture's row routine (rows from zerosFrom on are expected as
// zeros), never kept; a scan-line break ends the read call once stopAt
// rows are in, so that a test can save a position there, read on and
// come back.  Shared by the end-to-end tests of strips decoded in turns.
#ifndef BIGSESSION_H
#define BIGSESSION_H

#include <algorithm>
#include <cstring>
#include <vector>

#include "streamfix.h"

namespace bigpic {

// Writes row r of a picture `width` pixels wide into row.
using RowRoutine = void (*)(uint32_t width, uint32_t r, uint8_t *row);

struct CheckingSink : hostkit::Sink {
    RowRoutine picture = nullptr;
    uint32_t width = 0;
    size_t rowBytes = 0;
    uint32_t next = 0;                 // the row expected next
    uint32_t stopAt = 0xFFFFFFFFu;
    uint32_t bad = 0;                  // rows that differ
    uint32_t firstBad = 0xFFFFFFFFu;
    uint32_t zerosFrom = 0xFFFFFFFFu;  // rows from here on are expected as zeros
    sx::Bytes want;
    void Row(const uint8_t *row, size_t bytes) override {
        want.assign(rowBytes, 0);
        if (next < zerosFrom) picture(width, next, want.data());
        if (bytes != rowBytes || std::memcmp(row, want.data(), rowBytes) != 0) {
            if (bad++ == 0) firstBad = next;
        }
        next++;
    }
    uint16_t ScanLineBreak() override { return next >= stopAt ? 1 : 0; }
};

// A session whose rows go to a sink that keeps none (its next row, the row
// it stops a read call at, its row bytes; its bad rows and the first of
// them for the checks of a read through and its restores): reads to a row,
// restores, the section record, the read through saving positions and the
// restores to them.
template <typename SinkT>
struct SinkSession {
    th::Session s;
    SinkT sink;
    SinkSession(const sx::Bytes &file, size_t rowBytes) : s(sx::Lib(), file) {
        s.rec.keepEvents = false;
        s.rec.sink = &sink;
        sink.rowBytes = rowBytes;
    }
    // Reads on until `rows` rows are in (or the section ends).
    void ReadTo(uint32_t rows) {
        sink.stopAt = rows;
        while (sink.next < rows) {
            const uint32_t before = sink.next;
            s.read();
            if (sink.next == before) break;
        }
    }
    // Back to a saved position: the rows from there are expected again.
    void Restore(const tiff_save_data &sd, uint32_t row) {
        s.restore(sd);
        s.rec.rowBytes = static_cast<uint32_t>(sink.rowBytes);
        s.rec.rows = row;
        sink.next = row;
    }
    FLSECTIONINFO Info() {
        int32_t got = 0;
        const FLSECTIONINFO info = s.sectionRecord(&got);
        EXPECT_GT(got, 0);
        return info;
    }

    // Positions saved on a read through: in the middle of the section and
    // near its end.
    struct Saves {
        tiff_save_data mid{}, nearEnd{};
        uint32_t midRow = 0, nearEndRow = 0;
    };

    // Reads the section (opened and begun) through to `rows`, saving the
    // positions at midRow and at nearEndRow: every row comes, none bad.
    void ReadThroughSaving(uint32_t midRow, uint32_t nearEndRow, uint32_t rows, Saves *saves) {
        ReadTo(midRow);
        ASSERT_EQ(sink.next, midRow);
        saves->mid = s.save();
        saves->midRow = midRow;
        ReadTo(nearEndRow);
        saves->nearEnd = s.save();
        saves->nearEndRow = nearEndRow;
        ReadTo(rows);
        EXPECT_EQ(sink.next, rows);
        EXPECT_EQ(sink.bad, 0u) << "first bad row " << sink.firstBad;
    }

    // After ReadThroughSaving, with no damage: back to the middle, reading
    // rowsOnFromMid rows on, then back near the end nearEndRestores times,
    // reading to `rows` each time: the same rows again, none bad, no damage.
    void ExpectRestoresReadAgain(const Saves &saves, uint32_t rowsOnFromMid, int nearEndRestores, uint32_t rows) {
        EXPECT_EQ(Info().dwRowsDamaged, 0u);
        Restore(saves.mid, saves.midRow);
        ReadTo(saves.midRow + rowsOnFromMid);
        EXPECT_EQ(sink.next, saves.midRow + rowsOnFromMid);
        for (int k = 0; k < nearEndRestores; k++) {
            Restore(saves.nearEnd, saves.nearEndRow);
            ReadTo(rows);
            EXPECT_EQ(sink.next, rows);
        }
        EXPECT_EQ(sink.bad, 0u) << "first bad row after the restores " << sink.firstBad;
        EXPECT_EQ(Info().dwRowsDamaged, 0u);
    }
};

struct BigSession : SinkSession<CheckingSink> {
    BigSession(const sx::Bytes &file, RowRoutine picture, uint32_t width, size_t rowBytes)
        : SinkSession(file, rowBytes) {
        sink.picture = picture;
        sink.width = width;
    }
};

// A file of directory d (its strip fields left to this) whose strips
// follow the directory in the order given, counted `counts`, of which the
// file holds the last only up to lastHeld bytes: a strip counted short, or
// one that runs past the end of the file.
inline sx::Bytes StripsAfterDirectory(th::Dir d, const std::vector<sx::Bytes> &strips,
                                      const std::vector<uint32_t> &counts, size_t lastHeld) {
    d.strips.clear();
    d.stripTags = th::StripTags::None;
    const size_t at = d.entries.size();
    d.entries.push_back(th::E(273, 4, std::vector<uint32_t>(strips.size(), 0)));
    d.entries.push_back(th::E(279, 4, counts));
    const uint32_t end = static_cast<uint32_t>(th::Build1(d).size());
    std::vector<uint32_t> offsets;
    sx::Bytes tail;
    for (size_t i = 0; i < strips.size(); i++) {
        offsets.push_back(end + static_cast<uint32_t>(tail.size()));
        const size_t n = i + 1 == strips.size() ? std::min(lastHeld, strips[i].size()) : strips[i].size();
        tail.insert(tail.end(), strips[i].begin(), strips[i].begin() + static_cast<long>(n));
    }
    d.entries[at] = th::E(273, 4, offsets);
    sx::Bytes file = th::Build1(d);
    EXPECT_EQ(file.size(), end);
    file.insert(file.end(), tail.begin(), tail.end());
    return file;
}

}  // namespace bigpic

#endif
