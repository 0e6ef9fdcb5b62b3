#!/usr/bin/env node
// hl7dump-wasm: what `hl7dump --format json` prints, from the WebAssembly
// module driven by the JavaScript host. Operands as for hl7dump: each FILE
// is one document, a DIRECTORY is read recursively in byte-wise sorted
// order of the paths (names beginning with a dot left out, symbolic links
// to directories not followed), `-` is standard input, and with no operand
// standard input is read unless it is a terminal. A file whose first two
// bytes are 1F 8B is read decompressed.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { ReaderModule, ReadError, bytesSource } from '../src/host.js';
import { DocumentWalker, JsonLine } from '../src/document.js';

const PROGRAM = 'hl7dump-wasm';
const VERSION = JSON.parse(fs.readFileSync(new URL('../package.json', import.meta.url), 'utf8')).version;

const USAGE = `Usage: ${PROGRAM} [OPTION]... [FILE | DIRECTORY | -]...
Show what the hl7reader WebAssembly module makes of HL7 v2 message files, as
one JSON object per file and line, byte for byte what hl7dump --format json
prints.

A DIRECTORY is read recursively, in sorted order, leaving out names that begin
with a dot. With no FILE, or when FILE is -, it reads standard input.

  -f, --format=FORMAT   json (the only format)
  -p, --properties      print only the document properties
  -c, --charset         print only the character set
                        (both together print both)
  -m, --module=PATH     load this hl7reader.wasm instead of the one in the package
  -s, --chunk-size=N    chunk size handed to ReaderNextChunk, in bytes,
                        64 to 67108864 (default 4096)
  -h, --help            show this help and exit
  -V, --version         show the version and exit

Exit status: 0 when every file was read (a file with no HL7 segment is named
on standard error, and is no failure), 1 when any file failed (it is named in
a one-line message on standard error and the others are still read), 2 for a
usage error or a module that cannot be loaded.
`;

const OPTIONS = [
  { long: 'format', short: 'f', value: true },
  { long: 'properties', short: 'p', value: false },
  { long: 'charset', short: 'c', value: false },
  { long: 'module', short: 'm', value: true },
  { long: 'chunk-size', short: 's', value: true },
  { long: 'help', short: 'h', value: false },
  { long: 'version', short: 'V', value: false },
];

class UsageError extends Error {}

function parseArguments(argv) {
  const options = { chunkSize: 4096, module: null, help: false, version: false, operands: [] };
  let onlyProperties = false;
  let onlyCharset = false;
  let done = false;
  const apply = (info, value) => {
    switch (info.long) {
      case 'format':
        if (value !== 'json') {
          if (['text', 'xml', 'records'].includes(value)) {
            throw new UsageError(`format '${value}' is not available here (json only)`);
          }
          throw new UsageError(`unknown format '${value}' (json)`);
        }
        break;
      case 'properties': onlyProperties = true; break;
      case 'charset': onlyCharset = true; break;
      case 'module':
        if (value === '') throw new UsageError("option '--module' needs a path");
        options.module = value;
        break;
      case 'chunk-size': {
        const n = /^[0-9]{1,18}$/.test(value) ? Number(value) : NaN;
        if (!(n >= 64 && n <= 67108864)) {
          throw new UsageError(`invalid chunk size '${value}' (a number of bytes from 64 to 67108864)`);
        }
        options.chunkSize = n;
        break;
      }
      case 'help': options.help = true; break;
      case 'version': options.version = true; break;
      default: break;
    }
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (done || arg === '-' || arg === '' || arg[0] !== '-') {
      options.operands.push(arg);
      continue;
    }
    if (arg === '--') {
      done = true;
      continue;
    }
    if (arg.startsWith('--')) {
      let name = arg.slice(2);
      let value = null;
      const equals = name.indexOf('=');
      if (equals >= 0) {
        value = name.slice(equals + 1);
        name = name.slice(0, equals);
      }
      const info = OPTIONS.find((o) => o.long === name);
      if (info === undefined) throw new UsageError(`unknown option '--${name}'`);
      if (value !== null && !info.value) throw new UsageError(`option '--${name}' takes no value`);
      if (info.value && value === null) {
        if (i + 1 >= argv.length) throw new UsageError(`option '--${name}' needs a value`);
        value = argv[++i];
      }
      apply(info, value ?? '');
      continue;
    }
    for (let k = 1; k < arg.length; k++) {
      const info = OPTIONS.find((o) => o.short === arg[k]);
      if (info === undefined) throw new UsageError(`unknown option '-${arg[k]}'`);
      if (!info.value) {
        apply(info, '');
        continue;
      }
      let value = arg.slice(k + 1);
      if (value === '') {
        if (i + 1 >= argv.length) throw new UsageError(`option '-${arg[k]}' needs a value`);
        value = argv[++i];
      }
      apply(info, value);
      break;
    }
  }
  options.sections = onlyProperties || onlyCharset
    ? { elements: false, properties: onlyProperties, charset: onlyCharset }
    : { elements: true, properties: true, charset: true };
  return options;
}

