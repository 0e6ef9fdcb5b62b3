// The package's reader in WebAssembly: the module, the host kit and
// hl7dump's segment builder and decodings compiled together from C++
// (web/core/reader_core.cpp). This is its glue: the bytes into its memory,
// its JSON answers out, and the few system functions a standalone wasm
// imports (none is called on a good path; an exit, after running out of
// memory, ends the instance).
export class ReadError extends Error {
  get name() { return 'ReadError'; }
}
export class TokenStreamError extends Error {
  get name() { return 'TokenStreamError'; }
}

const utf8 = new TextDecoder();
const ENOSYS = 52;

export class Core {
  /** module: the reader's compiled WebAssembly.Module. */
  static async instantiate(module) {
    const core = new Core();
    const imports = {};
    for (const { module: from, name, kind } of WebAssembly.Module.imports(module)) {
      if (kind === 'function') (imports[from] ??= {})[name] = () => ENOSYS;
    }
    const system = imports.wasi_snapshot_preview1 ?? {};
    system.fd_write = (fd, iovs, count, written) => core.write(iovs, count, written);
    system.proc_exit = (status) => {
      core.broken = true;
      throw new ReadError(core.message.trim() || `the reader stopped with status ${status}`);
    };
    if (imports.env?.emscripten_notify_memory_growth) imports.env.emscripten_notify_memory_growth = () => {};
    const instance = await WebAssembly.instantiate(module, imports);
    core.exports = instance.exports;
    core.memory = instance.exports.memory;
    core.exports._initialize();
    core.sizeAt = core.exports.hl7core_alloc(4) >>> 0;
    return core;
  }

  constructor() {
    this.message = '';
    this.broken = false;
  }

  bytes(at, size) {
    return new Uint8Array(this.memory.buffer, at >>> 0, size);
  }

  // What the C library writes (a message before an exit) is kept for it.
  write(iovs, count, written) {
    const words = new Uint32Array(this.memory.buffer, iovs >>> 0, 2 * count);
    let total = 0;
    for (let i = 0; i < count; i++) {
      this.message += utf8.decode(this.bytes(words[2 * i], words[2 * i + 1]));
      total += words[2 * i + 1];
    }
    new Uint32Array(this.memory.buffer, written >>> 0, 1)[0] = total;
    return 0;
  }

  // Runs a call into the reader; a trap or an exit is a ReadError, and the
  // instance is not used again.
  call(name, ...args) {
    try {
      return this.exports[name](...args);
    } catch (error) {
      this.broken = true;
      if (error instanceof ReadError) throw error;
      throw new ReadError(`the reader stopped: ${error.message}`);
    }
  }

  answer(at) {
    return JSON.parse(utf8.decode(this.bytes(at, this.exports.hl7core_answer_size())));
  }

  /**
   * Reads one document: { handle, summary } with summary { bytes, charset,
   * decoding, chunkCount, tokenBytes, properties, names, segments }; throws
   * ReadError or TokenStreamError (the document is closed then).
   */
  open(bytes, chunkSize, refuseFrom = 0) {
    const at = this.call('hl7core_alloc', bytes.length) >>> 0;
    if (at === 0) throw new ReadError('out of memory');
    this.bytes(at, bytes.length).set(bytes);
    const handle = this.call('hl7core_open', at, bytes.length, chunkSize, refuseFrom);
    const summary = this.answer(this.call('hl7core_summary', handle));
    if (summary.error !== '') {
      this.close(handle);
      throw summary.kind === 'TokenStreamError' ? new TokenStreamError(summary.error) : new ReadError(summary.error);
    }
    return { handle, summary };
  }

  /** The rows of segments first .. first+count-1: per segment [[depth, name, text|null, marks], ...], itself first. */
  rows(handle, first, count) {
    return this.answer(this.call('hl7core_rows', handle, first, count));
  }

  /** Each segment's name index and its row count below it, two words per segment (a copy). */
  layout(handle, segments) {
    return new Uint32Array(this.memory.buffer, this.call('hl7core_layout', handle) >>> 0, 2 * segments).slice();
  }

  /** Token chunk i, copied out. */
  chunk(handle, i) {
    const at = this.call('hl7core_chunk', handle, i, this.sizeAt);
    return this.bytes(at, new Uint32Array(this.memory.buffer, this.sizeAt, 1)[0]).slice();
  }

  close(handle) {
    this.call('hl7core_close', handle);
  }
}
