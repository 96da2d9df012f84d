// Type declarations for fltiff.js.

/** Reasons a section fails (the filter's section record), plus two of the package's own. */
export declare const Reason: Readonly<{
  NONE: 0; COMPRESSION: 1; SAMPLEFORMAT: 2; PHOTOMETRIC: 3; LAYOUT: 4; DIRECTORY: 5;
  DATA: 6; MEMORY: 7; IO: 8; LIMIT: 9; NOT_TIFF: 100; CANNOT_SHOW: 101;
}>;

export type ReasonName =
  | 'none' | 'compression' | 'sample-format' | 'photometric' | 'layout' | 'directory'
  | 'data' | 'memory' | 'io' | 'limit' | 'not-tiff' | 'cannot-show' | 'unknown';

/** An error with the reason the filter gave. */
export declare class FltiffError extends Error {
  readonly name: 'FltiffError';
  /** Reason code (see Reason). */
  readonly reason: number;
  readonly reasonName: ReasonName;
  /** The TIFF tag concerned (259 Compression, 258 BitsPerSample, ...), or 0. */
  readonly tag: number;
  /** Its value. */
  readonly value: number;
  /** A short English phrase from the filter, or ''. */
  readonly detail: string;
  readonly status: number;
  /** Index of the section (page), or -1. */
  readonly section: number;
  /** Row (0-based) that failed, or -1. */
  readonly row: number;
}

/** The section record: what the file stores and how the section went. */
export interface SectionInfo {
  version: number; status: number; reason: number; reasonTag: number; reasonValue: number;
  bytesNeeded: number; detail: string; directory: number; flags: number;
  imageWidth: number; imageLength: number; compression: number; photometric: number;
  bitsPerSample: number; samplesPerPixel: number; planarConfig: number; sampleFormat: number;
  extraSamples: number; extraKind: number; extraDropped: number; resolutionUnit: number;
  xResolution: number; yResolution: number; tileWidth: number; tileLength: number;
  rowsDamaged: number; firstDamagedRow: number; lastDamagedRow: number; damage: number;
  rowsHeldBack: number; dirsDropped: number;
}

/** RGBA rows of a section. */
export interface RowBand {
  width: number;
  /** Rows in the band. */
  height: number;
  /** First row of the band (0-based). */
  first: number;
  /** width × height × 4 bytes, RGBA, straight alpha. */
  data: Uint8ClampedArray;
}

export interface PixelTarget { width: number; height: number; data: Uint8ClampedArray }

export interface RenderOptions {
  /** Rows decoded between two yields to the page (256). */
  rowsPerStep?: number;
  onProgress?: (rowsDone: number, height: number) => void;
  signal?: AbortSignal;
}

/** One image directory of the file. */
export declare class Section {
  readonly document: Document;
  /** 0-based. */
  readonly index: number;
  readonly width: number;
  readonly height: number;
  readonly bitsPerPixel: number;
  /** The bitmap header's image flags. */
  readonly flags: number;
  readonly kind: 'bilevel' | 'grey' | 'palette' | 'rgb' | 'other';
  /** The sample value 0 stands for white. */
  readonly whiteIsZero: boolean;
  /** Rows per strip as the header gives them (1 for fax images). */
  readonly tileLength: number;
  /** RGBA per entry, when the image has a ColorMap. */
  readonly palette: Uint8Array | null;
  readonly info: SectionInfo | null;
  /** Why the section cannot be shown, or null. */
  readonly error: FltiffError | null;
  readonly ok: boolean;
  /** Rows [first, first + count), decoded from the nearest kept position. */
  rows(first: number, count: number): Promise<RowBand>;
  /** Decodes every row without making pixels, keeping positions on the way. */
  scan(): Promise<void>;
  /** Decodes the whole section into the target, a step at a time. */
  render<T extends HTMLCanvasElement | OffscreenCanvas | ImageData | PixelTarget>(target: T, options?: RenderOptions): Promise<T>;
}

/** An open TIFF file. */
export declare class Document {
  readonly sections: Section[];
  /** Rows between kept positions. */
  readonly positionEvery: number;
  close(): void;
}

export interface OpenOptions {
  /** Rows between kept positions (256). */
  positionEvery?: number;
  /** At most this many sections (100000). */
  maxSections?: number;
  /** Where fltiff.wasm comes from (by default beside fltiff.js). */
  wasm?: string | URL | ArrayBuffer | ArrayBufferView | WebAssembly.Module;
}

/** Opens a TIFF file; rejects with a FltiffError (reasonName 'not-tiff') for another file. */
export declare function open(bytes: ArrayBuffer | ArrayBufferView | Blob, options?: OpenOptions): Promise<Document>;
/** Compiles and instantiates the module (done by open when needed). */
export declare function load(options?: { wasm?: OpenOptions['wasm'] }): Promise<unknown>;

declare const FLTIFF: {
  open: typeof open; load: typeof load; Document: typeof Document; Section: typeof Section;
  FltiffError: typeof FltiffError; Reason: typeof Reason;
};
export default FLTIFF;