// ---- Operands --------------------------------------------------------------

const SLASH = Buffer.from('/');

const SYSTEM_ERRORS = {
  ENOENT: 'No such file or directory',
  EACCES: 'Permission denied',
  EPERM: 'Operation not permitted',
  ENOTDIR: 'Not a directory',
  EISDIR: 'Is a directory',
  ELOOP: 'Too many levels of symbolic links',
  ENAMETOOLONG: 'File name too long',
  EMFILE: 'Too many open files',
  EIO: 'Input/output error',
  ENXIO: 'No such device or address',
};

function systemError(error) {
  return SYSTEM_ERRORS[error.code] ?? error.message;
}

// Every message is one line, "hl7dump-wasm: NAME: CAUSE", with the control
// characters of both escaped (\n, \t, \r, \e, \xHH, and \\), as hl7dump
// writes them: a name with a newline cannot split the line, nor one with
// escape codes drive the terminal.
function escapeControls(bytes) {
  const out = [];
  for (const b of bytes) {
    if (b === 0x5c) out.push(0x5c, 0x5c);
    else if (b === 0x0a) out.push(0x5c, 0x6e);
    else if (b === 0x09) out.push(0x5c, 0x74);
    else if (b === 0x0d) out.push(0x5c, 0x72);
    else if (b === 0x1b) out.push(0x5c, 0x65);
    else if (b < 0x20 || b === 0x7f) out.push(...Buffer.from(`\\x${b.toString(16).padStart(2, '0')}`));
    else out.push(b);
  }
  return Buffer.from(out);
}

function fileMessage(name, cause) {
  process.stderr.write(Buffer.concat([Buffer.from(`${PROGRAM}: `), escapeControls(name), Buffer.from(': '),
    escapeControls(Buffer.from(cause)), Buffer.from('\n')]));
}

function kindName(stats) {
  if (stats.isFIFO()) return 'a FIFO';
  if (stats.isSocket()) return 'a socket';
  if (stats.isBlockDevice()) return 'a block device';
  if (stats.isCharacterDevice()) return 'a character device';
  if (stats.isDirectory()) return 'a directory';
  return 'not a regular file';
}

function fileInput(path) {
  return { path, display: path, stdin: false, error: null };
}

// Every regular file below directory, and every symbolic link to one; a
// directory that cannot be listed is an input that fails; every other entry
// is passed over and noted in skipped.
function walk(directory, out, skipped) {
  let entries;
  try {
    entries = fs.readdirSync(directory, { withFileTypes: true, encoding: 'buffer' });
  } catch (error) {
    out.push({ ...fileInput(directory), error: `cannot read directory: ${systemError(error)}` });
    return;
  }
  const base = directory.length > 0 && directory[directory.length - 1] === 0x2f
    ? directory : Buffer.concat([directory, SLASH]);
  for (const entry of entries) {
    const name = Buffer.isBuffer(entry.name) ? entry.name : Buffer.from(entry.name);
    if (name.length > 0 && name[0] === 0x2e) continue;
    const path = Buffer.concat([base, name]);
    const skip = (why) => skipped.push({ path, why: `skipped: ${why}` });
    if (entry.isSymbolicLink()) {
      let target;
      try {
        target = fs.statSync(path);
      } catch (error) {
        skip(error.code === 'ENOENT' ? 'dangling symbolic link' : `symbolic link: ${systemError(error)}`);
        continue;
      }
      if (target.isFile()) out.push(fileInput(path));
      else if (target.isDirectory()) skip('symbolic link to a directory, not followed');
      else skip(`symbolic link to ${kindName(target)}`);
    } else if (entry.isDirectory()) {
      walk(path, out, skipped);
    } else if (entry.isFile()) {
      out.push(fileInput(path));
    } else {
      let own;
      try {
        own = fs.lstatSync(path);
      } catch (error) {
        skip(systemError(error));
        continue;
      }
      skip(kindName(own));
    }
  }
}

