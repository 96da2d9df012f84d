// The viewer page in headless Chromium: files opened through the page's
// file input, the canvas's pixels compared with what `fltiff render` writes
// for the same pages, a tall page scrolled far down through kept positions,
// and the messages for a file that is not TIFF and for a page that fails.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, mkdirSync, rmSync, renameSync, copyFileSync, readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { fixture, rendered, SAMPLE, WORK, WEB_DIR } from './fixtures.mjs';
import { readPng } from './png.mjs';
import { serve, launch } from './server.mjs';

let server, browser, page;

before(async () => {
  server = await serve({ '/': WEB_DIR });
  browser = await launch();
  page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 860, deviceScaleFactor: 1 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.errors = errors;
  await page.goto(`${server.url}/viewer.html`);
  await page.waitForFunction(() => window.fltiffViewer);
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function openInPage(path) {
  const input = await page.$('#file');
  await input.uploadFile(path);
  await page.waitForFunction((name) => {
    const s = window.fltiffViewer.state();
    return s.name === name && (s.sections.length > 0 || s.toast !== '');
  }, { timeout: 60000 }, path.split('/').pop());
  await page.evaluate(() => window.fltiffViewer.idle());
}

const state = () => page.evaluate(() => window.fltiffViewer.state());

// The part of the canvas the current page covers, as RGBA, with the rows
// and columns of the page it shows (at 100 %).
async function shown() {
  const r = await page.evaluate(() => {
    const s = window.fltiffViewer.state();
    const v = s.view, sec = s.sections[s.page];
    const c = document.getElementById('view');
    const x0 = v.x0 - v.left, cols = Math.min(sec.width - v.left, c.width - Math.max(0, x0));
    const rows = Math.min(sec.height - v.firstRow, c.height);
    const img = c.getContext('2d').getImageData(Math.max(0, x0), 0, cols, rows);
    let bin = '';
    const u = new Uint8Array(img.data.buffer);
    for (let i = 0; i < u.length; i += 0x8000) bin += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000));
    return { firstCol: v.left, firstRow: v.firstRow, cols, rows, scale: v.scale, data: btoa(bin) };
  });
  return { ...r, data: new Uint8Array(Buffer.from(r.data, 'base64')) };
}

function assertShows(got, png, what) {
  assert.equal(got.scale, 1, `${what}: 100 %`);
  assert.ok(got.rows > 0 && got.cols > 0, `${what}: something is shown`);
  for (let y = 0; y < got.rows; y++) {
    for (let x = 0; x < got.cols; x++) {
      const g = (y * got.cols + x) * 4, w = ((got.firstRow + y) * png.width + got.firstCol + x) * 4;
      for (let c = 0; c < 4; c++) {
        if (got.data[g + c] !== png.data[w + c]) {
          assert.fail(`${what}: pixel (${got.firstCol + x}, ${got.firstRow + y}) shows ${Array.from(got.data.subarray(g, g + 4))}, ` +
            `fltiff render has ${Array.from(png.data.subarray(w, w + 4))}`);
        }
      }
    }
  }
}

test('every page of the sample and of written files shows the pixels fltiff render writes', async (t) => {
  for (const [what, path] of [['sample', SAMPLE], ['T.4 2D two pages', fixture('fax-g3-2d')], ['RGB LZW', fixture('rgb-lzw')], ['4-bit palette', fixture('palette4-lzw')]]) {
    await t.test(what, async () => {
      await openInPage(path);
      await page.keyboard.press('1');                 // 100 %
      const st = await state();
      const pngs = rendered(path, st.sections.length);
      for (let p = 0; p < st.sections.length; p++) {
        if (p > 0) await page.keyboard.press('ArrowRight');
        await page.evaluate(() => window.fltiffViewer.idle());
        assert.equal((await state()).page, p);
        assertShows(await shown(), readPng(pngs[p]), `${what}, page ${p + 1}`);
      }
      // Fit to width fills the view's width with the page.
      await page.keyboard.press('f');
      await page.evaluate(() => window.fltiffViewer.idle());
      const v = (await state()).view;
      const sec = (await state()).sections.at(-1);
      assert.ok(Math.abs(v.scale * sec.width - v.width) < 1, `fit: ${v.scale} × ${sec.width} against ${v.width}`);
    });
  }
  assert.deepEqual(page.errors, []);
});

