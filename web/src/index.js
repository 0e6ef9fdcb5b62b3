// hl7reader for JavaScript: the reader module built for WebAssembly, driven
// by a host written here, in node and in the browser, with no dependencies.
//
//   import { read } from 'hl7reader-wasm';
//   const doc = await read(bytes);          // bytes: Uint8Array of an HL7 v2 file
//   doc.elements[0].name                    // "MSH"
//   doc.elements[0].elements[0]             // { name: "Sending Application", text: "LAB", marks: [0], elements: [] }
//   doc.properties                          // [{ key: "MSH--Message Type", value: "ORU R01" }, ...]
//   doc.charset                             // { code: 7, name: "CHARSET_ASCII" }
import { ReaderModule, ReadError, bytesSource, resultName, RESULT } from './host.js';
import { DocumentWalker, decodeProperties } from './document.js';

export { CHARSET, charsetName, decodingFor, DocumentDecodings } from './charset.js';
export { TOKEN, TokenStreamError, records, readRecord, SegmentBuilder } from './records.js';
export { ReaderModule, ReadError, bytesSource, resultName, RESULT, DocumentWalker, decodeProperties };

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

let shared = null;

/**
 * A reader: one instance of the module. wasm: the module's bytes or a
 * compiled WebAssembly.Module (default: hl7reader.wasm beside this file).
 */
export async function createReader({ wasm } = {}) {
  const module = await ReaderModule.instantiate(wasm ?? await defaultWasm());
  return new Reader(module);
}

export class Reader {
  constructor(module) {
    this.module = module;
  }

  /** The document in bytes, synchronously; see read(). */
  read(bytes, options = {}) {
    const source = bytes instanceof Uint8Array ? bytesSource(bytes)
      : bytes instanceof ArrayBuffer ? bytesSource(new Uint8Array(bytes))
        : bytes;
    const chunkSize = checkChunkSize(options.chunkSize);
    const chunks = options.chunks ? [] : null;
    const elements = [];
    const walker = new DocumentWalker({ onSegment: (element) => elements.push(element) });
    const started = now();
    const result = this.module.run(source, {
      chunkSize,
      onChunk: (chunk, index) => {
        if (chunks !== null) chunks.push(chunk);
        walker.chunk(chunk, index);
      },
    });
    walker.finish();
    const code = result.charset.code;
    const document = {
      bytes: result.bytes,
      charset: result.charset,
      decoding: walker.decodings.names(code),
      elements,
      properties: decodeProperties(result.properties, code),
      chunkCount: result.chunks,
      milliseconds: now() - started,
    };
    if (chunks !== null) document.chunks = chunks;
    return document;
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

/**
 * Reads one HL7 v2 document: bytes is a Uint8Array (or ArrayBuffer) of the
 * file. Options: chunkSize (64 to 67108864, default 4096), chunks (true to
 * keep the raw token chunks in the result), wasm (the module to use instead
 * of the one beside this file). Resolves to { bytes, charset: { code, name },
 * decoding, elements, properties, chunkCount, milliseconds, chunks? };
 * rejects with a ReadError naming the cause ("empty input", ...) or a
 * TokenStreamError.
 */
export async function read(bytes, options = {}) {
  let reader;
  if (options.wasm !== undefined) {
    reader = await createReader({ wasm: options.wasm });
  } else {
    shared ??= createReader();
    reader = await shared;
  }
  return reader.read(bytes, options);
}
