// FLTIFF for the web: TIFF pages decoded by the FLTIFF filter, built as a
// WebAssembly module (fltiff.wasm, beside this file), into RGBA pixels.
//
//   import FLTIFF from './fltiff.js';
//   const doc = await FLTIFF.open(bytes);          // ArrayBuffer or Uint8Array
//   for (const section of doc.sections) ...        // one per image directory
//   await doc.sections[0].render(canvas);          // progressively
//   const band = await doc.sections[0].rows(40000, 600);   // random access
//
// The module holds one copy of the file's bytes per document.  Rows are
// decoded on demand; while rows pass, the filter's position (1636 bytes) is
// kept every `positionEvery` rows, and a later request starts from the
// nearest kept position at or before its first row instead of from the top.
// Every section's start is kept when the document opens, so any page is
// reached without decoding the pages before it.

const POS_SIZE = 1636;
const HEADER_SIZE = 20;
const INFO_SIZE = 192;

const BREAK_SECTION = 3;
const BREAK_EOF = 2;

const FLAG_GRAYSCALE = 0x0002;
const FLAG_BILEVEL = 0x0004;
const FLAG_PALETTE = 0x0008;
const FLAG_RGB = 0x0010;
const FLAG_WHITEZERO = 0x0040;

/** Reasons a section fails (the section record's wReason). */
export const Reason = Object.freeze({
  NONE: 0,
  COMPRESSION: 1,
  SAMPLEFORMAT: 2,
  PHOTOMETRIC: 3,
  LAYOUT: 4,
  DIRECTORY: 5,
  DATA: 6,
  MEMORY: 7,
  IO: 8,
  LIMIT: 9,
  NOT_TIFF: 100,      // the file is not TIFF (no section record)
  CANNOT_SHOW: 101,   // decoded, but of a kind that has no RGBA form here
});

const REASON_NAMES = {
  0: 'none', 1: 'compression', 2: 'sample-format', 3: 'photometric', 4: 'layout',
  5: 'directory', 6: 'data', 7: 'memory', 8: 'io', 9: 'limit',
  100: 'not-tiff', 101: 'cannot-show',
};

const COMPRESSION_NAMES = {
  1: 'uncompressed', 2: 'CCITT Modified Huffman', 3: 'CCITT T.4', 4: 'CCITT T.6 (Group 4)',
  5: 'LZW', 6: 'old-style JPEG', 7: 'JPEG', 8: 'Deflate', 32946: 'Deflate', 32773: 'PackBits',
  34925: 'LZMA', 50000: 'ZSTD', 50001: 'WebP', 34887: 'LERC', 34712: 'JPEG 2000',
};

const TAG_NAMES = {
  256: 'ImageWidth', 257: 'ImageLength', 258: 'BitsPerSample', 259: 'Compression',
  262: 'PhotometricInterpretation', 273: 'StripOffsets', 277: 'SamplesPerPixel',
  278: 'RowsPerStrip', 279: 'StripByteCounts', 284: 'PlanarConfiguration', 317: 'Predictor',
  320: 'ColorMap', 322: 'TileWidth', 323: 'TileLength', 338: 'ExtraSamples', 339: 'SampleFormat',
};

/** An error with the reason the filter gave (the section record). */
export class FltiffError extends Error {
  constructor(message, { reason = 0, tag = 0, value = 0, detail = '', status = 0, section = -1, row = -1 } = {}) {
    super(message);
    this.name = 'FltiffError';
    this.reason = reason;
    this.reasonName = REASON_NAMES[reason] ?? 'unknown';
    this.tag = tag;
    this.value = value;
    this.detail = detail;
    this.status = status;
    this.section = section;
    this.row = row;
  }
}

function describe(info, fallback) {
  if (!info) return fallback;
  const tagName = TAG_NAMES[info.reasonTag] ?? (info.reasonTag ? `tag ${info.reasonTag}` : '');
  let text;
  switch (info.reason) {
    case Reason.COMPRESSION: {
      const name = COMPRESSION_NAMES[info.reasonValue];
      text = `compression ${info.reasonValue}${name ? ` (${name})` : ''} is not supported`;
      break;
    }
    case Reason.SAMPLEFORMAT: text = `sample format ${info.reasonValue} is not supported`; break;
    case Reason.PHOTOMETRIC: text = `photometric interpretation ${info.reasonValue} is not supported`; break;
    case Reason.LAYOUT: text = `${tagName || 'layout'} ${info.reasonValue} is not supported`; break;
    case Reason.DIRECTORY: text = 'the image directory is damaged'; break;
    case Reason.DATA: text = 'the image data are damaged'; break;
    case Reason.MEMORY: text = `out of memory${info.bytesNeeded ? ` (${info.bytesNeeded} bytes needed)` : ''}`; break;
    case Reason.IO: text = 'the file could not be read (it may be truncated)'; break;
    case Reason.LIMIT: text = 'the image is beyond a limit of the filter'; break;
    default: text = fallback;
  }
  if (info.detail && !text.includes(info.detail)) text += `: ${info.detail}`;
  return text;
}

