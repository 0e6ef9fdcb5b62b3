// The JavaScript host of the WebAssembly module: a filter host like any
// other. It loads hl7reader.wasm, calls hl7GetReaderInterface to fill its
// entry table, and drives each document through the six entry points with
// a HostServices record (its allocator) and a HostStream record (its
// stream) of its own, laid out as the header fixes them for 4-byte
// pointers: wasm32 is a 32-bit little-endian target.
//
// Function pointers in wasm are indices into the module's function table.
// The host's allocate, free and read functions are JavaScript; to give the
// module their indices they must be wasm functions, so a 65-byte wasm
// module made here imports the three JavaScript functions and exports them
// again, and the host appends those exports to the module's table (which
// the build lets grow). Nothing is added to the module for this: it calls
// its host's functions through the table as it does on every platform.
//
// Host memory must lie in the module's linear memory, and only its own
// allocator may hand out that memory, so the host allocator takes its blocks
// from the module's exported malloc and free, and tracks every block the
// module receives: a block not given back, or given back twice, is a fault
// of the module.
import { charsetName } from './charset.js';

const P = 4; // pointer size on wasm32
const SERVICES_SIZE = 43 * P; // allocator state at slot 40, allocate at 41, free at 42
const STATE_OFFSET = 40 * P;
const ALLOCATE_OFFSET = 41 * P;
const FREE_OFFSET = 42 * P;
const STREAM_SIZE = 10 * P; // read function at slot 9
const READ_OFFSET = 9 * P;
const PROPERTIES_RECORD_SIZE = 39 * P; // list field at slot 38
const LIST_OFFSET = 38 * P;
const ENTRY_TABLE_SLOTS = 10;
const PROPERTY_ENTRY_SIZE = 16; // entryFlag @0, valueFlag @4, value @8, key @12
const OVERSIZE_REQUEST = 0x80000000;
const READ_SIZE = 4096;

export const RESULT = Object.freeze({ OK: 0, NOMEM: 2, NODATA: 4, INVALID: 6 });

/** The header's name of a result code. */
export function resultName(code) {
  switch (code) {
    case RESULT.OK: return 'READER_OK';
    case RESULT.NOMEM: return 'READER_ERR_NOMEM';
    case RESULT.NODATA: return 'READER_ERR_NODATA';
    case RESULT.INVALID: return 'READER_ERR_INVALID';
    default: return `result ${code}`;
  }
}

// A wasm module that imports h.a (i32, i32) -> i32, h.f (i32, i32) -> () and
// h.r (i32, i32, i32) -> i32 and exports them as a, f and r.
const TRAMPOLINES = new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
  // type section: 3 function types
  0x01, 0x13, 0x03,
  0x60, 0x02, 0x7f, 0x7f, 0x01, 0x7f,
  0x60, 0x02, 0x7f, 0x7f, 0x00,
  0x60, 0x03, 0x7f, 0x7f, 0x7f, 0x01, 0x7f,
  // import section: h.a type 0, h.f type 1, h.r type 2
  0x02, 0x13, 0x03,
  0x01, 0x68, 0x01, 0x61, 0x00, 0x00,
  0x01, 0x68, 0x01, 0x66, 0x00, 0x01,
  0x01, 0x68, 0x01, 0x72, 0x00, 0x02,
  // export section: a = func 0, f = func 1, r = func 2
  0x07, 0x0d, 0x03,
  0x01, 0x61, 0x00, 0x00,
  0x01, 0x66, 0x00, 0x01,
  0x01, 0x72, 0x00, 0x02,
]);

/** A failure of one document, with the cause as hl7dump words it. */
export class ReadError extends Error {
  constructor(message) {
    super(message);
    this.name = 'ReadError';
  }
}

/**
 * A source of document bytes for the host stream: read(target) fills the
 * Uint8Array target (a view into the module's memory, valid for that call
 * only) with the next bytes and returns how many, fewer only at the end.
 */
export function bytesSource(bytes) {
  let position = 0;
  return {
    read(target) {
      const n = Math.min(target.length, bytes.length - position);
      target.set(bytes.subarray(position, position + n));
      position += n;
      return n;
    },
  };
}

/** One instance of the module and the host records that drive it; one document at a time. */
export class ReaderModule {
  /** Instantiates the module from its bytes or a compiled WebAssembly.Module. */
  static async instantiate(wasm) {
    const module = wasm instanceof WebAssembly.Module ? wasm : await WebAssembly.compile(wasm);
    const instance = await WebAssembly.instantiate(module, {
      env: { emscripten_notify_memory_growth() {} },
    });
    return new ReaderModule(instance);
  }

