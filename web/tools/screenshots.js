// Screenshots of the viewer page for the docs, taken in headless chromium
// through the page's own file input:
//
//   node tools/screenshots.js PAGE OUT_DIR SAMPLE_FILE [LARGE_FILE]
//
// writes OUT_DIR/viewer.png (SAMPLE_FILE with its first two segments
// unfolded and a search), the same at three window widths
// (viewer-420.png, viewer-760.png, viewer-1400.png, the page scrolled
// whole for the narrow ones), OUT_DIR/viewer-no-hl7.png (a file of plain text)
// and, given LARGE_FILE, OUT_DIR/viewer-large.png (every segment unfolded,
// scrolled to the middle), printing the page's own timings for it.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { Browser } from '../test/cdp.js';

const [page, outDir, sample, large] = process.argv.slice(2).map((p) => p && path.resolve(p));
const chromium = process.env.HL7_CHROMIUM || 'chromium';
const browser = await Browser.launch(chromium);
try {
  for (const domain of ['Page', 'Runtime', 'DOM']) await browser.send(`${domain}.enable`);
  await browser.send('Emulation.setDeviceMetricsOverride', { width: 1400, height: 860, deviceScaleFactor: 1, mobile: false });
  const open = async (file) => {
    await browser.navigate(pathToFileURL(page).href);
    await browser.until("document.body.dataset.state === 'ready'");
    await browser.chooseFiles('#file-input', [file]);
    await browser.until("['shown', 'no-hl7', 'failed'].includes(document.body.dataset.state)", 300000);
  };
  const settle = () => new Promise((resolve) => setTimeout(resolve, 400));

  await open(sample);
  await browser.evaluate("document.querySelectorAll('.row.segment')[0].click()");
  await settle();
  await browser.evaluate("document.querySelectorAll('.row.segment')[1].click()");
  await settle();
  await browser.evaluate(`(() => { const s = document.getElementById('search'); s.value = ${JSON.stringify(process.env.HL7_SEARCH || 'Okafor')};
    s.dispatchEvent(new Event('input')); })()`);
  await browser.until("/segments|no match/.test(document.getElementById('search-status').textContent)");
  await browser.evaluate("document.getElementById('tree').scrollTop = 0");
  await settle();
  await browser.screenshot(path.join(outDir, 'viewer.png'));
  for (const width of [420, 760, 1400]) {
    await browser.send('Emulation.setDeviceMetricsOverride', { width, height: 860, deviceScaleFactor: 1, mobile: false });
    await settle();
    const height = width < 900 ? await browser.evaluate('document.documentElement.scrollHeight') : 860;
    await browser.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
    await settle();
    await browser.screenshot(path.join(outDir, `viewer-${width}.png`));
  }
  await browser.send('Emulation.setDeviceMetricsOverride', { width: 1400, height: 860, deviceScaleFactor: 1, mobile: false });

  const text = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'hl7shot-')), 'notes.txt');
  fs.writeFileSync(text, 'Shopping list\neggs\nmilk\n');
  await open(text);
  await browser.screenshot(path.join(outDir, 'viewer-no-hl7.png'));

  if (large) {
    const started = Date.now();
    await open(large);
    const shown = Date.now() - started;
    await browser.evaluate("document.getElementById('expand-all').click()");
    await browser.evaluate("const t = document.getElementById('tree'); t.scrollTop = t.scrollHeight / 2");
    const scrolled = Date.now();
    await browser.until("!document.querySelector('#tree [data-loading]')");
    const drawn = Date.now() - scrolled;
    await settle();
    await browser.screenshot(path.join(outDir, 'viewer-large.png'));
    const facts = await browser.evaluate("Object.fromEntries([...document.querySelectorAll('#facts dd')].map((dd) => [dd.dataset.fact, dd.textContent]))");
    console.log(JSON.stringify({ file: large, shownMs: shown, scrolledRowsMs: drawn, facts }, null, 1));
  }
} finally {
  await browser.close();
}
