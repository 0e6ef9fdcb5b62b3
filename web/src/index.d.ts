// Types of the hl7reader-wasm package.

/** Character-set codes, as the module reports them. */
export declare const CHARSET: Readonly<{
  UNKNOWN: 0; ASCII: 7; ISO_8859_1: 14; ISO_8859_2: 15; ISO_8859_3: 16; ISO_8859_4: 17; ISO_8859_5: 18;
  ISO_8859_6: 19; ISO_8859_7: 20; ISO_8859_8: 21; ISO_8859_9: 22; UNICODE: 53;
}>;
/** Token record kinds. */
export declare const TOKEN: Readonly<{ TEXT: 0; MARK: 3; CHARSET: 27; ELEMENT: 31 }>;
/** Entry-point result codes. */
export declare const RESULT: Readonly<{ OK: 0; NOMEM: 2; NODATA: 4; INVALID: 6 }>;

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
  /** The module to use instead of the package's hl7reader.wasm. */
  wasm?: BufferSource | WebAssembly.Module;
}

/** A source of document bytes: fills target with the next bytes and returns how many (fewer only at the end). */
export interface Source {
  read(target: Uint8Array): number;
}

/** Reads one HL7 v2 document. Rejects with a ReadError ("empty input", ...) or a TokenStreamError. */
export declare function read(bytes: Uint8Array | ArrayBuffer, options?: ReadOptions): Promise<HL7Document>;

/** One instance of the module, read synchronously. */
export declare function createReader(options?: { wasm?: BufferSource | WebAssembly.Module }): Promise<Reader>;

export declare class Reader {
  read(bytes: Uint8Array | ArrayBuffer | Source, options?: Omit<ReadOptions, 'wasm'>): HL7Document;
}

export interface TokenRecord {
  kind: number;
  /** The record's length field: the whole record. */
  length: number;
  /** Offset within its chunk. */
  offset: number;
  /** false for a kind the record format does not define (passed over by its length). */
  known: boolean;
  /** Element: 1 open, 0 close; mark: its value. */
  flag?: number;
  /** TOKEN_CHARSET: the code. */
  charset?: number;
  /** Element name or text bytes, a view into the chunk. */
  bytes?: Uint8Array;
}

/** The records of one chunk; throws TokenStreamError on bad framing. */
export declare function records(chunk: Uint8Array, chunkIndex?: number): Generator<TokenRecord, void, undefined>;
export declare function readRecord(chunk: Uint8Array, chunkIndex: number, offset: number): TokenRecord;

export declare class ReadError extends Error {}
export declare class TokenStreamError extends Error {}

export declare function charsetName(code: number): string;
export declare function resultName(code: number): string;
/** A decoding of text bytes by character-set code, as hl7dump decodes them. */
export declare function decodingFor(code: number): { code: number; name: string; decode(bytes: Uint8Array): string };
export declare function bytesSource(bytes: Uint8Array): Source;

/** One instance of the module and the host records that drive it (the host itself; see docs/web.md). */
export declare class ReaderModule {
  static instantiate(wasm: BufferSource | WebAssembly.Module): Promise<ReaderModule>;
  readonly memory: WebAssembly.Memory;
  /**
   * Drives one document through the entry points. onChunk gets a copy of each chunk (null: the
   * chunks are dropped); properties are raw bytes. Throws ReadError.
   */
  run(source: Source, options?: {
    chunkSize?: number;
    onChunk?: ((chunk: Uint8Array, index: number, progress: number) => void) | null;
    hostLimit?: number;
    readProperties?: boolean;
    track?: boolean;
  }): {
    bytes: number;
    charset: Charset;
    properties: { key: Uint8Array; value: Uint8Array | null }[];
    chunks: number;
    peakHostBytes: number;
    hostAllocations: number;
  };
}
