// A small PNG reader for the tests: what `fltiff render` writes (grey of
// 1 to 16 bits, palette, RGB, RGBA; not interlaced) as RGBA pixels.
import { inflateSync } from 'node:zlib';
import { readFileSync } from 'node:fs';

export function readPng(path) {
  const b = readFileSync(path);
  if (b.readUInt32BE(0) !== 0x89504e47) throw new Error(`${path}: not a PNG file`);
  let pos = 8, width = 0, height = 0, depth = 0, type = 0, palette = null, trns = null;
  const idat = [];
  while (pos < b.length) {
    const len = b.readUInt32BE(pos), kind = b.toString('latin1', pos + 4, pos + 8);
    const body = b.subarray(pos + 8, pos + 8 + len);
    if (kind === 'IHDR') {
      width = body.readUInt32BE(0); height = body.readUInt32BE(4); depth = body[8]; type = body[9];
      if (body[12] !== 0) throw new Error(`${path}: interlaced`);
    } else if (kind === 'PLTE') palette = body;
    else if (kind === 'tRNS') trns = body;
    else if (kind === 'IDAT') idat.push(body);
    else if (kind === 'IEND') break;
    pos += 12 + len;
  }
  const channels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[type];
  const bpp = Math.max(1, (channels * depth) >> 3);
  const stride = (width * channels * depth + 7) >> 3;
  const raw = inflateSync(Buffer.concat(idat));
  const rows = Buffer.alloc(stride * height);
  let prev = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)], src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const cur = rows.subarray(y * stride, (y + 1) * stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? cur[i - bpp] : 0, up = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
      let p = 0;
      if (f === 1) p = a;
      else if (f === 2) p = up;
      else if (f === 3) p = (a + up) >> 1;
      else if (f === 4) {
        const pa = Math.abs(up - c), pb = Math.abs(a - c), pc = Math.abs(a + up - 2 * c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? up : c;
      }
      cur[i] = (src[i] + p) & 255;
    }
    prev = cur;
  }
  const out = new Uint8Array(width * height * 4);
  const sample = (row, i) => {   // sample i of a row, scaled to 8 bits
    if (depth === 8) return row[i];
    if (depth === 16) return row[2 * i];
    const v = (row[(i * depth) >> 3] >> (8 - depth - ((i * depth) & 7))) & ((1 << depth) - 1);
    return type === 3 ? v : Math.round((v * 255) / ((1 << depth) - 1));
  };
  for (let y = 0; y < height; y++) {
    const row = rows.subarray(y * stride, (y + 1) * stride);
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4;
      if (type === 0) { const g = sample(row, x); out[o] = out[o + 1] = out[o + 2] = g; out[o + 3] = 255; }
      else if (type === 2) { for (let c = 0; c < 3; c++) out[o + c] = sample(row, 3 * x + c); out[o + 3] = 255; }
      else if (type === 3) {
        const i = sample(row, x);
        out[o] = palette[3 * i]; out[o + 1] = palette[3 * i + 1]; out[o + 2] = palette[3 * i + 2];
        out[o + 3] = trns && i < trns.length ? trns[i] : 255;
      } else if (type === 4) { const g = sample(row, 2 * x); out[o] = out[o + 1] = out[o + 2] = g; out[o + 3] = sample(row, 2 * x + 1); }
      else for (let c = 0; c < 4; c++) out[o + c] = sample(row, 4 * x + c);
    }
  }
  return { width, height, data: out };
}

// The first pixel where two RGBA buffers of one width differ, or null.
export function firstDifference(a, b, width) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    if (a[i] !== b[i]) {
      const p = i >> 2;
      return { x: p % width, y: Math.floor(p / width), got: Array.from(a.subarray(p * 4, p * 4 + 4)), want: Array.from(b.subarray(p * 4, p * 4 + 4)) };
    }
  }
  return a.length === b.length ? null : { x: -1, y: -1, got: a.length, want: b.length };
}
