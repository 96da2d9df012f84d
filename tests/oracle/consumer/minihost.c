/* A minimal host of libfltiff.so: counts the sections and rows of a TIFF
 * file.  Build: cc minihost.c $(pkg-config --cflags fltiff) -ldl
 * Run:   ./minihost file.tif [LIBRARY]   (LIBRARY: default libfltiff.so.1,
 *        found on the loader's path; or the library file's full path) */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "fltiff.h"

/* The host file block: the procedures first, then the host's own data. */
typedef struct {
    HOSTFILEtag procs;
    FILE *fp;
} HostFile;

static int FileClose(HIOFILE h) { return fclose(((HostFile *)h)->fp) != 0; }
static int FileRead(HIOFILE h, void *buf, uint32_t n, uint32_t *got) {
    *got = (uint32_t)fread(buf, 1, n, ((HostFile *)h)->fp);
    return n != 0 && *got == 0;
}
static int FileSeek(HIOFILE h, uint16_t origin, int32_t off) {
    return fseek(((HostFile *)h)->fp, off, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END) != 0;
}
static int FileTell(HIOFILE h, uint32_t *pos) {
    long p = ftell(((HostFile *)h)->fp);
    if (p < 0) return 1;
    *pos = (uint32_t)p;
    return 0;
}
static int FileOpen(HIOFILE *ph, uint32_t type, void *spec, uint32_t flags) {
    (void)ph, (void)type, (void)spec, (void)flags;
    return 1;   /* this host opens no second file */
}

/* What the output routines collect; User1 finds it. */
typedef struct {
    unsigned rows, bailouts, lastBreak;
    tagSOBITMAPHEADER header;
} Collect;
static Collect *gCollect[1];

static uint16_t PutBreak(uint16_t kind, uint32_t value, uint32_t u1, uint32_t u2) {
    (void)value, (void)u2;
    gCollect[u1]->lastBreak = kind;
    return 0;   /* 0: go on with the next row */
}
static void BailOut(uint16_t code, uint32_t u1, uint32_t u2) {
    (void)code, (void)u2;
    gCollect[u1]->bailouts++;
}
static void PutHeader(tagSOBITMAPHEADER *h, uint32_t u1, uint32_t u2) {
    (void)u2;
    gCollect[u1]->header = *h;
}
static uint16_t PutRow(uint8_t *row, uint32_t u1, uint32_t u2) {
    (void)row, (void)u2;   /* (width * bits per pixel + 7) / 8 bytes */
    gCollect[u1]->rows++;
    return 0;
}

#define MAX_SECTIONS 4096   /* directories remembered, to stop at a loop */

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s FILE.tif [LIBRARY]\n", argv[0]);
        return 2;
    }
    const char *library = argc == 3 ? argv[2] : "libfltiff.so.1";
    void *dl = dlopen(library, RTLD_NOW);
    if (!dl) {   /* not on the loader's path: LD_LIBRARY_PATH or ldconfig */
        fprintf(stderr, "cannot load the filter: %s\n", dlerror());
        return 1;
    }
    VWGETRTNSPROC getRtns;
    *(void **)&getRtns = dlsym(dl, "VwGetRtns");
    if (!getRtns) {
        fprintf(stderr, "%s is not a filter: %s\n", library, dlerror());
        return 1;
    }
    VWRTNStag r;
    getRtns(&r, 19);

    HostFile file = {{FileClose, FileRead, NULL, FileSeek, FileTell, NULL, FileOpen}, fopen(argv[1], "rb")};
    if (!file.fp) {
        perror(argv[1]);
        return 1;
    }
    Collect c = {0};
    gCollect[0] = &c;

    HPROC proc = r.AllocProc();
    if (!proc) {
        fprintf(stderr, "no memory for a filter instance\n");
        return 1;
    }
    SOFILE local;
    r.LocalUp(&file.procs, &local, proc);          /* before the routines */
    r.SetSoRtn(SO_PUTBREAK, (SOPROC)PutBreak, proc);
    r.SetSoRtn(SO_BAILOUT, (SOPROC)BailOut, proc);
    r.SetSoRtn(SO_PUTBITMAPHEADER, (SOPROC)PutHeader, proc);
    r.SetSoRtn(SO_PUTSCANLINEDATA, (SOPROC)PutRow, proc);
    r.SetUser(0, 0, proc);

    SOFILTERINFOtag info;
    static uint32_t seen[MAX_SECTIONS];
    unsigned sections = 0, loops = 0;
    if (r.StreamOpen(local, FI_TIFF, argv[1], &info, proc) == 0) {
        do {
            /* Stop at a directory delivered before: the chain loops. */
            tiff_save_data pos;
            r.StreamTell(local, proc);
            r.GetData(&pos, proc);
            unsigned i;
            for (i = 0; i < sections && seen[i] != pos.CurIfdOffset; i++) {}
            if (i < sections || sections == MAX_SECTIONS) {
                loops = i < sections;
                break;
            }
            seen[sections++] = pos.CurIfdOffset;

            unsigned before = c.bailouts;
            c.lastBreak = 0;
            r.StreamSection(local, proc);
            while (c.bailouts == before && c.lastBreak != SO_BREAK_SECTION && c.lastBreak != SO_BREAK_EOF)
                if (r.StreamRead(local, proc) != 0) break;
            if (c.bailouts != before) {
                /* Move past the failed section: the next queued directory. */
                r.StreamTell(local, proc);
                r.GetData(&pos, proc);
                if (pos.IfdStackCount == 0) break;
                pos.CurIfdOffset = pos.IfdStack[--pos.IfdStackCount];
                pos.CurRow = 0;
                pos.dwCmOffset = 0;
                pos.wCmBitOffset = 0;
                pos.bEndOfData = 0;
                r.SetData(&pos, proc);
                c.lastBreak = SO_BREAK_SECTION;
            }
        } while (c.lastBreak == SO_BREAK_SECTION);
        r.StreamClose(local, proc);
    } else {
        fprintf(stderr, "%s: not a TIFF file\n", argv[1]);
    }
    HIOFILE back;
    r.LocalDown(local, &back, proc);
    r.FreeProc(proc);
    fclose(file.fp);
    printf("%u sections, %u rows, %u failed%s\n", sections, c.rows, c.bailouts,
           loops ? ", stopped at a directory chain that loops" : "");
    return 0;   /* the library stays loaded until the process ends */
}
