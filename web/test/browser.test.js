// The viewer page in a real browser (headless chromium): files go in
// through the page's own file input; the tree it draws, its properties
// table and its character set must be what hl7dump says of the same files;
// no request may leave the page, from file:// or from a static server.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { pathToFileURL } from 'node:url';
import { Browser } from './cdp.js';
import { CHROMIUM, CORPUS, HL7GEN, PACKAGE, SAMPLES, referenceDocuments, run, workDir } from './support.js';

const work = workDir('browser');
const PAGE = path.join(PACKAGE, 'viewer/hl7viewer.html');

// The rows the page should draw for a document with every segment unfolded.
function expectedRows(reference) {
  const rows = [];
  const walk = (element, depth) => {
    rows.push({ depth, label: element.name, text: element.text ?? null });
    for (const child of element.elements ?? []) walk(child, depth + 1);
  };
  for (const segment of reference.elements) {
    rows.push({ segment: segment.name });
    for (const child of segment.elements ?? []) walk(child, 1);
  }
  return rows;
}

// Unfolds every segment, then scrolls the tree from top to bottom and
// collects each row it draws, in row order.
const COLLECT_TREE = `(async () => {
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  document.getElementById('expand-all').click();
  const tree = document.getElementById('tree');
  const rows = new Map();
  for (let top = 0; ; top += Math.max(1, tree.clientHeight - 44)) {
    tree.scrollTop = top;
    await frame();
    await frame();
    for (let k = 0; k < 500 && tree.querySelector('[data-loading]'); k++) await new Promise((r) => setTimeout(r, 10));
    for (const row of tree.querySelectorAll('.row')) {
      rows.set(Number(row.dataset.row), row.classList.contains('segment')
        ? { segment: row.querySelector('.name').textContent }
        : { depth: Number(row.dataset.depth), label: row.querySelector('.label').textContent,
            text: row.querySelector('.text') ? row.querySelector('.text').textContent : null });
    }
    if (tree.scrollTop + tree.clientHeight >= tree.scrollHeight - 1) break;
  }
  return [...rows.keys()].sort((a, b) => a - b).map((k) => rows.get(k));
})()`;

const COLLECT_PROPERTIES = `(async () => {
  const more = document.getElementById('props-more');
  while (!more.hidden) more.click();
  return [...document.querySelectorAll('#props-body tr')].map((tr) => [...tr.children].map((td) => td.textContent));
})()`;

const FACTS = `Object.fromEntries([...document.querySelectorAll('#facts dd')].map((dd) => [dd.dataset.fact, dd.textContent]))`;
const STATE = 'document.body.dataset.state';

async function openPage(browser, url) {
  await browser.navigate(url);
  await browser.until(`${STATE} === 'ready'`);
}

// Chooses the file in the page and waits until it is shown (or refused).
async function choose(browser, files, selector = '#file-input') {
  await browser.evaluate(`${STATE} = 'choosing'`);
  await browser.chooseFiles(selector, files);
  return browser.until(`['shown', 'no-hl7', 'failed'].includes(${STATE}) && ${STATE}`, 120000);
}

async function checkShown(browser, file, reference, why = file) {
  const rows = await browser.evaluate(COLLECT_TREE);
  assert.deepEqual(rows, expectedRows(reference), `tree of ${why}`);
  const properties = await browser.evaluate(COLLECT_PROPERTIES);
  assert.deepEqual(properties, reference.properties.map((p) => [p.key, p.value ?? '(no value)']), `properties of ${why}`);
  const facts = await browser.evaluate(FACTS);
  assert.equal(facts['Character set'], `${reference.charset.name} (${reference.charset.code})`, why);
  assert.equal(facts['Texts decoded as'], reference.decoding, why);
  assert.equal(facts.Segments, reference.elements.length.toLocaleString('en'), why);
}