  constructor(instance) {
    const e = instance.exports;
    this.exports = e;
    this.memory = e.memory;
    this.table = e.__indirect_function_table;
    if (typeof e._initialize === 'function') e._initialize();

    this.session = null; // the document in progress
    const trampolines = new WebAssembly.Instance(new WebAssembly.Module(TRAMPOLINES), {
      h: {
        a: (state, size) => this.allocate(state, size),
        f: (state, block) => this.release(state, block),
        r: (stream, buffer, count) => this.read(stream, buffer, count),
      },
    });
    const base = this.table.grow(3);
    this.table.set(base, trampolines.exports.a);
    this.table.set(base + 1, trampolines.exports.f);
    this.table.set(base + 2, trampolines.exports.r);

    // The host's own records, in linear memory, for the life of the instance.
    this.services = this.hostBlock(SERVICES_SIZE);
    this.stream = this.hostBlock(STREAM_SIZE);
    this.record = this.hostBlock(PROPERTIES_RECORD_SIZE);
    this.words = this.hostBlock(4 * P); // created, count, progress, charset out
    const entryTable = this.hostBlock(ENTRY_TABLE_SLOTS * P);
    this.setU32(this.services + ALLOCATE_OFFSET, base);
    this.setU32(this.services + FREE_OFFSET, base + 1);
    this.setU32(this.stream + READ_OFFSET, base + 2);
    this.allocatorState = this.services + STATE_OFFSET;

    e.hl7GetReaderInterface(entryTable);
    const slot = (k) => {
      const fn = this.table.get(this.u32(entryTable + k * P));
      if (typeof fn !== 'function') throw new Error(`hl7reader.wasm: entry table slot ${k} is empty`);
      return fn;
    };
    this.api = {
      create: slot(0), destroy: slot(1), open: slot(2), nextChunk: slot(3), properties: slot(5), charset: slot(9),
    };
    e.free(entryTable);
    this.buffer = 0;
    this.bufferSize = 0;
  }

  hostBlock(size) {
    const block = this.exports.malloc(size);
    if (block === 0) throw new Error('hl7reader.wasm: no memory for the host records');
    new Uint8Array(this.memory.buffer, block, size).fill(0);
    return block;
  }

  // The words of linear memory (wasm is little-endian, as typed arrays on
  // every platform that runs it), renewed when the memory has grown. Every
  // word the host reads or writes is 4-byte aligned: its records come from
  // malloc, and the module's from the host allocator.
  words32() {
    if (this.heap32 === undefined || this.heap32.buffer !== this.memory.buffer) {
      this.heap32 = new Int32Array(this.memory.buffer);
    }
    return this.heap32;
  }

  u32(address) {
    return this.words32()[address >>> 2] >>> 0;
  }

  i32(address) {
    return this.words32()[address >>> 2];
  }

  setU32(address, value) {
    this.words32()[address >>> 2] = value;
  }

  // The NUL-terminated bytes at address, copied.
  cString(address) {
    const bytes = new Uint8Array(this.memory.buffer);
    let end = address;
    while (bytes[end] !== 0) end++;
    return bytes.slice(address, end);
  }

  // ---- The host's functions, called by the module through the table ----

  allocate(state, size) {
    const s = this.session;
    const n = size >>> 0;
    if (s === null || state !== this.allocatorState) return 0;
    if (!s.track) return n >= OVERSIZE_REQUEST ? 0 : this.exports.malloc(n === 0 ? 1 : n);
    if (n >= OVERSIZE_REQUEST || (s.limit !== undefined && s.liveBytes + n > s.limit)) {
      s.refused++;
      return 0;
    }
    const block = this.exports.malloc(n === 0 ? 1 : n);
    if (block === 0) {
      s.refused++;
      return 0;
    }
    s.live.set(block, n);
    s.liveBytes += n;
    if (s.liveBytes > s.peakBytes) s.peakBytes = s.liveBytes;
    s.allocations++;
    return block;
  }

  release(state, block) {
    const s = this.session;
    if (s === null || state !== this.allocatorState) return;
    if (!s.track) {
      this.exports.free(block);
      return;
    }
    const size = s.live.get(block);
    if (size === undefined) {
      if (s.misuse === null) s.misuse = `free of block ${block}, which it does not hold`;
      return;
    }
    s.live.delete(block);
    s.liveBytes -= size;
    this.exports.free(block);
  }

  read(stream, buffer, count) {
    const s = this.session;
    if (s === null || stream !== this.stream || s.readError !== null) return 0;
    try {
      const n = s.source.read(new Uint8Array(this.memory.buffer, buffer, Math.max(0, count)));
      s.bytesServed += n;
      return n;
    } catch (error) {
      s.readError = error instanceof ReadError ? error.message : `read error: ${error.message}`;
      return 0;
    }
  }

  // ---- One document ----

