// Runs one group of the web tests under node's test runner, or exits 77
// (skipped, for CTest) when what it needs is missing.
//   node web/test/run.mjs api|browser
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { missingTools } from './fixtures.mjs';
import { findChromium } from './server.mjs';

const group = process.argv[2];
const here = dirname(fileURLToPath(import.meta.url));
let why = missingTools();
if (!why && group === 'browser') {
  if (!existsSync(join(here, '..', 'node_modules', 'puppeteer-core'))) why = 'puppeteer-core not installed (npm ci in web/)';
  else if (!findChromium()) why = 'chromium not installed';
}
if (why) {
  console.log(`skipped: ${why}`);
  process.exit(77);
}
const r = spawnSync(process.execPath, ['--test', '--test-reporter=spec', join(here, `${group}.test.mjs`)], { stdio: 'inherit' });
process.exit(r.status ?? 1);
