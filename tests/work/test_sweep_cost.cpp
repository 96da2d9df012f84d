// Work in proportion to the file: small files whose numbers claim huge
// images, strips or row counts, in every compression, read as a host reads
// them (as many rows as the case asks) with the filter's work counted
// (tiff/flwork.h: codes and runs decoded, words scanned, 64-byte units
// moved).  The work must stay within
//
//   kPerByte x (the file's bytes) + kPerRowUnit x (rows delivered x (row bytes / 8 + 1)) + kFixed
//
// and the memory (the platform layer's peak of live bytes) within
// kMemPerByte x the file's bytes + one row + kMemFixed.  Each case also
// names what it cost before the bound was kept, where that was more.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flplat_test.h"
#include "flwork.h"
#include "hostfile.h"
#include "sweepcases.h"
#include "tiffrec.h"

extern "C" void VwGetRtns(VWRTNStag *pRtns, uint16_t wLastRtn);

namespace {

constexpr uint64_t kPerByte = 96;      // an LZW code of 9 bits can produce 64 units of 64 bytes
constexpr uint64_t kPerRowUnit = 160;  // a fax row of b bytes: up to 9b + 65 codes, and the scans of its changes
constexpr uint64_t kFixed = 1 << 16;
constexpr uint64_t kMemPerByte = 4200; // an LZW byte can reach 4096 decoded bytes
constexpr uint64_t kMemFixed = 4u << 20;

struct Out {
    long rows = 0;
    long asked = 0;
    size_t rowBytes = 0;
    int bailOuts = 0;
};
Out *gOut = nullptr;

uint16_t OnBreak(uint16_t kind, uint32_t, uint32_t, uint32_t) {
    return kind == SO_BREAK_SCANLINE && gOut->rows >= gOut->asked ? 1 : 0;
}
void OnBailOut(uint16_t, uint32_t, uint32_t) { gOut->bailOuts++; }
void OnHeader(tagSOBITMAPHEADER *h, uint32_t, uint32_t) {
    gOut->rowBytes = (static_cast<size_t>(h->wImageWidth) * h->wBitsPerPixel + 7) / 8;
}
uint16_t OnRow(uint8_t *, uint32_t, uint32_t) {
    gOut->rows++;
    return 0;
}

TEST(SweepCost, SmallFileBigClaimCostsItsBytes) {
    VWRTNStag r{};
    VwGetRtns(&r, 19);
    for (const sweep::Case &c : sweep::Cases()) {
        SCOPED_TRACE(c.name);
        hostkit::MemFile file(c.file);
        Out out;
        out.asked = c.rowsAsked;
        gOut = &out;
        FlPlatResetPeakBytes();
        const uint64_t base = FlPlatLiveBytes();
        g_FlWorkSteps = 0;

        HPROC p = r.AllocProc();
        ASSERT_NE(p, nullptr);
        SOFILE lf = nullptr;
        r.LocalUp(file.handle(), &lf, p);
        r.SetSoRtn(SO_PUTBREAK, reinterpret_cast<SOPROC>(&OnBreak), p);
        r.SetSoRtn(SO_BAILOUT, reinterpret_cast<SOPROC>(&OnBailOut), p);
        r.SetSoRtn(SO_PUTBITMAPHEADER, reinterpret_cast<SOPROC>(&OnHeader), p);
        r.SetSoRtn(SO_PUTSCANLINEDATA, reinterpret_cast<SOPROC>(&OnRow), p);
        SOFILTERINFOtag info{};
        ASSERT_EQ(r.StreamOpen(lf, FI_TIFF, "cost.tif", &info, p), 0);
        r.StreamSection(lf, p);
        EXPECT_EQ(out.bailOuts, c.opens ? 0 : 1);
        if (out.bailOuts == 0) r.StreamRead(lf, p);
        const uint64_t work = g_FlWorkSteps;
        r.StreamClose(lf, p);
        HIOFILE back = nullptr;
        r.LocalDown(lf, &back, p);
        r.FreeProc(p);
        gOut = nullptr;

        if (c.opens) {
            EXPECT_EQ(out.rows, c.rowsAsked);
        }
        const uint64_t size = c.file.size();
        const uint64_t rowUnits = static_cast<uint64_t>(out.rows) * (out.rowBytes / 8 + 1);
        EXPECT_LE(work, kPerByte * size + kPerRowUnit * rowUnits + kFixed)
            << "rows " << out.rows << " of " << out.rowBytes << " bytes, file " << size << " bytes";
        EXPECT_LE(FlPlatPeakBytes() - base, kMemPerByte * size + out.rowBytes + kMemFixed + c.heldBeyond);
        EXPECT_EQ(FlPlatLiveBlocks(), 0);
    }
}

}  // namespace