// The files the page is checked on: the samples, and from each project of
// the corpus its first file that renders segments and properties.
function chosenFiles() {
  const files = fs.readdirSync(SAMPLES).sort().map((n) => path.join(SAMPLES, n));
  // The corpus is optional: without it, the samples only (said in the output).
  if (!fs.existsSync(CORPUS)) process.stdout.write(`# no corpus at ${CORPUS}: the samples only\n`);
  for (const project of fs.existsSync(CORPUS) ? fs.readdirSync(CORPUS).sort() : []) {
    const dir = path.join(CORPUS, project);
    if (!fs.statSync(dir).isDirectory()) continue;
    const docs = referenceDocuments([dir]);
    const good = docs.find((d) => d.elements.length > 1 && d.properties.length > 0);
    if (good) files.push(good.file);
  }
  return files;
}

async function launch(t) {
  const browser = await Browser.launch(CHROMIUM);
  t.after(() => browser.close());
  const requests = [];
  const problems = [];
  browser.on((message) => {
    if (message.method === 'Network.requestWillBeSent') requests.push(message.params.request.url);
    if (message.method === 'Runtime.exceptionThrown') problems.push(JSON.stringify(message.params.exceptionDetails));
    if (message.method === 'Log.entryAdded' && message.params.entry.level === 'error') problems.push(message.params.entry.text);
    if (message.method === 'Target.attachedToTarget') {
      // Workers too: their requests count.
      const session = message.params.sessionId;
      browser.send('Network.enable', {}, session).catch(() => {});
      browser.send('Runtime.runIfWaitingForDebugger', {}, session).catch(() => {});
    }
  });
  for (const domain of ['Page', 'Runtime', 'Network', 'DOM', 'Log']) await browser.send(`${domain}.enable`);
  await browser.send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: true, flatten: true });
  await browser.send('Emulation.setDeviceMetricsOverride', { width: 1400, height: 900, deviceScaleFactor: 1, mobile: false });
  return { browser, requests, problems };
}

test('from file://: corpus files, a .gz, a file with no HL7, an empty one and a folder, as hl7dump reads them', async (t) => {
  const { browser, requests, problems } = await launch(t);
  const url = pathToFileURL(PAGE).href;
  await openPage(browser, url);
  for (const file of chosenFiles()) {
    const [reference] = referenceDocuments([file]);
    assert.equal(await choose(browser, [file]), 'shown', file);
    await checkShown(browser, file, reference);
  }

  // A .gz is read decompressed, as hl7dump reads it.
  const gz = path.join(work, 'adt_a01.hl7.gz');
  const plain = fs.readFileSync(path.join(SAMPLES, 'adt_a01.hl7'));
  fs.writeFileSync(gz, zlib.gzipSync(plain));
  assert.equal(await choose(browser, [gz]), 'shown');
  await checkShown(browser, gz, referenceDocuments([gz])[0], 'the .gz');
  // One of two members (gzip of joined files) the browser's decompressor does not read: said so.
  const members = path.join(work, 'members.hl7.gz');
  fs.writeFileSync(members, Buffer.concat([zlib.gzipSync(plain.subarray(0, 300)), zlib.gzipSync(plain.subarray(300))]));
  assert.equal(await choose(browser, [members]), 'failed');
  assert.match(await browser.evaluate("document.getElementById('message').textContent"),
    /members\.hl7\.gz cannot be read: cannot decompress the gzip data .*several gzip members/);

  const text = path.join(work, 'notes.txt');
  fs.writeFileSync(text, 'Shopping list\neggs\nmilk\n');
  assert.equal(await choose(browser, [text]), 'no-hl7');
  assert.match(await browser.evaluate("document.getElementById('message').textContent"),
    /notes\.txt holds no HL7 v2 content/);
  assert.equal(await browser.evaluate("document.getElementById('panes').hidden"), true);

  const empty = path.join(work, 'empty.hl7');
  fs.writeFileSync(empty, '');
  assert.equal(await choose(browser, [empty]), 'failed');
  assert.match(await browser.evaluate("document.getElementById('message').textContent"), /empty\.hl7 is empty/);

  // A folder, through the folder input: its files below it, sorted, names
  // beginning with a dot left out; the first is shown.
  const folder = path.join(work, 'fold');
  fs.mkdirSync(path.join(folder, 'sub/deeper'), { recursive: true });
  fs.mkdirSync(path.join(folder, '.hidden'));
  fs.copyFileSync(path.join(SAMPLES, 'oru_r01.hl7'), path.join(folder, 'a.hl7'));
  fs.copyFileSync(path.join(SAMPLES, 'adt_a01.hl7'), path.join(folder, 'sub/deeper/z.hl7'));
  fs.copyFileSync(path.join(SAMPLES, 'batch.hl7'), path.join(folder, '.hidden/x.hl7'));
  fs.copyFileSync(path.join(SAMPLES, 'batch.hl7'), path.join(folder, '.dotfile'));
  assert.equal(await choose(browser, [folder], '#folder-input'), 'shown');
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#file-list li')].map((li) => li.textContent)"),
    ['fold/a.hl7', 'fold/sub/deeper/z.hl7']);
  await checkShown(browser, 'fold/a.hl7', referenceDocuments([path.join(SAMPLES, 'oru_r01.hl7')])[0]);

  assert.deepEqual(problems, [], 'no script error in the page');
  const foreign = requests.filter((u) => u !== url && !u.startsWith('blob:'));
  assert.deepEqual(foreign, [], 'nothing but the page itself and its worker blob was requested');
});

