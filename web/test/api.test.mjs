// The JavaScript API (fltiff.js over fltiff.wasm) against `fltiff render`
// of the same files: every page's pixels, rows fetched in any order through
// kept positions, progressive rendering, and the errors' reasons.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import FLTIFF, { FltiffError } from '../fltiff.js';
import { fixture, rendered, missingTools, SAMPLE, WORK } from './fixtures.mjs';
import { readPng, firstDifference } from './png.mjs';

const why = missingTools();
const opts = { skip: why ?? false };

const open = async (path, o) => FLTIFF.open(readFileSync(path), o);

function assertPixels(band, png, first, what) {
  const stride = png.width * 4;
  assert.equal(band.width, png.width, `${what}: width`);
  const want = png.data.subarray(first * stride, (first + band.height) * stride);
  const d = firstDifference(band.data, want, png.width);
  if (d) assert.fail(`${what}: rows from ${first}: first difference at x ${d.x}, row ${first + d.y}: got ${d.got}, want ${d.want}`);
}

const FILES = [
  ['the bundled sample (Group 4, RGB LZW + predictor, palette)', () => SAMPLE],
  ['Group 4 page', () => fixture('fax-g4')],
  ['two-page T.4 2D, FillOrder 2', () => fixture('fax-g3-2d')],
  ['RGB LZW with predictor, 16-row strips', () => fixture('rgb-lzw')],
  ['grey PackBits, 7-row strips', () => fixture('grey-packbits')],
  ['4-bit palette LZW', () => fixture('palette4-lzw')],
  ['RGB with alpha, LZW', () => fixture('rgba-lzw')],
  ['RGB in 64 × 48 tiles, LZW with predictor', () => fixture('rgb-tiled')],
  ['CMYK, LZW (delivered as RGB)', () => fixture('cmyk-lzw')],
  ['16-bit grey, LZW (delivered as 8-bit)', () => fixture('grey16-lzw')],
];

test('every page decodes to the pixels fltiff render writes', opts, async (t) => {
  for (const [what, file] of FILES) {
    await t.test(what, async () => {
      const path = file();
      const doc = await open(path);
      const pngs = rendered(path, doc.sections.length);
      assert.ok(doc.sections.length > 0);
      for (const s of doc.sections) {
        assert.equal(s.error, null, `page ${s.index + 1}`);
        const png = readPng(pngs[s.index]);
        assert.equal(s.height, png.height);
        assertPixels(await s.rows(0, s.height), png, 0, `${what}, page ${s.index + 1}`);
      }
      doc.close();
    });
  }
});

test('rows in any order, across pages, through kept positions', opts, async (t) => {
  for (const [what, file] of FILES) {
    await t.test(what, async () => {
      const path = file();
      const doc = await open(path, { positionEvery: 37 });
      const pngs = doc.sections.map((s, i) => readPng(rendered(path, doc.sections.length)[i]));
      // A first pass keeps positions; then bands of every size, in an
      // order that goes back and forth within a page and between pages.
      for (const s of doc.sections) await s.rows(0, s.height);
      let seed = 5;
      const rnd = (n) => { seed = (seed * 1103515245 + 12345) >>> 0; return (seed >>> 8) % n; };
      for (let i = 0; i < 40; i++) {
        const s = doc.sections[rnd(doc.sections.length)];
        const first = rnd(s.height);
        const count = 1 + rnd(Math.min(90, s.height - first));
        assertPixels(await s.rows(first, count), pngs[s.index], first, `${what}, page ${s.index + 1}`);
      }
      // Without a first pass too: a fresh document reaches a late band of
      // the last page straight away.
      const fresh = await open(path, { positionEvery: 37 });
      const last = fresh.sections.at(-1);
      const from = Math.floor(last.height * 0.7);
      assertPixels(await last.rows(from, 5), pngs[last.index], from, `${what}, fresh, last page`);
      assertPixels(await last.rows(0, 3), pngs[last.index], 0, `${what}, fresh, back to the top`);
      doc.close();
      fresh.close();
    });
  }
});

