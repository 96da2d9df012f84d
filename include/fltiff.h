/*
 * fltiff.h - public interface of the FLTIFF image filter.
 *
 * A host loads libfltiff.so, fetches the routine table with VwGetRtns and
 * drives the filter through it.  Everything a host needs is declared here;
 * the header compiles as C and as C++.
 *
 * Call order:
 *   VwGetRtns            fetch the routine table
 *   VwAllocProc          make an instance (hProc)
 *   VwLocalUp            wrap the host file handle in a local file handle
 *                        (this also resets every output routine slot)
 *   VwSetSoRtn ...       install output routines (after VwLocalUp)
 *   VwSetUser            the two user words passed to every output routine
 *   VwStreamOpen         recognise the file (0, or -1 when it is not TIFF;
 *                        an open that fails changes nothing: a stream the
 *                        instance had open goes on as it stood)
 *   per section:  VwStreamSection, then VwStreamRead until a section break
 *                 (SO_BREAK_SECTION) or the end-of-file break (SO_BREAK_EOF)
 *   save a position:    VwStreamTell, then VwGetData
 *   restore a position: VwSetData, then VwStreamSeek
 *   VwStreamClose, VwLocalDown, VwFreeProc
 *
 * Moving past a section that failed (SOBailOut with code 1): the position
 * record holds the queue of directories still to be delivered.  Take the
 * last queued offset off IfdStack (IfdStackCount - 1) into CurIfdOffset,
 * lower IfdStackCount, clear CurRow, dwCmOffset, wCmBitOffset and
 * bEndOfData, give the record back with VwSetData and call VwStreamSection.
 * When IfdStackCount is 0 no further section exists.
 */
#ifndef FLTIFF_H
#define FLTIFF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- host file block ------------------------------------------------- */

/* The host's file handle points to a block of procedure pointers.  The host
 * may put its own data after the procedures (the handle is passed back to
 * every procedure).  Each procedure returns 0 for success, nonzero for
 * failure. */
typedef struct HOSTFILEtag HOSTFILEtag;
typedef HOSTFILEtag *HIOFILE;

typedef int (*HIOCLOSEPROC)(HIOFILE hFile);
typedef int (*HIOREADPROC)(HIOFILE hFile, void *pBuffer, uint32_t dwCount, uint32_t *pdwCountRead);
typedef int (*HIOWRITEPROC)(HIOFILE hFile, const void *pBuffer, uint32_t dwCount, uint32_t *pdwCountWritten);
typedef int (*HIOSEEKPROC)(HIOFILE hFile, uint16_t wOrigin, int32_t lOffset);
typedef int (*HIOTELLPROC)(HIOFILE hFile, uint32_t *pdwPosition);
typedef int (*HIOGETINFOPROC)(HIOFILE hFile, uint32_t dwInfoId, void *pInfo);
typedef int (*HIOOPENPROC)(HIOFILE *phFile, uint32_t dwType, void *pSpec, uint32_t dwFlags);

struct HOSTFILEtag {
    HIOCLOSEPROC   pClose;    /* entry 0 */
    HIOREADPROC    pRead;     /* entry 1; the count read is set also on failure */
    HIOWRITEPROC   pWrite;    /* entry 2, never called */
    HIOSEEKPROC    pSeek;     /* entry 3; origin 0 start, 1 current, 2 end */
    HIOTELLPROC    pTell;     /* entry 4 */
    HIOGETINFOPROC pGetInfo;  /* entry 5, never called */
    HIOOPENPROC    pOpen;     /* entry 6; flags are always 1 */
};

#define IOTYPE_NAME      1u   /* pSpec is a zero-terminated file name */
#define IOTYPE_SECONDARY 9u   /* pSpec is an IOSPECSECONDARYtag */

typedef struct IOSPECSECONDARYtag {
    HIOFILE hRefFile;         /* the file the name is relative to */
    char    szFileName[256];  /* zero-terminated base name */
} IOSPECSECONDARYtag;

/* ---- filter records --------------------------------------------------- */

typedef struct PROCtag PROCtag;   /* the instance, opaque to the host */
typedef PROCtag *HPROC;
typedef struct VXIOtag VXIOtag;   /* the local file handle, opaque */
typedef VXIOtag *SOFILE;

/* The position record.  Hosts keep copies of it; its size is 1636 bytes
 * (VwGetInfo id 1). */
