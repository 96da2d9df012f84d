// Tiled images: a band of tiles (one row of them, every plane) is decoded
// at a time and its rows are handed out like those of a strip.
#ifndef TILES_H
#define TILES_H

#include "tiffrec.h"

inline bool IsTiled(const IMAG *x) { return x->wTileWidth != 0; }

// The strip reader's open for a tiled image, after the row format and the
// codec are settled: the band, one compressed tile and one decoded tile.
int16_t OpenTiles(PROCtag *hProc, IMAG *x);

// Row `row` of a tiled image, its band decoded first when it is not the
// one held.
int16_t RdTileRow(PROCtag *hProc, IMAG *x, uint32_t row, uint16_t rowbytes, uint8_t *lpBuf);

// Tiles across the image, bands down it.
uint32_t TilesAcross(const IMAG *x);
uint32_t TileBands(const IMAG *x);

#endif
