// Helpers of the end-to-end stream tests: the loaded library, a host that
// reads one row per call and calls the next section after a section break,
// positions saved before every host call, and damaged position records.
#ifndef STREAMFIX_H
#define STREAMFIX_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "flplat_test.h"
#include "testhost.h"
#include "tiffbuild.h"

namespace sx {

using th::Bytes;
using th::Event;

constexpr uint16_t kShort = 3;

using th::Lib;

inline Bytes Pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 29 + seed * 71 + (i >> 4));
    return b;
}

inline th::Dir Uncompressed(uint32_t width, uint32_t length, uint16_t bps, uint16_t spp, uint16_t photometric, uint32_t rps,
                     unsigned seed) {
    const uint32_t bpr = (width * bps * spp + 7) / 8;
    return th::Image(width, length, bps, spp, photometric, 1, rps,
                     th::SplitRows(Pattern(static_cast<size_t>(bpr) * length, seed), bpr, rps));
}

inline bool HasBailOut(const std::vector<Event> &ev, size_t from = 0) {
    for (size_t i = from; i < ev.size(); i++)
        if (ev[i].kind == Event::BailOut) return true;
    return false;
}

inline bool SameEvent(const Event &a, const Event &b) {
    if (a.kind != b.kind || a.value != b.value || a.row != b.row) return false;
    if (a.kind == Event::PaletteEntry) return std::equal(a.rgb, a.rgb + 3, b.rgb);
    if (a.kind == Event::Header) return std::memcmp(&a.header, &b.header, sizeof a.header) == 0;
    return true;
}

inline std::string Describe(const std::vector<Event> &ev, size_t from = 0) {
    std::string s;
    for (size_t i = from; i < ev.size() && i < from + 40; i++) s += th::EventText(ev[i]) + "; ";
    return s;
}

// A host that reads one row per call and calls the next section after a
// section break.
struct Driver {
    th::Session &s;
    bool needSection = true;
    bool done = false;

    // One host call: a section or a read.  False once the file has ended
    // or nothing happens any more.
    bool step() {
        if (done) return false;
        size_t before = s.rec.events.size();
        if (needSection) {
            s.section();
            needSection = false;
        } else {
            s.read();
        }
        if (s.rec.events.size() == before) return false;
        const Event &last = s.rec.events.back();
        if (last.kind == Event::Break && last.value == SO_BREAK_SECTION) needSection = true;
        if (last.kind == Event::Break && last.value == SO_BREAK_EOF) done = true;
        if (last.kind == Event::BailOut) return false;
        return true;
    }
    void runToEnd(int limit = 10000) {
        while (limit-- > 0 && step()) {
        }
    }
};

struct Saved {
    tiff_save_data sd;
    size_t eventIndex;
    bool needSection;
    size_t rowBytes;  // the recorder's row size there (a restore sends no header)
};

// First pass: a save before every host call.
inline std::vector<Saved> FirstPass(th::Session &s) {
    std::vector<Saved> points;
    Driver d{s};
    for (int n = 0; n < 1000; n++) {
        points.push_back({s.save(), s.rec.events.size(), d.needSection, s.rec.rowBytes});
        if (!d.step()) break;
    }
    return points;
}

inline void ExpectTailMatches(const std::vector<Event> &first, size_t from, const std::vector<Event> &again,
                       const std::string &what) {
    ASSERT_EQ(again.size(), first.size() - from) << what << "\nfirst: " << Describe(first, from)
                                                 << "\nagain: " << Describe(again);
    for (size_t i = 0; i < again.size(); i++)
        ASSERT_TRUE(SameEvent(first[from + i], again[i]))
            << what << ": event " << i << " first " << th::EventText(first[from + i]) << " again "
            << th::EventText(again[i]);
}