  /**
   * Drives one document through the entry points: create, open, every
   * chunk (onChunk(bytes, index, progress), where bytes is a copy), the
   * property export, the character set, the give-back, destroy. Returns
   * { bytes, charset, properties: [{ key, value }] (raw bytes; value null
   * when not given), chunks: number of chunks, peakHostBytes }. Throws
   * ReadError naming the cause. onChunk null: the chunks are taken and
   * dropped; readProperties false: the list is exported and given back
   * unread (properties then holds its count of empty entries); track
   * false: the host allocator is malloc and free themselves, with no
   * bookkeeping (as the native benchmark's host), so peakHostBytes is 0 and
   * a block the module keeps is not found.
   */
  run(source, { chunkSize = READ_SIZE, onChunk = () => {}, hostLimit, readProperties = true, track = true } = {}) {
    if (this.session !== null) throw new Error('hl7reader: this module instance is reading a document already');
    const api = this.api;
    const s = {
      source, live: new Map(), liveBytes: 0, peakBytes: 0, allocations: 0, refused: 0,
      misuse: null, readError: null, bytesServed: 0, limit: hostLimit, track,
    };
    this.session = s;
    let context = 0;
    try {
      if (this.bufferSize < chunkSize) {
        if (this.buffer !== 0) this.exports.free(this.buffer);
        this.buffer = this.exports.malloc(chunkSize);
        if (this.buffer === 0) {
          this.bufferSize = 0;
          throw new ReadError('no memory for the chunk buffer');
        }
        this.bufferSize = chunkSize;
      }
      const createdAt = this.words;
      const countAt = this.words + P;
      const progressAt = this.words + 2 * P;
      const charsetAt = this.words + 3 * P;
      context = api.create(0, 0, createdAt, this.services, 0);
      if (context === 0) throw new ReadError('ReaderCreate returned no context');
      const opened = api.open(context, 0, 0, this.stream);
      if (s.readError !== null) throw new ReadError(s.readError);
      if (opened === RESULT.NODATA) throw new ReadError('empty input');
      if (opened !== RESULT.OK) throw new ReadError(`ReaderOpen failed: ${resultName(opened)}`);

      let chunks = 0;
      for (let index = 0; ; index++) {
        this.setU32(countAt, 0);
        this.setU32(progressAt, -1);
        const result = api.nextChunk(context, this.buffer, countAt, progressAt, chunkSize);
        if (s.readError !== null) throw new ReadError(s.readError);
        if (result !== RESULT.OK) throw new ReadError(`ReaderNextChunk failed: ${resultName(result)}`);
        const progress = this.i32(progressAt);
        if (progress === -1) break;
        const count = this.u32(countAt);
        if (count > chunkSize) {
          throw new ReadError(`ReaderNextChunk handed over ${count} bytes, more than the chunk size ${chunkSize}`);
        }
        chunks++;
        if (onChunk !== null) onChunk(new Uint8Array(this.memory.buffer, this.buffer, count).slice(), index, progress);
        if (progress === 100) break;
      }

      this.setU32(this.record + LIST_OFFSET, 0);
      const exported = api.properties(context, this.record, 0);
      if (s.readError !== null) {
        this.giveBack(context);
        throw new ReadError(s.readError);
      }
      this.setU32(charsetAt, 0);
      const charset = api.charset(context, charsetAt);
      let properties = [];
      let failure = null;
      const list = this.u32(this.record + LIST_OFFSET);
      if (exported === RESULT.OK) {
        if (list === 0) {
          failure = 'ReaderProperties reported READER_OK but stored no list';
        } else {
          const count = this.i32(list);
          const entries = this.u32(list + P);
          if (count < 0 || (count > 0 && entries === 0)) {
            failure = `ReaderProperties exported a malformed list (count ${count})`;
          }
          if (!readProperties) properties = new Array(Math.max(0, count));
          for (let i = 0; readProperties && failure === null && i < count; i++) {
            const entry = entries + i * PROPERTY_ENTRY_SIZE;
            const valueFlag = this.u32(entry + 4);
            const value = this.u32(entry + 8);
            const key = this.u32(entry + 12);
            if (key === 0) {
              failure = `ReaderProperties exported entry ${i} without a key`;
              break;
            }
            properties.push({
              key: this.cString(key),
              value: valueFlag === 1 && value !== 0 ? this.cString(value) : null,
            });
          }
        }
      } else if (exported !== RESULT.INVALID) {
        failure = `ReaderProperties failed: ${resultName(exported)}`;
      }
      const givenBack = this.giveBack(context);
      if (failure === null && givenBack !== RESULT.OK) {
        failure = `ReaderProperties (give back) failed: ${resultName(givenBack)}`;
      }
      if (failure !== null) throw new ReadError(failure);
      const destroyed = api.destroy(context);
      context = 0;
      if (destroyed !== RESULT.OK) throw new ReadError(`ReaderDestroy failed: ${resultName(destroyed)}`);
      this.checkHostMemory(s);
      return {
        bytes: s.bytesServed,
        charset: { code: charset, name: charsetName(charset) },
        properties,
        chunks,
        peakHostBytes: s.peakBytes,
        hostAllocations: s.allocations,
      };
    } finally {
      if (context !== 0) api.destroy(context);
      // Blocks the module kept are the host's to take back once the context is gone.
      for (const block of s.live.keys()) this.exports.free(block);
      this.session = null;
    }
  }

  giveBack(context) {
    if (this.u32(this.record + LIST_OFFSET) === 0) return RESULT.OK;
    return this.api.properties(context, this.record, 1);
  }

  checkHostMemory(s) {
    if (s.misuse !== null) throw new ReadError(`the module misused the host allocator: ${s.misuse}`);
    if (s.live.size !== 0) {
      throw new ReadError(`the module left ${s.live.size} host blocks (${s.liveBytes} bytes) allocated`);
    }
  }
}