typedef struct tiff_save_data {
    uint32_t IfdStack[20];     /* directories still to be delivered */
    uint16_t IfdStackCount;    /* at most 19 */
    uint32_t CurIfdOffset;     /* directory of the current section */
    uint32_t CurRow;           /* index of the next row */
    uint32_t dwCmOffset;       /* fax: byte of the next compressed bit */
    uint16_t wCmBitOffset;     /* fax: bit 0..7 from the most significant */
    uint16_t bEndOfData;       /* 1 once the coded data has ended */
    uint8_t  szRef[1536];      /* fax: reference row */
} tiff_save_data;

typedef struct SOFILTERINFOtag {
    uint16_t wFilterType;
    uint16_t wFilterCharSet;
    char     szFilterName[32];
} SOFILTERINFOtag;

typedef struct tagSOBITMAPHEADER {
    uint16_t wStructSize;      /* 20 */
    uint16_t wImageFlags;      /* SO_* image flags below */
    uint16_t wImageWidth;
    uint16_t wImageLength;
    uint16_t wTileWidth;       /* the image's width */
    uint16_t wTileLength;      /* rows decoded at a time: RowsPerStrip (1 for
                                  uncompressed and fax strips), or a tiled
                                  image's TileLength (kept to the length) */
    uint16_t wBitsPerPixel;
    uint16_t wNPlanes;
    uint16_t wHDpi;
    uint16_t wVDpi;
} tagSOBITMAPHEADER;

/* How the kinds of image the filter reads map onto the header's kinds.
 * Rows are always (wImageWidth x wBitsPerPixel + 7) / 8 bytes, samples packed
 * from the most significant bit.
 *   1, 4, 6 or 8-bit samples in one plane (any compression): as stored;
 *     wBitsPerPixel = BitsPerSample x SamplesPerPixel (grey + alpha is a
 *     16-bit SO_GRAYSCALE row, RGBA a 32-bit SO_RGBCOLOR row).
 *   other depths, grey (SO_GRAYSCALE) and RGB (SO_RGBCOLOR): 2-bit samples
 *     as 4-bit (v x 5), 3, 5, 7, 9 to 16 and 32-bit samples as 8-bit
 *     (v x 255 / (2^b - 1), rounded); 16 and 32-bit samples are read in the
 *     file's byte order, Predictor 2 undone first.
 *   other depths, palette (SO_COLORPALETTE): 2-bit indices as 4-bit (16
 *     palette entries, the file's 4 first), 3, 5 and 7-bit indices as 8-bit
 *     (256 entries); palettes of more than 8 bits are refused.
 *   CMYK (PhotometricInterpretation 5, InkSet 1): 24-bit SO_RGBCOLOR rows,
 *     R = (255 - C)(255 - K) / 255 and so on, each sample taken to 8 bits.
 *   Extra samples of a converted kind: the first one follows the colour as
 *     an 8-bit sample (grey + alpha 16-bit, RGBA and CMYK + alpha 32-bit),
 *     the others are dropped; the section record says how many there are,
 *     which kind the first is, how many were dropped, and sets FLSECT_ALPHA.
 *   PlanarConfiguration 2: rows put together pixel by pixel, then as above.
 *   YCbCr and 8-bit CIE L*a*b*: 24-bit SO_RGBCOLOR rows.
 * Signed and floating-point samples (SampleFormat 2 and 3) of depths other
 * than 8 bits are refused with FLREASON_SAMPLEFORMAT. */

/* wImageFlags */
#define SO_GRAYSCALE   0x0002u
#define SO_BILEVEL     0x0004u
#define SO_COLORPALETTE 0x0008u
#define SO_RGBCOLOR    0x0010u
#define SO_WHITEZERO   0x0040u   /* the sample value 0 stands for white */

/* ---- output routines -------------------------------------------------- */

/* Installed with VwSetSoRtn; the host casts its routine to SOPROC.  Every
 * routine takes the instance's User1 and User2 as its last two arguments.
 * The filter calls each routine through its true type below. */
typedef void (*SOPROC)(void);

