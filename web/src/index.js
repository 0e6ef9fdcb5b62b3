// hl7reader for JavaScript: the reader module and the host kit compiled to
// WebAssembly from their C++ sources (core.js), in node and in the browser,
// with no dependencies.
//
//   import { read } from 'hl7reader-wasm';
//   const doc = await read(bytes);          // bytes: Uint8Array of an HL7 v2 file
//   doc.elements[0].name                    // "MSH"
//   doc.elements[0].elements[0]             // { name: "Sending Application", text: "LAB", marks: [0], elements: [] }
//   doc.properties                          // [{ key: "MSH--Message Type", value: "ORU R01" }, ...]
//   doc.charset                             // { code: 7, name: "CHARSET_ASCII" }
import { Core, ReadError, TokenStreamError } from './core.js';

export { ReadError, TokenStreamError };

/** Character-set codes, as the module reports them. */
export const CHARSET = Object.freeze({
  UNKNOWN: 0, ASCII: 7, ISO_8859_1: 14, ISO_8859_2: 15, ISO_8859_3: 16, ISO_8859_4: 17, ISO_8859_5: 18,
  ISO_8859_6: 19, ISO_8859_7: 20, ISO_8859_8: 21, ISO_8859_9: 22, UNICODE: 53,
});
/** Token record kinds, for walking raw chunks. */
export const TOKEN = Object.freeze({ TEXT: 0, MARK: 3, CHARSET: 27, ELEMENT: 31 });

const isNode = typeof process !== 'undefined' && process.versions != null && process.versions.node != null;

async function defaultWasm() {
  const url = new URL('./hl7reader.wasm', import.meta.url);
  if (isNode && url.protocol === 'file:') {
    const { readFile } = await import('node:fs/promises');
    return readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`hl7reader: cannot load ${url}: ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}

/**
 * A reader: one instance of the package's wasm. wasm: its bytes or a
 * compiled WebAssembly.Module (default: hl7reader.wasm beside this file).
 */
export async function createReader({ wasm } = {}) {
  const module = wasm instanceof WebAssembly.Module ? wasm : await WebAssembly.compile(wasm ?? await defaultWasm());
  return new Reader(await Core.instantiate(module));
}

// Segments asked for at a time: each answer is one JSON text.
const BATCH = 1024;

export class Reader {
  constructor(core) {
    this.core = core;
  }

  /** The reader's linear memory. */
  get memory() {
    return this.core.memory;
  }

  /** The document in bytes, synchronously; see read(). */
  read(input, options = {}) {
    const bytes = input instanceof Uint8Array ? input : input instanceof ArrayBuffer ? new Uint8Array(input) : sourceBytes(input);
    const chunkSize = checkChunkSize(options.chunkSize);
    const started = now();
    if (this.core.broken) throw new ReadError('the reader stopped on an earlier document: create another');
    const { handle, summary } = this.core.open(bytes, chunkSize, options.refuseAllocationsFrom ?? 0);
    try {
      const elements = [];
      for (let first = 0; first < summary.segments; first += BATCH) {
        for (const rows of this.core.rows(handle, first, BATCH)) elements.push(tree(rows));
      }
      const document = {
        bytes: summary.bytes,
        charset: summary.charset,
        decoding: summary.decoding,
        elements,
        properties: summary.properties,
        chunkCount: summary.chunkCount,
        milliseconds: 0,
      };
      if (options.chunks) document.chunks = Array.from({ length: summary.chunkCount }, (_, i) => this.core.chunk(handle, i));
      document.milliseconds = now() - started;
      return document;
    } finally {
      this.core.close(handle);
    }
  }
}

// A segment's rows (itself first, each at its depth, in document order) as
// its element tree.
function tree(rows) {
  const open = [];
  for (const [depth, name, text, marks] of rows) {
    const element = text === null ? { name, marks, elements: [] } : { name, text, marks, elements: [] };
    open.length = depth;
    if (depth > 0) open[depth - 1].elements.push(element);
    open.push(element);
  }
  return open[0];
}

// A source's bytes, read to its end (a short read), into one buffer that
// doubles as it fills.
function sourceBytes(source) {
  let bytes = new Uint8Array(1 << 16);
  let size = 0;
  for (;;) {
    if (size === bytes.length) {
      const bigger = new Uint8Array(2 * bytes.length);
      bigger.set(bytes);
      bytes = bigger;
    }
    const room = bytes.length - size;
    let count;
    try {
      count = source.read(bytes.subarray(size));
    } catch (error) {
      throw new ReadError(`read error: ${error.message}`);
    }
    size += count;
    if (count < room) return bytes.subarray(0, size);
  }
}

function checkChunkSize(chunkSize = 4096) {
  if (!Number.isInteger(chunkSize) || chunkSize < 64 || chunkSize > 67108864) {
    throw new RangeError(`chunk size ${chunkSize}: a number of bytes from 64 to 67108864`);
  }
  return chunkSize;
}

function now() {
  return typeof performance !== 'undefined' ? performance.now() : Date.now();
}

let shared = null;

/**
 * Reads one HL7 v2 document: bytes is a Uint8Array (or ArrayBuffer) of the
 * file. Options: chunkSize (64 to 67108864, default 4096), chunks (true to
 * keep the raw token chunks in the result), wasm (the package's wasm to use
 * instead of the one beside this file). Resolves to { bytes, charset:
 * { code, name }, decoding, elements, properties, chunkCount, milliseconds,
 * chunks? }; rejects with a ReadError naming the cause ("empty input", ...)
 * or a TokenStreamError.
 */
export async function read(bytes, options = {}) {
  let reader;
  if (options.wasm !== undefined) {
    reader = await createReader({ wasm: options.wasm });
  } else {
    if (shared !== null && (await shared).core.broken) shared = null;
    shared ??= createReader();
    reader = await shared;
  }
  return reader.read(bytes, options);
}
