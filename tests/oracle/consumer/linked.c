/* Links libfltiff.so directly and asks for the position record's size. */
#include <stdio.h>

#include "fltiff.h"

int main(void) {
    VWRTNStag r;
    VwGetRtns(&r, 19);
    HPROC proc = r.AllocProc();
    uint16_t size = 0;
    int got = (int)r.GetInfo(&size, VWINFO_SAVESIZE, proc);
    r.FreeProc(proc);
    printf("%d %u\n", got, (unsigned)size);
    return got == 1 && size == sizeof(tiff_save_data) ? 0 : 1;
}