typedef uint16_t (*SOPUTBREAKPROC)(uint16_t wKind, uint32_t dwValue, uint32_t dwUser1, uint32_t dwUser2);
typedef void (*SOPUTSECTIONTYPEPROC)(uint16_t wType, uint32_t dwUser1, uint32_t dwUser2);
typedef void (*SOBAILOUTPROC)(uint16_t wCode, uint32_t dwUser1, uint32_t dwUser2);
typedef void (*SOPUTBITMAPHEADERPROC)(tagSOBITMAPHEADER *pHeader, uint32_t dwUser1, uint32_t dwUser2);
typedef void (*SOSTARTPALETTEPROC)(uint32_t dwUser1, uint32_t dwUser2);
typedef void (*SOPUTPALETTEENTRYPROC)(uint8_t bRed, uint8_t bGreen, uint8_t bBlue, uint32_t dwUser1, uint32_t dwUser2);
typedef void (*SOENDPALETTEPROC)(uint32_t dwUser1, uint32_t dwUser2);
typedef uint16_t (*SOPUTSCANLINEDATAPROC)(uint8_t *pRow, uint32_t dwUser1, uint32_t dwUser2);

/* Routine numbers for VwSetSoRtn (1..64).  The eight the filter calls: */
#define SO_PUTBREAK          13
#define SO_PUTSECTIONTYPE    26
#define SO_BAILOUT           29
#define SO_PUTBITMAPHEADER   36
#define SO_STARTPALETTE      37
#define SO_PUTPALETTEENTRY   38
#define SO_ENDPALETTE        39
#define SO_PUTSCANLINEDATA   40
/* Three numbers that are not slot + 1: */
#define SO_PUTDATACELL       14
#define SO_PUTTEXTCELL       15
#define SO_PUTMORETEXT       16
/* The other routine numbers, held in their slots but never called: */
#define SO_PUTCHAR               1
#define SO_PUTCHARX              2
#define SO_PUTSPECIALCHARX       3
#define SO_PUTCHARATTR           4
#define SO_PUTCHARHEIGHT         5
#define SO_PUTPARAALIGN          6
#define SO_PUTPARAINDENTS        7
#define SO_STARTTABSTOPS         8
#define SO_ENDTABSTOPS           9
#define SO_PUTTABSTOP            10
#define SO_PUTMARGINS            11
#define SO_PUTSUBDOCINFO         12
#define SO_PUTFIELD              17
#define SO_PUTVARFIELD           18
#define SO_PUTMOREVARFIELD       19
#define SO_STARTCOLUMNINFO       20
#define SO_STARTFIELDINFO        21
#define SO_PUTCOLUMNINFO         22
#define SO_PUTFIELDINFO          23
#define SO_ENDCOLUMNINFO         24
#define SO_ENDFIELDINFO          25
#define SO_PUTSECTIONNAME        27
#define SO_SETDATEBASE           28
#define SO_TAGBEGIN              30
#define SO_TAGEND                31
#define SO_GETINFO               32
#define SO_PUTSTRING             33
#define SU_USERSAVEDATA          34
#define SU_USERRETRIEVEDATA      35
#define SO_STARTFONTTABLE        41
#define SO_PUTFONTTABLEENTRY     42
#define SO_ENDFONTTABLE          43
#define SO_PUTCHARFONTBYID       44
#define SO_PUTCHARFONTBYNAME     45
#define SO_PUTPARASPACING        46
#define SO_PUTARCHIVEFIELD       47
#define SO_STARTHDRINFO          48
#define SO_ENDHDRINFO            49
#define SO_PUTHDRENTRY           50
#define SO_PUTVECTORHEADER       51
#define SO_VECTOROBJECT          52
#define SO_VECTORATTR            53
#define SO_BEGINTABLE            54
#define SO_ENDTABLE              55
#define SO_PUTTABLEROWFORMAT     56
#define SO_PUTTABLECELLINFO      57
#define SO_PUTGRAPHICOBJECT      58
#define SO_GOTOPOSITION          59
#define SO_DRAWLINE              60
#define SO_CELLLAYOUTINFO        61
#define SO_BEGINTAG              62
#define SO_ENDTAG                63
#define SO_PUTLANGUAGE           64

/* Break kinds passed to SOPutBreak */
#define SO_BREAK_EOF         2   /* after the last row of the last section */
#define SO_BREAK_SECTION     3   /* after the last row, another section follows */
#define SO_BREAK_SCANLINE    8   /* after every other row; nonzero answer ends the read */

#define SO_SECTION_BITMAP    4   /* the section type the filter announces */
#define SO_BAILOUT_CODE      1

/* File ids */
#define FI_TIFF              1501
#define FI_EPSTIFF           1504  /* TIFF at the 32-bit offset stored at byte 20 */

