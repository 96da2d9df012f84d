// The two lookup tables, built once for the fax unit tests.
#ifndef FAXLUTS_H
#define FAXLUTS_H

#include <vector>

#include "fax.h"

namespace faxtest {

struct Luts {
    std::vector<uint8_t> white = std::vector<uint8_t>(FAX_LUT_SIZE), black = std::vector<uint8_t>(FAX_LUT_SIZE);
    Luts() {
        MhBuildLut(FAX_CODES, VwTiffInit.wstr, VwTiffInit.wlen, FAX_LUT_BITS, white.data());
        MhBuildLut(FAX_CODES, VwTiffInit.bstr, VwTiffInit.blen, FAX_LUT_BITS, black.data());
    }
};

inline const Luts &TheLuts() {
    static const Luts luts;
    return luts;
}

}  // namespace faxtest

#endif