test('from a static server: several files at once, sorting, search, and no request beyond the page', async (t) => {
  const served = [];
  const server = http.createServer((request, response) => {
    served.push(request.url);
    if (request.url === '/hl7viewer.html') {
      response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      response.end(fs.readFileSync(PAGE));
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  const origin = `http://127.0.0.1:${server.address().port}`;
  const { browser, requests, problems } = await launch(t);
  await openPage(browser, `${origin}/hl7viewer.html`);

  const files = ['oru_r01.hl7', 'adt_a01.hl7', 'batch.hl7'].map((n) => path.join(SAMPLES, n));
  assert.equal(await choose(browser, files), 'shown');
  // The list is sorted; the first is shown; a click shows another.
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#file-list li')].map((li) => li.textContent)"),
    ['adt_a01.hl7', 'batch.hl7', 'oru_r01.hl7']);
  await checkShown(browser, files[1], referenceDocuments([files[1]])[0]);
  await browser.evaluate(`${STATE} = 'choosing'; document.querySelectorAll('#file-list li')[1].click()`);
  await browser.until(`${STATE} === 'shown'`);
  const batch = referenceDocuments([files[2]])[0];
  await checkShown(browser, files[2], batch);

  // Sorting by value, up then down; a third click gives the export order back.
  const byValue = batch.properties.map((p) => [p.key, p.value]);
  const ascending = [...byValue].sort((a, b) => (a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0));
  await browser.evaluate("document.querySelector('#props th[data-sort=value]').click()");
  assert.deepEqual((await browser.evaluate(COLLECT_PROPERTIES)).map((r) => r[1]), ascending.map((r) => r[1]));
  await browser.evaluate("document.querySelector('#props th[data-sort=value]').click()");
  assert.deepEqual((await browser.evaluate(COLLECT_PROPERTIES)).map((r) => r[1]), ascending.map((r) => r[1]).reverse());
  await browser.evaluate("document.querySelector('#props th[data-sort=value]').click()");
  assert.deepEqual(await browser.evaluate(COLLECT_PROPERTIES), byValue);

  // Search: the count of labels and texts that hold the query, and marks on them.
  const query = 'patient';
  const expected = expectedRows(batch).filter((r) => r.segment === undefined)
    .reduce((n, r) => n + (r.label.toLowerCase().includes(query) ? 1 : 0)
      + (r.text !== null && r.text.toLowerCase().includes(query) ? 1 : 0), 0);
  assert.ok(expected > 0);
  await browser.evaluate(`(() => { const s = document.getElementById('search'); s.value = 'Patient'; s.dispatchEvent(new Event('input')); })()`);
  const status = await browser.until("/ in \\d+ segments|no match/.test(document.getElementById('search-status').textContent) && document.getElementById('search-status').textContent");
  assert.equal(Number(status.split(' ')[0].replace(/,/g, '')), expected, status);
  assert.ok(await browser.evaluate("document.querySelectorAll('#tree mark').length") > 0, 'matches are marked');

  // The policy holds: a request the page tries is blocked before it leaves.
  const tried = await browser.evaluate(`fetch('${origin}/probe').then(() => 'sent', () => 'blocked')`);
  assert.equal(tried, 'blocked');
  await browser.evaluate(`(() => { const i = new Image(); i.src = '${origin}/pixel.png'; document.body.appendChild(i); })()`);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.deepEqual(served, ['/hl7viewer.html'], 'the server saw the page and nothing else');
  const foreign = requests.filter((u) => u !== `${origin}/hl7viewer.html` && !u.startsWith('blob:'));
  assert.deepEqual(foreign.filter((u) => !u.endsWith('/probe') && !u.endsWith('/pixel.png')), []);
  assert.deepEqual(problems.filter((p) => !/Content Security Policy|probe|pixel/.test(p)), [], 'no script error');
});

test('a 30 MiB document: read off the page\'s thread, only the rows in view drawn, every row reachable', async (t) => {
  // 30 MiB unfolded is about 950,000 rows, 21 million pixels: taller than
  // the page lets the tree be, so it scrolls on a scale.
  const file = path.join(work, 'gen30.hl7');
  const made = run(HL7GEN, ['--seed', '1', '--size-mb', '30', file]);
  assert.equal(made.status, 0, made.stderr);
  const [reference] = referenceDocuments([file]);
  const rows = expectedRows(reference);
  const { browser } = await launch(t);
  await openPage(browser, pathToFileURL(PAGE).href);
  // A timer on the page's thread keeps its beat while the document is read.
  await browser.evaluate(`window.beat = { last: performance.now(), worst: 0 };
    window.beatTimer = setInterval(() => { const now = performance.now();
      beat.worst = Math.max(beat.worst, now - beat.last); beat.last = now; }, 20)`);
  assert.equal(await choose(browser, [file]), 'shown');
  const worst = await browser.evaluate('clearInterval(beatTimer), beat.worst');
  assert.ok(worst < 500, `the page's thread stalled for ${worst} ms`);
  const facts = await browser.evaluate(FACTS);
  assert.equal(facts['Character set'], `${reference.charset.name} (${reference.charset.code})`);
  assert.equal(await browser.evaluate("document.getElementById('props-body').children.length"),
    Math.min(1000, reference.properties.length));

  await browser.evaluate("document.getElementById('expand-all').click()");
  // The rows drawn at a place in the tree: contiguous, and the reference's rows there.
  const drawnAt = (fraction) => browser.evaluate(`(async () => {
    const tree = document.getElementById('tree');
    tree.scrollTop = (tree.scrollHeight - tree.clientHeight) * ${fraction};
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    await frame(); await frame();
    for (let k = 0; k < 500 && tree.querySelector('[data-loading]'); k++) await new Promise((r) => setTimeout(r, 10));
    return [...tree.querySelectorAll('.row')].map((row) => [Number(row.dataset.row), row.classList.contains('segment')
      ? { segment: row.querySelector('.name').textContent }
      : { depth: Number(row.dataset.depth), label: row.querySelector('.label').textContent,
          text: row.querySelector('.text') ? row.querySelector('.text').textContent : null }]);
  })()`);
  for (const fraction of [0, 0.37, 1]) {
    const drawn = await drawnAt(fraction);
    assert.ok(drawn.length > 10 && drawn.length < 200, `${drawn.length} rows drawn at ${fraction}`);
    drawn.forEach(([row, shown], i) => {
      assert.equal(row, drawn[0][0] + i, 'contiguous rows');
      assert.deepEqual(shown, rows[row], `row ${row} at ${fraction}`);
    });
    if (fraction === 1) assert.equal(drawn[drawn.length - 1][0], rows.length - 1, 'the last row is reached');
  }
});
