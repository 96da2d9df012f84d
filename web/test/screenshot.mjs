// Writes a screenshot of the viewer with the bundled sample open:
//   node web/test/screenshot.mjs OUT.png
import { serve, launch } from './server.mjs';
import { WEB_DIR, SAMPLE } from './fixtures.mjs';

const out = process.argv[2] ?? 'screenshot.png';
const server = await serve({ '/': WEB_DIR });
const browser = await launch();
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 760, deviceScaleFactor: 1 });
  await page.goto(`${server.url}/viewer.html`);
  await page.waitForFunction(() => window.fltiffViewer);
  await (await page.$('#file')).uploadFile(SAMPLE);
  await page.waitForFunction(() => window.fltiffViewer.state().thumbsDone, { timeout: 30000 });
  await page.evaluate(() => window.fltiffViewer.goTo(0));
  await page.evaluate(() => window.fltiffViewer.idle());
  await page.screenshot({ path: out });
  console.log(`wrote ${out}`);
} finally {
  await browser.close();
  await server.close();
}
