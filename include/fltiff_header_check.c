/* Compiled as C99 by the build: the public header must stand alone in C. */
#include "fltiff.h"

int fltiff_header_check_size(void);
int fltiff_header_check_size(void) {
    typedef char save_data_is_1636[sizeof(tiff_save_data) == 1636 ? 1 : -1];
    typedef char header_is_20[sizeof(tagSOBITMAPHEADER) == 20 ? 1 : -1];
    return (int)sizeof(save_data_is_1636) + (int)sizeof(header_is_20);
}
