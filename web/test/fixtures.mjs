// Test files, written at test time: by libtiff's tiffcp and ImageMagick
// from pictures drawn here, and rendered to PNG by `fltiff render` for the
// comparisons.  Paths come from the environment CTest sets:
//   FLTIFF_CLI   the fltiff command       FLTIFF_WORK  a folder to write in
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readdirSync, existsSync, readFileSync, rmSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { tmpdir } from 'node:os';

export const WEB_DIR = join(dirname(fileURLToPath(import.meta.url)), '..');
export const SAMPLE = join(WEB_DIR, '..', 'samples', 'sample.tif');
export const WORK = process.env.FLTIFF_WORK || join(tmpdir(), `fltiff-web-${process.pid}`);
mkdirSync(WORK, { recursive: true });

/** Why the tests cannot run here, or null. */
export function missingTools() {
  if (!process.env.FLTIFF_CLI || !existsSync(process.env.FLTIFF_CLI)) return 'FLTIFF_CLI (the fltiff command) not given';
  if (!existsSync(join(WEB_DIR, 'fltiff.wasm'))) return 'web/fltiff.wasm not built (scripts/build-wasm.sh)';
  for (const tool of ['tiffcp', 'convert']) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) return `${tool} not installed`;
  }
  return null;
}

function run(cmd, args) {
  execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, MAGICK_THREAD_LIMIT: '1' } });
}

// An uncompressed TIFF, little-endian, one strip per page, from pages of
// { width, height, bits (1 or 8), samples (1 or 3), photometric, row(y) -> Uint8Array }.
export function writeRawTiff(path, pages) {
  const parts = [];
  let size = 8;
  const header = Buffer.alloc(8);
  header.write('II', 0, 'latin1');
  header.writeUInt16LE(42, 2);
  parts.push(header);
  let prevNextAt = 4;
  const patches = [];
  for (const p of pages) {
    const rowBytes = Math.ceil((p.width * p.bits * p.samples) / 8);
    const data = Buffer.alloc(rowBytes * p.height);
    for (let y = 0; y < p.height; y++) data.set(p.row(y), y * rowBytes);
    const dataAt = size;
    parts.push(data);
    size += data.length;
    if (size & 1) { parts.push(Buffer.alloc(1)); size++; }
    let bpsAt = 0;
    if (p.samples > 1) {
      const b = Buffer.alloc(2 * p.samples);
      for (let i = 0; i < p.samples; i++) b.writeUInt16LE(p.bits, 2 * i);
      bpsAt = size;
      parts.push(b);
      size += b.length;
    }
    const entries = [
      [256, 4, 1, p.width], [257, 4, 1, p.height],
      [258, 3, p.samples, p.samples > 1 ? bpsAt : p.bits], [259, 3, 1, 1],
      [262, 3, 1, p.photometric], [273, 4, 1, dataAt], [277, 3, 1, p.samples],
      [278, 4, 1, p.height], [279, 4, 1, data.length],
    ];
    const ifd = Buffer.alloc(2 + 12 * entries.length + 4);
    ifd.writeUInt16LE(entries.length, 0);
    entries.forEach(([tag, type, count, value], i) => {
      const o = 2 + 12 * i;
      ifd.writeUInt16LE(tag, o); ifd.writeUInt16LE(type, o + 2); ifd.writeUInt32LE(count, o + 4);
      if (type === 3 && count === 1) ifd.writeUInt16LE(value, o + 8); else ifd.writeUInt32LE(value, o + 8);
    });
    patches.push([prevNextAt, size]);
    prevNextAt = size + 2 + 12 * entries.length;
    parts.push(ifd);
    size += ifd.length;
  }
  const all = Buffer.concat(parts);
  for (const [at, value] of patches) all.writeUInt32LE(value, at);
  writeFileSync(path, all);
}

// A bilevel row that says which page and row it is: blocks of black that
// change every 8 rows, a bar pattern of the page number, a mark per row.
function faxRow(width, page, y) {
  const row = new Uint8Array(Math.ceil(width / 8));
  const set = (x0, x1) => { for (let x = Math.max(0, x0); x < Math.min(width, x1); x++) row[x >> 3] |= 0x80 >> (x & 7); };
  let s = (page * 7919 + Math.floor(y / 8) * 104729) >>> 0;
  for (let x = 64; x < width - 64;) {
    s = (s * 1103515245 + 12345) >>> 0;
    const len = 4 + ((s >>> 16) % 40);
    if ((s >>> 8) & 1) set(x, x + len);
    x += len + 6;
  }
  for (let b = 0; b < 10; b++) if ((page >> b) & 1) set(8 + b * 5, 11 + b * 5);
  set(width - 40 + (y % 32), width - 36 + (y % 32));
  return row;
}

const made = new Map();