/* VwGetInfo ids */
#define VWINFO_SAVESIZE      1   /* uint16: 1636 */
#define VWINFO_DATASIZE      2   /* uint16: 2660 */
#define VWINFO_INITSIZE      3   /* uint16: 444 */
#define VWINFO_4             4   /* uint16: 400 */
#define VWINFO_5             5   /* uint16: 410 */
#define VWINFO_IDCOUNT       6   /* uint16: 2 */
#define VWINFO_IDS           7   /* uint16 per file id: 1501, 1504 */
#define VWINFO_DATE          8   /* text, "Mmm dd yyyy", 12 bytes */
#define VWINFO_TIME          9   /* text, "hh:mm:ss", 9 bytes */
#define VWINFO_10            10  /* uint16: 0 */
#define VWINFO_11            11  /* uint16: 0 */
#define VWINFO_MARKER        12  /* uint32: fixed marker word */
#define VWINFO_MARKER_VALUE  0x46544946u   /* "FITF" */

/* ---- the section record (VwGetInfo id VWINFO_SECTION) -------------------
 *
 * What a host cannot tell from the bitmap header: why the current section
 * failed, what the file stores, its resolution, and which delivered rows are
 * damaged.  "Current" is the section of the latest VwStreamSection, or of
 * the directory a VwStreamSeek restored into; the record is cleared when
 * either starts a section, and it grows as rows are read.
 *
 * The record grows at its end.  Set dwSize to the size of the record your
 * header declares and pass it as pInfo: the filter writes at most dwSize
 * bytes, sets dwSize to the number it wrote and returns that number (0 when
 * hProc is not an instance or dwSize is below FLSECTIONINFO_MIN).  Fields of
 * a later version than the one the filter writes are left as they were.
 */
#define VWINFO_SECTION       32  /* FLSECTIONINFO of the current section */
#define FLSECTIONINFO_VERSION 1

/* wReason: why the section failed (wStatus nonzero), or FLREASON_NONE */
#define FLREASON_NONE          0
#define FLREASON_COMPRESSION   1  /* not supported: Compression wReasonTag = 259, dwReasonValue */
#define FLREASON_SAMPLEFORMAT  2  /* not supported: SampleFormat (signed, floating point) */
#define FLREASON_PHOTOMETRIC   3  /* not supported: PhotometricInterpretation (or InkSet) */
#define FLREASON_LAYOUT        4  /* not supported: BitsPerSample, SamplesPerPixel, PlanarConfiguration,
                                     Predictor, a size beyond the header's 16-bit fields, ... (wReasonTag) */
#define FLREASON_DIRECTORY     5  /* damaged directory: szDetail says how */
#define FLREASON_DATA          6  /* damaged data: a row cannot be decoded */
#define FLREASON_MEMORY        7  /* out of memory: qwBytesNeeded says how much was asked for */
#define FLREASON_IO            8  /* the host's read, seek or open failed */
#define FLREASON_LIMIT         9  /* beyond a limit of the filter (a directory past 4 GiB, ...) */

/* wDamage: what was wrong with the first damaged row */
#define FLDAMAGE_NONE          0
#define FLDAMAGE_LZW_CODE      1  /* LZW code not in the table: the strip's decoding ended */
#define FLDAMAGE_PACKBITS_RUN  2  /* PackBits run past the end of its strip */
#define FLDAMAGE_FAX_CODE      3  /* fax row that does not decode: resynchronised at the next EOL */
#define FLDAMAGE_FAX_END       4  /* the coded fax data ended before the image */
#define FLDAMAGE_MISSING       5  /* rows the file does not hold (strip missing, short or past the end) */
#define FLDAMAGE_DEFLATE       6  /* Deflate stream broken or short */
#define FLDAMAGE_ZSTD          7  /* ZSTD stream broken or short */
#define FLDAMAGE_JPEG          8  /* JPEG stream broken or short */
#define FLDAMAGE_OTHER        15

/* wExtraKind: the first extra sample's meaning (ExtraSamples) */
#define FLEXTRA_NONE           0
#define FLEXTRA_UNSPECIFIED    1  /* ExtraSamples 0 */
#define FLEXTRA_ASSOCALPHA     2  /* ExtraSamples 1, premultiplied alpha */
#define FLEXTRA_UNASSALPHA     3  /* ExtraSamples 2, straight alpha */

/* dwFlags */
#define FLSECT_ALPHA           0x0001u  /* the rows' last 8-bit sample is the alpha (or extra) sample */
#define FLSECT_BIGTIFF         0x0002u  /* the file is BigTIFF */
#define FLSECT_TILED           0x0004u  /* the image is stored in tiles */
#define FLSECT_CONVERTED       0x0008u  /* samples were converted (depth, CMYK, YCbCr, CIELab) for delivery */

