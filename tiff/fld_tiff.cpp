// Constant data of the TIFF filter.
#include "fld_tiff.h"

const fdesc VwTiffId[2] = {
    {1501, 4, "TIFF"},
    {1504, 4, "TIFF"},
};

// The fax code tables are entered with the fax decoder.
const view_tiff_init VwTiffInit = {};