// ---- the module -------------------------------------------------------------------

let modulePromise = null;

function isNode() {
  return typeof process !== 'undefined' && process.versions != null && process.versions.node != null;
}

async function wasmBytesOrResponse(source) {
  if (source instanceof WebAssembly.Module) return source;
  if (source instanceof ArrayBuffer || ArrayBuffer.isView(source)) return source;
  const url = source ?? new URL('./fltiff.wasm', import.meta.url);
  if (isNode() && (typeof url === 'string' ? !/^https?:/.test(url) : url.protocol === 'file:')) {
    const { readFile } = await import('node:fs/promises');
    return readFile(url);
  }
  return fetch(url);
}

async function compile(source) {
  const got = await wasmBytesOrResponse(source);
  if (got instanceof WebAssembly.Module) return got;
  if (typeof Response !== 'undefined' && got instanceof Response) {
    if (!got.ok) throw new Error(`fltiff.wasm: HTTP ${got.status}`);
    if (WebAssembly.compileStreaming && (got.headers.get('content-type') || '').startsWith('application/wasm'))
      return WebAssembly.compileStreaming(got);
    return WebAssembly.compile(await got.arrayBuffer());
  }
  return WebAssembly.compile(got);
}

// One instance of the module serves every document of this thread.
class Engine {
  constructor(module) {
    this.docs = new Map();   // document pointer -> Document being driven
    const imports = {
      fltiff: {
        header: (doc) => this.docs.get(doc)?._onHeader(),
        palette: (doc, count) => this.docs.get(doc)?._onPalette(count),
        bailout: (doc, code) => this.docs.get(doc)?._onBailOut(code),
      },
      env: { emscripten_notify_memory_growth: () => {} },
      wasi_snapshot_preview1: {
        proc_exit: (code) => { throw new Error(`fltiff.wasm stopped (${code})`); },
      },
    };
    this.instance = new WebAssembly.Instance(module, imports);
    this.x = this.instance.exports;
    this.memory = this.x.memory;
    if (this.x._initialize) this.x._initialize();
    this.scratch = this.x.fl_alloc(16);
  }
  get u8() { return new Uint8Array(this.memory.buffer); }
  get view() { return new DataView(this.memory.buffer); }
}

/** Loads the module (once).  `wasm`: a URL, bytes or a compiled module;
 * by default fltiff.wasm beside this file. */
export function load({ wasm } = {}) {
  if (!modulePromise || wasm) {
    const p = compile(wasm).then((m) => new Engine(m));
    if (!wasm) modulePromise = p;
    return p;
  }
  return modulePromise;
}

// ---- records ----------------------------------------------------------------------

function readHeader(v, p) {
  const u = (o) => v.getUint16(p + o, true);
  return {
    flags: u(2), width: u(4), height: u(6), tileWidth: u(8), tileLength: u(10),
    bitsPerPixel: u(12), planes: u(14),
  };
}

function readInfo(v, p) {
  const size = v.getUint32(p, true);
  if (size < 8) return null;
  const u16 = (o) => (o + 2 <= size ? v.getUint16(p + o, true) : 0);
  const u32 = (o) => (o + 4 <= size ? v.getUint32(p + o, true) : 0);
  let detail = '';
  for (let i = 0; i < 80 && 24 + i < size; i++) {
    const c = v.getUint8(p + 24 + i);
    if (c === 0) break;
    detail += String.fromCharCode(c);
  }
  return {
    version: u16(4),
    status: v.getInt16(p + 6, true),
    reason: u16(8),
    reasonTag: u16(10),
    reasonValue: u32(12),
    bytesNeeded: size >= 24 ? Number(v.getBigUint64(p + 16, true)) : 0,
    detail,
    directory: u32(104),
    flags: u32(108),
    imageWidth: u32(112),
    imageLength: u32(116),
    compression: u16(120),
    photometric: u16(122),
    bitsPerSample: u16(124),
    samplesPerPixel: u16(126),
    planarConfig: u16(128),
    sampleFormat: u16(130),
    extraSamples: u16(132),
    extraKind: u16(134),
    extraDropped: u16(136),
    resolutionUnit: u16(138),
    xResolution: u32(144) ? u32(140) / u32(144) : 0,
    yResolution: u32(152) ? u32(148) / u32(152) : 0,
    tileWidth: u32(156),
    tileLength: u32(160),
    rowsDamaged: u32(164),
    firstDamagedRow: u32(168),
    lastDamagedRow: u32(172),
    damage: u16(176),
    rowsHeldBack: u32(180),
    dirsDropped: u32(184),
  };
}