// Restores a saved point and drives the host on to the end from there.
inline void RestoreAndRun(th::Session &s, const Saved &p) {
    s.rec.clear();
    s.rec.rowBytes = p.rowBytes;
    s.restore(p.sd);
    Driver d{s};
    d.needSection = p.needSection;
    d.runToEnd();
}

// Restores every point, in an order shuffled by seed: from each, the host
// gets what the first pass delivered from there on.
inline void ExpectRestoresInAnyOrder(th::Session &s, const std::vector<Saved> &points, const std::vector<Event> &first,
                                     unsigned seed) {
    std::vector<size_t> order(points.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::mt19937 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t k : order) {
        RestoreAndRun(s, points[k]);
        ExpectTailMatches(first, points[k].eventIndex, s.rec.events, "restore of point " + std::to_string(k));
    }
}

// A host that moves past a failed section through the position record:
// the next directory off the stack, from its first row.  False when the
// stack is empty.
inline bool MovePastFailedSection(th::Session &s) { return hostkit::MovePastFailedSection(s.lib.rtns, s.hProc); }

// ---- damaged position records ------------------------------------------------------

struct Damage {
    const char *name;
    void (*apply)(tiff_save_data &);
};

inline const Damage kDamage[] = {
    {"stack count 20", [](tiff_save_data &s) { s.IfdStackCount = 20; }},
    {"stack count 0xFFFF", [](tiff_save_data &s) { s.IfdStackCount = 0xFFFF; }},
    {"bit offset 8", [](tiff_save_data &s) { s.wCmBitOffset = 8; }},
    {"bit offset 0xFFFF", [](tiff_save_data &s) { s.wCmBitOffset = 0xFFFF; }},
    {"byte offset beyond the strip", [](tiff_save_data &s) { s.dwCmOffset = 0xFFFFFFF0u; }},
    {"row one past the image", [](tiff_save_data &s) { s.CurRow += 1000; }},
    {"row 0xFFFFFFFF", [](tiff_save_data &s) { s.CurRow = 0xFFFFFFFFu; }},
    {"end of data 2", [](tiff_save_data &s) { s.bEndOfData = 2; }},
    {"end of data 0xFFFF", [](tiff_save_data &s) { s.bEndOfData = 0xFFFF; }},
    {"directory 0", [](tiff_save_data &s) { s.CurIfdOffset = 0; }},
    {"directory 3", [](tiff_save_data &s) { s.CurIfdOffset = 3; }},
    {"directory past the end", [](tiff_save_data &s) { s.CurIfdOffset = 0x7FFFFFF0u; }},
    {"directory 0xFFFFFFFF", [](tiff_save_data &s) { s.CurIfdOffset = 0xFFFFFFFFu; }},
    {"stack of garbage", [](tiff_save_data &s) {
         for (uint32_t &o : s.IfdStack) o = 0xDEADBEEFu;
         s.IfdStackCount = 19;
     }},
};

// Restores (with a seek, or with VwSetData alone) and drives the host on,
// checking what must hold whatever the record says.
inline void DriveDamaged(th::Session &s, const tiff_save_data &rec, bool seek, const std::string &what) {
    const long lockedBefore = FlPlatLockedBlocks();  // the local file handle stays locked
    s.rec.clear();
    // A damaged record may move to a directory the host does not expect,
    // with rows of another size: this host keeps nothing of the rows.
    s.rec.rowBytes = 0;
    if (seek) {
        s.restore(rec);
    } else {
        s.lib.rtns.SetData(&rec, s.hProc);
    }
    tiff_save_data now{};
    s.lib.rtns.GetData(&now, s.hProc);
    if (seek) {
        EXPECT_LE(now.IfdStackCount, 19) << what;
    }
    Driver d{s};
    d.needSection = false;
    d.runToEnd(300);
    s.lib.rtns.GetData(&now, s.hProc);
    EXPECT_LE(now.IfdStackCount, 19) << what;
    EXPECT_EQ(FlPlatLockedBlocks(), lockedBefore) << what;
}

}  // namespace sx

#endif
