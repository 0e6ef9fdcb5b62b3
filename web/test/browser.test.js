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
import { CHROMIUM, CORPUS, HL7DUMP, HL7GEN, PACKAGE, SAMPLES, referenceDocuments, run, workDir } from './support.js';

const work = workDir('browser');
const PAGE = path.join(PACKAGE, 'viewer/hl7viewer.html');

// The rows the page should draw for a document with every segment
// unfolded: a file of several messages groups its segments under a row for
// each message (opened by its MSH, named by MSH-10, MSH-9 and MSH-7).
function expectedRows(reference) {
  const rows = [];
  const walk = (element, depth) => {
    rows.push({ depth, label: element.name, text: element.text ?? null });
    for (const child of element.elements ?? []) walk(child, depth + 1);
  };
  const grouped = reference.elements.filter((e) => e.name === 'MSH').length > 1;
  let message = 0;
  for (const segment of reference.elements) {
    if (grouped && segment.name === 'MSH') {
      const field = (name) => (segment.elements ?? []).find((e) => e.name === name)?.text ?? '';
      const meta = [field('Message Control ID'), field('Message Type'), field('Date/Time Of Message')].filter((t) => t !== '');
      rows.push({ message: `Message ${++message}`, meta: meta.join(' · ') });
    }
    rows.push({ segment: segment.name });
    for (const child of segment.elements ?? []) walk(child, 1);
  }
  return rows;
}

// The properties in the order the page lists them: by message number
// (msg2 before msg10), each message's in export order.
function inMessageOrder(properties) {
  const number = (p) => Number(/^msg(\d+):/.exec(p.key)?.[1] ?? 0);
  return properties.map((p, i) => [p, i]).sort((a, b) => number(a[0]) - number(b[0]) || a[1] - b[1]).map(([p]) => p);
}

