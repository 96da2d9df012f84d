// The fltiff command's messages from the section record: each reason, with
// and without the field it names, and the sizes and resolutions in them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "names.h"

namespace {

using host::Bytes;
using host::FailureText;
using host::ResolutionText;

// Builds the record of a failed section. The compression, photometric, bits and samples at the end
// are the same for each case. They show up in the message where a layout failure names no tag, as
// "Compression 7 (JPEG), PhotometricInterpretation 6 (YCbCr), 3 samples of 8 bits".
FLSECTIONINFO Failed(uint16_t reason, uint16_t tag = 0, uint32_t value = 0, const char *detail = "") {
    FLSECTIONINFO si{};
    si.wStatus = 1;
    si.wReason = reason;
    si.wReasonTag = tag;
    si.dwReasonValue = value;
    // The copy stops one byte short of the array, so a longer detail is cut and the zeroed record
    // still ends it.
    std::strncpy(si.szDetail, detail, sizeof si.szDetail - 1);
    si.wCompression = 7;
    si.wPhotometric = 6;
    si.wBitsPerSample = 8;
    si.wSamplesPerPixel = 3;
    return si;
}

TEST(FailureText, EveryReason) {
    struct Case {
        FLSECTIONINFO si;
        // Row 0 leaves the row out of the text. Other rows go in: row 3 adds "at row 3" to a read
        // failure, and row 5 wraps the whole layout message.
        uint32_t row;
        const char *text;
    } cases[] = {
        {Failed(FLREASON_COMPRESSION, 259, 50001), 0, "not supported: Compression 50001 (WebP)"},
        {Failed(FLREASON_COMPRESSION, 259, 99), 0, "not supported: Compression 99"},
        {Failed(FLREASON_SAMPLEFORMAT, 339, 3), 0, "not supported: SampleFormat 3 (floating point)"},
        {Failed(FLREASON_SAMPLEFORMAT, 339, 2), 0, "not supported: SampleFormat 2 (signed integer)"},
        {Failed(FLREASON_PHOTOMETRIC, 262, 32844), 0, "not supported: PhotometricInterpretation 32844 (LogL)"},
        {Failed(FLREASON_PHOTOMETRIC, 332, 2), 0, "not supported: InkSet 2"},
        {Failed(FLREASON_LAYOUT, 258, 16), 0, "not supported: BitsPerSample 16"},
        {Failed(FLREASON_LAYOUT, 317, 2, "Predictor 2 needs 8-bit samples"), 0,
         "not supported: Predictor 2 (Predictor 2 needs 8-bit samples)"},
        {Failed(FLREASON_LAYOUT), 0,
         "not supported: Compression 7 (JPEG), PhotometricInterpretation 6 (YCbCr), 3 samples of 8 bits"},
        {Failed(FLREASON_LAYOUT), 5,
         "row 5 cannot be decoded (not supported: Compression 7 (JPEG), PhotometricInterpretation 6 (YCbCr), "
         "3 samples of 8 bits)"},
        {Failed(FLREASON_DIRECTORY, 256, 0, "no ImageWidth"), 0, "damaged directory: no ImageWidth"},
        {Failed(FLREASON_DIRECTORY, 273), 0, "damaged directory: StripOffsets cannot be used"},
        {Failed(FLREASON_DIRECTORY), 0, "damaged directory"},
        {Failed(FLREASON_DATA), 17, "damaged data: row 17 cannot be decoded"},
        {Failed(FLREASON_IO), 0, "the file cannot be read"},
        {Failed(FLREASON_IO), 3, "the file cannot be read at row 3"},
        {Failed(FLREASON_LIMIT, 0, 0, "a directory past 4 GiB"), 0, "beyond the filter's limits: a directory past 4 GiB"},
    };
    for (const Case &c : cases) EXPECT_EQ(FailureText(c.si, c.row), c.text);
}

TEST(FailureText, MemoryGivesTheSizeAsked) {
    FLSECTIONINFO si = Failed(FLREASON_MEMORY);
    // 1.4 times 2^30 is 1503238553.6, so this is the first whole number of bytes at or above 1.4
    // GiB.
    si.qwBytesNeeded = 1503238554;   // 1.4 GiB
    EXPECT_EQ(FailureText(si, 0), "out of memory: the image needs 1.4 GiB");
    // With no size recorded the message drops its second half and does not speak of 0 bytes.
    si.qwBytesNeeded = 0;
    EXPECT_EQ(FailureText(si, 0), "out of memory");
}

TEST(FailureText, NoneWithoutAFailure) {
    FLSECTIONINFO si = Failed(FLREASON_LAYOUT, 258, 16);
    // A status of 0 wins over a reason that is still filled in.
    si.wStatus = 0;
    EXPECT_EQ(FailureText(si, 0), "");
    // The status is 1 again here, so it is the missing reason that gives the empty text.
    si = Failed(FLREASON_NONE);
    EXPECT_EQ(FailureText(si, 0), "");
}

TEST(Bytes, Units) {
    struct {
        uint64_t n;
        // One decimal is kept below 10 and dropped when it is zero. From 10 up the number is
        // rounded whole: 11140 bytes are 10.88 KiB and print as 11. TiB is the last unit, so 2048
        // TiB stays as it is.
        const char *text;
    } cases[] = {{1, "1 byte"}, {1023, "1023 bytes"}, {1024, "1 KiB"}, {1536, "1.5 KiB"}, {10 * 1024 + 900, "11 KiB"}, {1503238000, "1.4 GiB"},
                 {uint64_t{3} << 20, "3 MiB"}, {uint64_t{5} << 40, "5 TiB"}, {uint64_t{2048} << 40, "2048 TiB"}};
    for (const auto &c : cases) EXPECT_EQ(Bytes(c.n), c.text) << c.n;
}

TEST(ResolutionText, Units) {
    FLSECTIONINFO si{};
    EXPECT_EQ(ResolutionText(si), "");   // none stored
    si.dwXResNum = 204, si.dwXResDen = 1, si.dwYResNum = 196, si.dwYResDen = 1;
    EXPECT_EQ(ResolutionText(si), "204x196 dpi");   // no unit: the inch
    si.wResolutionUnit = 3;
    // The record carries over from step to step: 1181/100 gives 11.81 across, while 196/1 down is
    // still the value set above.
    si.dwXResNum = 1181, si.dwXResDen = 100;
    EXPECT_EQ(ResolutionText(si), "11.81x196 dots per cm");
    si.wResolutionUnit = 1;
    EXPECT_EQ(ResolutionText(si), "aspect 11.81x196 (no unit)");
    si.dwYResDen = 0;
    EXPECT_EQ(ResolutionText(si), "");   // a zero denominator is no resolution
}

}  // namespace
