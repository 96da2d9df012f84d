// The image's working blocks locked once for a whole read call instead of
// at every use: ImageBlocksHold locks them for its lifetime, and
// ImageBlock gives a block's memory, from the hold when the block is held
// and through its own lock otherwise.
#ifndef HELDBLOCK_H
#define HELDBLOCK_H

#include "flplat.h"
#include "tiffrec.h"

// Locks every working block of x that exists for the guard's lifetime.
// When a lock fails nothing is held and ok() is false (a use would lock
// its block itself).  The blocks must not be freed or reallocated while
// the guard lives.
class ImageBlocksHold {
public:
    explicit ImageBlocksHold(IMAG *x) : x_(x) {
        const HGLOBAL blocks[] = {x->hUnStrip, x->hUnStripRef, x->hCmStrip,  x->hWCodeLut, x->hBCodeLut,
                                  x->hUnRow,   x->hBuf1,       x->hConvRow, x->hRowBuf};
        static_assert(sizeof blocks / sizeof blocks[0] <= HELD_MAX);
        HELDBLOCKS &held = x->Held;
        held.n = 0;
        for (HGLOBAL h : blocks) {
            if (h == nullptr) continue;
            void *p = GlobalLock(h);
            if (p == nullptr) {
                Release();
                ok_ = false;
                return;
            }
            held.h[held.n] = h;
            held.p[held.n] = p;
            held.n++;
        }
    }
    ~ImageBlocksHold() { Release(); }
    bool ok() const { return ok_; }
    ImageBlocksHold(const ImageBlocksHold &) = delete;
    ImageBlocksHold &operator=(const ImageBlocksHold &) = delete;

private:
    void Release() {
        HELDBLOCKS &held = x_->Held;
        while (held.n > 0) {
            held.n--;
            GlobalUnlock(held.h[held.n]);
        }
    }
    IMAG *x_;
    bool ok_ = true;
};

// The memory of block h as the hold has it; null when h is not held.
inline void *HeldMemory(const IMAG *x, HGLOBAL h) {
    const HELDBLOCKS &held = x->Held;
    for (uint16_t i = 0; i < held.n; i++)
        if (held.h[i] == h && h != nullptr) return held.p[i];
    return nullptr;
}

// A block's memory for the guard's lifetime: the held memory, or locked
// here and unlocked at the end.  get() is null when the handle is null or
// the lock failed.
template <typename T = uint8_t>
class ImageBlock {
public:
    ImageBlock(const IMAG *x, HGLOBAL h) : h_(h) {
        if (h == nullptr) return;
        const HELDBLOCKS &held = x->Held;
        for (uint16_t i = 0; i < held.n; i++) {
            if (held.h[i] == h) {
                p_ = static_cast<T *>(held.p[i]);
                return;
            }
        }
        p_ = static_cast<T *>(GlobalLock(h));
        own_ = p_ != nullptr;
    }
    ~ImageBlock() {
        if (own_) GlobalUnlock(h_);
    }
    ImageBlock(const ImageBlock &) = delete;
    ImageBlock &operator=(const ImageBlock &) = delete;

    T *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // The memory is the hold's: it stays valid after this guard, for as
    // long as the hold lives.
    bool held() const { return p_ != nullptr && !own_; }

private:
    HGLOBAL h_;
    T *p_ = nullptr;
    bool own_ = false;
};

#endif
