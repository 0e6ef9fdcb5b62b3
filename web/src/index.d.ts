// Types of the hl7reader-wasm package.

/** Character-set codes, as the module reports them. */
export declare const CHARSET: Readonly<{
  UNKNOWN: 0; ASCII: 7; ISO_8859_1: 14; ISO_8859_2: 15; ISO_8859_3: 16; ISO_8859_4: 17; ISO_8859_5: 18;
  ISO_8859_6: 19; ISO_8859_7: 20; ISO_8859_8: 21; ISO_8859_9: 22; UNICODE: 53;
}>;
/** Token record kinds, for walking raw chunks by the record format. */
export declare const TOKEN: Readonly<{ TEXT: 0; MARK: 3; CHARSET: 27; ELEMENT: 31 }>;

export interface Charset {
  code: number;
  /** "CHARSET_ASCII", "CHARSET_8859_1", ..., "CHARSET_UNICODE", or "CHARSET_UNKNOWN". */
  name: string;
}

/** One element of the document: a segment ("MSH") or a field ("Patient Name"). */
export interface Element {
  name: string;
  /** The element's text (every text record directly inside it, joined), when the stream gave it one. */
  text?: string;
  /** The values of the mark records directly inside it, in order. */
  marks: number[];
  elements: Element[];
}

export interface Property {
  key: string;
  /** null when the module gave the entry no value. */
  value: string | null;
}

export interface HL7Document {
  /** Bytes the module read from the stream. */
  bytes: number;
  /** What ReaderCharset reported: the set in force at the end of the document. */
  charset: Charset;
  /** The decodings used, as hl7dump names them ("UTF-8, else ISO-8859-1", "ISO-8859-2 then UTF-8"). */
  decoding: string;
  /** The segments, in document order. */
  elements: Element[];
  /** In the module's export order (ascending byte order of the keys). */
  properties: Property[];
  chunkCount: number;
  milliseconds: number;
  /** The raw token chunks, when read() was asked for them. */
  chunks?: Uint8Array[];
}

export interface ReadOptions {
  /** Chunk size handed to ReaderNextChunk, 64 to 67108864; default 4096. */
  chunkSize?: number;
  /** Keep the raw token chunks in the result. */
  chunks?: boolean;
  /** The reader to use instead of the package's hl7reader.wasm (the module and host built together). */
  wasm?: BufferSource | WebAssembly.Module;
  /** Refuse the host allocator's requests from this one on (1 = the first): for tests of a host's failure paths. */
  refuseAllocationsFrom?: number;
}

/** A source of document bytes: fills target with the next bytes and returns how many (fewer only at the end); read to its end first. */
export interface Source {
  read(target: Uint8Array): number;
}

/** Reads one HL7 v2 document. Rejects with a ReadError ("empty input", ...) or a TokenStreamError. */
export declare function read(bytes: Uint8Array | ArrayBuffer, options?: ReadOptions): Promise<HL7Document>;

/** One instance of the module, read synchronously. */
export declare function createReader(options?: { wasm?: BufferSource | WebAssembly.Module }): Promise<Reader>;

export declare class Reader {
  /** The reader's linear memory. */
  readonly memory: WebAssembly.Memory;
  read(bytes: Uint8Array | ArrayBuffer | Source, options?: Omit<ReadOptions, 'wasm'>): HL7Document;
}

export declare class ReadError extends Error {}
export declare class TokenStreamError extends Error {}
