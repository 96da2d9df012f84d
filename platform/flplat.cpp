// Memory and string services: movable blocks reached by handle, the
// instance's memory, a bounded string copy, and the counters and failure
// injection that tests use.

#include "flplat.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <new>
#include <unordered_map>

namespace {

constexpr uint32_t kGlobalMagic = 0x424c4b47u;  // "GKLB"
constexpr uint32_t kLocalMagic = 0x4b4c434cu;   // "LCLK"

// A block: its header is what the handle points to; the data follow in a
// separate allocation so that a handle is never confused with a pointer.
struct Block {
    uint32_t magic;
    bool movable;             // allocated with GMEM_MOVEABLE
    std::atomic<int> locks;
    size_t size;
    unsigned char *data;
};

// Every live block, by handle and by data pointer.  Handles are looked up
// here before they are used, so a stale or foreign handle is refused rather
// than followed.  Allocation and freeing take the lock exclusively; locks,
// unlocks and look-ups share it, so instances on different threads do not
// wait for each other's rows.
struct Registry {
    std::shared_mutex lock;
    std::unordered_map<const void *, Block *> byData;
    std::unordered_map<const void *, Block *> byHandle;
    uint64_t liveBytes = 0;
    uint64_t peakBytes = 0;  // the most liveBytes has been since the last reset
};

Registry &Reg() {
    // Never destroyed: a block freed from another static's destructor at
    // exit still finds it.
    static Registry *r = new Registry;
    return *r;
}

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

// Looks a handle up (caller holds the registry lock, shared or not).
Block *Find(const void *h, uint32_t magic) {
    if (h == nullptr) return nullptr;
    auto it = Reg().byHandle.find(h);
    if (it == Reg().byHandle.end() || it->second->magic != magic) return nullptr;
    return it->second;
}

// Movable blocks count as locked while any lock on them is held; a fixed
// block's pointer is its lasting address and never counts.
bool Counted(const Block *b) { return b->magic == kGlobalMagic && b->movable; }

void *NewBlock(unsigned int flags, size_t bytes, uint32_t magic) {
    if (Injected(gAllocCalls, gFailAllocAt)) return nullptr;
    if (static_cast<uint64_t>(bytes) > FL_IMAGE_MEMORY_LIMIT) return nullptr;
    bool movable = (flags & GMEM_MOVEABLE) != 0;
    Block *b = new (std::nothrow) Block{magic, movable, {0}, bytes, nullptr};
    if (b == nullptr) return nullptr;
    size_t real = bytes == 0 ? 1 : bytes;
    b->data = static_cast<unsigned char *>((flags & GMEM_ZEROINIT) ? std::calloc(1, real) : std::malloc(real));
    if (b->data == nullptr) {
        delete b;
        return nullptr;
    }
    // Nothing may throw out of these C routines: a registry that cannot
    // grow makes the allocation fail.
    try {
        Registry &r = Reg();
        std::unique_lock<std::shared_mutex> g(r.lock);
        r.byData[b->data] = b;
        try {
            r.byHandle[b] = b;
        } catch (...) {
            r.byData.erase(b->data);
            throw;
        }
        r.liveBytes += bytes;
        if (r.liveBytes > r.peakBytes) r.peakBytes = r.liveBytes;
        return b;
    } catch (...) {
        std::free(b->data);
        delete b;
        return nullptr;
    }
}

void *LockBlock(void *h, uint32_t magic) {
    if (Injected(gLockCalls, gFailLockAt)) return nullptr;
    std::shared_lock<std::shared_mutex> g(Reg().lock);
    Block *b = Find(h, magic);
    if (b == nullptr) return nullptr;
    if (b->locks.fetch_add(1) == 0 && Counted(b)) gLockedMovable.fetch_add(1);
    return b->data;
}

int UnlockBlock(void *h, uint32_t magic) {
    std::shared_lock<std::shared_mutex> g(Reg().lock);
    Block *b = Find(h, magic);
    if (b == nullptr) return 0;
    int n = b->locks.load();
    while (n > 0 && !b->locks.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0) return 0;
    if (n == 1 && Counted(b)) gLockedMovable.fetch_sub(1);
    return n - 1;
}

void *FreeBlock(void *h, uint32_t magic) {
    Registry &r = Reg();
    Block *b;
    {
        std::unique_lock<std::shared_mutex> g(r.lock);
        b = Find(h, magic);
        if (b == nullptr) return h;
        if (b->locks.load() > 0 && Counted(b)) gLockedMovable.fetch_sub(1);
        r.byData.erase(b->data);
        r.byHandle.erase(b);
        r.liveBytes -= b->size;
    }
    std::free(b->data);
    delete b;
    return nullptr;
}

void *HandleOf(const void *p, uint32_t magic) {
    if (p == nullptr) return nullptr;
    Registry &r = Reg();
    std::shared_lock<std::shared_mutex> g(r.lock);
    auto it = r.byData.find(p);
    if (it == r.byData.end() || it->second->magic != magic) return nullptr;
    return it->second;
}

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(unsigned int uFlags, size_t dwBytes) { return NewBlock(uFlags, dwBytes, kGlobalMagic); }
void *GlobalLock(HGLOBAL hMem) { return LockBlock(hMem, kGlobalMagic); }
int GlobalUnlock(HGLOBAL hMem) { return UnlockBlock(hMem, kGlobalMagic); }
HGLOBAL GlobalFree(HGLOBAL hMem) { return FreeBlock(hMem, kGlobalMagic); }
HGLOBAL GlobalHandle(const void *pMem) { return HandleOf(pMem, kGlobalMagic); }

size_t GlobalSize(HGLOBAL hMem) {
    std::shared_lock<std::shared_mutex> g(Reg().lock);
    Block *b = Find(hMem, kGlobalMagic);
    return b ? b->size : 0;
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
    return static_cast<long>(r.byHandle.size());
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

}  // extern "C"
