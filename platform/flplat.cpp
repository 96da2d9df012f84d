// Memory and string services: movable blocks reached by handle, the
// instance's memory and a bounded string copy.  Built with
// FLPLAT_TEST_CONTROLS (libflplat_test.so), it also keeps the counters and
// does the failure injection of flplat_test.h; the shipped build does
// neither, and its lock path touches only the block's own lock count.

#include "flplat.h"
#ifndef FLPLAT_TEST_CONTROLS
#define FLPLAT_TEST_CONTROLS 0
#endif
#if FLPLAT_TEST_CONTROLS
#include "flplat_test.h"
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kGlobalMagic = 0x424c4b47u;  // "GKLB"
constexpr uint32_t kLocalMagic = 0x4b4c434cu;   // "LCLK"

static_assert(sizeof(uintptr_t) == 8 || sizeof(uintptr_t) == 4, "a handle carries a slot index and a generation");

// Blocks live in slots of a table that only grows.  A handle carries the
// slot's index and the generation the slot had when the block was made;
// freeing a block moves its slot to the next generation, so a stale handle
// no longer matches, and an index past the table or a generation the slot
// never had (generations are odd) marks a foreign one.  Locks and unlocks
// run for every row: they find the slot without taking the registry lock,
// and slots are never freed, so a look-up always reads valid memory.
struct Slot {
    std::atomic<uint32_t> magic{0};  // the kind of block while live, 0 when free
    std::atomic<uint32_t> gen{1};
    std::atomic<int> locks{0};
    std::atomic<unsigned char *> data{nullptr};
    std::atomic<size_t> size{0};
    std::atomic<bool> movable{false};  // allocated with GMEM_MOVEABLE
};

constexpr uint32_t kChunkBits = 12;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr uint32_t kMaxChunks = 4096;  // 16M blocks live at once

// A handle is the slot's index above its generation.  With 64-bit pointers
// both are whole 32-bit words; with 32-bit pointers (the WebAssembly build)
// the 24 bits of the index leave the generation's low 8 bits.
constexpr unsigned kGenBits = sizeof(uintptr_t) == 8 ? 32 : 8;
constexpr uintptr_t kGenMask = sizeof(uintptr_t) == 8 ? uintptr_t(0xffffffffu) : uintptr_t(0xffu);
static_assert(kGenBits == 32 || uint64_t(kChunkSize) * kMaxChunks <= (uint64_t(1) << (32 - kGenBits)));

std::atomic<Slot *> gChunks[kMaxChunks];
std::atomic<uint32_t> gSlotsMade{0};

// Allocation and freeing take the lock exclusively; look-ups by data
// pointer share it.
struct Registry {
    std::shared_mutex lock;
    std::vector<uint32_t> freeSlots;
    std::unordered_map<const void *, uint32_t> byData;  // data pointer -> slot
    long live = 0;
    uint64_t liveBytes = 0;
    uint64_t peakBytes = 0;  // the most liveBytes has been since the last reset
};

Registry &Reg() {
    // Never destroyed: a block freed from another static's destructor at
    // exit still finds it.
    static Registry *r = new Registry;
    return *r;
}

#if FLPLAT_TEST_CONTROLS
std::atomic<long> gFailAllocAt{0};
std::atomic<long> gFailLockAt{0};
std::atomic<long> gAllocCalls{0};
std::atomic<long> gLockCalls{0};
std::atomic<long> gLockedMovable{0};

// Counts one attempt and tells whether injection fails it.
bool Injected(std::atomic<long> &calls, std::atomic<long> &failAt) {
    long n = calls.fetch_add(1) + 1;
    long at = failAt.load();
    return at > 0 && n == at;
}
#endif

void *HandleFor(uint32_t index, uint32_t gen) {
    return reinterpret_cast<void *>((static_cast<uintptr_t>(index) << kGenBits) | (gen & kGenMask));
}

Slot *SlotAt(uint32_t index) {
    if (index >= gSlotsMade.load(std::memory_order_acquire)) return nullptr;
    Slot *chunk = gChunks[index >> kChunkBits].load(std::memory_order_acquire);
    return chunk ? &chunk[index & (kChunkSize - 1)] : nullptr;
}

