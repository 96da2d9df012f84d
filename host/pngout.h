// PNG output of one section: turning the filter's rows into PNG rows, and
// writing them to a temporary file that is renamed into place only when the
// section is complete (or to standard output, as it comes).
#ifndef FLTIFF_HOST_PNGOUT_H
#define FLTIFF_HOST_PNGOUT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "filter.h"

namespace host {

using hostkit::Rgb;

// How one section's rows become PNG rows.
struct PngLayout {
    enum Kind { Bilevel, Grey, GreyAlpha, Palette, PaletteToRgb, Colour, ColourAlpha } kind = Grey;
    int pngDepth = 8;        // bits per PNG sample
    int bits = 8;            // bits per sample in the filter's rows
    bool invert = false;     // the value 0 stands for white
    std::vector<Rgb> palette;   // Palette and PaletteToRgb
    // The pHYs chunk: pixels per unit across and down, unit 1 the metre, 0
    // no unit (only the aspect ratio); no chunk when physX is 0.
    uint32_t physX = 0, physY = 0;
    int physUnit = 0;
};

// Chooses the layout for a header and the palette that came with it; false
// with *why set when the image cannot be shown.  alpha: the section record
// says the rows' last 8-bit sample is an alpha sample (a 16-bit grey row is
// then grey and alpha, not one deep grey sample).
bool ChooseLayout(const tagSOBITMAPHEADER &h, const std::vector<Rgb> &palette, PngLayout *out,
                  std::string *why, bool alpha = false);

// Converts one of the filter's rows (width pixels, laid out as the header
// says) into a PNG row for the layout; out is resized as needed.
void ConvertRow(const PngLayout &l, const uint8_t *row, size_t rowBytes, uint32_t width,
                std::vector<uint8_t> *out);

// Reads sample i of bits bits from a row packed most significant bit first.
uint32_t SampleAt(const uint8_t *row, size_t rowBytes, uint64_t i, int bits);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files of the PNGs
// being written before the program ends by the signal.
void RemoveTemporariesOnSignal();

class PngFile {
public:
    PngFile() = default;
    ~PngFile();   // abandons an unfinished file
    PngFile(const PngFile &) = delete;
    PngFile &operator=(const PngFile &) = delete;

    // Starts writing path, through a temporary file beside it; path "-" is
    // standard output, written as the rows come.
    bool Begin(const std::string &path, uint32_t width, uint32_t height, const PngLayout &l,
               std::string *err);
    bool WriteRow(const uint8_t *pngRow);
    // Finishes the file and renames it into place.
    bool Finish(std::string *err);
    // Removes the temporary file.
    void Abandon();
    bool Active() const { return fp_ != nullptr; }

private:
    void *png_ = nullptr;    // png_structp
    void *info_ = nullptr;   // png_infop
    FILE *fp_ = nullptr;
    bool toStdout_ = false;
    int dirFd_ = -1;         // the folder of path, which the names below are in
    int slot_ = -1;          // entry in the table of temporaries a signal removes
    std::string path_, base_, temp_;
    char error_[256] = {};
};

}  // namespace host

#endif
