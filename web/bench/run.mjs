// The browser speed comparison: FLTIFF (fltiff.wasm) against UTIF.js in the
// same page of headless Chromium, on the benchmark's inputs, and the native
// library's time on the same files from bench/fltiff_bench.
//
//   node web/bench/run.mjs INPUTDIR [FLTIFF_BENCH]
//
// INPUTDIR holds scripts/gen-bench-inputs.sh's files; FLTIFF_BENCH, when
// given, is the native benchmark program (a Release build).
import { execFileSync } from 'node:child_process';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { serve, launch } from '../test/server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const inputs = resolve(process.argv[2] ?? '');
const nativeBench = process.argv[3];
const FILES = [
  ['text page, Group 4', 'page-g4.tif', 10],
  ['20 text pages, Group 4', 'page20-g4.tif', 10],
  ['RGB photo 4000 × 3000, LZW', 'rgb-lzw.tif', 3],
];

const server = await serve({ '/': join(here, '..'), '/bench/inputs/': inputs });
const browser = await launch();
let results;
try {
  const page = await browser.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(`${server.url}/bench/bench.html?files=${FILES.map((f) => f[1]).join(',')}&minms=3000&runs=9`);
  await page.waitForFunction(() => window.benchResults, { timeout: 600000, polling: 500 });
  results = await page.evaluate(() => window.benchResults);
} finally {
  await browser.close();
  await server.close();
}

const native = {};
if (nativeBench) {
  const out = execFileSync(nativeBench, ['--impl=fltiff', '--min-time=2', '--no-check',
    `--only=${FILES.map((f) => f[1].replace(/\.tif$/, '')).join(',')}`, inputs], { encoding: 'utf8' });
  for (const line of out.split('\n')) {
    const m = line.match(/^\|\s*[^|]*\|\s*(\S+\.tif)\s*\|\s*([\d.]+)/);
    if (m) native[m[1]] = Number(m[2]);
  }
  if (!Object.keys(native).length) console.error(out);
}

console.log('| input | file | pages | FLTIFF (WebAssembly) ms | UTIF.js ms | FLTIFF faster by | goal | met | fastest runs | FLTIFF (WebAssembly) rows only ms | native FLTIFF rows only ms | WebAssembly / native | pixels |');
console.log('|---|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---|');
for (const [what, file, goal] of FILES) {
  const r = results.find((x) => x.name === file);
  const ratio = r.utif / r.fltiff;
  const n = native[file];
  console.log(`| ${what} | ${file} | ${r.pages} | ${r.fltiff.toFixed(1)} | ${r.utif.toFixed(1)} | ${ratio.toFixed(1)}× | ${goal}× | ${ratio >= goal ? 'yes' : 'no'} | ` +
    `${(r.utifMin / r.fltiffMin).toFixed(1)}× | ${r.decode.toFixed(1)} | ${n ? n.toFixed(1) : '–'} | ${n ? (r.decode / n).toFixed(2) : '–'} | ${r.check} |`);
}