// The slot of a live block of the given kind, or null.
Slot *Find(const void *h, uint32_t magic, uint32_t *index = nullptr) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(h);
    const uint32_t gen = static_cast<uint32_t>(v & kGenMask);
    if ((gen & 1u) == 0) return nullptr;
    Slot *s = SlotAt(static_cast<uint32_t>(v >> kGenBits));
    if (s == nullptr || s->magic.load(std::memory_order_acquire) != magic ||
        (s->gen.load(std::memory_order_acquire) & kGenMask) != gen)
        return nullptr;
    if (index) *index = static_cast<uint32_t>(v >> kGenBits);
    return s;
}

#if FLPLAT_TEST_CONTROLS
// Movable blocks count as locked while any lock on them is held; a fixed
// block's pointer is its lasting address and never counts.
bool Counted(const Slot *s, uint32_t magic) { return magic == kGlobalMagic && s->movable.load(); }
#endif

// A free slot, or a new one (caller holds the registry lock exclusively).
bool TakeSlot(Registry &r, uint32_t *index) {
    if (!r.freeSlots.empty()) {
        *index = r.freeSlots.back();
        r.freeSlots.pop_back();
        return true;
    }
    uint32_t n = gSlotsMade.load();
    if (n >= kChunkSize * kMaxChunks) return false;
    if (gChunks[n >> kChunkBits].load() == nullptr) {
        Slot *chunk = new (std::nothrow) Slot[kChunkSize];
        if (chunk == nullptr) return false;
        gChunks[n >> kChunkBits].store(chunk, std::memory_order_release);
    }
    gSlotsMade.store(n + 1, std::memory_order_release);
    *index = n;
    return true;
}

void *NewBlock(unsigned int flags, size_t bytes, uint32_t magic) {
#if FLPLAT_TEST_CONTROLS
    if (Injected(gAllocCalls, gFailAllocAt)) return nullptr;
#endif
    if (static_cast<uint64_t>(bytes) > FL_IMAGE_MEMORY_LIMIT) return nullptr;
    size_t real = bytes == 0 ? 1 : bytes;
    auto *data = static_cast<unsigned char *>((flags & GMEM_ZEROINIT) ? std::calloc(1, real) : std::malloc(real));
    if (data == nullptr) return nullptr;
    // Nothing may throw out of these C routines: a registry that cannot
    // grow makes the allocation fail.
    try {
        Registry &r = Reg();
        std::unique_lock<std::shared_mutex> g(r.lock);
        uint32_t index;
        if (!TakeSlot(r, &index)) {
            std::free(data);
            return nullptr;
        }
        try {
            r.byData[data] = index;
        } catch (...) {
            r.freeSlots.push_back(index);  // reserved by TakeSlot, cannot throw
            throw;
        }
        Slot *s = SlotAt(index);
        s->data.store(data);
        s->size.store(bytes);
        s->movable.store((flags & GMEM_MOVEABLE) != 0);
        s->locks.store(0);
        s->magic.store(magic, std::memory_order_release);
        r.live++;
        r.liveBytes += bytes;
        if (r.liveBytes > r.peakBytes) r.peakBytes = r.liveBytes;
        return HandleFor(index, s->gen.load());
    } catch (...) {
        std::free(data);
        return nullptr;
    }
}

void *LockBlock(void *h, uint32_t magic) {
#if FLPLAT_TEST_CONTROLS
    if (Injected(gLockCalls, gFailLockAt)) return nullptr;
#endif
    Slot *s = Find(h, magic);
    if (s == nullptr) return nullptr;
#if FLPLAT_TEST_CONTROLS
    if (s->locks.fetch_add(1) == 0 && Counted(s, magic)) gLockedMovable.fetch_add(1);
#else
    s->locks.fetch_add(1);
#endif
    return s->data.load();
}

int UnlockBlock(void *h, uint32_t magic) {
    Slot *s = Find(h, magic);
    if (s == nullptr) return 0;
    int n = s->locks.load();
    while (n > 0 && !s->locks.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0) return 0;
#if FLPLAT_TEST_CONTROLS
    if (n == 1 && Counted(s, magic)) gLockedMovable.fetch_sub(1);
#endif
    return n - 1;
}

