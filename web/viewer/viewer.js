// The viewer page: files come in through the file inputs or a drop, are
// read by the worker (worker.js, started from the source block in this
// page), and shown as a tree of segments that unfold into their fields,
// grouped under their messages when a file holds several, with the
// properties as a sortable table grouped the same way. The tree and the
// file list draw only the rows in view; a segment's fields are asked of the
// worker when it is first shown. Long work on the page's thread (listing
// and sorting a folder) runs in slices, so that the page stays live.
(() => {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const ROW = 22; // px, as .row in the style
  const FILE_ROW = 26; // px, as #file-list li in the style
  const PROPERTY_PAGE = 1000;
  const SLICE_MS = 12; // the longest stretch of sliced work between two yields
  // Browsers lay out nothing taller than about 33 million pixels, and lose
  // precision well before: a tree taller than this is scrolled on a scale.
  const MAX_HEIGHT = 8e6;

  const workerUrl = URL.createObjectURL(new Blob([$('worker-source').textContent], { type: 'text/javascript' }));
  const worker = new Worker(workerUrl);
  let nextId = 1;
  const pending = new Map();
  worker.onmessage = (event) => {
    const message = event.data;
    const done = pending.get(message.id);
    if (done === undefined) return;
    pending.delete(message.id);
    done(message);
  };
  const ask = (message, transfer = []) => new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    worker.postMessage({ ...message, id }, transfer);
  });

  // ---- State of the document in view ----
  let files = [];          // { name, file }
  let currentFile = -1;
  let fileCursor = 0;
  let doc = null;          // what the worker said about the document
  let expanded = new Uint8Array(0);
  // The tree is a list of units, each a message's row or a segment with
  // its rows: unitItem is the segment, or -(m + 1) for message m.
  let messages = [];       // { first: its MSH segment, count: its segments, control, type, time }
  let messageOf = new Int32Array(0); // segment -> its message, or -1
  let messageOpen = new Uint8Array(0);
  let unitItem = new Int32Array(0);
  let unitRow = new Float64Array(1);
  let units = 0;
  let segmentRow = new Float64Array(0); // segment -> its row, -1 while its message is folded
  let totalRows = 0;
  let treeCursor = 0;
  const fieldRows = new Map();        // segment -> its rows, once the worker gave them
  const asked = new Set();
  let query = '';
  let hits = new Uint32Array(0);      // segments with a match, in order
  let hitIndex = -1;
  let rawHits = { lines: 0, shown: [] };
  let cutValues = new Set();
  let propertyGroup = new Uint32Array(0); // property -> its message number (0: none)
  let grouped = false;
  const groupClosed = new Set();
  let propertyDisplay = new Int32Array(0); // property, or -(g + 1) for the head of group g
  let propertiesShown = 0;
  let sort = { column: null, descending: false };
  let filter = '';
  let reading = 0;

  const format = {
    bytes(n) {
      if (n < 1024) return `${n} bytes`;
      if (n < 1048576) return `${(n / 1024).toFixed(1)} KiB (${n.toLocaleString('en')} bytes)`;
      return `${(n / 1048576).toFixed(1)} MiB (${n.toLocaleString('en')} bytes)`;
    },
    ms: (t) => (t < 10 ? `${t.toFixed(1)} ms` : `${Math.round(t).toLocaleString('en')} ms`),
    count: (n, one, many) => `${n.toLocaleString('en')} ${n === 1 ? one : many}`,
  };

  function show(id, visible) {
    $(id).hidden = !visible;
  }

  // The message box: parts are strings (shown as text) or [text] (shown strong).
  function say(parts, error = false) {
    const box = $('message');
    box.textContent = '';
    for (const part of parts) {
      if (typeof part === 'string') {
        box.append(part);
      } else {
        const strong = document.createElement('strong');
        strong.textContent = part[0];
        box.append(strong);
      }
    }
    box.classList.toggle('error', error);
    show('message', true);
  }

  const element = (tag, className, text) => {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  };

  // ---- Work in slices ----
  const yieldToPage = () => new Promise((resolve) => setTimeout(resolve, 0));
  // Runs a generator to its end, yielding to the page whenever a slice has
  // taken SLICE_MS; its return value is the result.
  async function sliced(steps, ticket) {
    let began = performance.now();
    for (;;) {
      const { done, value } = steps.next();
      if (done) return value;
      if (ticket !== undefined && ticket !== listing) throw new Error('superseded');
      if (performance.now() - began > SLICE_MS) {
        await yieldToPage();
        began = performance.now();
      }
    }
  }

  // A stable merge sort that yields every few hundred steps: sorted runs
  // of 256, then merged pairwise.
  function* sortSteps(items, before) {
    const n = items.length;
    const RUN = 256;
    const compare = (a, b) => (before(a, b) ? -1 : before(b, a) ? 1 : 0);
    for (let lo = 0; lo < n; lo += RUN) {
      const run = items.slice(lo, lo + RUN).sort(compare);
      for (let k = 0; k < run.length; k++) items[lo + k] = run[k];
      yield;
    }
    let from = items;
    let to = new Array(n);
    for (let width = RUN; width < n; width *= 2) {
      for (let lo = 0; lo < n; lo += 2 * width) {
        const mid = Math.min(lo + width, n);
        const hi = Math.min(lo + 2 * width, n);
        let i = lo;
        let j = mid;
        for (let k = lo; k < hi; k++) {
          to[k] = i < mid && (j >= hi || !before(from[j], from[i])) ? from[i++] : from[j++];
          if ((k & 511) === 0) yield;
        }
      }
      [from, to] = [to, from];
    }
    return from;
  }

  // ---- Files ----
  let listing = 0;
  const hiddenPath = (name) => name.split('/').some((part) => part.startsWith('.'));

  // The files of a file list (an input's or a drop's), named by their path
  // in a chosen folder; names beginning with a dot left out for a folder.
  function* listSteps(list, folder) {
    const found = [];
    for (let i = 0; i < list.length; i++) {
      const file = list[i];
      const name = file.webkitRelativePath || file.name;
      if (!folder || !hiddenPath(name)) found.push({ name, file });
      if ((i & 255) === 255) {
        $('files-count').textContent = `listing ${(i + 1).toLocaleString('en')} of ${list.length.toLocaleString('en')}…`;
        yield;
      }
    }
    return found;
  }

  async function setFiles(list, folder) {
    const ticket = ++listing;
    show('files', list.length > 1);
    $('files-count').textContent = `listing ${list.length.toLocaleString('en')}…`;
    try {
      const found = Array.isArray(list) ? list : await sliced(listSteps(list, folder), ticket);
      $('files-count').textContent = `sorting ${found.length.toLocaleString('en')}…`;
      files = await sliced(sortSteps(found, (a, b) => a.name < b.name), ticket);
    } catch (error) {
      if (error.message === 'superseded') return;
      throw error;
    }
    $('files-count').textContent = files.length.toLocaleString('en');
    $('file-list').style.height = `${files.length * FILE_ROW}px`;
    $('files-scroll').scrollTop = 0;
    currentFile = -1;
    fileCursor = 0;
    show('files', files.length > 1);
    drawFiles();
    if (files.length > 0) openFile(0);
    else say([folder ? 'The folder holds no file to read (names beginning with a dot are left out).' : 'No file chosen.'], true);
  }

  function drawFiles() {
    const box = $('files-scroll');
    const ul = $('file-list');
    const first = Math.max(0, Math.floor(box.scrollTop / FILE_ROW) - 5);
    const last = Math.min(files.length, Math.ceil((box.scrollTop + box.clientHeight) / FILE_ROW) + 5);
    ul.textContent = '';
    for (let i = first; i < last; i++) {
      const li = element('li', '', files[i].name);
      li.title = files[i].name;
      li.dataset.index = String(i);
      li.setAttribute('role', 'option');
      li.style.top = `${i * FILE_ROW}px`;
      if (i === currentFile) li.classList.add('current');
      if (i === fileCursor) {
        li.classList.add('focus');
        li.id = 'file-focus';
      }
      li.setAttribute('aria-selected', i === currentFile ? 'true' : 'false');
      ul.appendChild(li);
    }
    box.setAttribute('aria-activedescendant', fileCursor < last && fileCursor >= first ? 'file-focus' : '');
  }

  $('files-scroll').addEventListener('scroll', () => requestAnimationFrame(drawFiles));
  $('file-list').addEventListener('click', (event) => {
    const li = event.target.closest('li');
    if (li === null) return;
    fileCursor = Number(li.dataset.index);
    openFile(fileCursor);
  });
  $('files-scroll').addEventListener('keydown', (event) => {
    const box = $('files-scroll');
    const page = Math.max(1, Math.floor(box.clientHeight / FILE_ROW) - 1);
    const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page, Home: -Infinity, End: Infinity };
    if (event.key in moves) {
      event.preventDefault();
      fileCursor = Math.max(0, Math.min(files.length - 1, fileCursor + moves[event.key]));
      if (fileCursor * FILE_ROW < box.scrollTop) box.scrollTop = fileCursor * FILE_ROW;
      else if ((fileCursor + 1) * FILE_ROW > box.scrollTop + box.clientHeight) box.scrollTop = (fileCursor + 1) * FILE_ROW - box.clientHeight;
      drawFiles();
    } else if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      if (files.length > 0) openFile(fileCursor);
    }
  });

  async function openFile(i) {
    const { name } = files[i];
    currentFile = i;
    drawFiles();
    const ticket = ++reading;
    show('welcome', false);
    show('panes', false);
    show('summary', false);
    show('raw', false);
    document.body.dataset.state = 'reading';
    const started = performance.now();
    let buffer;
    try {
      const file = await fileOf(files[i]);
      if (ticket !== reading) return;
      say(['Reading ', [name], ` (${format.bytes(file.size)})…`]);
      buffer = await file.arrayBuffer();
    } catch (error) {
      if (ticket !== reading) return;
      say([[name], `: read error: ${error.message}`], true);
      document.body.dataset.state = 'failed';
      return;
    }
    const loaded = performance.now();
    const answer = await ask({ type: 'read', name, buffer }, [buffer]);
    if (ticket !== reading) return;
    if (answer.type === 'failed') {
      if (answer.message === 'empty input') say([[name], ' is empty.'], true);
      else if (answer.kind === 'RangeError') say([[name], ` was not read to its end: the page ran out of memory (${answer.message}); try again, or read it with hl7dump.`], true);
      else if (answer.kind === 'TokenStreamError') say([[name], ` cannot be read: bad token stream: ${answer.message}`], true);
      else say([[name], ` cannot be read: ${answer.message}`], true);
      document.body.dataset.state = 'failed';
      return;
    }
    showDocument(answer.document, { load: loaded - started, started });
  }

  // ---- The document ----
  // Messages: each MSH segment opens one, holding the segments up to the
  // next MSH; named by the file's own MSH lines when the file has as many
  // as the tree (the worker's raw scan), by their number otherwise.
  function findMessages(d) {
    const msh = d.names.indexOf('MSH');
    const found = [];
    messageOf = new Int32Array(d.segments).fill(-1);
    let m = -1;
    for (let i = 0; i < d.segments; i++) {
      if (d.nameIds[i] === msh) {
        m = found.length;
        found.push({ first: i, count: 0, control: '', type: '', time: '' });
      }
      messageOf[i] = m;
      if (m >= 0) found[m].count++;
    }
    if (found.length === d.raw.messages.length) {
      found.forEach((message, k) => Object.assign(message, d.raw.messages[k], { first: message.first, count: message.count }));
    }
    return found;
  }

  // What the rendering leaves out, from the file's own bytes.
  function drawNotice(d) {
    const rendered = new Map();
    for (let i = 0; i < d.segments; i++) {
      const id = d.names[d.nameIds[i]];
      rendered.set(id, (rendered.get(id) ?? 0) + 1);
    }
    const missing = [];
    const fewer = [];
    for (const { id, count } of d.raw.kinds) {
      const shown = rendered.get(id) ?? 0;
      if (shown === 0) missing.push(`${id} ×${count.toLocaleString('en')}`);
      else if (shown < count) fewer.push(`${id}: ${count.toLocaleString('en')} in the file, ${shown.toLocaleString('en')} shown`);
    }
    const box = $('notice');
    box.textContent = '';
    const line = (className, ...parts) => {
      const p = element('p', className);
      p.append(...parts);
      box.appendChild(p);
      return p;
    };
    if (missing.length > 0) {
      const list = element('span', 'kinds', missing.join(', '));
      list.id = 'unrendered';
      line('unrendered', 'Not rendered (in the file, left out of the tree and the properties): ', list);
    }
    if (fewer.length > 0) line('unrendered', `Not every segment rendered: ${fewer.join('; ')}.`);
    const cut = d.raw.cutFields;
    line('limits', 'The tree shows each field as the module renders it: its first 250 bytes, with component '
      + 'separators as spaces and escape sequences (\\.br\\, \\F\\, …) dropped'
      + (cut > 0 ? `; ${format.count(cut, 'field reaches', 'fields reach')} the cut, marked ` : '.'),
    ...(cut > 0 ? [element('span', 'cut', 'cut'), '.'] : []));
  }

  function showDocument(d, { load, started }) {
    doc = d;
    expanded = new Uint8Array(d.segments);
    fieldRows.clear();
    asked.clear();
    hits = new Uint32Array(0);
    hitIndex = -1;
    treeCursor = 0;
    cutValues = new Set(d.raw.cutTexts);
    messages = findMessages(d);
    messageOpen = new Uint8Array(messages.length).fill(1);
    unitItem = new Int32Array(d.segments + messages.length);
    unitRow = new Float64Array(d.segments + messages.length + 1);
    segmentRow = new Float64Array(d.segments);
    $('doc-name').textContent = d.name;
    const facts = [
      ['File', format.bytes(d.fileSize) + (d.gzip ? `, gzip: ${format.bytes(d.bytes)} read` : '')],
      ['Character set', `${d.charset.name} (${d.charset.code})`],
      ['Texts decoded as', d.decoding],
      ['Messages', messages.length.toLocaleString('en')],
      ['Segments', d.segments.toLocaleString('en')],
      ['Properties', d.properties.length.toLocaleString('en')],
      ['Token stream', `${format.bytes(d.tokenBytes)} in ${d.chunkCount.toLocaleString('en')} chunks`],
      ['Load', format.ms(load)],
      ...(d.gzip ? [['Decompress', format.ms(d.timings.decompress)]] : []),
      ['Parse', format.ms(d.timings.parse)],
    ];
    const dl = $('facts');
    dl.textContent = '';
    const fact = (term, value) => {
      const div = document.createElement('div');
      const dd = element('dd', '', value);
      dd.dataset.fact = term;
      div.append(element('dt', '', term), dd);
      dl.appendChild(div);
    };
    for (const [term, value] of facts) fact(term, value);
    drawNotice(d);
    show('summary', true);
    if (d.segments === 0 && d.properties.length === 0) {
      say([[d.name], ` holds no HL7 v2 content: none of its ${format.bytes(d.bytes)}`
        + ' form a segment that the reader knows (MSH, PID, OBX, …).'], true);
      show('panes', false);
      document.body.dataset.state = 'no-hl7';
      return;
    }
    show('message', false);
    show('panes', true);
    rebuildRows();
    $('tree').scrollTop = 0;
    groupProperties();
    sort = { column: null, descending: false };
    applySort();
    fact('Shown', `${format.ms(performance.now() - started)} in all`);
    document.body.dataset.state = 'shown';
    if (query !== '') runSearch();
  }

  function rebuildRows() {
    const n = doc.segments;
    const grouping = messages.length > 1;
    let row = 0;
    units = 0;
    for (let i = 0; i < n; i++) {
      const m = grouping ? messageOf[i] : -1;
      if (m >= 0 && messages[m].first === i) {
        unitItem[units] = -(m + 1);
        unitRow[units++] = row++;
      }
      if (m >= 0 && !messageOpen[m]) {
        segmentRow[i] = -1;
        continue;
      }
      unitItem[units] = i;
      unitRow[units++] = row;
      segmentRow[i] = row;
      row += 1 + (expanded[i] ? doc.rows[i] : 0);
    }
    unitRow[units] = row;
    totalRows = row;
    treeCursor = Math.min(treeCursor, Math.max(0, row - 1));
    $('tree-spacer').style.height = `${Math.min(row * ROW, MAX_HEIGHT)}px`;
    $('tree-count').textContent = `${grouping ? `${format.count(messages.length, 'message', 'messages')}, ` : ''}`
      + `${format.count(n, 'segment', 'segments')}, ${format.count(row, 'row', 'rows')}`;
    drawTree();
  }

  // The unit that holds row r: the last one that starts at or before it.
  function unitOfRow(r) {
    let low = 0;
    let high = units - 1;
    while (low < high) {
      const mid = (low + high + 1) >> 1;
      if (unitRow[mid] <= r) low = mid; else high = mid - 1;
    }
    return low;
  }

  // What row r shows: { message } or { segment, sub } (sub 0: the segment's own row).
  function itemAt(r) {
    const u = unitOfRow(r);
    const item = unitItem[u];
    return item < 0 ? { message: -item - 1 } : { segment: item, sub: r - unitRow[u] };
  }

  function highlight(target, text) {
    if (query === '') {
      target.textContent = text;
      return;
    }
    const lower = text.toLowerCase();
    const needle = query.toLowerCase();
    let at = 0;
    target.textContent = '';
    for (let found = lower.indexOf(needle); found >= 0; found = lower.indexOf(needle, at)) {
      if (found > at) target.append(text.slice(at, found));
      target.append(element('mark', '', text.slice(found, found + needle.length)));
      at = found + needle.length;
    }
    if (at < text.length) target.append(text.slice(at));
  }

  const messageMeta = (m) => [m.control, m.type, m.time].filter((s) => s !== '').join(' · ');

  function drawTree() {
    const tree = $('tree');
    const box = $('tree-rows');
    if (doc === null || doc.segments === 0) {
      box.textContent = '';
      return;
    }
    const total = totalRows;
    const grouping = messages.length > 1;
    let first;
    let last;
    if (total * ROW <= MAX_HEIGHT) {
      first = Math.max(0, Math.floor(tree.scrollTop / ROW) - 10);
      last = Math.min(total, Math.ceil((tree.scrollTop + tree.clientHeight) / ROW) + 10);
      box.style.top = `${first * ROW}px`;
    } else {
      // On a scale: the scroll position is a fraction of the rows, drawn from its top.
      first = topRowOnScale(total);
      last = Math.min(total, first + Math.ceil(tree.clientHeight / ROW) + 1);
      box.style.top = `${tree.scrollTop}px`;
    }
    box.textContent = '';
    const want = [];
    const currentHit = hitIndex >= 0 ? hits[hitIndex] : -1;
    let unit = unitOfRow(first);
    for (let r = first; r < last; r++) {
      while (unit + 1 < units && unitRow[unit + 1] <= r) unit++;
      const div = element('div', 'row');
      div.dataset.row = String(r);
      if (r === treeCursor) {
        div.classList.add('focus');
        div.id = 'tree-focus';
      }
      const item = unitItem[unit];
      const sub = r - unitRow[unit];
      if (item < 0) {
        const m = -item - 1;
        div.classList.add('message');
        div.dataset.message = String(m);
        div.setAttribute('role', 'treeitem');
        div.setAttribute('aria-level', '1');
        div.setAttribute('aria-expanded', messageOpen[m] ? 'true' : 'false');
        div.append(element('span', 'twisty', messageOpen[m] ? '▾' : '▸'), element('span', 'name', `Message ${m + 1}`),
          element('span', 'meta', messageMeta(messages[m])), element('span', 'count', format.count(messages[m].count, 'segment', 'segments')));
      } else if (sub === 0) {
        const segment = item;
        div.classList.add('segment');
        div.dataset.segment = String(segment);
        div.setAttribute('role', 'treeitem');
        div.setAttribute('aria-level', grouping && messageOf[segment] >= 0 ? '2' : '1');
        div.setAttribute('aria-expanded', expanded[segment] ? 'true' : 'false');
        if (grouping && messageOf[segment] >= 0) div.style.paddingLeft = `${ROW}px`;
        if (segment === currentHit) div.classList.add('current');
        const name = element('span', 'name');
        highlight(name, doc.names[doc.nameIds[segment]]);
        div.append(element('span', 'twisty', doc.rows[segment] === 0 ? '' : expanded[segment] ? '▾' : '▸'), name);
      } else {
        const segment = item;
        const rows = fieldRows.get(segment);
        div.dataset.segment = String(segment);
        if (rows === undefined) {
          div.textContent = '…';
          div.dataset.loading = '1';
          if (!asked.has(segment)) want.push(segment);
        } else {
          const field = rows[sub - 1];
          const indent = field.depth + (grouping && messageOf[segment] >= 0 ? 1 : 0);
          div.style.paddingLeft = `${indent * ROW}px`;
          div.dataset.depth = String(field.depth);
          const label = element('span', 'label');
          highlight(label, field.name);
          div.append(label);
          if (field.text !== null) {
            const text = element('span', 'text');
            highlight(text, field.text);
            div.append(text);
          }
          if (field.cut) {
            const mark = element('span', 'cut', 'cut');
            mark.title = 'The field is longer than 250 bytes: this is its start.';
            div.append(mark);
            div.dataset.cut = '1';
          }
        }
      }
      box.appendChild(div);
    }
    tree.setAttribute('aria-activedescendant', treeCursor >= first && treeCursor < last ? 'tree-focus' : '');
    drawDetail();
    if (want.length > 0) fetchRows(want);
  }

  // The row under the tree's cursor in full, wrapped: the tree cuts long rows.
  function drawDetail() {
    const box = $('tree-detail');
    box.textContent = '';
    if (doc === null || totalRows === 0) return;
    const at = itemAt(treeCursor);
    if (at.message !== undefined) {
      const m = messages[at.message];
      box.append(element('strong', '', `Message ${at.message + 1}`), ` ${messageMeta(m)}`);
      return;
    }
    const name = doc.names[doc.nameIds[at.segment]];
    if (at.sub === 0) {
      box.append(element('strong', '', name), ` segment ${at.segment + 1}, ${format.count(doc.rows[at.segment], 'element', 'elements')}`);
      return;
    }
    const rows = fieldRows.get(at.segment);
    if (rows === undefined) return;
    const field = rows[at.sub - 1];
    box.append(element('strong', '', `${name} › ${field.name}`), field.text === null ? '' : `: ${field.text}`);
    if (field.cut) box.append(' ', element('span', 'cut', 'cut at 250 bytes'));
  }

  function topRowOnScale(total) {
    const tree = $('tree');
    const visible = Math.floor(tree.clientHeight / ROW);
    const room = Math.max(1, tree.scrollHeight - tree.clientHeight);
    return Math.max(0, Math.min(total - visible, Math.round((tree.scrollTop / room) * (total - visible))));
  }

  // Scrolls so that row r is near the top.
  function scrollToRow(r) {
    const tree = $('tree');
    const top = Math.max(0, r - 2);
    if (totalRows * ROW <= MAX_HEIGHT) {
      tree.scrollTop = top * ROW;
    } else {
      const visible = Math.floor(tree.clientHeight / ROW);
      tree.scrollTop = (top / Math.max(1, totalRows - visible)) * (tree.scrollHeight - tree.clientHeight);
    }
  }

  // Scrolls as little as needed for row r to be in view.
  function revealRow(r) {
    const tree = $('tree');
    if (totalRows * ROW > MAX_HEIGHT) {
      const first = topRowOnScale(totalRows);
      if (r < first || r >= first + Math.floor(tree.clientHeight / ROW)) scrollToRow(r);
      return;
    }
    if (r * ROW < tree.scrollTop) tree.scrollTop = r * ROW;
    else if ((r + 1) * ROW > tree.scrollTop + tree.clientHeight) tree.scrollTop = (r + 1) * ROW - tree.clientHeight;
  }

  async function fetchRows(segments) {
    for (const s of segments) asked.add(s);
    const shown = doc;
    const answer = await ask({ type: 'rows', segments });
    if (shown !== doc) return;
    for (const [s, rows] of Object.entries(answer.rows)) fieldRows.set(Number(s), rows);
    drawTree();
  }

  function toggle(segment, open = !expanded[segment]) {
    if (doc.rows[segment] === 0) return;
    expanded[segment] = open ? 1 : 0;
    rebuildRows();
  }

  function toggleMessage(m, open = !messageOpen[m]) {
    messageOpen[m] = open ? 1 : 0;
    rebuildRows();
  }

  function moveCursor(r) {
    treeCursor = Math.max(0, Math.min(totalRows - 1, r));
    revealRow(treeCursor);
    drawTree();
  }

  $('tree').addEventListener('click', (event) => {
    const row = event.target.closest('.row');
    if (row === null) return;
    treeCursor = Number(row.dataset.row);
    if (row.classList.contains('message')) toggleMessage(Number(row.dataset.message));
    else if (row.classList.contains('segment')) toggle(Number(row.dataset.segment));
    else drawTree();
  });
  $('tree').addEventListener('keydown', (event) => {
    if (doc === null || totalRows === 0) return;
    const tree = $('tree');
    const page = Math.max(1, Math.floor(tree.clientHeight / ROW) - 1);
    const at = itemAt(treeCursor);
    const open = at.message !== undefined ? messageOpen[at.message] : at.sub === 0 && expanded[at.segment];
    const steps = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
    if (event.key in steps) {
      moveCursor(treeCursor + steps[event.key]);
    } else if (event.key === 'Home') {
      moveCursor(0);
    } else if (event.key === 'End') {
      moveCursor(totalRows - 1);
    } else if (event.key === 'Enter' || event.key === ' ') {
      if (at.message !== undefined) toggleMessage(at.message);
      else if (at.sub === 0) toggle(at.segment);
    } else if (event.key === 'ArrowRight') {
      if (at.sub > 0 || open || (at.segment !== undefined && doc.rows[at.segment] === 0)) moveCursor(treeCursor + 1);
      else if (at.message !== undefined) toggleMessage(at.message, true);
      else toggle(at.segment, true);
    } else if (event.key === 'ArrowLeft') {
      if (open && at.message !== undefined) toggleMessage(at.message, false);
      else if (open) toggle(at.segment, false);
      else if (at.sub > 0) moveCursor(segmentRow[at.segment]);
      else if (at.segment !== undefined && messages.length > 1 && messageOf[at.segment] >= 0) {
        moveCursor(unitRow[unitOfRow(segmentRow[messages[messageOf[at.segment]].first]) - 1]);
      }
    } else {
      return;
    }
    event.preventDefault();
  });
  let drawPending = false;
  $('tree').addEventListener('scroll', () => {
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(() => {
      drawPending = false;
      drawTree();
    });
  });
  window.addEventListener('resize', () => {
    if (doc !== null) drawTree();
    drawFiles();
  });
  const setAll = (open) => {
    if (doc === null) return;
    expanded.fill(open);
    messageOpen.fill(1);
    rebuildRows();
  };
  $('expand-all').addEventListener('click', () => setAll(1));
  $('collapse-all').addEventListener('click', () => {
    setAll(0);
    if (messages.length > 1) {
      messageOpen.fill(0);
      rebuildRows();
    }
  });

  // ---- Properties ----
  // A batch's property keys begin with msgN: (its message's number);
  // grouped by that number, in numeric order, each group in the module's
  // export order.
  function groupProperties() {
    const props = doc.properties;
    propertyGroup = new Uint32Array(props.length);
    const seen = new Set();
    for (let i = 0; i < props.length; i++) {
      const key = props[i].key;
      let n = 0;
      if (key.startsWith('msg')) {
        let k = 3;
        while (k < key.length && key.charCodeAt(k) >= 48 && key.charCodeAt(k) <= 57) n = n * 10 + key.charCodeAt(k++) - 48;
        if (k === 3 || key[k] !== ':') n = 0;
      }
      propertyGroup[i] = n;
      seen.add(n);
    }
    grouped = seen.size > 1;
    groupClosed.clear();
  }

  function groupLabel(g) {
    if (g === 0) return 'Document';
    const m = messages[g - 1];
    return m === undefined ? `Message ${g}` : `Message ${g} · ${messageMeta(m)}`;
  }

  function applySort() {
    const props = doc.properties;
    const order = props.map((_, i) => i);
    const c = sort.column;
    const sign = sort.descending ? -1 : 1;
    order.sort((a, b) => {
      if (grouped && propertyGroup[a] !== propertyGroup[b]) return propertyGroup[a] - propertyGroup[b];
      if (c !== null) {
        const x = props[a][c] ?? '';
        const y = props[b][c] ?? '';
        if (x !== y) return x < y ? -sign : sign;
      }
      return a - b;
    });
    for (const th of document.querySelectorAll('#props th')) {
      const state = th.dataset.sort === sort.column ? (sort.descending ? 'descending' : 'ascending') : 'none';
      th.setAttribute('aria-sort', state);
    }
    const needle = filter.toLowerCase();
    const display = [];
    let lastGroup = -1;
    let matching = 0;
    for (const i of order) {
      const p = props[i];
      if (needle !== '' && !p.key.toLowerCase().includes(needle) && !(p.value ?? '').toLowerCase().includes(needle)) continue;
      matching++;
      const g = propertyGroup[i];
      if (grouped && g !== lastGroup) {
        display.push(-(g + 1));
        lastGroup = g;
      }
      if (!grouped || !groupClosed.has(g)) display.push(i);
    }
    propertyDisplay = Int32Array.from(display);
    $('props-body').textContent = '';
    propertiesShown = 0;
    $('props-count').textContent = needle === '' ? props.length.toLocaleString('en')
      : `${matching.toLocaleString('en')} of ${props.length.toLocaleString('en')}`;
    drawProperties();
  }

  function drawProperties() {
    const props = doc.properties;
    const body = $('props-body');
    const rows = document.createDocumentFragment();
    let drawn = 0;
    let k = propertiesShown;
    for (; k < propertyDisplay.length && drawn < PROPERTY_PAGE; k++) {
      const entry = propertyDisplay[k];
      const tr = document.createElement('tr');
      tr.tabIndex = -1;
      if (entry < 0) {
        const g = -entry - 1;
        tr.className = 'group';
        tr.dataset.group = String(g);
        tr.setAttribute('aria-expanded', groupClosed.has(g) ? 'false' : 'true');
        const th = element('th', '', `${groupClosed.has(g) ? '▸' : '▾'} ${groupLabel(g)}`);
        th.colSpan = 2;
        th.scope = 'rowgroup';
        tr.appendChild(th);
      } else {
        const p = props[entry];
        const key = element('td');
        const value = element('td');
        highlight(key, p.key);
        if (p.value === null) value.textContent = '(no value)'; else highlight(value, p.value);
        if (p.value !== null && cutValues.has(p.value)) {
          // Marked by the style (.cut-value::after): the cell's text stays the value.
          value.classList.add('cut-value');
          value.title = 'The field is longer than 250 bytes: this is its start.';
          tr.dataset.cut = '1';
        }
        tr.append(key, value);
        drawn++;
      }
      rows.appendChild(tr);
    }
    body.appendChild(rows);
    if (propertiesShown === 0 && body.firstElementChild) body.firstElementChild.tabIndex = 0;
    propertiesShown = k;
    const more = $('props-more');
    const left = propertyDisplay.length - propertiesShown;
    more.hidden = left <= 0;
    more.textContent = `Show more (${left.toLocaleString('en')} rows left)`;
  }

  $('props-more').addEventListener('click', drawProperties);
  for (const th of document.querySelectorAll('#props th')) {
    const sortBy = () => {
      if (doc === null) return;
      const column = th.dataset.sort;
      if (sort.column === column && !sort.descending) sort.descending = true;
      else if (sort.column === column) sort = { column: null, descending: false };
      else sort = { column, descending: false };
      applySort();
    };
    th.addEventListener('click', sortBy);
    th.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' && event.key !== ' ') return;
      event.preventDefault();
      sortBy();
    });
  }
  const toggleGroup = (tr) => {
    const g = Number(tr.dataset.group);
    if (groupClosed.has(g)) groupClosed.delete(g); else groupClosed.add(g);
    applySort();
    const again = $('props-body').querySelector(`tr[data-group="${g}"]`);
    if (again) focusRow(again);
  };
  function focusRow(tr) {
    for (const other of $('props-body').querySelectorAll('tr[tabindex="0"]')) other.tabIndex = -1;
    tr.tabIndex = 0;
    tr.focus();
  }
  $('props-body').addEventListener('click', (event) => {
    const tr = event.target.closest('tr');
    if (tr === null) return;
    if (tr.classList.contains('group')) toggleGroup(tr); else focusRow(tr);
  });
  $('props-body').addEventListener('keydown', (event) => {
    const tr = event.target.closest('tr');
    if (tr === null) return;
    let target = null;
    if (event.key === 'ArrowDown') {
      if (tr.nextElementSibling === null && !$('props-more').hidden) drawProperties();
      target = tr.nextElementSibling;
    } else if (event.key === 'ArrowUp') {
      target = tr.previousElementSibling;
    } else if (event.key === 'Home') {
      target = tr.parentElement.firstElementChild;
    } else if (event.key === 'End') {
      target = tr.parentElement.lastElementChild;
    } else if ((event.key === 'Enter' || event.key === ' ') && tr.classList.contains('group')) {
      toggleGroup(tr);
    } else {
      return;
    }
    event.preventDefault();
    if (target !== null) focusRow(target);
  });
  let filterTimer = 0;
  $('props-filter').addEventListener('input', () => {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(() => {
      filter = $('props-filter').value.trim();
      if (doc !== null) applySort();
    }, 200);
  });

  // ---- Search ----
  let searchTimer = 0;
  let searchTicket = 0;
  async function runSearch() {
    const ticket = ++searchTicket;
    const q = query;
    if (doc === null) return;
    if (q === '') {
      hits = new Uint32Array(0);
      hitIndex = -1;
      rawHits = { lines: 0, shown: [] };
      $('search-status').textContent = '';
      show('raw-show', false);
      show('raw', false);
      drawTree();
      applySort();
      return;
    }
    $('search-status').textContent = 'searching…';
    const answer = await ask({ type: 'search', query: q });
    if (ticket !== searchTicket) return;
    hits = answer.segments;
    hitIndex = -1;
    rawHits = answer.raw ?? { lines: 0, shown: [] };
    const lines = format.count(rawHits.lines, 'line', 'lines');
    if (hits.length > 0) {
      $('search-status').textContent = `${answer.matches.toLocaleString('en')} in ${hits.length.toLocaleString('en')} segments`;
    } else if (rawHits.lines > 0) {
      $('search-status').textContent = `no match in the rendering; in the file, not in the rendering: ${lines}`;
    } else {
      $('search-status').textContent = 'no match';
    }
    $('raw-show').textContent = `Show the ${lines} of the file`;
    show('raw-show', rawHits.lines > 0);
    if (!$('raw').hidden) drawRaw();
    applySort();
    if (hits.length > 0) step(1); else drawTree();
  }

  function step(direction) {
    if (hits.length === 0) return;
    hitIndex = (hitIndex + direction + hits.length) % hits.length;
    const segment = hits[hitIndex];
    const m = messageOf[segment];
    if (messages.length > 1 && m >= 0 && !messageOpen[m]) messageOpen[m] = 1;
    if (!expanded[segment] && doc.rows[segment] > 0) expanded[segment] = 1;
    rebuildRows();
    treeCursor = segmentRow[segment];
    scrollToRow(segmentRow[segment]);
    drawTree();
    $('search-status').dataset.at = String(hitIndex + 1);
  }

  // The raw lines that hold the search, as the file has them.
  function drawRaw() {
    const list = $('raw-list');
    list.textContent = '';
    for (const { line, text, cut } of rawHits.shown) {
      const li = element('li');
      li.tabIndex = -1;
      li.append(element('span', 'line-no', `line ${line.toLocaleString('en')}`));
      const code = element('code');
      highlight(code, text);
      li.append(code);
      if (cut) li.append(element('span', 'cut', 'line cut here'));
      list.appendChild(li);
    }
    $('raw-count').textContent = rawHits.lines > rawHits.shown.length
      ? `the first ${rawHits.shown.length} of ${rawHits.lines.toLocaleString('en')} lines` : format.count(rawHits.lines, 'line', 'lines');
    show('raw', true);
  }
  $('raw-show').addEventListener('click', () => {
    drawRaw();
    const first = $('raw-list').firstElementChild;
    if (first) first.focus();
  });
  $('raw-close').addEventListener('click', () => {
    show('raw', false);
    $('search').focus();
  });
  $('raw-list').addEventListener('keydown', (event) => {
    const li = event.target.closest('li') ?? $('raw-list').firstElementChild;
    if (li === null) return;
    const target = { ArrowDown: li.nextElementSibling, ArrowUp: li.previousElementSibling }[event.key];
    if (event.key === 'Escape') {
      $('raw-close').click();
    } else if (target !== undefined) {
      if (target !== null) target.focus();
    } else {
      return;
    }
    event.preventDefault();
  });

  $('search').addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      query = $('search').value.trim();
      runSearch();
    }, 250);
  });
  $('search').addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      step(event.key === 'ArrowUp' || (event.key === 'Enter' && event.shiftKey) ? -1 : 1);
    } else if (event.key === 'Escape' && doc !== null) {
      $('tree').focus();
    }
  });
  $('search-next').addEventListener('click', () => step(1));
  $('search-prev').addEventListener('click', () => step(-1));
  // '/' anywhere but in a text field goes to the search.
  document.addEventListener('keydown', (event) => {
    if (event.key !== '/' || event.ctrlKey || event.metaKey || event.altKey) return;
    if (event.target instanceof HTMLInputElement || event.target instanceof HTMLTextAreaElement) return;
    event.preventDefault();
    $('search').focus();
    $('search').select();
  });

  // ---- Opening: inputs and drops ----
  $('file-input').addEventListener('change', (event) => setFiles(event.target.files, false));
  $('folder-input').addEventListener('change', (event) => setFiles(event.target.files, true));

  // A dropped folder is read through its entries, names beginning with a
  // dot left out; a file's File is asked for only when it is opened.
  async function entryFiles(entry, prefix, found) {
    if (entry.isFile) {
      found.push({ name: prefix + entry.name, entry });
      return;
    }
    const reader = entry.createReader();
    for (;;) {
      const entries = await new Promise((resolve) => reader.readEntries(resolve, () => resolve([])));
      if (entries.length === 0) return;
      for (const child of entries) {
        if (!child.name.startsWith('.')) await entryFiles(child, `${prefix}${entry.name}/`, found);
      }
      $('files-count').textContent = `listing ${found.length.toLocaleString('en')}…`;
    }
  }
  const fileOf = (item) => (item.file !== undefined ? Promise.resolve(item.file)
    : new Promise((resolve, reject) => item.entry.file(resolve, reject)));

  let dragDepth = 0;
  window.addEventListener('dragenter', (event) => {
    event.preventDefault();
    dragDepth++;
    show('drop', true);
  });
  window.addEventListener('dragleave', () => {
    if (--dragDepth <= 0) show('drop', false);
  });
  window.addEventListener('dragover', (event) => event.preventDefault());
  window.addEventListener('drop', async (event) => {
    event.preventDefault();
    dragDepth = 0;
    show('drop', false);
    const items = Array.from(event.dataTransfer.items ?? []);
    const entries = items.map((item) => (item.webkitGetAsEntry ? item.webkitGetAsEntry() : null));
    if (entries.length > 0 && entries.every((e) => e !== null)) {
      show('files', true);
      const found = [];
      for (const entry of entries) await entryFiles(entry, '', found);
      setFiles(found, true);
    } else {
      setFiles(event.dataTransfer.files, false);
    }
  });
  document.body.dataset.state = 'ready';
})();