test('render fills an ImageData progressively, step by step', opts, async () => {
  const doc = await open(SAMPLE);
  const pngs = rendered(SAMPLE, doc.sections.length);
  for (const s of doc.sections) {
    const target = { width: s.width, height: s.height, data: new Uint8ClampedArray(s.width * s.height * 4) };
    const steps = [];
    await s.render(target, { rowsPerStep: 50, onProgress: (done, total) => steps.push([done, total]) });
    assert.equal(steps.length, Math.ceil(s.height / 50));
    assert.deepEqual(steps.at(-1), [s.height, s.height]);
    assertPixels({ width: s.width, height: s.height, data: target.data }, readPng(pngs[s.index]), 0, `page ${s.index + 1}`);
  }
  const ac = new AbortController();
  ac.abort(new Error('stopped'));
  await assert.rejects(doc.sections[0].render({ width: 1728, height: 480, data: new Uint8ClampedArray(1728 * 480 * 4) }, { signal: ac.signal }), /stopped/);
  await assert.rejects(doc.sections[0].render({ width: 10, height: 10, data: new Uint8ClampedArray(400) }), TypeError);
});

test('sections carry header facts, palette and the section record', opts, async () => {
  const doc = await open(SAMPLE);
  const [fax, rgb, pal] = doc.sections;
  assert.deepEqual([fax.kind, fax.width, fax.height, fax.bitsPerPixel, fax.whiteIsZero], ['bilevel', 1728, 480, 1, true]);
  assert.equal(fax.info.compression, 4);
  assert.deepEqual([rgb.kind, rgb.bitsPerPixel, rgb.info.compression], ['rgb', 24, 5]);
  assert.equal(pal.kind, 'palette');
  assert.equal(pal.palette.length, 256 * 4);
  assert.equal(fax.palette, null);
  assert.equal(new Set(doc.sections.map((s) => s.info.directory)).size, 3);
});

test('errors are exceptions that carry the reason', opts, async (t) => {
  await t.test('a file that is not TIFF', async () => {
    for (const bytes of [new Uint8Array(0), new TextEncoder().encode('%PDF-1.4 not a tiff at all')]) {
      await assert.rejects(FLTIFF.open(bytes), (e) => e instanceof FltiffError && e.reasonName === 'not-tiff' && /not a TIFF file/.test(e.message));
    }
  });
  await t.test('a page that fails between two good ones', async () => {
    const path = fixture('broken-middle');
    const doc = await open(path);
    assert.equal(doc.sections.length, 3);
    const [a, b, c] = doc.sections;
    assert.equal(a.error, null);
    assert.equal(c.error, null);
    assert.ok(b.error instanceof FltiffError);
    assert.equal(b.error.reasonName, 'layout');
    assert.equal(b.error.tag, 258);
    assert.equal(b.error.value, 17);
    assert.match(b.error.message, /^page 2: BitsPerSample 17 is not supported/);
    await assert.rejects(b.rows(0, 1), (e) => e === b.error);
    const pngs = rendered(path, 3);
    assertPixels(await c.rows(0, c.height), readPng(pngs[2]), 0, 'page 3');
    assertPixels(await a.rows(0, a.height), readPng(pngs[0]), 0, 'page 1');
  });
  await t.test('compressions this build leaves out, with the page\'s number and the value', async () => {
    for (const [name, value, label] of [['deflate', 8, 'Deflate'], ['zstd', 50000, 'ZSTD'], ['jpeg', 7, 'JPEG']]) {
      const doc = await open(fixture(name));
      const s = doc.sections[0];
      const e = s.error ?? (await s.rows(0, 1).then(() => null, (x) => x));
      assert.ok(e instanceof FltiffError, `${label} is refused`);
      assert.deepEqual([e.reasonName, e.tag, e.value, e.section], ['compression', 259, value, 0], label);
      assert.equal(e.message.startsWith(`page 1: compression ${value} (${label}) is not supported`), true, e.message);
      doc.close();
    }
  });
  await t.test('damaged strips: rows still come, as the native library gives them, counted in the section record', async () => {
    // Strip bytes overwritten in the middle of the data; directories intact.
    for (const [name, fill, damage] of [['rgb-lzw', 0xff, 1], ['fax-g4', 0x00, 3]]) {
      const b = Buffer.from(readFileSync(fixture(name)));
      const dataEnd = b.readUInt32LE(4);
      b.fill(fill, 8 + Math.floor((dataEnd - 8) * 0.45), 8 + Math.floor((dataEnd - 8) * 0.55));
      const path = join(WORK, `${name}-damaged.tif`);
      writeFileSync(path, b);
      const doc = await open(path);
      const s = doc.sections[0];
      const band = await s.rows(0, s.height);
      assert.ok(s.info.rowsDamaged > 0, `${name}: damaged rows counted`);
      assert.equal(s.info.damage, damage, `${name}: kind of damage`);
      assert.ok(s.info.firstDamagedRow > 0 && s.info.lastDamagedRow < s.height);
      assertPixels(band, readPng(rendered(path, 1)[0]), 0, `${name}, damaged`);
      doc.close();
    }
  });
});

