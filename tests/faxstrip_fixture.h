// A fax image set up by hand as the strip reader sets it up, for driving
// Tiff2LineDeStrip row by row in unit tests.
#ifndef FAXSTRIP_FIXTURE_H
#define FAXSTRIP_FIXTURE_H

#include <cstring>
#include <memory>
#include <vector>

#include "fax.h"
#include "flblock.h"
#include "tiffax.h"

namespace faxtest {

struct FaxImage {
    std::unique_ptr<PROCtag> proc = std::make_unique<PROCtag>();
    IMAG &x = proc->VwData.Ifd;
    tiff_save_data &sd = proc->VwData.save_data;
    uint16_t width;
    bool twoDim;
    uint32_t stripRow = 0;  // rows decoded in the strip held

    // compression 2, 3 or 4; t4options < 0 for none.
    FaxImage(uint16_t compression, uint16_t w, long t4options = -1) : width(w) {
        x.tf[TS_IMAGEWIDTH].Texists = 1;
        x.tf[TS_IMAGEWIDTH].val.Tword[0] = w;
        x.tf[TS_COMPRESSION].Texists = 1;
        x.tf[TS_COMPRESSION].val.Tword[0] = compression;
        if (t4options >= 0) {
            x.tf[TS_T4OPTIONS].Texists = 1;
            x.tf[TS_T4OPTIONS].val.Tdword = static_cast<uint32_t>(t4options);
        }
        twoDim = compression == 4 || (compression == 3 && t4options >= 0 && (t4options & 1));
        x.BytesPerRow = static_cast<uint16_t>((w + 7) / 8);
        x.hUnStrip = GlobalAlloc(GMEM_MOVEABLE, x.BytesPerRow + 128u);
        if (twoDim) x.hUnStripRef = GlobalAlloc(GMEM_MOVEABLE, x.BytesPerRow + 128u);
        x.CurStrip = NO_STRIP;
        OpenTiff2(proc.get(), &x);
    }
    ~FaxImage() {
        GlobalFreeAndClear(x.hUnStrip);
        GlobalFreeAndClear(x.hUnStripRef);
        GlobalFreeAndClear(x.hCmStrip);
        GlobalFreeAndClear(x.hWCodeLut);
        GlobalFreeAndClear(x.hBCodeLut);
    }
    FaxImage(const FaxImage &) = delete;
    FaxImage &operator=(const FaxImage &) = delete;

    // Loads a strip as the strip reader does: 16 bytes of slack after the
    // data (filled with `slack`, which must never matter), position 0.
    void load(const std::vector<uint8_t> &data, uint8_t slack = 0xA5) {
        GlobalFreeAndClear(x.hCmStrip);
        x.hCmStrip = GlobalAlloc(GMEM_MOVEABLE, data.size() + 16);
        x.dwCmStripBlockBytes = static_cast<uint32_t>(data.size() + 16);
        GlobalLockGuard<> p(x.hCmStrip);
        std::memset(p.get(), slack, data.size() + 16);
        if (!data.empty()) std::memcpy(p.get(), data.data(), data.size());
        x.dwCmStripByteCount = static_cast<uint32_t>(data.size());
        x.qwNoEolFrom = 0;
        sd.dwCmOffset = 0;
        sd.wCmBitOffset = 0;
        stripRow = 0;
    }

    std::vector<uint8_t> current() {
        GlobalLockGuard<> p(x.hUnStrip);
        return std::vector<uint8_t>(p.get(), p.get() + x.BytesPerRow);
    }

    // The next row as the strip reader delivers it: the reference row
    // prepared, one call, the row taken from hUnStrip.
    int16_t next(std::vector<uint8_t> *row) {
        if (twoDim) {
            GlobalLockGuard<> ref(x.hUnStripRef);
            GlobalLockGuard<> un(x.hUnStrip);
            if (stripRow == 0)
                std::memset(ref.get(), 0, x.BytesPerRow);
            else
                std::memcpy(ref.get(), un.get(), x.BytesPerRow);
        }
        const int16_t st = Tiff2LineDeStrip(proc.get(), &x);
        ++stripRow;
        if (row) *row = current();
        return st;
    }

    std::vector<std::vector<uint8_t>> rows(size_t n, std::vector<int16_t> *statuses = nullptr) {
        std::vector<std::vector<uint8_t>> out(n);
        for (size_t i = 0; i < n; ++i) {
            const int16_t st = next(&out[i]);
            if (statuses) statuses->push_back(st);
        }
        return out;
    }
};

}  // namespace faxtest

#endif
