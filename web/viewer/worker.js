// The viewer's worker: reads documents off the page's thread with the
// package's reader (core.js, bundled before this script), whose instance
// keeps the current document's token stream, so that the page holds only
// what it shows.
//
// Messages from the page, each answered with the same id:
//   { type: 'read', id, name, buffer }  -> { type: 'document', ... } or { type: 'failed', message }
//   { type: 'rows', id, segments: [i] } -> { type: 'rows', rows: { i: [{ depth, name, text }] } }
//   { type: 'search', id, query }       -> { type: 'search', segments: Uint32Array, matches, raw }
// The file's own bytes are looked at by raw_scan.js: a document's `raw`
// (segment IDs and counts, messages, values cut), a row's `cut`, and a
// search's `raw` (the raw lines that hold the query).
let compiled = null;

function wasmModule() {
  if (compiled === null) {
    const text = atob(HL7READER_WASM_BASE64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    compiled = new WebAssembly.Module(bytes);
  }
  return compiled;
}

// The document in view: the reader instance that holds its token stream,
// and the document's handle there.
let current = null;

async function readDocument({ name, buffer }) {
  const started = performance.now();
  let bytes = new Uint8Array(buffer);
  const fileSize = bytes.length;
  let gzip = false;
  if (bytes.length >= 2 && bytes[0] === 0x1f && bytes[1] === 0x8b) {
    gzip = true;
    bytes = await rawScan.gunzipMembers(bytes);
  }
  const decompressed = performance.now();
  current = null;
  // A fresh instance per document: its memory goes when the document does.
  const core = await Core.instantiate(wasmModule());
  const { handle, summary } = core.open(bytes, 4096);
  const layout = core.layout(handle, summary.segments);
  const nameIds = new Uint16Array(summary.segments);
  const rows = new Uint32Array(summary.segments);
  for (let i = 0; i < summary.segments; i++) {
    nameIds[i] = layout[2 * i];
    rows[i] = layout[2 * i + 1];
  }
  const parsed = performance.now();
  current = { core, handle, segments: summary.segments };
  const raw = rawScan.scanRaw(bytes, summary.decoding);
  return {
    name,
    fileSize,
    gzip,
    bytes: summary.bytes,
    charset: summary.charset,
    decoding: summary.decoding,
    segments: summary.segments,
    names: summary.names,
    nameIds,
    rows,
    properties: summary.properties,
    tokenBytes: summary.tokenBytes,
    chunkCount: summary.chunkCount,
    raw,
    timings: {
      decompress: decompressed - started,
      parse: parsed - decompressed,
      properties: performance.now() - parsed,
    },
  };
}

// The elements below segments first .. first+count-1 in document order (an
// element's place is where it opens), as { depth, name, text }: depth 1 for
// a field, the texts of an element joined, decoded with the segment's
// character set.
function segmentRows(first, count) {
  return current.core.rows(current.handle, first, count).map((rows) =>
    rows.slice(1).map(([depth, name, text]) => ({ depth, name, text })));
}

function search(query) {
  const needle = query.toLowerCase();
  const hits = [];
  let matches = 0;
  for (let first = 0; first < current.segments; first += 1024) {
    segmentRows(first, 1024).forEach((rows, k) => {
      let found = 0;
      for (const row of rows) {
        if (row.name.toLowerCase().includes(needle)) found++;
        if (row.text !== null && row.text.toLowerCase().includes(needle)) found++;
      }
      if (found > 0) {
        hits.push(first + k);
        matches += found;
      }
    });
  }
  return { segments: Uint32Array.from(hits), matches };
}

self.onmessage = async (event) => {
  const message = event.data;
  try {
    if (message.type === 'read') {
      const document = await readDocument(message);
      self.postMessage({ type: 'document', id: message.id, document },
        [document.nameIds.buffer, document.rows.buffer]);
    } else if (message.type === 'rows') {
      const rows = {};
      for (const i of message.segments) if (current !== null && i < current.segments) rows[i] = rawScan.markCuts(segmentRows(i, 1)[0]);
      self.postMessage({ type: 'rows', id: message.id, rows });
    } else if (message.type === 'search') {
      const result = current === null ? { segments: new Uint32Array(0), matches: 0 } : search(message.query);
      result.raw = rawScan.searchRaw(current === null ? '' : message.query);
      self.postMessage({ type: 'search', id: message.id, query: message.query, ...result }, [result.segments.buffer]);
    }
  } catch (error) {
    self.postMessage({ type: 'failed', id: message.id, message: error.message, kind: error.name });
  }
};
