// Constant data of the TIFF filter: the file-id table and the fax code
// tables.
#ifndef FLD_TIFF_H
#define FLD_TIFF_H

#include <cstdint>

// A file-id descriptor.
struct fdesc {
    int16_t FilterId;
    uint8_t FilterType;
    char FileDescription[40];
};

extern const fdesc VwTiffId[2];

// The CCITT code tables.  Entry i of a code table and of its length table
// describe one code word: 0..63 terminating codes (run i), 64..90 make-up
// codes and 91..103 extended make-up codes (run (i - 63) * 64).
struct view_tiff_init {
    uint8_t wstr[104];
    uint8_t bstr[104];
    uint8_t wlen[104];
    uint8_t blen[104];
    uint16_t wmask[9];
    uint8_t ormask2[9];
};
static_assert(sizeof(view_tiff_init) == 444, "the fax code-table data is 444 bytes");

extern const view_tiff_init VwTiffInit;

#endif