function kindOf(flags) {
  if (flags & FLAG_BILEVEL) return 'bilevel';
  if (flags & FLAG_GRAYSCALE) return 'grey';
  if (flags & FLAG_PALETTE) return 'palette';
  if (flags & FLAG_RGB) return 'rgb';
  return 'other';
}

const yieldToPage = (() => {
  if (typeof globalThis.scheduler?.yield === 'function') return () => globalThis.scheduler.yield();
  if (typeof MessageChannel !== 'undefined') {
    return () => new Promise((resolve) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => { ch.port1.close(); resolve(); };
      ch.port2.postMessage(0);
    });
  }
  return () => new Promise((resolve) => setTimeout(resolve, 0));
})();

// ---- documents and sections -----------------------------------------------------------

/** One image directory of the file, delivered as a section. */
export class Section {
  constructor(doc, index) {
    this.document = doc;
    this.index = index;
    this.width = 0;
    this.height = 0;
    this.bitsPerPixel = 0;
    this.flags = 0;
    this.kind = 'other';
    this.whiteIsZero = false;
    this.tileLength = 0;
    this.palette = null;       // Uint8Array, RGBA per entry, when the image has a ColorMap
    this.info = null;          // the section record as the filter filled it
    this.error = null;         // FltiffError when the section cannot be shown
    this._header = null;       // 20 bytes as delivered
    this._positions = [];      // positions[k]: kept at row k * positionEvery
  }

  get ok() { return this.error === null; }

  /** Rows [first, first + count) as RGBA: { width, height, data, first }. */
  async rows(first, count) {
    return this.document._rows(this, first, count, null);
  }

  /** Decodes every row without making pixels, keeping positions on the
   * way, so that later requests anywhere in the section start close by. */
  async scan() {
    return this.document._scan1(this);
  }

  /** Decodes the section into a canvas (resized to the image), an
   * OffscreenCanvas, an ImageData or any { width, height, data } with room
   * for it, `rowsPerStep` rows at a time, yielding to the page between
   * steps.  `onProgress(rowsDone, height)` is called after each step;
   * `signal` (an AbortSignal) stops it. */
  async render(target, { rowsPerStep = 256, onProgress, signal } = {}) {
    if (this.error) throw this.error;
    const w = this.width, h = this.height;
    let ctx = null, pixels = null;
    if (target && typeof target.getContext === 'function') {
      if (target.width !== w || target.height !== h) { target.width = w; target.height = h; }
      ctx = target.getContext('2d');
    } else if (target && target.data && target.width === w && target.height >= h) {
      pixels = target.data;
    } else {
      throw new TypeError('render: a canvas, or an ImageData of the image\'s size');
    }
    const step = Math.max(1, rowsPerStep | 0);
    for (let row = 0; row < h; row += step) {
      if (signal?.aborted) throw signal.reason ?? new Error('aborted');
      const n = Math.min(step, h - row);
      const band = await this.document._rows(this, row, n, null);
      if (pixels) pixels.set(band.data, row * w * 4);
      else ctx.putImageData(new ImageData(band.data, w, n), 0, row);
      onProgress?.(row + n, h);
      if (row + n < h) await yieldToPage();
    }
    return target;
  }
}

/** An open TIFF file. */
export class Document {
  constructor(engine, ptr, dataPtr, options) {
    this._engine = engine;
    this._ptr = ptr;
    this._dataPtr = dataPtr;
    this._positionEvery = Math.max(1, options.positionEvery ?? 256);
    this._cursor = null;       // { section, row } where the filter stands, or null
    this._current = null;      // Section receiving header / palette notifications
    this._bailedOut = false;
    this.sections = [];
    engine.docs.set(ptr, this);
  }

  get positionEvery() { return this._positionEvery; }