// One row of the tree as the page draws it.
const ROW_SHOWN = `(row) => row.classList.contains('message')
  ? { message: row.querySelector('.name').textContent, meta: row.querySelector('.meta').textContent }
  : row.classList.contains('segment') ? { segment: row.querySelector('.name').textContent }
  : { depth: Number(row.dataset.depth), label: row.querySelector('.label').textContent,
      text: row.querySelector('.text') ? row.querySelector('.text').textContent : null }`;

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
    for (const row of tree.querySelectorAll('.row')) rows.set(Number(row.dataset.row), (${ROW_SHOWN})(row));
    if (tree.scrollTop + tree.clientHeight >= tree.scrollHeight - 1) break;
  }
  return [...rows.keys()].sort((a, b) => a - b).map((k) => rows.get(k));
})()`;

const COLLECT_PROPERTIES = `(async () => {
  const more = document.getElementById('props-more');
  while (!more.hidden) more.click();
  return [...document.querySelectorAll('#props-body tr:not(.group)')].map((tr) => [...tr.children].map((td) => td.textContent));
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
  assert.deepEqual(properties, inMessageOrder(reference.properties).map((p) => [p.key, p.value ?? '(no value)']),
    `properties of ${why}`);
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
  if (!fs.existsSync(CORPUS)) process.stdout.write("# no corpus (HL7_CORPUS_DIR is empty): the samples only\n");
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
  // Two members (gzip of joined files) are read one after the other, as hl7dump reads them.
  const members = path.join(work, 'members.hl7.gz');
  fs.writeFileSync(members, Buffer.concat([zlib.gzipSync(plain.subarray(0, 300)), zlib.gzipSync(plain.subarray(300))]));
  assert.equal(await choose(browser, [members]), 'shown');
  await checkShown(browser, members, referenceDocuments([members])[0], 'two gzip members');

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

  // Sorting by value within each message, up then down; a third click
  // gives the export order back.
  const byValue = batch.properties.map((p) => [p.key, p.value]);
  const message = (row) => row[0].slice(0, row[0].indexOf(':'));
  const sortedIn = (sign) => [...byValue].sort((a, b) => (message(a) !== message(b) ? (message(a) < message(b) ? -1 : 1)
    : a[1] < b[1] ? -sign : a[1] > b[1] ? sign : 0));
  assert.ok(new Set(byValue.map(message)).size === 2);
  await browser.evaluate("document.querySelector('#props th[data-sort=value]').click()");
  assert.deepEqual(await browser.evaluate(COLLECT_PROPERTIES), sortedIn(1));
  await browser.evaluate("document.querySelector('#props th[data-sort=value]').click()");
  assert.deepEqual(await browser.evaluate(COLLECT_PROPERTIES), sortedIn(-1));
  await browser.evaluate("document.querySelector('#props th[data-sort=value]').click()");
  assert.deepEqual(await browser.evaluate(COLLECT_PROPERTIES), byValue);

  // Search: the count of labels and texts that hold the query, and marks on them.
  const query = 'patient';
  const expected = expectedRows(batch).filter((r) => r.label !== undefined)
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
  assert.equal(await browser.evaluate("document.querySelectorAll('#props-body tr:not(.group)').length"),
    Math.min(1000, reference.properties.length));

  await browser.evaluate("document.getElementById('expand-all').click()");
  // The rows drawn at a place in the tree: contiguous, and the reference's rows there.
  const drawnAt = (fraction) => browser.evaluate(`(async () => {
    const tree = document.getElementById('tree');
    tree.scrollTop = (tree.scrollHeight - tree.clientHeight) * ${fraction};
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    await frame(); await frame();
    for (let k = 0; k < 500 && tree.querySelector('[data-loading]'); k++) await new Promise((r) => setTimeout(r, 10));
    return [...tree.querySelectorAll('.row')].map((row) => [Number(row.dataset.row), (${ROW_SHOWN})(row)]);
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

const text = (id) => `document.getElementById('${id}').textContent`;
async function search(browser, query) {
  await browser.evaluate(`(() => { const s = document.getElementById('search'); s.value = ${JSON.stringify(query)};
    document.getElementById('search-status').textContent = '';
    s.dispatchEvent(new Event('input')); })()`);
  return browser.until(`!/searching/.test(${text('search-status')}) && document.getElementById('search-status').textContent !== '' && ${text('search-status')}`);
}
// A key pressed as a person presses it, to whatever has the focus.
async function press(browser, key, code = key) {
  const codes = { ArrowDown: 40, ArrowUp: 38, ArrowLeft: 37, ArrowRight: 39, Enter: 13, '/': 191, Home: 36, End: 35 };
  const base = { key, code, windowsVirtualKeyCode: codes[key] ?? 0 };
  await browser.send('Input.dispatchKeyEvent', { type: 'keyDown', ...base, ...(key.length === 1 ? { text: key } : {}) });
  await browser.send('Input.dispatchKeyEvent', { type: 'keyUp', ...base });
  await browser.evaluate('new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))');
}
const ROWS_IN_VIEW = `[...document.querySelectorAll('#tree .row')].map(${ROW_SHOWN})`;

// A document made for the notice: segments the module does not render
// (OBR, PV1 twice, a Z segment), a PID-3 of exactly 250 bytes (whole) and a
// PID-5 of 265 bytes (cut: its first 250 bytes, all X, are shown), and
// words that are only in the raw file.
const LEFT_OUT = [
  'MSH|^~\\&|LAB|NORTH|HIS|WARD|20240101120000||ORU^R01|CTRL1|P|2.5',
  `PID|1||${'Y'.repeat(250)}||${'X'.repeat(260)}^Tail||19700101|F`,
  'PV1|1|I|W1',
  'OBR|1|ORD1||LIPID^Lipid panel',
  'PV1|2|O|W2',
  'ZXY|1|custom',
].join('\r');

test('what the rendering leaves out: segments not rendered, values at the cut, words only in the raw file', async (t) => {
  const file = path.join(work, 'left-out.hl7');
  fs.writeFileSync(file, LEFT_OUT);
  const { browser, problems } = await launch(t);
  await openPage(browser, pathToFileURL(PAGE).href);
  assert.equal(await choose(browser, [file]), 'shown');
  assert.equal(await browser.evaluate(text('unrendered')), 'OBR ×1, PV1 ×2, ZXY ×1');
  assert.match(await browser.evaluate(text('notice')), /first 250 bytes.*escape sequences .* dropped; 1 field reaches the cut/);

  // The tree: PID unfolded; only Patient Name is marked as cut.
  await browser.evaluate("document.querySelectorAll('#tree .row.segment')[1].click()");
  await browser.until("!document.querySelector('#tree [data-loading]')");
  const rows = await browser.evaluate(`[...document.querySelectorAll('#tree .row[data-depth]')].map((r) =>
    [r.querySelector('.label').textContent, r.querySelector('.text').textContent.length, r.dataset.cut === '1'])`);
  assert.deepEqual(rows, [['Set ID - PID', 1, false], ['Patient Identifier List', 250, false], ['Patient Name', 250, true],
    ['Date/Time of Birth', 8, false], ['Administrative Sex', 1, false]]);
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#props-body tr[data-cut]')].map((tr) => tr.cells[0].textContent)"),
    ['PID--Patient Name']);

  // Found in the rendering; found only in the raw file (a segment not
  // rendered, a value past the cut), with its lines; found nowhere.
  const cases = [
    ['Identifier', /^1 in 1 segments$/, [], 0],
    ['lipid', /^no match in the rendering; in the file, not in the rendering: 1 line$/, [['line 4', 'OBR|1|ORD1||LIPID^Lipid panel']], 2],
    ['TAIL', /in the file, not in the rendering: 1 line$/, [['line 2', `PID|1||${'Y'.repeat(250)}||${'X'.repeat(260)}^Tail||19700101|F`]], 1],
    ['nowhere', /^no match$/, [], 0],
  ];
  for (const [query, status, lines, marks] of cases) {
    assert.match(await search(browser, query), status, query);
    assert.equal(await browser.evaluate("!document.getElementById('raw-show').hidden"), lines.length > 0, query);
    if (lines.length === 0) continue;
    await browser.evaluate("document.getElementById('raw-show').click()");
    assert.deepEqual(await browser.evaluate(`[...document.querySelectorAll('#raw-list li')].map((li) =>
      [li.querySelector('.line-no').textContent, li.querySelector('code').textContent])`), lines, query);
    assert.equal(await browser.evaluate("document.querySelectorAll('#raw-list mark').length"), marks, `${query} marked`);
  }
  assert.deepEqual(problems, []);
});

// A cut value of an ISO 8859-5 document: the module decodes its first 250
// bytes as Cyrillic, and the mark follows that text.
test('a value at the cut is marked in an ISO 8859 document too', async (t) => {
  const file = path.join(work, 'cut-8859-5.hl7');
  fs.writeFileSync(file, Buffer.concat([
    Buffer.from('MSH|^~\\&|LAB|NORTH|HIS|WARD|20240101120000||ADT^A01|C5|P|2.5||||||8859/5\rPID|1||ID1||'),
    Buffer.alloc(260, 0xb6), // Ж in ISO 8859-5
    Buffer.from('|19700101\r'),
  ]));
  const { browser, problems } = await launch(t);
  await openPage(browser, pathToFileURL(PAGE).href);
  assert.equal(await choose(browser, [file]), 'shown');
  await browser.evaluate("document.querySelectorAll('#tree .row.segment')[1].click()");
  await browser.until("!document.querySelector('#tree [data-loading]')");
  const rows = await browser.evaluate(`[...document.querySelectorAll('#tree .row[data-depth]')].map((r) =>
    [r.querySelector('.label').textContent, r.querySelector('.text').textContent, r.dataset.cut === '1'])`);
  assert.deepEqual(rows, [['Set ID - PID', '1', false], ['Patient Identifier List', 'ID1', false],
    ['Patient Name', 'Ж'.repeat(250), true], ["Mother's Maiden Name", '19700101', false]]);
  assert.deepEqual(problems, []);
});

// Three messages in a batch: each a row of its own, over its segments.
const BATCH = [
  'FHS|^~\\&|SYS|FAC|||20240510230000',
  'BHS|^~\\&|SYS|FAC',
  'MSH|^~\\&|SYS|FAC|HUB|REG|20240510101500||ADT^A04|C-1|P|2.4',
  'PID|1||P1||Novak^Petra',
  'MSH|^~\\&|SYS|FAC|HUB|REG|20240510113000||ADT^A08|C-2|P|2.4',
  'PID|1||P2||Quinn^Rory',
  'NTE|1||Moved.',
  'MSH|^~\\&|SYS|FAC|HUB|REG|20240510120000||ADT^A03|C-3|P|2.4',
  'PID|1||P3||Ueda^Sora',
  'BTS|3',
  'FTS|1',
].join('\r');
const BATCH_TREE = [
  { message: 'Message 1', meta: 'C-1 · ADT A04 · 20240510101500' }, { segment: 'MSH' }, { segment: 'PID' },
  { message: 'Message 2', meta: 'C-2 · ADT A08 · 20240510113000' }, { segment: 'MSH' }, { segment: 'PID' }, { segment: 'NTE' },
  { message: 'Message 3', meta: 'C-3 · ADT A03 · 20240510120000' }, { segment: 'MSH' }, { segment: 'PID' },
];

test('a batch of three messages: the tree grouped and foldable, properties by message, keyboard, a filter', async (t) => {
  const file = path.join(work, 'batch3.hl7');
  fs.writeFileSync(file, BATCH);
  // Twelve messages (after a file header, so their keys are numbered):
  // msg10 to msg12 come before msg2 in byte order.
  const twelve = path.join(work, 'batch12.hl7');
  fs.writeFileSync(twelve, ['FHS|^~\\&|S|F',
    ...Array.from({ length: 12 }, (_, k) => `MSH|^~\\&|S|F|||2024||ADT^A01|M${k + 1}|P|2.4\rPID|1||${k + 1}`)].join('\r'));
  const { browser, problems } = await launch(t);
  await openPage(browser, pathToFileURL(PAGE).href);
  assert.equal(await choose(browser, [file]), 'shown');
  assert.equal((await browser.evaluate(FACTS)).Messages, '3');
  assert.deepEqual(await browser.evaluate(ROWS_IN_VIEW), BATCH_TREE);
  assert.equal(await browser.evaluate(text('unrendered')), 'BHS ×1, BTS ×1, FHS ×1, FTS ×1');
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#props tr.group')].map((tr) => tr.textContent)"),
    ['▾ Message 1 · C-1 · ADT A04 · 20240510101500', '▾ Message 2 · C-2 · ADT A08 · 20240510113000',
      '▾ Message 3 · C-3 · ADT A03 · 20240510120000']);

  // The keyboard: down to message 2's MSH, unfold it, into its first
  // field, back out, fold it, up to its message, fold that.
  await browser.evaluate("document.getElementById('tree').focus()");
  for (const key of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'Enter', 'ArrowDown']) await press(browser, key);
  assert.deepEqual(await browser.evaluate(`(${ROW_SHOWN})(document.querySelector('#tree .row.focus'))`),
    { depth: 1, label: 'Sending Application', text: 'SYS' });
  assert.equal(await browser.evaluate(text('tree-detail')), 'MSH › Sending Application: SYS');
  assert.notEqual(await browser.evaluate("getComputedStyle(document.querySelector('#tree .row.focus')).outlineStyle"), 'none',
    'the focused row is seen');
  for (const key of ['ArrowLeft', 'ArrowLeft', 'ArrowLeft', 'Enter']) await press(browser, key);
  assert.deepEqual(await browser.evaluate(ROWS_IN_VIEW), [...BATCH_TREE.slice(0, 3),
    { message: 'Message 2', meta: 'C-2 · ADT A08 · 20240510113000' }, ...BATCH_TREE.slice(7)]);
  assert.equal(await browser.evaluate("document.querySelector('#tree .row.focus').dataset.message"), '1');
  // '/' goes to the search, whose Enter steps to the match, unfolding its message.
  await press(browser, '/', 'Slash');
  assert.equal(await browser.evaluate('document.activeElement.id'), 'search');
  await search(browser, 'moved');
  assert.deepEqual(await browser.evaluate(`(${ROW_SHOWN})(document.querySelector('#tree .row.current'))`), { segment: 'NTE' });
  // The arrows in the search step through the segments with a match, round.
  const currentPid = "document.querySelector('#tree .row.current').dataset.segment";
  assert.equal(await search(browser, 'pid'), '3 in 3 segments');
  const visited = [await browser.evaluate(currentPid)];
  for (const key of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp']) {
    await press(browser, key);
    visited.push(await browser.evaluate(currentPid));
  }
  assert.deepEqual(visited, ['1', '3', '6', '1', '6'], 'the PID segments, in order and round');
  // The properties: rows take the focus with the arrows; Enter folds a message.
  await browser.evaluate("document.querySelector('#props-body tr').focus()");
  await press(browser, 'ArrowDown');
  assert.equal(await browser.evaluate('document.activeElement.cells[0].textContent'), 'msg1:MSH--Message Control ID');
  await press(browser, 'ArrowUp');
  await press(browser, 'Enter');
  assert.equal(await browser.evaluate("document.querySelectorAll('#props-body tr:not(.group)').length"), 20 - 6,
    'message 1\'s six properties folded');
  assert.equal(await browser.evaluate("document.activeElement.dataset.group"), '1');
  // The filter.
  await browser.evaluate(`(() => { const f = document.getElementById('props-filter'); f.value = 'Rory';
    f.dispatchEvent(new Event('input')); })()`);
  await browser.until(`${text('props-count')} === '1 of 20'`);
  assert.deepEqual(await browser.evaluate(COLLECT_PROPERTIES), [['msg2:PID--Patient Name', 'Quinn Rory']]);

  await browser.evaluate(`(() => { const f = document.getElementById('props-filter'); f.value = '';
    f.dispatchEvent(new Event('input')); })()`);
  await browser.until(`${text('props-count')} === '20'`);
  assert.equal(await choose(browser, [twelve]), 'shown');
  const order = await browser.evaluate("[...document.querySelectorAll('#props tr.group')].map((tr) => tr.dataset.group)");
  assert.deepEqual(order, Array.from({ length: 12 }, (_, k) => String(k + 1)));
  assert.deepEqual(problems, []);
});

test('narrow windows: nothing wider than the window, the Value column a third of its table, every button seen', async (t) => {
  const { browser, problems } = await launch(t);
  await openPage(browser, pathToFileURL(PAGE).href);
  const file = path.join(work, 'batch3.hl7');
  fs.writeFileSync(file, BATCH);
  assert.equal(await choose(browser, [path.join(SAMPLES, 'adt_a01.hl7'), file]), 'shown');
  for (const width of [360, 420, 760]) {
    await browser.send('Emulation.setDeviceMetricsOverride', { width, height: 800, deviceScaleFactor: 1, mobile: false });
    await browser.evaluate("document.getElementById('expand-all').click()");
    await browser.evaluate('new Promise((r) => setTimeout(r, 200))');
    const layout = await browser.evaluate(`(() => {
      const wide = [...document.querySelectorAll('body *')].filter((e) => e.getClientRects().length > 0)
        .map((e) => [e, e.getBoundingClientRect()]).filter(([, r]) => r.left < -0.5 || r.right > innerWidth + 0.5)
        .map(([e, r]) => e.tagName + '#' + e.id + '.' + e.className + ' ' + Math.round(r.left) + '..' + Math.round(r.right));
      const table = document.getElementById('props').getBoundingClientRect().width;
      const value = document.querySelector('#props th[data-sort=value]').getBoundingClientRect().width;
      const controls = [...document.querySelectorAll('button, label.button, input[type=search]')]
        .filter((e) => !e.closest('[hidden]'))
        .map((e) => [e.id || e.textContent.trim(), e.getBoundingClientRect()])
        .filter(([, r]) => r.width === 0 || r.left < 0 || r.right > innerWidth)
        .map(([name]) => name);
      return { page: document.documentElement.scrollWidth, wide, table, value, controls };
    })()`);
    assert.ok(layout.page <= width, `${width}: the page is ${layout.page} px wide`);
    assert.deepEqual(layout.wide, [], `${width}: elements wider than the window`);
    assert.ok(layout.value >= layout.table / 3, `${width}: Value column ${layout.value} of ${layout.table} px`);
    assert.deepEqual(layout.controls, [], `${width}: controls out of view`);
  }
  // The platform's light or dark preference: a light page with dark text, or the reverse.
  const lightness = `(() => { const grey = (c) => c.match(/\\d+/g).slice(0, 3).reduce((a, b) => a + Number(b), 0) / 3;
    const body = getComputedStyle(document.body); const pane = getComputedStyle(document.querySelector('.pane'));
    return [grey(body.backgroundColor), grey(pane.backgroundColor), grey(body.color)]; })()`;
  for (const [scheme, looks] of [['light', ([bg, pane, fg]) => bg > 200 && pane > 200 && fg < 80],
    ['dark', ([bg, pane, fg]) => bg < 60 && pane < 60 && fg > 180]]) {
    await browser.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: scheme }] });
    const seen = await browser.evaluate(lightness);
    assert.ok(looks(seen), `${scheme}: background, pane and text greys ${seen}`);
  }
  assert.deepEqual(problems, []);
});

test('a folder of 10,000 files is listed and sorted with no long task on the page\'s thread', async (t) => {
  const folder = path.join(work, 'many');
  fs.mkdirSync(folder);
  // Written in an order that is not the sorted one.
  for (let k = 0; k < 10000; k++) {
    const n = (k * 7919) % 10000;
    fs.writeFileSync(path.join(folder, `m${String(n).padStart(5, '0')}.hl7`), `MSH|^~\\&|A|B|||2024||ADT^A01|${n}|P|2.4\rPID|1||${n}\r`);
  }
  const { browser, problems } = await launch(t);
  await openPage(browser, pathToFileURL(PAGE).href);
  // Chromium builds the folder input's list of files in one task of its
  // own before the page sees them (about 1.2 s for 10,000 here); the page's
  // work begins with the change event, which ends that task.
  await browser.evaluate(`window.tasks = []; window.changed = Infinity;
    new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => [e.startTime, e.duration])))
      .observe({ type: 'longtask' });
    document.getElementById('folder-input').addEventListener('change', () => { changed = performance.now(); }, true)`);
  assert.equal(await choose(browser, [folder], '#folder-input'), 'shown');
  assert.equal(await browser.evaluate(text('files-count')), '10,000');
  assert.deepEqual(await browser.evaluate("[...document.querySelectorAll('#file-list li')].slice(0, 3).map((li) => li.textContent)"),
    ['many/m00000.hl7', 'many/m00001.hl7', 'many/m00002.hl7']);
  // The last one, reached with the keyboard, opens with Enter.
  await browser.evaluate("document.getElementById('files-scroll').focus()");
  await press(browser, 'End');
  await browser.evaluate(`${STATE} = 'choosing'`);
  await press(browser, 'Enter');
  await browser.until(`${STATE} === 'shown'`);
  assert.equal(await browser.evaluate(text('doc-name')), 'many/m09999.hl7');
  await browser.evaluate('new Promise((r) => setTimeout(r, 100))');
  const { tasks, changed } = await browser.evaluate('({ tasks, changed })');
  const page = tasks.filter(([start, duration]) => start + duration > changed)
    .map(([start, duration]) => (start < changed ? start + duration - changed : duration));
  assert.ok(Number.isFinite(changed));
  assert.ok(page.every((ms) => ms < 100), `tasks of the page's own work: ${page.join(', ')} ms`);
  assert.deepEqual(problems, []);
});