/** Writes (once) the named fixture and returns its path. */
export function fixture(name) {
  if (made.has(name)) return made.get(name);
  const path = join(WORK, `${name}.tif`);
  const raw = join(WORK, `${name}-raw.tif`);
  const fax = (pages, height, width = 1728) => writeRawTiff(raw, Array.from({ length: pages }, (_, p) => ({
    width, height, bits: 1, samples: 1, photometric: 0, row: (y) => faxRow(width, p + 1, y),
  })));
  switch (name) {
    case 'fax-g4': fax(1, 1100); run('tiffcp', ['-c', 'g4', raw, path]); break;
    case 'fax-g3-2d': fax(2, 600); run('tiffcp', ['-c', 'g3:2d', '-f', 'lsb2msb', raw, path]); break;
    case 'fax-200': fax(200, 1100); run('tiffcp', ['-c', 'g4', raw, path]); break;
    case 'tall-g4': fax(1, 50000); run('tiffcp', ['-c', 'g4', raw, path]); break;
    case 'rgb-lzw':
      run('convert', ['-seed', '3', '-size', '700x500', 'plasma:fractal', '-type', 'TrueColor', '-depth', '8', '-compress', 'none', raw]);
      run('tiffcp', ['-c', 'lzw:2', '-r', '16', raw, path]);
      break;
    case 'cmyk-lzw':
      run('convert', ['-seed', '5', '-size', '240x160', 'plasma:fractal', '-colorspace', 'CMYK', '-depth', '8', '-compress', 'none', raw]);
      run('tiffcp', ['-c', 'lzw', '-r', '20', raw, path]);
      break;
    case 'grey16-lzw':
      run('convert', ['-size', '256x300', 'gradient:black-white', '-swirl', '90', '-colorspace', 'Gray', '-depth', '16', '-compress', 'none', raw]);
      run('tiffcp', ['-c', 'lzw', '-r', '9', raw, path]);
      break;
    case 'rgb-tiled':
      fixture('rgb-lzw');
      run('tiffcp', ['-c', 'lzw:2', '-t', '-w', '64', '-l', '48', join(WORK, 'rgb-lzw-raw.tif'), path]);
      break;
    case 'rgba-lzw':
      // straight alpha that varies across the picture
      run('convert', ['-size', '260x180', 'gradient:orange-navy', '(', '-size', '180x260', 'gradient:white-black', '-rotate', '90', ')',
        '-alpha', 'off', '-compose', 'CopyOpacity', '-composite', '-depth', '8', '-compress', 'none', raw]);
      run('tiffcp', ['-c', 'lzw', '-r', '32', raw, path]);
      break;
    case 'grey-packbits':
      run('convert', ['-size', '640x480', 'gradient:white-black', '-swirl', '200', '-colorspace', 'Gray', '-depth', '8', '-compress', 'none', raw]);
      run('tiffcp', ['-c', 'packbits', '-r', '7', raw, path]);
      break;
    case 'palette4-lzw':
      run('convert', ['-seed', '4', '-size', '333x211', 'plasma:fractal', '-colors', '16', '-type', 'Palette', '-depth', '4', '-compress', 'none', raw]);
      run('tiffcp', ['-c', 'lzw', raw, path]);
      break;
    case 'deflate':
    case 'zstd':
    case 'jpeg':
      run('convert', ['-size', '200x96', 'gradient:red-blue', '-depth', '8', '-compress', 'none', raw]);
      run('tiffcp', ['-c', { deflate: 'zip', zstd: 'zstd', jpeg: 'jpeg' }[name], '-r', '16', raw, path]);
      break;
    case 'broken-middle': {
      // Three pages; the second one says 17 bits per sample, which no
      // decoder takes, while the first and third still show.
      fax(3, 300);
      run('tiffcp', ['-c', 'lzw', raw, join(WORK, 'broken-lzw.tif')]);
      const b = readFileSync(join(WORK, 'broken-lzw.tif'));
      writeFileSync(path, breakSecondPage(b));
      break;
    }
    default: throw new Error(`no fixture ${name}`);
  }
  made.set(name, path);
  return path;
}

// Gives the second directory BitsPerSample 17.
function breakSecondPage(b) {
  const ifds = [];
  let off = b.readUInt32LE(4);
  while (off) { ifds.push(off); const n = b.readUInt16LE(off); off = b.readUInt32LE(off + 2 + 12 * n); }
  const at = ifds[1], n = b.readUInt16LE(at);
  for (let i = 0; i < n; i++) {
    const e = at + 2 + 12 * i;
    if (b.readUInt16LE(e) === 258) b.writeUInt16LE(17, e + 8);
  }
  return b;
}

const renderedNow = new Set();

/** `fltiff render` of a file: the PNG path of each section (null where it failed). */
export function rendered(tif, sections) {
  const out = join(WORK, 'png', tif.replace(/[^A-Za-z0-9]+/g, '_'));
  if (!renderedNow.has(out)) {
    renderedNow.add(out);
    rmSync(out, { recursive: true, force: true });
    mkdirSync(out, { recursive: true });
    spawnSync(process.env.FLTIFF_CLI, ['render', tif, '-o', join(out, 'p-%d.png')], { stdio: 'ignore' });
  }
  const have = new Set(readdirSync(out));
  return Array.from({ length: sections }, (_, i) => (have.has(`p-${i + 1}.png`) ? join(out, `p-${i + 1}.png`) : null));
}