test('a jump to the last of 200 pages, or to row 40,000, costs a small part of a decode from the start', opts, async (t) => {
  const time = async (fn) => { const t0 = performance.now(); await fn(); return performance.now() - t0; };
  await t.test('200-page fax: the last page', async () => {
    const bytes = readFileSync(fixture('fax-200'));
    const pngs = rendered(fixture('fax-200'), 200);
    let fromStart = Infinity, jump = Infinity;
    for (let run = 0; run < 3; run++) {
      fromStart = Math.min(fromStart, await time(async () => {
        const doc = await FLTIFF.open(bytes);
        for (const s of doc.sections) await s.rows(0, s.height);
        doc.close();
      }));
      jump = Math.min(jump, await time(async () => {
        const doc = await FLTIFF.open(bytes);
        assert.equal(doc.sections.length, 200);
        const last = doc.sections[199];
        const band = await last.rows(0, last.height);
        if (run === 0) assertPixels(band, readPng(pngs[199]), 0, 'page 200');
        doc.close();
      }));
    }
    t.diagnostic(`decode from the start ${fromStart.toFixed(1)} ms, open and show page 200 ${jump.toFixed(1)} ms, ratio ${(jump / fromStart).toFixed(3)}`);
    assert.ok(jump < fromStart / 10, `jump ${jump} ms, from the start ${fromStart} ms`);
  });
  await t.test('50,000-row page: rows 40,000 to 40,599', async () => {
    const path = fixture('tall-g4');
    const doc = await open(path);
    const s = doc.sections[0];
    const png = readPng(rendered(path, 1)[0]);
    // From the start: a fresh document, every row up to the band.
    let fromStart = Infinity;
    for (let run = 0; run < 5; run++) {
      const fresh = await open(path);
      fromStart = Math.min(fromStart, await time(() => fresh.sections[0].rows(40000, 600)));
      fresh.close();
    }
    await s.rows(0, s.height);       // one pass keeps the positions
    let jump = Infinity, band;
    for (let run = 0; run < 5; run++) {
      await s.rows(0, 10);
      jump = Math.min(jump, await time(async () => { band = await s.rows(40000, 600); }));
    }
    assertPixels(band, png, 40000, 'tall page');
    t.diagnostic(`from the start ${fromStart.toFixed(1)} ms, through a kept position ${jump.toFixed(1)} ms, ratio ${(jump / fromStart).toFixed(3)}`);
    assert.ok(jump < fromStart / 10, `jump ${jump} ms, from the start ${fromStart} ms`);
  });
});
