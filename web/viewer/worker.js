// The viewer's worker: reads documents off the page's thread with the
// package's host (bundled before this script), and keeps the current
// document's token stream here, so that the page holds only what it shows.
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

// The document in view: its chunks, and for each segment where its first
// record lies and the character set its texts are decoded with.
let current = null;

function grow(array, size) {
  const bigger = new array.constructor(Math.max(size, array.length * 2));
  bigger.set(array);
  return bigger;
}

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
  const module = await ReaderModule.instantiate(wasmModule());

  const chunks = [];
  let starts = new Uint32Array(1024); // chunk index, offset: two words per segment
  let rows = new Uint32Array(512); // rows below each segment (its descendants)
  let nameIds = new Uint16Array(512);
  let charsets = new Uint8Array(512);
  const names = [];
  const nameIndex = new Map();
  const decodings = new DocumentDecodings();
  let segments = 0;
  let depth = 0;
  let below = 0;
  let startChunk = 0;
  let startOffset = 0;
  let segmentName = '';

  const result = module.run(bytesSource(bytes), {
    onChunk: (chunk, index) => {
      chunks.push(chunk);
      for (let offset = 0; offset < chunk.length;) {
        const record = readRecord(chunk, index, offset);
        if (record.kind === TOKEN.ELEMENT && record.flag === 1) {
          if (depth === 0) {
            startChunk = index;
            startOffset = offset;
            segmentName = decodingFor(CHARSET.ASCII).decode(record.bytes);
            below = 0;
          } else {
            below++;
          }
          depth++;
        } else if (record.kind === TOKEN.ELEMENT) {
          if (depth === 0) throw new TokenStreamError(`chunk ${index} offset ${offset}: close with no element open`);
          depth--;
          if (depth === 0) {
            if (segments === rows.length) {
              rows = grow(rows, 0);
              nameIds = grow(nameIds, 0);
              charsets = grow(charsets, 0);
              starts = grow(starts, 0);
            }
            let id = nameIndex.get(segmentName);
            if (id === undefined) {
              id = names.length;
              names.push(segmentName);
              nameIndex.set(segmentName, id);
            }
            starts[2 * segments] = startChunk;
            starts[2 * segments + 1] = startOffset;
            rows[segments] = below;
            nameIds[segments] = id;
            charsets[segments] = decodings.forSegment().code;
            segments++;
          }
        } else if (record.kind === TOKEN.CHARSET) {
          decodings.switchTo(record.charset);
        }
        offset += record.length;
      }
    },
  });
  if (depth !== 0) throw new TokenStreamError('an element is still open at the end of the stream');
  const parsed = performance.now();
  current = { chunks, starts, charsets, segments };
  const code = result.charset.code;
  const properties = decodeProperties(result.properties, code);
  const raw = rawScan.scanRaw(bytes);
  return {
    name,
    fileSize,
    gzip,
    bytes: result.bytes,
    charset: result.charset,
    decoding: decodings.names(code),
    segments,
    names,
    nameIds: nameIds.slice(0, segments),
    rows: rows.slice(0, segments),
    properties,
    tokenBytes: chunks.reduce((n, c) => n + c.length, 0),
    chunkCount: chunks.length,
    raw,
    timings: {
      decompress: decompressed - started,
      parse: parsed - decompressed,
      properties: performance.now() - parsed,
    },
  };
}

// The elements below segment i in document order (an element's place is
// where it opens), as { depth, name, text }: depth 1 for a field, the texts
// of an element joined, decoded with the segment's character set.
function segmentRows(i) {
  const { chunks, starts } = current;
  const decoding = decodingFor(current.charsets[i]);
  let chunkIndex = starts[2 * i];
  let offset = starts[2 * i + 1];
  const stack = [];
  const ordered = [];
  for (;;) {
    const chunk = chunks[chunkIndex];
    if (offset >= chunk.length) {
      chunkIndex++;
      offset = 0;
      continue;
    }
    const record = readRecord(chunk, chunkIndex, offset);
    offset += record.length;
    if (record.kind === TOKEN.ELEMENT && record.flag === 1) {
      const node = { depth: stack.length, name: record.bytes, text: null };
      if (stack.length > 0) ordered.push(node);
      stack.push(node);
    } else if (record.kind === TOKEN.ELEMENT) {
      stack.pop();
      if (stack.length === 0) break;
    } else if (record.kind === TOKEN.TEXT && stack.length > 0) {
      const top = stack[stack.length - 1];
      if (top.text === null) {
        top.text = record.bytes;
      } else {
        const joined = new Uint8Array(top.text.length + record.bytes.length);
        joined.set(top.text);
        joined.set(record.bytes, top.text.length);
        top.text = joined;
      }
    }
  }
  return ordered.map((node) => ({
    depth: node.depth,
    name: decoding.decode(node.name),
    text: node.text === null ? null : decoding.decode(node.text),
  }));
}

function search(query) {
  const needle = query.toLowerCase();
  let hits = new Uint32Array(256);
  let count = 0;
  let matches = 0;
  for (let i = 0; i < current.segments; i++) {
    let found = 0;
    for (const row of segmentRows(i)) {
      if (row.name.toLowerCase().includes(needle)) found++;
      if (row.text !== null && row.text.toLowerCase().includes(needle)) found++;
    }
    if (found > 0) {
      if (count === hits.length) hits = grow(hits, 0);
      hits[count++] = i;
      matches += found;
    }
  }
  return { segments: hits.slice(0, count), matches };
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
      for (const i of message.segments) if (current !== null && i < current.segments) rows[i] = rawScan.markCuts(segmentRows(i));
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
