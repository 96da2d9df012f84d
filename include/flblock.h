// Small guards around the movable-block services: the lock is taken and
// released through GlobalLock and GlobalUnlock, where the guard stands.
#ifndef FLBLOCK_H
#define FLBLOCK_H

#include <cstdint>

#include "flplat.h"

// Locks a block for the guard's lifetime.  get() is null when the handle is
// null or the lock failed; the guard then unlocks nothing.
template <typename T = uint8_t>
class GlobalLockGuard {
public:
    explicit GlobalLockGuard(HGLOBAL h) : h_(h), p_(h ? static_cast<T *>(GlobalLock(h)) : nullptr) {}
    ~GlobalLockGuard() {
        if (p_) GlobalUnlock(h_);
    }
    GlobalLockGuard(const GlobalLockGuard &) = delete;
    GlobalLockGuard &operator=(const GlobalLockGuard &) = delete;

    T *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    HGLOBAL h_;
    T *p_;
};

// Frees a block if there is one and clears its handle.
inline void GlobalFreeAndClear(HGLOBAL &h) {
    if (h) GlobalFree(h);
    h = nullptr;
}

#endif