test('a file dropped on the page opens', async () => {
  await page.evaluate(async (tif) => {
    const dt = new DataTransfer();
    dt.items.add(new File([Uint8Array.from(atob(tif), (c) => c.charCodeAt(0))], 'dropped.tif', { type: 'image/tiff' }));
    document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, readFileSync(SAMPLE).toString('base64'));
  await page.waitForFunction(() => window.fltiffViewer.state().name === 'dropped.tif' && window.fltiffViewer.state().sections.length === 3);
  await page.evaluate(() => window.fltiffViewer.idle());
  await page.keyboard.press('1');
  await page.keyboard.press('End');
  await page.evaluate(() => window.fltiffViewer.idle());
  assert.equal((await state()).page, 2);
  assertShows(await shown(), readPng(rendered(SAMPLE, 3)[2]), 'dropped file, page 3');
});

test('a 50,000-row page scrolls to row 40,000 and shows those rows', async (t) => {
  const path = fixture('tall-g4');
  await openInPage(path);
  await page.keyboard.press('1');
  const png = readPng(rendered(path, 1)[0]);
  await page.waitForFunction(() => window.fltiffViewer.state().thumbsDone, { timeout: 60000 });
  const ms = await page.evaluate(async () => {
    const t0 = performance.now();
    window.fltiffViewer.scrollToRow(40000);
    await window.fltiffViewer.idle();
    return performance.now() - t0;
  });
  const got = await shown();
  assert.equal(got.firstRow, 40000);
  assertShows(got, png, 'tall page at row 40,000');
  // Page Down moves on by most of a screen, and the rows follow.
  await page.keyboard.press('PageDown');
  await page.evaluate(() => window.fltiffViewer.idle());
  const down = await shown();
  assert.ok(down.firstRow > 40000 + got.rows / 2, `page down: row ${down.firstRow}`);
  assertShows(down, png, 'after Page Down');
  t.diagnostic(`row 40,000 shown ${ms.toFixed(1)} ms after the scroll`);
});

test('a file that is not TIFF, and a page that fails between two good ones', async (t) => {
  mkdirSync(WORK, { recursive: true });
  await t.test('not TIFF', async () => {
    const notes = join(WORK, 'notes.txt');
    writeFileSync(notes, 'These are not the pixels you are looking for.\n');
    await openInPage(notes);
    const st = await state();
    assert.equal(st.toast, '“notes.txt” is not a TIFF file.');
    assert.equal(st.sections.length, 0);
    assert.equal(await page.$eval('#empty', (e) => e.hidden), false);
  });
  await t.test('page 2 of 3 fails', async () => {
    const path = fixture('broken-middle');
    await openInPage(path);
    await page.keyboard.press('1');
    const pngs = rendered(path, 3);
    await page.keyboard.press('ArrowRight');
    await page.evaluate(() => window.fltiffViewer.idle());
    const st = await state();
    assert.equal(st.page, 1);
    assert.match(st.message, /^Page 2 cannot be shown/);
    assert.match(st.message, /BitsPerSample 17 is not supported/);
    assert.equal(await page.$$eval('.thumb.failed', (b) => b.map((x) => x.dataset.page).join()), '1');
    await page.keyboard.press('ArrowRight');
    await page.evaluate(() => window.fltiffViewer.idle());
    assert.equal((await state()).message, '');
    assertShows(await shown(), readPng(pngs[2]), 'page 3');
  });
});

test('the package from npm pack works in a plain page, as web/README.md shows it', async () => {
  const dir = join(WORK, 'packed');
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(join(dir, 'node_modules'), { recursive: true });
  const tgz = execFileSync('npm', ['pack', '--silent', '--pack-destination', dir], { cwd: WEB_DIR, encoding: 'utf8' }).trim().split('\n').pop();
  execFileSync('tar', ['xzf', join(dir, tgz), '-C', join(dir, 'node_modules')]);
  renameSync(join(dir, 'node_modules', 'package'), join(dir, 'node_modules', 'fltiff'));
  copyFileSync(SAMPLE, join(dir, 'scan.tif'));
  // The example of web/README.md, word for word.
  const readme = readFileSync(join(WEB_DIR, 'README.md'), 'utf8');
  const example = readme.match(/```html\n([\s\S]*?)```/)[1];
  writeFileSync(join(dir, 'index.html'), example);
  const site = await serve({ '/': dir });
  const p = await browser.newPage();
  try {
    const errors = [];
    p.on('pageerror', (e) => errors.push(e.message));
    await p.goto(`${site.url}/index.html`);
    await p.waitForFunction(() => /pages/.test(document.querySelector('p')?.textContent ?? ''), { timeout: 30000 });
    assert.equal(await p.$eval('p', (e) => e.textContent), 'Page 1 of 3 pages');
    const got = await p.evaluate(() => {
      const c = document.querySelector('canvas');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let bin = '';
      for (let i = 0; i < d.length; i += 0x8000) bin += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000));
      return { w: c.width, h: c.height, data: btoa(bin) };
    });
    assert.deepEqual(errors, []);
    assertShows({ firstCol: 0, firstRow: 0, cols: got.w, rows: got.h, scale: 1, data: new Uint8Array(Buffer.from(got.data, 'base64')) },
      readPng(rendered(SAMPLE, 3)[0]), 'plain page, page 1');
  } finally {
    await p.close();
    await site.close();
  }
});