test('each gzip failure says its own cause, as hl7dump says it', async (t) => {
  const plain = fs.readFileSync(path.join(SAMPLES, 'adt_a01.hl7'));
  const good = zlib.gzipSync(plain);
  const changed = (at, value) => {
    const copy = Buffer.from(good);
    copy[at < 0 ? copy.length + at : at] = value;
    return copy;
  };
  const cases = [
    ['cut.gz', good.subarray(0, good.length - 20), 'truncated gzip data (the compressed stream ends early)'],
    ['header-only.gz', good.subarray(0, 6), 'truncated gzip data (the compressed stream ends early)'],
    ['block.gz', Buffer.concat([good.subarray(0, 10), Buffer.from([0xff, 0xff, 0xff]), good.subarray(13)]), 'corrupt gzip data: invalid block type'],
    ['crc.gz', changed(-8, good[good.length - 8] ^ 0xff), 'corrupt gzip data: incorrect data check'],
    ['length.gz', changed(-1, good[good.length - 1] ^ 0xff), 'corrupt gzip data: incorrect length check'],
    ['method.gz', changed(2, 7), 'corrupt gzip data: unknown compression method'],
    ['trailing.gz', Buffer.concat([good, Buffer.from('junk!')]), 'bytes after the end of the gzip data'],
  ];
  const { browser, problems } = await launch(t);
  await openPage(browser, pathToFileURL(PAGE).href);
  for (const [name, bytes, cause] of cases) {
    const file = path.join(work, name);
    fs.writeFileSync(file, bytes);
    const said = run(HL7DUMP, ['-p', file]).stderr.trim();
    assert.equal(said, `hl7dump: ${file}: ${cause}`, `hl7dump on ${name}`);
    assert.equal(await choose(browser, [file]), 'failed', name);
    assert.equal(await browser.evaluate(text('message')), `${name} cannot be read: ${cause}`);
  }
  assert.deepEqual(problems, []);
});