  _onHeader() {
    const s = this._current;
    if (!s) return;
    const e = this._engine;
    const hp = e.x.fl_header(this._ptr);
    s._header = e.u8.slice(hp, hp + HEADER_SIZE);
    const h = readHeader(e.view, hp);
    s.width = h.width;
    s.height = h.height;
    s.bitsPerPixel = h.bitsPerPixel;
    s.flags = h.flags;
    s.tileLength = h.tileLength;
    s.kind = kindOf(h.flags);
    s.whiteIsZero = (h.flags & FLAG_WHITEZERO) !== 0;
  }

  _onPalette(count) {
    const s = this._current;
    if (!s) return;
    const p = this._engine.x.fl_palette(this._ptr);
    s.palette = this._engine.u8.slice(p, p + 4 * count);
  }

  _onBailOut() { this._bailedOut = true; }

  _info() {
    const e = this._engine;
    return readInfo(e.view, e.x.fl_info(this._ptr));
  }

  _fail(section, fallback, { row = -1, reason } = {}) {
    const info = this._info();
    const r = (info && info.reason) || reason || 0;
    const message = describe(info && info.reason ? info : null, fallback);
    return new FltiffError(`page ${section.index + 1}: ${message}`, {
      reason: r || Reason.DATA,
      tag: info?.reasonTag ?? 0,
      value: info?.reasonValue ?? 0,
      detail: info?.detail ?? '',
      status: info?.status ?? 0,
      section: section.index,
      row,
    });
  }

  // Walks the directories: each section's header, palette and start
  // position, without decoding rows.
  _scan(maxSections) {
    const e = this._engine, x = e.x, d = this._ptr;
    const seen = new Set();
    let more = true;
    while (more && this.sections.length < maxSections) {
      const ifd = x.fl_cur_ifd(d);
      if (seen.has(ifd)) break;             // a chain that loops back
      seen.add(ifd);
      const s = new Section(this, this.sections.length);
      this.sections.push(s);
      this._current = s;
      this._bailedOut = false;
      const failed = x.fl_section(d) !== 0;
      s.info = this._info();
      this._current = null;
      if (failed) {
        s.error = this._fail(s, 'the page cannot be read');
      } else if (!x.fl_can_show(d)) {
        s.error = new FltiffError(`page ${s.index + 1}: images of this kind (flags 0x${s.flags.toString(16)}, ` +
          `${s.bitsPerPixel} bits per pixel) cannot be shown`, { reason: Reason.CANNOT_SHOW, section: s.index });
      } else if (s.width === 0 || s.height === 0) {
        s.error = new FltiffError(`page ${s.index + 1}: the image has no pixels`, { reason: Reason.LAYOUT, section: s.index });
      }
      const pp = x.fl_tell(d);
      s._positions[0] = e.u8.slice(pp, pp + POS_SIZE);
      more = x.fl_next_section(d) === 0;
    }
    this._cursor = null;
  }

  // Puts the filter at the kept position at or before row `first` of s.
  _seekNear(s, first) {
    const e = this._engine, x = e.x, d = this._ptr;
    let k = Math.min(Math.floor(first / this._positionEvery), s._positions.length - 1);
    while (k > 0 && !s._positions[k]) k--;
    const buf = x.fl_alloc(POS_SIZE + HEADER_SIZE + (s.palette ? s.palette.length : 0));
    try {
      e.u8.set(s._positions[k], buf);
      e.u8.set(s._header, buf + POS_SIZE);
      if (s.palette) e.u8.set(s.palette, buf + POS_SIZE + HEADER_SIZE);
      x.fl_set_header(d, buf + POS_SIZE, s.palette ? s.palette.length / 4 : 0,
        s.palette ? buf + POS_SIZE + HEADER_SIZE : 0);
      this._bailedOut = false;
      if (x.fl_seek(d, buf) !== 0) throw this._fail(s, 'the page cannot be read');
    } finally {
      x.fl_release(buf);
    }
    this._cursor = { section: s, row: k * this._positionEvery };
  }

  _keep(s) {
    const row = this._cursor.row;
    if (row % this._positionEvery !== 0 || row >= s.height) return;
    const k = row / this._positionEvery;
    if (s._positions[k]) return;
    const e = this._engine;
    const pp = e.x.fl_tell(this._ptr);
    s._positions[k] = e.u8.slice(pp, pp + POS_SIZE);
  }

