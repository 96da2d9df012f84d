// Loading libfltiff.so and driving one stream through its routine table,
// the way any host does.
#ifndef FLTIFF_HOST_FILTER_H
#define FLTIFF_HOST_FILTER_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fltiff.h"

namespace host {

// The filter library, loaded with dlopen.
class Library {
public:
    Library() = default;
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    // Loads the library at path, or, when path is empty, the one next to
    // this executable.  On failure returns false with *err set.
    bool Load(const std::string &path, std::string *err);

    const VWRTNStag &Rtns() const { return rtns_; }
    const std::string &Path() const { return path_; }

private:
    void *dl_ = nullptr;
    VWRTNStag rtns_{};
    std::string path_;
};

// What the output routines deliver, passed on as it comes.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void Header(const tagSOBITMAPHEADER &) {}
    virtual void Row(const uint8_t * /*row*/, size_t /*bytes*/) {}
    // Answer to a scan-line break: nonzero ends the current read call.
    virtual uint16_t ScanLineBreak() { return 0; }
};

using Rgb = std::array<uint8_t, 3>;

// One instance of the filter over one host file, from VwAllocProc to
// VwFreeProc.
class Stream {
public:
    Stream(const Library &lib, HIOFILE file);
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    bool Ready() const { return hProc_ != nullptr && hFile_ != nullptr; }
    const VWRTNStag &Rtns() const { return rtns_; }
    HPROC Proc() const { return hProc_; }

    // VwStreamOpen; true when the filter recognised the file.
    bool Open(int16_t fileId);
    // VwStreamSection, with the per-section state below reset first.
    void Section();
    // VwStreamRead; returns its status.
    int16_t Read();
    // VwStreamTell + VwGetData.
    tiff_save_data Save();
    // VwSetData + VwStreamSeek.
    void Restore(const tiff_save_data &pos);
    // Moves past the current section without reading its rows: takes the
    // last queued directory off the position record and makes it current.
    // False when no directory is queued.
    bool PopNext();

    void SetSink(Sink *sink) { sink_ = sink; }

    // What the current section has delivered so far.
    bool bailedOut = false;
    uint16_t bailCode = 0;
    bool haveHeader = false;
    tagSOBITMAPHEADER header{};
    bool havePalette = false;
    std::vector<Rgb> palette;
    uint32_t rows = 0;            // rows delivered
    uint16_t closingBreak = 0;    // SO_BREAK_SECTION or SO_BREAK_EOF once seen
    size_t rowBytes = 0;          // from the header
    bool rowsTooLong = false;     // the header's rows cannot be taken safely

    void ResetSection();

private:
    static Stream *From(uint32_t u1, uint32_t u2);
    static uint16_t OnBreak(uint16_t kind, uint32_t value, uint32_t u1, uint32_t u2);
    static void OnSectionType(uint16_t type, uint32_t u1, uint32_t u2);
    static void OnBailOut(uint16_t code, uint32_t u1, uint32_t u2);
    static void OnHeader(tagSOBITMAPHEADER *h, uint32_t u1, uint32_t u2);
    static void OnStartPalette(uint32_t u1, uint32_t u2);
    static void OnPaletteEntry(uint8_t r, uint8_t g, uint8_t b, uint32_t u1, uint32_t u2);
    static void OnEndPalette(uint32_t u1, uint32_t u2);
    static uint16_t OnScanLine(uint8_t *row, uint32_t u1, uint32_t u2);

    VWRTNStag rtns_;
    HIOFILE host_ = nullptr;
    HPROC hProc_ = nullptr;
    SOFILE hFile_ = nullptr;
    bool opened_ = false;
    Sink *sink_ = nullptr;
};

// The longest row the host takes from the filter: the filter keeps a row's
// length in 16 bits.
constexpr size_t kMaxRowBytes = 65535;

// Bytes of one row of a header: (width * bits per pixel + 7) / 8, wide.
uint64_t RowBytesOf(const tagSOBITMAPHEADER &h);

}  // namespace host

#endif
