// The viewer page: files come in through the file inputs or a drop, are
// read by the worker (worker.js, started from the source block in this
// page), and shown as a tree of segments that unfold into their fields,
// with the properties as a sortable table. The tree draws only the rows in
// view; a segment's fields are asked of the worker when it is first shown.
(() => {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const ROW = 22; // px, as --row in the style
  const PROPERTY_PAGE = 1000;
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
  let doc = null;          // what the worker said about the document
  let expanded = new Uint8Array(0);
  let rowStart = new Float64Array(1); // first row of each segment, and the total
  const fieldRows = new Map();        // segment -> its rows, once the worker gave them
  const asked = new Set();
  let query = '';
  let hits = new Uint32Array(0);      // segments with a match, in order
  let hitIndex = -1;
  let propertyOrder = [];
  let propertiesShown = 0;
  let sort = { column: null, descending: false };
  let reading = 0;

  const format = {
    bytes(n) {
      if (n < 1024) return `${n} bytes`;
      if (n < 1048576) return `${(n / 1024).toFixed(1)} KiB (${n.toLocaleString('en')} bytes)`;
      return `${(n / 1048576).toFixed(1)} MiB (${n.toLocaleString('en')} bytes)`;
    },
    ms: (t) => (t < 10 ? `${t.toFixed(1)} ms` : `${Math.round(t).toLocaleString('en')} ms`),
  };

  function show(id, visible) {
    $(id).hidden = !visible;
  }

  function say(html, error = false) {
    const box = $('message');
    box.innerHTML = html;
    box.classList.toggle('error', error);
    show('message', true);
  }

  const escapeHtml = (s) => s.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }[c]));

  // ---- Files ----
  function setFiles(list) {
    files = list.filter((f) => f.file.size >= 0).sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    const ul = $('file-list');
    ul.textContent = '';
    files.forEach((f, i) => {
      const li = document.createElement('li');
      li.textContent = f.name;
      li.title = f.name;
      li.dataset.index = String(i);
      li.addEventListener('click', () => openFile(i));
      ul.appendChild(li);
    });
    show('files', files.length > 1);
    if (files.length > 0) openFile(0);
  }

  async function openFile(i) {
    const { name, file } = files[i];
    for (const li of $('file-list').children) li.classList.toggle('current', li.dataset.index === String(i));
    const ticket = ++reading;
    show('welcome', false);
    show('panes', false);
    show('summary', false);
    say(`Reading <strong>${escapeHtml(name)}</strong> (${format.bytes(file.size)})…`);
    const started = performance.now();
    let buffer;
    try {
      buffer = await file.arrayBuffer();
    } catch (error) {
      say(`<strong>${escapeHtml(name)}</strong> cannot be read: ${escapeHtml(error.message)}`, true);
      return;
    }
    const loaded = performance.now();
    const answer = await ask({ type: 'read', name, buffer }, [buffer]);
    if (ticket !== reading) return;
    if (answer.type === 'failed') {
      const why = answer.message === 'empty input' ? 'is empty' : `cannot be read: ${escapeHtml(answer.message)}`;
      say(`<strong>${escapeHtml(name)}</strong> ${why}.`, true);
      document.body.dataset.state = 'failed';
      return;
    }
    showDocument(answer.document, { load: loaded - started, started });
  }

  // ---- The document ----
  function showDocument(d, { load, started }) {
    doc = d;
    expanded = new Uint8Array(d.segments);
    fieldRows.clear();
    asked.clear();
    hits = new Uint32Array(0);
    hitIndex = -1;
    $('doc-name').textContent = d.name;
    const facts = [
      ['File', format.bytes(d.fileSize) + (d.gzip ? `, gzip: ${format.bytes(d.bytes)} read` : '')],
      ['Character set', `${d.charset.name} (${d.charset.code})`],
      ['Texts decoded as', d.decoding],
      ['Segments', d.segments.toLocaleString('en')],
      ['Properties', d.properties.length.toLocaleString('en')],
      ['Token stream', `${format.bytes(d.tokenBytes)} in ${d.chunkCount.toLocaleString('en')} chunks`],
      ['Load', format.ms(load)],
      ...(d.gzip ? [['Decompress', format.ms(d.timings.decompress)]] : []),
      ['Parse', format.ms(d.timings.parse)],
    ];
    const dl = $('facts');
    dl.textContent = '';
    for (const [term, value] of facts) {
      const div = document.createElement('div');
      const dt = document.createElement('dt');
      const dd = document.createElement('dd');
      dt.textContent = term;
      dd.textContent = value;
      dd.dataset.fact = term;
      div.append(dt, dd);
      dl.appendChild(div);
    }
    show('summary', true);
    if (d.segments === 0 && d.properties.length === 0) {
      say(`<strong>${escapeHtml(d.name)}</strong> holds no HL7 v2 content: none of its ${format.bytes(d.bytes)}`
        + ' form a segment that the reader knows (MSH, PID, OBX, …).', true);
      show('panes', false);
      document.body.dataset.state = 'no-hl7';
      return;
    }
    show('message', false);
    show('panes', true);
    rebuildRows();
    $('tree').scrollTop = 0;
    propertyOrder = d.properties.map((_, i) => i);
    sort = { column: null, descending: false };
    applySort();
    const rendered = performance.now();
    const dd = document.createElement('div');
    dd.innerHTML = '<dt>Shown</dt><dd data-fact="Shown"></dd>';
    dd.querySelector('dd').textContent = format.ms(rendered - started) + ' in all';
    dl.appendChild(dd);
    document.body.dataset.state = 'shown';
    if (query !== '') runSearch();
  }

  function rebuildRows() {
    const n = doc.segments;
    rowStart = new Float64Array(n + 1);
    let row = 0;
    for (let i = 0; i < n; i++) {
      rowStart[i] = row;
      row += 1 + (expanded[i] ? doc.rows[i] : 0);
    }
    rowStart[n] = row;
    $('tree-spacer').style.height = `${Math.min(row * ROW, MAX_HEIGHT)}px`;
    $('tree-count').textContent = `${n.toLocaleString('en')} segments, ${row.toLocaleString('en')} rows`;
    drawTree();
  }

  // The segment that holds row r: the last one that starts at or before it.
  function segmentOfRow(r) {
    let low = 0;
    let high = doc.segments - 1;
    while (low < high) {
      const mid = (low + high + 1) >> 1;
      if (rowStart[mid] <= r) low = mid; else high = mid - 1;
    }
    return low;
  }

  function highlight(element, text) {
    if (query === '') {
      element.textContent = text;
      return;
    }
    const lower = text.toLowerCase();
    const needle = query.toLowerCase();
    let at = 0;
    element.textContent = '';
    for (let found = lower.indexOf(needle); found >= 0; found = lower.indexOf(needle, at)) {
      if (found > at) element.append(text.slice(at, found));
      const mark = document.createElement('mark');
      mark.textContent = text.slice(found, found + needle.length);
      element.append(mark);
      at = found + needle.length;
    }
    if (at < text.length) element.append(text.slice(at));
  }

  function drawTree() {
    const tree = $('tree');
    const box = $('tree-rows');
    if (doc === null || doc.segments === 0) {
      box.textContent = '';
      return;
    }
    const total = rowStart[doc.segments];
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
    let segment = segmentOfRow(first);
    for (let r = first; r < last; r++) {
      while (segment + 1 < doc.segments && rowStart[segment + 1] <= r) segment++;
      const div = document.createElement('div');
      div.className = 'row';
      div.dataset.row = String(r);
      const sub = r - rowStart[segment];
      if (sub === 0) {
        div.classList.add('segment');
        div.dataset.segment = String(segment);
        div.setAttribute('role', 'treeitem');
        div.setAttribute('aria-expanded', expanded[segment] ? 'true' : 'false');
        if (segment === currentHit) div.classList.add('current');
        const twisty = document.createElement('span');
        twisty.className = 'twisty';
        twisty.textContent = doc.rows[segment] === 0 ? '' : expanded[segment] ? '▾' : '▸';
        const name = document.createElement('span');
        name.className = 'name';
        highlight(name, doc.names[doc.nameIds[segment]]);
        div.append(twisty, name);
      } else {
        const rows = fieldRows.get(segment);
        div.dataset.segment = String(segment);
        if (rows === undefined) {
          div.textContent = '…';
          div.dataset.loading = '1';
          if (!asked.has(segment)) want.push(segment);
        } else {
          const field = rows[sub - 1];
          div.style.paddingLeft = `${field.depth * 22}px`;
          div.dataset.depth = String(field.depth);
          const label = document.createElement('span');
          label.className = 'label';
          highlight(label, field.name);
          div.append(label);
          if (field.text !== null) {
            const text = document.createElement('span');
            text.className = 'text';
            highlight(text, field.text);
            div.append(text);
          }
        }
      }
      box.appendChild(div);
    }
    if (want.length > 0) fetchRows(want);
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
    const total = rowStart[doc.segments];
    const top = Math.max(0, r - 2);
    if (total * ROW <= MAX_HEIGHT) {
      tree.scrollTop = top * ROW;
    } else {
      const visible = Math.floor(tree.clientHeight / ROW);
      tree.scrollTop = (top / Math.max(1, total - visible)) * (tree.scrollHeight - tree.clientHeight);
    }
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

  $('tree').addEventListener('click', (event) => {
    const row = event.target.closest('.row.segment');
    if (row !== null) toggle(Number(row.dataset.segment));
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
  window.addEventListener('resize', () => doc !== null && drawTree());
  $('expand-all').addEventListener('click', () => {
    if (doc === null) return;
    expanded.fill(1);
    rebuildRows();
  });
  $('collapse-all').addEventListener('click', () => {
    if (doc === null) return;
    expanded.fill(0);
    rebuildRows();
  });

  // ---- Properties ----
  function applySort() {
    const props = doc.properties;
    propertyOrder = props.map((_, i) => i);
    if (sort.column !== null) {
      const c = sort.column;
      const sign = sort.descending ? -1 : 1;
      propertyOrder.sort((a, b) => {
        const x = props[a][c] ?? '';
        const y = props[b][c] ?? '';
        return x < y ? -sign : x > y ? sign : a - b;
      });
    }
    for (const th of document.querySelectorAll('#props th')) {
      const state = th.dataset.sort === sort.column ? (sort.descending ? 'descending' : 'ascending') : 'none';
      th.setAttribute('aria-sort', state);
    }
    $('props-body').textContent = '';
    propertiesShown = 0;
    $('props-count').textContent = `${props.length.toLocaleString('en')}`;
    drawProperties();
  }

  function drawProperties() {
    const props = doc.properties;
    const body = $('props-body');
    const end = Math.min(props.length, propertiesShown + PROPERTY_PAGE);
    const rows = document.createDocumentFragment();
    for (let k = propertiesShown; k < end; k++) {
      const p = props[propertyOrder[k]];
      const tr = document.createElement('tr');
      const key = document.createElement('td');
      const value = document.createElement('td');
      highlight(key, p.key);
      if (p.value === null) value.textContent = '(no value)'; else highlight(value, p.value);
      tr.append(key, value);
      rows.appendChild(tr);
    }
    body.appendChild(rows);
    propertiesShown = end;
    const more = $('props-more');
    more.hidden = propertiesShown >= props.length;
    more.textContent = `Show ${Math.min(PROPERTY_PAGE, props.length - propertiesShown).toLocaleString('en')} more of ${(props.length - propertiesShown).toLocaleString('en')}`;
  }

  $('props-more').addEventListener('click', drawProperties);
  for (const th of document.querySelectorAll('#props th')) {
    th.addEventListener('click', () => {
      if (doc === null) return;
      const column = th.dataset.sort;
      if (sort.column === column && !sort.descending) sort.descending = true;
      else if (sort.column === column) sort = { column: null, descending: false };
      else sort = { column, descending: false };
      applySort();
    });
  }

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
      $('search-status').textContent = '';
      drawTree();
      applySort();
      return;
    }
    $('search-status').textContent = 'searching…';
    const answer = await ask({ type: 'search', query: q });
    if (ticket !== searchTicket) return;
    hits = answer.segments;
    hitIndex = -1;
    $('search-status').textContent = hits.length === 0 ? 'no match'
      : `${answer.matches.toLocaleString('en')} in ${hits.length.toLocaleString('en')} segments`;
    applySort();
    if (hits.length > 0) step(1); else drawTree();
  }

  function step(direction) {
    if (hits.length === 0) return;
    hitIndex = (hitIndex + direction + hits.length) % hits.length;
    const segment = hits[hitIndex];
    if (!expanded[segment]) toggle(segment, true);
    scrollToRow(rowStart[segment]);
    drawTree();
    $('search-status').dataset.at = String(hitIndex + 1);
  }

  $('search').addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      query = $('search').value.trim();
      runSearch();
    }, 250);
  });
  $('search').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') step(event.shiftKey ? -1 : 1);
  });
  $('search-next').addEventListener('click', () => step(1));
  $('search-prev').addEventListener('click', () => step(-1));

  // ---- Opening: inputs and drops ----
  const fromInput = (input) => Array.from(input.files, (file) => ({ name: file.webkitRelativePath || file.name, file }));
  $('file-input').addEventListener('change', (event) => setFiles(fromInput(event.target)));
  $('folder-input').addEventListener('change', (event) => setFiles(fromInput(event.target)
    .filter((f) => !f.name.split('/').some((part) => part.startsWith('.')))));

  // A dropped folder is read through its entries, names beginning with a dot left out.
  function entryFiles(entry, prefix) {
    return new Promise((resolve) => {
      if (entry.isFile) {
        entry.file((file) => resolve([{ name: prefix + entry.name, file }]), () => resolve([]));
        return;
      }
      const reader = entry.createReader();
      const all = [];
      const more = () => reader.readEntries(async (entries) => {
        if (entries.length === 0) {
          resolve(all);
          return;
        }
        for (const child of entries) {
          if (child.name.startsWith('.')) continue;
          all.push(...await entryFiles(child, `${prefix}${entry.name}/`));
        }
        more();
      }, () => resolve(all));
      more();
    });
  }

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
      const found = [];
      for (const entry of entries) found.push(...await entryFiles(entry, ''));
      setFiles(found);
    } else {
      setFiles(Array.from(event.dataTransfer.files, (file) => ({ name: file.name, file })));
    }
  });
  document.body.dataset.state = 'ready';
})();
