// Prepended to hl7dump-wasm's glue: gzip input inflated by node's own zlib,
// behind zlib's inflate interface (node_inflate.c). Node inflates a stream
// only asynchronously, and hl7dump reads synchronously; so the streams live
// in one worker thread, and the main thread hands over at most CAPACITY
// compressed bytes at a time through shared memory and waits (Atomics.wait)
// for the worker's answer: output, "give me more input", the end, or an
// error. The worker pauses a stream whose unread output reaches CAPACITY,
// so memory stays bounded however well the data compresses.
Module.hl7Inflate = (() => {
  const CAPACITY = 256 << 10;
  const OPEN = 1, WRITE = 2, READ = 3, FINISH = 4, RESET = 5, CLOSE = 6;
  const DATA = 1, NEED = 2, END = 3, ERROR = 4, DONE = 5;
  // zlib's results, as node_inflate.c returns them.
  const Z_OK = 0, Z_STREAM_END = 1, Z_BUF_ERROR = -5;

  // The worker: the gunzip streams by handle, and the one request the main
  // thread waits on. control: [state (0 free, 1 asked, 2 answered), kind,
  // handle, length, extra].
  const WORKER = `
    const { workerData } = require('worker_threads');
    const zlib = require('zlib');
    const control = new Int32Array(workerData, 0, 8);
    const bytes = new Uint8Array(workerData, 32);
    const streams = new Map();
    const codes = { Z_NEED_DICT: 2, Z_DATA_ERROR: -3, Z_MEM_ERROR: -4, Z_BUF_ERROR: -5 };
    let asked = null;
    function open(handle) {
      const s = { gz: zlib.createGunzip(), queue: [], queued: 0, writing: false, finishing: false,
                  ended: false, failure: null, fed: 0 };
      s.gz.on('data', (chunk) => {
        s.queue.push(chunk);
        s.queued += chunk.length;
        if (s.queued >= bytes.length) s.gz.pause();
        answer();
      });
      s.gz.on('end', () => { s.ended = true; answer(); });
      s.gz.on('error', (error) => { s.failure = error; answer(); });
      streams.set(handle, s);
    }
    function close(handle) {
      const s = streams.get(handle);
      if (s) s.gz.destroy();
      streams.delete(handle);
    }
    function reply(kind, length, extra) {
      asked = null;
      control[1] = kind;
      control[3] = length;
      control[4] = extra;
      Atomics.store(control, 0, 2);
      Atomics.notify(control, 0);
      wait();
    }
    function answer() {
      if (asked === null) return;
      const s = streams.get(asked.handle);
      if (s === undefined) return reply(${DONE}, 0, 0);
      if (s.queued > 0) {
        let length = 0;
        while (s.queue.length > 0 && length < bytes.length) {
          const chunk = s.queue[0];
          const n = Math.min(chunk.length, bytes.length - length);
          bytes.set(chunk.subarray(0, n), length);
          length += n;
          if (n === chunk.length) s.queue.shift(); else s.queue[0] = chunk.subarray(n);
        }
        s.queued -= length;
        if (s.queued < bytes.length && s.gz.isPaused()) s.gz.resume();
        return reply(${DATA}, length, 0);
      }
      if (s.failure !== null) {
        const text = Buffer.from(String(s.failure.message));
        const length = Math.min(text.length, bytes.length);
        bytes.set(text.subarray(0, length));
        return reply(${ERROR}, length, codes[s.failure.code] ?? -2);
      }
      // The end; extra: the bytes handed over that are not part of the data.
      if (s.ended) return reply(${END}, 0, s.fed - s.gz.bytesWritten);
      if (!s.writing && !s.finishing) return reply(${NEED}, 0, 0);
    }
    function request() {
      asked = { kind: control[1], handle: control[2] };
      const length = control[3];
      const s = streams.get(asked.handle);
      switch (asked.kind) {
        case ${OPEN}: open(asked.handle); return reply(${DONE}, 0, 0);
        case ${RESET}: close(asked.handle); open(asked.handle); return reply(${DONE}, 0, 0);
        case ${CLOSE}: close(asked.handle); return reply(${DONE}, 0, 0);
        case ${WRITE}:
          s.fed += length;
          s.writing = true;
          s.gz.write(Buffer.from(bytes.subarray(0, length)), () => { s.writing = false; answer(); });
          break;
        case ${FINISH}:
          s.finishing = true;
          s.gz.end();
          break;
      }
      answer();
    }
    async function wait() {
      for (;;) {
        const state = Atomics.load(control, 0);
        if (state === 1) return request();
        await Atomics.waitAsync(control, 0, state).value;
      }
    }
    // A pending waitAsync holds no event loop open: this does (the main
    // thread's unref lets the process end all the same).
    setInterval(() => {}, 1 << 30);
    wait();
  `;

  let control = null, bytes = null;
  let last = 0;
  const streams = new Map();

  function ask(kind, handle, length) {
    if (control === null) {
      const { Worker } = require('worker_threads');
      const shared = new SharedArrayBuffer(32 + CAPACITY);
      control = new Int32Array(shared, 0, 8);
      bytes = new Uint8Array(shared, 32);
      // A small young generation: the stream's chunks are garbage at
      // once, and are collected before they add up.
      new Worker(WORKER, { eval: true, workerData: shared, resourceLimits: { maxYoungGenerationSizeMb: 2 } }).unref();
    }
    control[1] = kind;
    control[2] = handle;
    control[3] = length;
    Atomics.store(control, 0, 1);
    Atomics.notify(control, 0);
    Atomics.wait(control, 0, 1);
    const answer = { kind: control[1], length: control[3], extra: control[4] };
    Atomics.store(control, 0, 0);
    return answer;
  }

  function fresh() {
    // inFlight: bytes at the front of next_in handed to the worker and not
    // yet taken (the kit hands the same input again until it is taken).
    return { held: null, pending: null, pendingAt: 0, inFlight: 0, finishing: false, ended: false, failure: null };
  }

  return {
    open() {
      const handle = ++last;
      ask(OPEN, handle, 0);
      streams.set(handle, fresh());
      return handle;
    },
    reset(handle) {
      ask(RESET, handle, 0);
      streams.set(handle, fresh());
    },
    close(handle) {
      ask(CLOSE, handle, 0);
      streams.delete(handle);
    },
    // One call of inflate on the z_stream at z (next_in, avail_in, next_out,
    // avail_out at offsets 0, 4, 8, 12; the handle at 20).
    step(z, finish, message, messageSize) {
      const s = streams.get(HEAP32[(z + 20) >> 2]);
      let inAt = HEAPU32[z >> 2], inLeft = HEAPU32[(z + 4) >> 2];
      let outAt = HEAPU32[(z + 8) >> 2], outLeft = HEAPU32[(z + 12) >> 2];
      const take = (n) => { inAt += n; inLeft -= n; s.inFlight = 0; };
      let result = Z_OK, produced = 0;
      for (;;) {
        if (s.pending !== null) {
          const n = Math.min(outLeft, s.pending.length - s.pendingAt);
          HEAPU8.set(s.pending.subarray(s.pendingAt, s.pendingAt + n), outAt);
          outAt += n;
          outLeft -= n;
          produced += n;
          s.pendingAt += n;
          if (s.pendingAt === s.pending.length) s.pending = null;
          if (outLeft === 0) break;
          continue;
        }
        if (s.failure !== null) {
          result = s.failure.code;
          stringToUTF8(s.failure.message, message, messageSize);
          break;
        }
        if (s.ended) {
          result = Z_STREAM_END;
          break;
        }
        let answer;
        if (s.inFlight > 0 || s.finishing) {
          answer = ask(READ, HEAP32[(z + 20) >> 2], 0);
        } else if (finish) {
          s.finishing = true;
          answer = ask(FINISH, HEAP32[(z + 20) >> 2], 0);
        } else if (inLeft > 0) {
          const n = Math.min(inLeft, CAPACITY);
          bytes.set(HEAPU8.subarray(inAt, inAt + n));
          s.inFlight = n;
          answer = ask(WRITE, HEAP32[(z + 20) >> 2], n);
        } else {
          result = produced > 0 ? Z_OK : Z_BUF_ERROR;
          break;
        }
        if (answer.kind === DATA) {
          // Kept in the stream's own buffer (no garbage per answer) until
          // the kit has room for it.
          s.held ??= new Uint8Array(CAPACITY);
          s.held.set(bytes.subarray(0, answer.length));
          s.pending = s.held.subarray(0, answer.length);
          s.pendingAt = 0;
        } else if (answer.kind === NEED) {
          take(s.inFlight);
        } else if (answer.kind === END) {
          // What the data did not use stays in next_in for the kit to see.
          take(Math.max(0, s.inFlight - answer.extra));
          s.ended = true;
        } else if (answer.kind === ERROR) {
          s.failure = { code: answer.extra, message: new TextDecoder().decode(bytes.subarray(0, answer.length)) };
        }
      }
      HEAPU32[z >> 2] = inAt;
      HEAPU32[(z + 4) >> 2] = inLeft;
      HEAPU32[(z + 8) >> 2] = outAt;
      HEAPU32[(z + 12) >> 2] = outLeft;
      return result;
    },
  };
})();