  // Reads n rows from the cursor into out (null: pass them over).
  _read(s, out, stride, n) {
    const e = this._engine, x = e.x, d = this._ptr;
    let done = 0;
    while (done < n) {
      this._keep(s);
      const row = this._cursor.row;
      const toKeep = this._positionEvery - (row % this._positionEvery);
      const want = Math.min(n - done, toKeep);
      const got = x.fl_read(d, out ? out + done * stride : 0, stride, want);
      if (got < 0) {
        const at = row + x.fl_rows_done(d);
        this._cursor = null;
        throw this._fail(s, `row ${at + 1} cannot be decoded`, { row: at, reason: Reason.DATA });
      }
      this._cursor.row += got;
      done += got;
      if (got < want) {
        this._cursor = null;
        throw this._fail(s, `the page ended at row ${row + got} of ${s.height}`, { row: row + got, reason: Reason.DATA });
      }
      if (this._cursor.row >= s.height) { this._cursor = null; break; }
    }
    return done;
  }

  async _rows(s, first, count, _unused) {
    if (this._ptr === 0) throw new Error('the document is closed');
    if (s.error) throw s.error;
    first = Math.max(0, Math.floor(first));
    count = Math.max(0, Math.min(Math.floor(count), s.height - first));
    const w = s.width;
    const data = new Uint8ClampedArray(w * 4 * count);
    if (count === 0) return { width: w, height: 0, first, data };
    const e = this._engine, x = e.x;
    const c = this._cursor;
    const k = Math.floor(first / this._positionEvery);
    let best = -1;
    for (let i = Math.min(k, s._positions.length - 1); i >= 0; i--) if (s._positions[i]) { best = i * this._positionEvery; break; }
    if (!(c && c.section === s && c.row <= first && c.row >= best)) this._seekNear(s, first);
    if (this._cursor.row < first) this._read(s, 0, 0, first - this._cursor.row);
    const stride = w * 4;
    const out = x.fl_alloc(stride * count);
    if (!out) throw new FltiffError(`page ${s.index + 1}: out of memory`, { reason: Reason.MEMORY, section: s.index });
    try {
      this._read(s, out, stride, count);
      data.set(e.u8.subarray(out, out + stride * count));
    } finally {
      x.fl_release(out);
    }
    s.info = this._info() ?? s.info;
    return { width: w, height: count, first, data };
  }

  _scan1(s) {
    if (this._ptr === 0) throw new Error('the document is closed');
    if (s.error) throw s.error;
    if (!(this._cursor && this._cursor.section === s)) this._seekNear(s, 0);
    this._read(s, 0, 0, s.height - this._cursor.row);
  }

  /** Releases the module's memory for this document. */
  close() {
    if (this._ptr === 0) return;
    const x = this._engine.x;
    this._engine.docs.delete(this._ptr);
    x.fl_close(this._ptr);
    x.fl_release(this._dataPtr);
    this._ptr = 0;
    this._cursor = null;
  }
}

/** Opens a TIFF file from its bytes.  Options: `positionEvery` (rows
 * between kept positions, 256), `maxSections` (100000), `wasm` (see
 * load()).  Throws a FltiffError (reason 'not-tiff') for a file that is not
 * TIFF. */
export async function open(bytes, options = {}) {
  const engine = await load(options.wasm ? { wasm: options.wasm } : {});
  let src;
  if (bytes instanceof ArrayBuffer) src = new Uint8Array(bytes);
  else if (ArrayBuffer.isView(bytes)) src = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  else if (typeof Blob !== 'undefined' && bytes instanceof Blob) src = new Uint8Array(await bytes.arrayBuffer());
  else throw new TypeError('open: an ArrayBuffer, a typed array or a Blob');
  const x = engine.x;
  const dataPtr = x.fl_alloc(src.length);
  if (!dataPtr) throw new FltiffError('out of memory', { reason: Reason.MEMORY });
  engine.u8.set(src, dataPtr);
  const ptr = x.fl_open(dataPtr, src.length, engine.scratch);
  const status = engine.view.getInt32(engine.scratch, true);
  if (!ptr) {
    x.fl_release(dataPtr);
    if (status === 1) throw new FltiffError('not a TIFF file', { reason: Reason.NOT_TIFF });
    throw new FltiffError('out of memory', { reason: Reason.MEMORY });
  }
  const doc = new Document(engine, ptr, dataPtr, options);
  doc._scan(options.maxSections ?? 100000);
  return doc;
}

const FLTIFF = { open, load, Document, Section, FltiffError, Reason };
export default FLTIFF;
