// Unit-test fixture of the TIFF structure tests: an instance over a host
// file in memory, with the platform layer's counters at hand.
#ifndef STRUCTFIX_H
#define STRUCTFIX_H

#include <gtest/gtest.h>

#include <memory>

#include "flplat_test.h"
#include "flblock.h"
#include "testhost.h"
#include "tiffbuild.h"
#include "tiffstru.h"

namespace sf {

// An instance whose local file handle reads the given bytes.  The handle
// lives in the fixture, not in a platform block, so block counts concern
// only what the code under test allocates.
struct Proc {
    th::MemFile file;
    VXIOtag vx{};
    std::unique_ptr<PROCtag> p;

    explicit Proc(th::Bytes bytes, uint32_t tiffStart = 0) : file(std::move(bytes)), p(new PROCtag{}) {
        vx.hFile = file.handle();
        p->VwData.hFile = &vx;
        p->VwData.TiffStart = tiffStart;
    }
    PROCtag *operator->() { return p.get(); }
    PROCtag *get() { return p.get(); }
    IMAG *imag() { return &p->VwData.Ifd; }
};

// Checks that no platform block made since construction is left live or
// locked, and turns injection off.
struct BlockWatch {
    long live0, locked0;
    BlockWatch() : live0(FlPlatLiveBlocks()), locked0(FlPlatLockedBlocks()) {}
    ~BlockWatch() {
        FlPlatFailAlloc(0);
        FlPlatFailLock(0);
    }
    long live() const { return FlPlatLiveBlocks() - live0; }
    long locked() const { return FlPlatLockedBlocks() - locked0; }
};

inline uint16_t U16(const TFIELD &f, int i = 0) { return f.val.Tword[i]; }

}  // namespace sf

#endif