#define FLSECTIONINFO_MIN      8u       /* dwSize, wVersion, wStatus */

typedef struct FLSECTIONINFO {
    uint32_t dwSize;             /* in: bytes the caller has room for; out: bytes written */
    uint16_t wVersion;           /* FLSECTIONINFO_VERSION of the filter */
    int16_t  wStatus;            /* 0, or the status the section failed with */
    uint16_t wReason;            /* FLREASON_* */
    uint16_t wReasonTag;         /* the TIFF tag concerned, 0 for none */
    uint32_t dwReasonValue;      /* its value */
    uint64_t qwBytesNeeded;      /* FLREASON_MEMORY: bytes the image needs */
    char     szDetail[80];       /* a short English phrase on the failure, or "" */
    uint32_t dwDirectory;        /* offset of the section's directory */
    uint32_t dwFlags;            /* FLSECT_* */
    /* as the file stores them (0 where the directory has no such entry) */
    uint32_t dwImageWidth;
    uint32_t dwImageLength;
    uint16_t wCompression;
    uint16_t wPhotometric;
    uint16_t wBitsPerSample;
    uint16_t wSamplesPerPixel;
    uint16_t wPlanarConfig;
    uint16_t wSampleFormat;
    uint16_t wExtraSamples;      /* number of extra samples */
    uint16_t wExtraKind;         /* FLEXTRA_* of the first */
    uint16_t wExtraDropped;      /* extra samples not delivered */
    uint16_t wResolutionUnit;    /* 1 none, 2 inch, 3 centimetre; 0 when absent */
    uint32_t dwXResNum, dwXResDen;   /* XResolution as a rational, 0/0 when absent */
    uint32_t dwYResNum, dwYResDen;   /* YResolution */
    uint32_t dwTileWidth;        /* tiled images: the tile's size, else 0 */
    uint32_t dwTileLength;
    /* rows delivered damaged (as decoded, or zeros), counted as they are read */
    uint32_t dwRowsDamaged;
    uint32_t dwFirstDamagedRow;  /* 0-based */
    uint32_t dwLastDamagedRow;
    uint16_t wDamage;            /* FLDAMAGE_* of the first damaged row */
    uint16_t wReserved;
    uint32_t dwRowsHeldBack;     /* rows beyond the header's 16-bit length, not delivered */
    uint32_t dwDirsDropped;      /* directories this one names that could not be queued */
    uint32_t dwRowsPerStrip;     /* rows of a strip as the filter reads them (RowsPerStrip, or the
                                    image's length when absent or larger); 0 for tiled images */
} FLSECTIONINFO;

/* ---- the routine table ------------------------------------------------ */

typedef int16_t (*VWSTREAMOPENPROC)(SOFILE hFile, int16_t wFileId, const char *pFileName, SOFILTERINFOtag *pFilterInfo, HPROC hProc);
typedef int16_t (*VWSTREAMSECTIONPROC)(SOFILE hFile, HPROC hProc);
typedef int16_t (*VWSTREAMREADPROC)(SOFILE hFile, HPROC hProc);
typedef int16_t (*VWSTREAMTELLPROC)(SOFILE hFile, HPROC hProc);
typedef int16_t (*VWSTREAMSEEKPROC)(SOFILE hFile, HPROC hProc);
typedef int32_t (*VWGETINFOPROC)(void *pInfo, uint16_t wInfoId, HPROC hProc);
typedef void (*VWGETDATAPROC)(tiff_save_data *pSaveData, HPROC hProc);
typedef void (*VWSETDATAPROC)(const tiff_save_data *pSaveData, HPROC hProc);
typedef void (*VWLOCALUPPROC)(HIOFILE hFile, SOFILE *phFile, HPROC hProc);
typedef void (*VWLOCALDOWNPROC)(SOFILE hFile, HIOFILE *phFile, HPROC hProc);
typedef HPROC (*VWALLOCPROCPROC)(void);
typedef void (*VWFREEPROCPROC)(HPROC hProc);
typedef void (*VWSETUSERPROC)(uint32_t dwUser1, uint32_t dwUser2, HPROC hProc);
typedef void (*VWSETSORTNPROC)(int16_t wRtn, SOPROC pRtn, HPROC hProc);
typedef void (*VWSTREAMCLOSEPROC)(SOFILE hFile, HPROC hProc);
typedef int16_t (*VWGETSECTIONDATAPROC)(void *pSectionData, HPROC hProc);
typedef int16_t (*VWSETSECTIONDATAPROC)(void *pSectionData, HPROC hProc);
typedef int16_t (*VWSTREAMREADRECORDPROC)(SOFILE hFile, uint32_t dwData, HPROC hProc);
typedef int16_t (*VWDOSPECIALPROC)(SOFILE hFile, uint32_t dw1, uint32_t dw2, uint32_t dw3, uint32_t dw4, uint32_t dw5, HPROC hProc);