void *FreeBlock(void *h, uint32_t magic) {
    Registry &r = Reg();
    unsigned char *data;
    {
        std::unique_lock<std::shared_mutex> g(r.lock);
        uint32_t index = 0;
        Slot *s = Find(h, magic, &index);
        if (s == nullptr) return h;
#if FLPLAT_TEST_CONTROLS
        if (s->locks.load() > 0 && Counted(s, magic)) gLockedMovable.fetch_sub(1);
#endif
        s->magic.store(0, std::memory_order_release);
        s->gen.fetch_add(2);
        data = s->data.exchange(nullptr);
        r.byData.erase(data);
        r.live--;
        r.liveBytes -= s->size.load();
        try {
            r.freeSlots.push_back(index);
        } catch (...) {
            // The slot is not reused; nothing else is lost.
        }
    }
    std::free(data);
    return nullptr;
}

void *HandleOf(const void *p, uint32_t magic) {
    if (p == nullptr) return nullptr;
    Registry &r = Reg();
    std::shared_lock<std::shared_mutex> g(r.lock);
    auto it = r.byData.find(p);
    if (it == r.byData.end()) return nullptr;
    Slot *s = SlotAt(it->second);
    if (s == nullptr || s->magic.load() != magic) return nullptr;
    return HandleFor(it->second, s->gen.load());
}

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(unsigned int uFlags, size_t dwBytes) { return NewBlock(uFlags, dwBytes, kGlobalMagic); }
void *GlobalLock(HGLOBAL hMem) { return LockBlock(hMem, kGlobalMagic); }
int GlobalUnlock(HGLOBAL hMem) { return UnlockBlock(hMem, kGlobalMagic); }
HGLOBAL GlobalFree(HGLOBAL hMem) { return FreeBlock(hMem, kGlobalMagic); }
HGLOBAL GlobalHandle(const void *pMem) { return HandleOf(pMem, kGlobalMagic); }

size_t GlobalSize(HGLOBAL hMem) {
    Slot *s = Find(hMem, kGlobalMagic);
    return s ? s->size.load() : 0;
}

HLOCAL LocalAlloc(unsigned int uFlags, size_t uBytes) { return NewBlock(uFlags, uBytes, kLocalMagic); }
void *LocalLock(HLOCAL hMem) { return LockBlock(hMem, kLocalMagic); }
int LocalUnlock(HLOCAL hMem) { return UnlockBlock(hMem, kLocalMagic); }
HLOCAL LocalHandle(const void *pMem) { return HandleOf(pMem, kLocalMagic); }
HLOCAL LocalFree(HLOCAL hMem) { return FreeBlock(hMem, kLocalMagic); }

char *lstrcpynA(char *lpString1, const char *lpString2, int iMaxLength) {
    if (lpString1 == nullptr || iMaxLength <= 0) return lpString1;
    int i = 0;
    if (lpString2 != nullptr)
        for (; i < iMaxLength - 1 && lpString2[i] != '\0'; i++) lpString1[i] = lpString2[i];
    lpString1[i] = '\0';
    return lpString1;
}

#if FLPLAT_TEST_CONTROLS

void FlPlatFailAlloc(long n) {
    gAllocCalls.store(0);
    gFailAllocAt.store(n);
}

void FlPlatFailLock(long n) {
    gLockCalls.store(0);
    gFailLockAt.store(n);
}

long FlPlatAllocCalls(void) { return gAllocCalls.load(); }
long FlPlatLockCalls(void) { return gLockCalls.load(); }

void FlPlatResetCounts(void) {
    gAllocCalls.store(0);
    gLockCalls.store(0);
    gFailAllocAt.store(0);
    gFailLockAt.store(0);
}

long FlPlatLiveBlocks(void) {
    Registry &r = Reg();
    std::shared_lock<std::shared_mutex> g(r.lock);
    return r.live;
}

long FlPlatLockedBlocks(void) { return gLockedMovable.load(); }

uint64_t FlPlatLiveBytes(void) {
    Registry &r = Reg();
    std::shared_lock<std::shared_mutex> g(r.lock);
    return r.liveBytes;
}

uint64_t FlPlatPeakBytes(void) {
    Registry &r = Reg();
    std::shared_lock<std::shared_mutex> g(r.lock);
    return r.peakBytes;
}

void FlPlatResetPeakBytes(void) {
    Registry &r = Reg();
    std::unique_lock<std::shared_mutex> g(r.lock);
    r.peakBytes = r.liveBytes;
}

#endif  // FLPLAT_TEST_CONTROLS

}  // extern "C"
