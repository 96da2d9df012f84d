/*
 * Turns numbers from TIFF fields and from the filter's section record into text for people. Find
 * searches the constant tables, and its result feeds Named, which leaves out the parentheses when
 * a value has no name. FailureText builds on both: it picks a sentence by wReason and fills it
 * with the record's tag, value and detail text. Bytes and ResolutionText share Number, which trims
 * decimals. No state is kept: results of type const char * point to string literals and need no
 * freeing.
 */
#include "names.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace host {

namespace {

struct Name {
    uint32_t value;
    const char *name;
};

// Find scans from the front, so the order of the rows does not matter as long as a value appears
// once. Two values may share a name, as 8 and 32946 do.
constexpr Name kCompression[] = {
    {1, "none"}, {2, "CCITT modified Huffman"}, {3, "CCITT T.4"}, {4, "CCITT T.6"}, {5, "LZW"},
    {6, "old-style JPEG"}, {7, "JPEG"}, {8, "Deflate"}, {9, "JBIG"}, {32771, "NeXT"}, {32773, "PackBits"},
    {32809, "ThunderScan"}, {32946, "Deflate"}, {34676, "SGI LogL"}, {34677, "SGI LogLuv"},
    {34712, "JPEG 2000"}, {34887, "LERC"}, {34925, "LZMA"}, {50000, "ZSTD"}, {50001, "WebP"},
    {50002, "JPEG XL"},
};

constexpr Name kPhotometric[] = {
    {0, "WhiteIsZero"}, {1, "BlackIsZero"}, {2, "RGB"}, {3, "palette"}, {4, "transparency mask"},
    {5, "separated"}, {6, "YCbCr"}, {8, "CIELab"}, {9, "ICCLab"}, {10, "ITULab"}, {32803, "CFA"},
    {32844, "LogL"}, {32845, "LogLuv"}, {34892, "LinearRaw"},
};

constexpr Name kSampleFormat[] = {
    {1, "unsigned integer"}, {2, "signed integer"}, {3, "floating point"}, {4, "undefined"},
    {5, "complex integer"}, {6, "complex floating point"},
};

// FailureText looks up wReasonTag here. A tag without a row is handled like no tag at all, and the
// message falls back to the detail or a general text.
constexpr Name kTags[] = {
    {254, "NewSubfileType"}, {256, "ImageWidth"}, {257, "ImageLength"}, {258, "BitsPerSample"},
    {259, "Compression"}, {262, "PhotometricInterpretation"}, {266, "FillOrder"}, {273, "StripOffsets"},
    {277, "SamplesPerPixel"}, {278, "RowsPerStrip"}, {279, "StripByteCounts"}, {282, "XResolution"},
    {283, "YResolution"}, {284, "PlanarConfiguration"}, {292, "T4Options"}, {293, "T6Options"},
    {296, "ResolutionUnit"}, {317, "Predictor"}, {320, "ColorMap"}, {322, "TileWidth"}, {323, "TileLength"},
    {324, "TileOffsets"}, {325, "TileByteCounts"}, {330, "SubIFDs"}, {332, "InkSet"}, {338, "ExtraSamples"},
    {339, "SampleFormat"}, {347, "JPEGTables"}, {530, "YCbCrSubSampling"},
};

// N is deduced from the table, so a row can be added without changing a count.
template <size_t N> const char *Find(const Name (&table)[N], uint32_t v) {
    for (const Name &n : table)
        if (n.value == v) return n.name;
    // An empty string instead of null lets callers test *tag directly.
    return "";
}

std::string Number(double v) {
    char b[32];
    // There are two decimals at first, so stripping zeros stops at the point at the latest: 72.5
    // goes from "72.50" to "72.5", and 100 from "100.00" through "100." to "100".
    std::snprintf(b, sizeof b, "%.2f", v);
    std::string s = b;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

}  // namespace

const char *CompressionName(uint32_t v) { return Find(kCompression, v); }
const char *PhotometricName(uint32_t v) { return Find(kPhotometric, v); }
const char *SampleFormatName(uint32_t v) { return Find(kSampleFormat, v); }
const char *TagName(uint32_t tag) { return Find(kTags, tag); }

std::string Named(const char *field, uint32_t v, const char *name) {
    std::string s = std::string(field) + " " + std::to_string(v);
    // Null and "" both mean that there is no name to add.
    if (name != nullptr && *name != '\0') s += std::string(" (") + name + ")";
    return s;
}

std::string Bytes(uint64_t n) {
    const char *units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (n < 1024) return std::to_string(n) + (n == 1 ? " byte" : " bytes");
    // Divides by 1024 until the value is below 1024 or the unit is TiB. 1536 gives 1.5 and "1.5
    // KiB"; 20971520 gives 20480, then 20, and "20 MiB". The border is 9.95 because from there one
    // decimal would round to 10.
    double v = static_cast<double>(n) / 1024;
    int u = 0;
    while (v >= 1024 && u < 3) v /= 1024, ++u;
    // One decimal below 10, whole numbers above, rounded.
    double shown = v < 9.95 ? static_cast<double>(static_cast<int64_t>(v * 10 + 0.5)) / 10
                            : static_cast<double>(static_cast<int64_t>(v + 0.5));
    return Number(shown) + " " + units[u];
}

const char *DamageName(uint16_t kind) {
    switch (kind) {
    case FLDAMAGE_LZW_CODE: return "LZW code not in table";
    case FLDAMAGE_PACKBITS_RUN: return "PackBits run past the end of its strip";
    case FLDAMAGE_FAX_CODE: return "fax code not recognised, resynchronised at the next EOL";
    case FLDAMAGE_FAX_END: return "the coded fax data end before the image";
    case FLDAMAGE_MISSING: return "not in the file";
    case FLDAMAGE_DEFLATE: return "Deflate data broken or short";
    case FLDAMAGE_ZSTD: return "ZSTD data broken or short";
    case FLDAMAGE_JPEG: return "JPEG data broken or short";
    default: return "damaged data";
    }
}

std::string FailureText(const FLSECTIONINFO &si, uint32_t row) {
    // A record without a failure status gives no text, even if a reason is set.
    if (si.wStatus == 0 || si.wReason == FLREASON_NONE) return "";
    // strnlen keeps the read inside szDetail when the text fills the array and has no terminating
    // zero.
    std::string detail(si.szDetail, strnlen(si.szDetail, sizeof si.szDetail));
    const char *tag = TagName(si.wReasonTag);
    auto withDetail = [&](std::string s) { return detail.empty() ? s : s + " (" + detail + ")"; };
    switch (si.wReason) {
    case FLREASON_COMPRESSION:
        return withDetail("not supported: " + Named("Compression", si.dwReasonValue, CompressionName(si.dwReasonValue)));
    case FLREASON_SAMPLEFORMAT:
        return withDetail("not supported: " + Named("SampleFormat", si.dwReasonValue, SampleFormatName(si.dwReasonValue)));
    case FLREASON_PHOTOMETRIC:
        // When a field other than 262 is to blame, dwReasonValue belongs to that field, so no name
        // from the photometric table may be put beside it.
        if (si.wReasonTag != 0 && si.wReasonTag != 262 && *tag != '\0')
            return withDetail("not supported: " + Named(tag, si.dwReasonValue, ""));
        return withDetail("not supported: " +
                          Named("PhotometricInterpretation", si.dwReasonValue, PhotometricName(si.dwReasonValue)));
    case FLREASON_LAYOUT:
        // The most exact source wins: a known tag with its value, then the detail text, then the
        // facts of the section.
        if (*tag != '\0') return withDetail("not supported: " + Named(tag, si.dwReasonValue, ""));
        if (!detail.empty()) return "not supported: " + detail;
        {
            // No field named: say what the file stores.
            std::string facts = Named("Compression", si.wCompression, CompressionName(si.wCompression)) + ", " +
                                Named("PhotometricInterpretation", si.wPhotometric, PhotometricName(si.wPhotometric)) +
                                ", " + std::to_string(si.wSamplesPerPixel) +
                                (si.wSamplesPerPixel == 1 ? " sample of " : " samples of ") +
                                std::to_string(si.wBitsPerSample) + " bits";
            if (si.dwFlags & FLSECT_TILED) facts += ", tiled";
            return row != 0 ? "row " + std::to_string(row) + " cannot be decoded (not supported: " + facts + ")"
                            : "not supported: " + facts;
        }
    case FLREASON_DIRECTORY:
        // The detail replaces the tag here instead of being added to it.
        if (!detail.empty()) return "damaged directory: " + detail;
        if (*tag != '\0') return std::string("damaged directory: ") + tag + " cannot be used";
        return "damaged directory";
    case FLREASON_DATA: {
        std::string s = "damaged data: ";
        s += row != 0 ? "row " + std::to_string(row) + " cannot be decoded" : std::string("cannot be decoded");
        return withDetail(s);
    }
    case FLREASON_MEMORY:
        // A size of 0 means that none was recorded. 1610612736 bytes read as "1.5 GiB".
        if (si.qwBytesNeeded != 0) return "out of memory: the image needs " + Bytes(si.qwBytesNeeded);
        return withDetail("out of memory");
    case FLREASON_IO:
        return withDetail(row != 0 ? "the file cannot be read at row " + std::to_string(row) : "the file cannot be read");
    case FLREASON_LIMIT:
        // The detail takes the place of the field and its value; without either a detail or a
        // known tag, the word "tag" stands before the value.
        return "beyond the filter's limits: " + (detail.empty() ? Named(*tag ? tag : "tag", si.dwReasonValue, "") : detail);
    default:
        return detail.empty() ? "" : detail;
    }
}

std::string ResolutionText(const FLSECTIONINFO &si) {
    // A zero denominator cannot be divided by, and a zero numerator gives no usable resolution, so
    // both count as none stored.
    if (si.dwXResDen == 0 || si.dwYResDen == 0 || si.dwXResNum == 0 || si.dwYResNum == 0) return "";
    double x = static_cast<double>(si.dwXResNum) / si.dwXResDen;
    double y = static_cast<double>(si.dwYResNum) / si.dwYResDen;
    std::string both = Number(x) + "x" + Number(y);
    // Values other than 1 and 3, including 0, are shown as dots per inch.
    switch (si.wResolutionUnit) {
    case 1: return "aspect " + both + " (no unit)";
    case 3: return both + " dots per cm";
    default: return both + " dpi";   // inch, the default unit
    }
}

}  // namespace host