typedef struct VWRTNStag {
    VWSTREAMOPENPROC       StreamOpen;        /* 0 */
    VWSTREAMSECTIONPROC    StreamSection;     /* 1 */
    VWSTREAMREADPROC       StreamRead;        /* 2 */
    VWSTREAMTELLPROC       StreamTell;        /* 3 */
    VWSTREAMSEEKPROC       StreamSeek;        /* 4 */
    VWGETINFOPROC          GetInfo;           /* 5 */
    VWGETDATAPROC          GetData;           /* 6 */
    VWSETDATAPROC          SetData;           /* 7 */
    VWLOCALUPPROC          LocalUp;           /* 8 */
    VWLOCALDOWNPROC        LocalDown;         /* 9 */
    VWALLOCPROCPROC        AllocProc;         /* 10 */
    VWFREEPROCPROC         FreeProc;          /* 11 */
    VWSETUSERPROC          SetUser;           /* 12 */
    VWSETSORTNPROC         SetSoRtn;          /* 13 */
    VWSTREAMCLOSEPROC      StreamClose;       /* 14 */
    VWGETSECTIONDATAPROC   GetSectionData;    /* 15, always null */
    VWSETSECTIONDATAPROC   SetSectionData;    /* 16, always null */
    VWSTREAMREADRECORDPROC StreamReadRecord;  /* 17 */
    VWDOSPECIALPROC        DoSpecial;         /* 18, written when wLastRtn >= 19 */
} VWRTNStag;

typedef void (*VWGETRTNSPROC)(VWRTNStag *pRtns, uint16_t wLastRtn);

/* ---- the exported routines -------------------------------------------- */

#if defined(__GNUC__)
#define FLTIFF_API __attribute__((visibility("default")))
#else
#define FLTIFF_API
#endif

FLTIFF_API HPROC   VwAllocProc(void);
FLTIFF_API int16_t VwDoSpecial(SOFILE hFile, uint32_t dw1, uint32_t dw2, uint32_t dw3, uint32_t dw4, uint32_t dw5, HPROC hProc);
FLTIFF_API void    VwFreeProc(HPROC hProc);
FLTIFF_API void    VwGetData(tiff_save_data *pSaveData, HPROC hProc);
FLTIFF_API int32_t VwGetInfo(void *pInfo, uint16_t wInfoId, HPROC hProc);
FLTIFF_API void    VwGetRtns(VWRTNStag *pRtns, uint16_t wLastRtn);
FLTIFF_API int16_t VwGetSectionData(void *pSectionData, HPROC hProc);
FLTIFF_API void    VwLocalDown(SOFILE hFile, HIOFILE *phFile, HPROC hProc);
FLTIFF_API void    VwLocalUp(HIOFILE hFile, SOFILE *phFile, HPROC hProc);
FLTIFF_API void    VwSetData(const tiff_save_data *pSaveData, HPROC hProc);
FLTIFF_API int16_t VwSetSectionData(void *pSectionData, HPROC hProc);
FLTIFF_API void    VwSetSoRtn(int16_t wRtn, SOPROC pRtn, HPROC hProc);
FLTIFF_API void    VwSetUser(uint32_t dwUser1, uint32_t dwUser2, HPROC hProc);
FLTIFF_API void    VwStreamClose(SOFILE hFile, HPROC hProc);
FLTIFF_API int16_t VwStreamOpen(SOFILE hFile, int16_t wFileId, const char *pFileName, SOFILTERINFOtag *pFilterInfo, HPROC hProc);
FLTIFF_API int16_t VwStreamRead(SOFILE hFile, HPROC hProc);
FLTIFF_API int16_t VwStreamReadRecord(SOFILE hFile, uint32_t dwData, HPROC hProc);
FLTIFF_API int16_t VwStreamSection(SOFILE hFile, HPROC hProc);
FLTIFF_API int16_t VwStreamSeek(SOFILE hFile, HPROC hProc);
FLTIFF_API int16_t VwStreamTell(SOFILE hFile, HPROC hProc);

#ifdef __cplusplus
}
#endif

#endif /* FLTIFF_H */