function expandOperands(operands) {
  const inputs = [];
  for (const operand of operands) {
    if (operand === '-') {
      inputs.push({ path: Buffer.from('-'), display: Buffer.from('-'), stdin: true, error: null });
      continue;
    }
    const path = Buffer.from(operand);
    let directory = false;
    try {
      directory = fs.statSync(path).isDirectory();
    } catch {
      // files, and paths that do not exist: opening reports those
    }
    if (!directory) {
      inputs.push(fileInput(path));
      continue;
    }
    const found = [];
    const skipped = [];
    walk(path, found, skipped);
    // Named in the order the files are read.
    skipped.sort((a, b) => Buffer.compare(a.path, b.path) || (a.why < b.why ? -1 : a.why > b.why ? 1 : 0));
    for (const { path: where, why } of skipped) fileMessage(where, why);
    found.sort((a, b) => Buffer.compare(a.path, b.path));
    inputs.push(...found);
  }
  return inputs;
}

// ---- Sources -----------------------------------------------------------------

function isGzip(bytes) {
  return bytes.length >= 2 && bytes[0] === 0x1f && bytes[1] === 0x8b;
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

const TRUNCATED = 'truncated gzip data (the compressed stream ends early)';

// The decompressed bytes of every member, one after the other, as gzip -d
// gives them, member by member as zlib reads them (header, deflate data,
// CRC-32 and length); the failures worded as hl7dump words them, with
// zlib's own messages.
function gunzip(data) {
  const parts = [];
  let at = 0;
  while (at < data.length) {
    if (parts.length > 0 && data[at] !== 0x1f) throw new ReadError('bytes after the end of the gzip data');
    const need = (n) => {
      if (at + n > data.length) throw new ReadError(TRUNCATED);
    };
    need(10);
    if (data[at] !== 0x1f || data[at + 1] !== 0x8b) throw new ReadError('corrupt gzip data: incorrect header check');
    if (data[at + 2] !== 8) throw new ReadError('corrupt gzip data: unknown compression method');
    const flags = data[at + 3];
    if (flags & 0xe0) throw new ReadError('corrupt gzip data: unknown header flags set');
    at += 10;
    if (flags & 4) {
      need(2);
      const extra = data[at] | (data[at + 1] << 8);
      need(2 + extra);
      at += 2 + extra;
    }
    for (const bit of [8, 16]) {
      if (flags & bit) {
        while (at < data.length && data[at] !== 0) at++;
        need(1);
        at++;
      }
    }
    if (flags & 2) {
      need(2);
      at += 2;
    }
    let result;
    try {
      result = zlib.inflateRawSync(data.subarray(at), { info: true });
    } catch (error) {
      if (error.code === 'Z_BUF_ERROR') throw new ReadError(TRUNCATED);
      throw new ReadError(`corrupt gzip data: ${error.message}`);
    }
    at += result.engine.bytesWritten;
    need(8);
    const view = new DataView(data.buffer, data.byteOffset + at, 8);
    if (view.getUint32(0, true) !== crc32(result.buffer)) throw new ReadError('corrupt gzip data: incorrect data check');
    if (view.getUint32(4, true) !== (result.buffer.length >>> 0)) {
      throw new ReadError('corrupt gzip data: incorrect length check');
    }
    at += 8;
    parts.push(result.buffer);
  }
  return Buffer.concat(parts);
}

// A regular file: read straight into the module's buffer; gzip data is
// decompressed whole first.
function openSource(input) {
  if (input.stdin) {
    let bytes;
    try {
      bytes = fs.readFileSync(0);
    } catch (error) {
      if (error.code === 'EISDIR') throw new ReadError('is a directory, not a file');
      throw new ReadError(`read error: ${systemError(error)}`);
    }
    return { source: bytesSource(isGzip(bytes) ? gunzip(bytes) : bytes), close() {} };
  }
  let fd;
  try {
    fd = fs.openSync(input.path, 'r');
  } catch (error) {
    throw new ReadError(`cannot open: ${systemError(error)}`);
  }
  const close = () => fs.closeSync(fd);
  try {
    if (fs.fstatSync(fd).isDirectory()) throw new ReadError('is a directory, not a file');
    const head = Buffer.alloc(2);
    const got = fs.readSync(fd, head, 0, 2, 0);
    if (isGzip(head.subarray(0, got))) {
      const bytes = gunzip(fs.readFileSync(fd));
      return { source: bytesSource(bytes), close };
    }
    return {
      source: {
        read(target) {
          let filled = 0;
          while (filled < target.length) {
            let n;
            try {
              n = fs.readSync(fd, target, filled, target.length - filled, null);
            } catch (error) {
              throw new ReadError(`read error: ${systemError(error)}`);
            }
            if (n === 0) break;
            filled += n;
          }
          return filled;
        },
      },
      close,
    };
  } catch (error) {
    close();
    throw error;
  }
}

// ---- Whether a document holds HL7 -------------------------------------------------

// A document is taken for HL7 when some line begins with a segment ID: an
// upper-case letter and two upper-case letters or digits, followed by the
// field separator ('|'; for MSH, FHS and BHS whatever byte comes fourth),
// CR, LF or the end of the input. A byte order mark at the very start, and
// blanks (space, TAB, CR, LF) and the MLLP block bytes (0x0B, 0x1C) before
// an ID, are passed over, as the module passes them. A document without
// such a line is still shown, and named as holding no HL7 segment.
class SegmentProbe {
  constructor() {
    this.found = false;
    this.started = false;
    this.state = 0; // 0 line start, 1 in the ID, 2 after the ID, 3 rest of the line
    this.id = [];
  }

  feed(data) {
    if (this.found || data.length === 0) return;
    let i = 0;
    if (!this.started) {
      this.started = true;
      if (data.length >= 3 && data[0] === 0xef && data[1] === 0xbb && data[2] === 0xbf) i = 3;
    }
    const upper = (c) => c >= 0x41 && c <= 0x5a;
    const eol = (c) => c === 0x0d || c === 0x0a;
    for (; i < data.length; i++) {
      const c = data[i];
      switch (this.state) {
        case 0:
          if (c === 0x20 || c === 0x09 || eol(c) || c === 0x0b || c === 0x1c) break;
          if (upper(c)) {
            this.id = [c];
            this.state = 1;
          } else {
            this.state = 3;
          }
          break;
        case 1:
          if (upper(c) || (c >= 0x30 && c <= 0x39)) {
            this.id.push(c);
            if (this.id.length === 3) this.state = 2;
          } else {
            this.state = eol(c) ? 0 : 3;
          }
          break;
        case 2: {
          const [a, b, d] = this.id;
          const declares = (b === 0x48 && d === 0x53 && (a === 0x46 || a === 0x42)) || (a === 0x4d && b === 0x53 && d === 0x48);
          if (declares || c === 0x7c || eol(c)) {
            this.found = true;
            return;
          }
          this.state = 3;
          break;
        }
        default:
          if (eol(c)) this.state = 0;
          break;
      }
    }
  }

  finish() {
    if (this.state === 2) this.found = true;
  }
}

function probed(source, probe) {
  return {
    read(target) {
      const n = source.read(target);
      if (n > 0) probe.feed(target.subarray(0, n));
      return n;
    },
  };
}

// ---- Output ----------------------------------------------------------------------

// A document's body, held until its head is known: in memory up to 2 MiB,
// then in an unnamed temporary file (removed as soon as it is made), as
// hl7dump spools, so that a large document costs neither heap nor time in
// garbage collection.
const SPOOL_MEMORY = 2 << 20;

class Spool {
  constructor() {
    this.blocks = [];
    this.held = 0;
    this.fd = null;
  }

  append(text) {
    const bytes = Buffer.from(text, 'utf8');
    this.blocks.push(bytes);
    this.held += bytes.length;
    if (this.held >= SPOOL_MEMORY) this.spill();
  }

  spill() {
    if (this.fd === null) {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hl7dump-wasm-'));
      const file = path.join(dir, 'spool');
      this.fd = fs.openSync(file, 'w+', 0o600);
      fs.unlinkSync(file);
      fs.rmdirSync(dir);
    }
    const bytes = Buffer.concat(this.blocks, this.held);
    for (let at = 0; at < bytes.length;) at += fs.writeSync(this.fd, bytes, at, bytes.length - at);
    this.blocks = [];
    this.held = 0;
  }

  // Writes what it holds to standard output, in order, and lets it go.
  writeTo(out) {
    if (this.fd !== null) {
      this.spill();
      const block = Buffer.allocUnsafe(1 << 20);
      for (let position = 0; ;) {
        const n = fs.readSync(this.fd, block, 0, block.length, position);
        if (n === 0) break;
        out(block.subarray(0, n));
        position += n;
      }
    }
    for (const bytes of this.blocks) out(bytes);
    this.close();
  }

  close() {
    if (this.fd !== null) fs.closeSync(this.fd);
    this.fd = null;
    this.blocks = [];
  }
}

function writeOut(bytes) {
  for (let at = 0; at < bytes.length;) {
    try {
      at += fs.writeSync(1, bytes, at, bytes.length - at);
    } catch (error) {
      // The reader of the output has gone: stop, as a program killed by SIGPIPE does.
      if (error.code === 'EPIPE') process.exit(1);
      if (error.code !== 'EAGAIN') throw error;
    }
  }
}

// ---- Main ----------------------------------------------------------------------

function writeErr(text) {
  process.stderr.write(text);
}

async function main(argv) {
  let options;
  try {
    options = parseArguments(argv);
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    writeErr(`${PROGRAM}: ${error.message}\nTry '${PROGRAM} --help' for more information.\n`);
    return 2;
  }
  if (options.help) {
    writeOut(Buffer.from(USAGE));
    return 0;
  }
  if (options.version) {
    writeOut(Buffer.from(`${PROGRAM} ${VERSION}\n`));
    return 0;
  }
  if (options.operands.length === 0) {
    if (process.stdin.isTTY) {
      writeErr(`${PROGRAM}: no input files (use - to read standard input)\nTry '${PROGRAM} --help' for more information.\n`);
      return 2;
    }
    options.operands.push('-');
  }

  const wasmPath = options.module ?? new URL('../src/hl7reader.wasm', import.meta.url);
  let module;
  try {
    module = await ReaderModule.instantiate(fs.readFileSync(wasmPath));
  } catch (error) {
    writeErr(`${PROGRAM}: cannot load the module ${options.module ?? 'hl7reader.wasm'}: ${error.message}\n`);
    return 2;
  }

  let failed = false;
  for (const input of expandOperands(options.operands)) {
    try {
      if (input.error !== null) throw new ReadError(input.error);
      const { source, close } = openSource(input);
      const body = new Spool();
      try {
        const line = new JsonLine(input.path, options.sections, body);
        const walker = new DocumentWalker({ decode: false, onSegment: (_, raw, decoding) => line.segment(raw, decoding) });
        const probe = new SegmentProbe();
        const result = module.run(probed(source, probe), {
          chunkSize: options.chunkSize,
          onChunk: (chunk, index) => walker.chunk(chunk, index),
        });
        walker.finish();
        probe.finish();
        writeOut(Buffer.from(line.head(result, walker.decodings)));
        body.writeTo(writeOut);
        writeOut(Buffer.from(line.tail(result)));
        if (!probe.found) fileMessage(input.display, 'no HL7 segment');
      } finally {
        body.close();
        close();
      }
    } catch (error) {
      if (!(error instanceof ReadError) && error.name !== 'TokenStreamError') throw error;
      failed = true;
      fileMessage(input.display, error.message);
    }
  }
  return failed ? 1 : 0;
}

process.exitCode = await main(process.argv.slice(2));
