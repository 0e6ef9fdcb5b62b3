// hl7dump-wasm is hl7dump compiled for node: the hand-written expected
// outputs of hl7dump's own tests, hostile input (gzip cut, corrupt,
// trailed, a bomb; a read error between good files; a 200 MiB document, also
// through read()),
// and byte-for-byte the native hl7dump's output, messages and exit status
// over the samples, a folder of odd entries and, when it is there, the
// corpus of real files.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pipeline } from 'node:stream/promises';
import { Readable } from 'node:stream';
import zlib from 'node:zlib';
import { CLI, CORPUS, FIXTURES, HL7DUMP, HL7GEN, SAMPLES, importPackage, run, workDir } from './support.js';

const work = workDir('cli');
const fixtures = path.join(FIXTURES, 'fixtures');
const expected = (name) => fs.readFileSync(path.join(FIXTURES, 'expected', name));
const wasm = (args, options) => run(process.execPath, [CLI, ...args], options);
const jsonLines = (bytes) => bytes.toString().split('\n').filter(Boolean).map((line) => JSON.parse(line));

test('the hand-written expected output of every format', () => {
  // [arguments, expected file, compared as JSON (the file is laid out for reading)]
  const cases = [
    [['obx_nte.hl7'], 'obx_nte.txt'],
    [['unusual_chars.hl7'], 'unusual_chars.txt'],
    [['no_records.hl7'], 'no_records.txt'],
    [['--properties', 'keyed_segments.hl7'], 'keyed_segments.properties.txt'],
    [['-f', 'json', 'obx_nte.hl7'], 'obx_nte.json', true],
    [['-f', 'json', 'unusual_chars.hl7'], 'unusual_chars.json', true],
    [['-f', 'json', '-p', 'keyed_segments.hl7'], 'keyed_segments.properties.json', true],
    [['-f', 'xml', 'obx_nte.hl7'], 'obx_nte.xml'],
    [['-f', 'xml', 'unusual_chars.hl7'], 'unusual_chars.xml'],
    [['-f', 'records', 'obx_small.hl7'], 'obx_small.records.txt'],
    [['-f', 'records', '-s', '64', 'obx_small.hl7'], 'obx_small.records64.txt'],
    [['-f', 'records', 'msh_unicode.hl7'], 'msh_unicode.records.txt'],
    [['-f', 'records', 'no_records.hl7'], 'no_records.records.txt'],
  ];
  for (const [args, name, asJson] of cases) {
    const result = wasm(args, { cwd: fixtures });
    assert.equal(result.status, 0, `${args.join(' ')}: ${result.stderr}`);
    assert.equal(result.stderr, '', args.join(' '));
    if (asJson) {
      assert.equal(result.stdout.toString().split('\n').length, 2, `one line: ${args.join(' ')}`);
      assert.deepEqual(JSON.parse(result.stdout), JSON.parse(expected(name)), args.join(' '));
    } else {
      assert.equal(result.stdout.toString(), expected(name).toString(), args.join(' '));
    }
  }
  const charsets = wasm(['--charset', 'obx_nte.hl7', 'latin1_8859_1.hl7'], { cwd: fixtures });
  assert.equal(charsets.stdout.toString(),
    'File: obx_nte.hl7\n'
    + 'Character set: CHARSET_ASCII (7); texts decoded as UTF-8, else ISO-8859-1\n'
    + '\n'
    + 'File: latin1_8859_1.hl7\n'
    + 'Character set: CHARSET_8859_1 (14); texts decoded as ISO-8859-1\n');
});

test('-o and --report: the output file, one report line per input, status 1 for the missing one', () => {
  const out = path.join(work, 'out.json');
  const report = path.join(work, 'report.jsonl');
  const result = wasm(['-f', 'json', '-o', out, `--report=${report}`, 'obx_nte.hl7', 'missing.hl7'], { cwd: fixtures });
  assert.equal(result.status, 1);
  assert.equal(result.stdout.length, 0);
  assert.equal(result.stderr, 'hl7dump: missing.hl7: cannot open: No such file or directory\n');
  assert.deepEqual(jsonLines(fs.readFileSync(out)), [JSON.parse(expected('obx_nte.json'))]);
  assert.equal(fs.statSync(out).mode & 0o7777, 0o666 & ~process.umask(), 'a new output file: 0666 less the umask');
  assert.equal(fs.readFileSync(report, 'utf8'),
    '{"index": 0, "file": "obx_nte.hl7", "status": "ok"}\n'
    + '{"index": 1, "file": "missing.hl7", "status": "failed", "message": "cannot open: No such file or directory"}\n');
});

test('-j: no worker threads here; the batch is read on the main thread, as hl7dump does when none starts', () => {
  const result = wasm(['-f', 'json', '-j', '2', 'obx_nte.hl7', 'no_records.hl7'], { cwd: fixtures });
  assert.equal(result.status, 0);
  assert.equal(result.stderr, 'hl7dump: cannot start worker thread 1 of 2: Resource temporarily unavailable; '
    + 'reading with 1 job, on the main thread\n');
  assert.deepEqual(jsonLines(result.stdout).map((d) => d.file), ['obx_nte.hl7', 'no_records.hl7']);
});

// gzip input, inflated by node's zlib behind the kit's stream.
const plain = fs.readFileSync(path.join(fixtures, 'obx_nte.hl7'));
const one = zlib.gzipSync(plain);
const GZIP = {
  'one.gz': [one, 0, ''],
  'two-members.gz': [Buffer.concat([one, zlib.gzipSync(plain)]), 0, ''],
  'cut.gz': [one.subarray(0, one.length - 12), 1, 'truncated gzip data (the compressed stream ends early)'],
  'bad-method.gz': [Buffer.from('\x1f\x8bjunkjunk', 'latin1'), 1, 'corrupt gzip data: unknown compression method'],
  'zeros-after.gz': [Buffer.concat([one, Buffer.alloc(3)]), 1, 'bytes after the end of the gzip data'],
  'lone-1f-after.gz': [Buffer.concat([one, Buffer.from([0x1f])]), 1, 'truncated gzip data (the compressed stream ends early)'],
};
for (const [name, [bytes]] of Object.entries(GZIP)) fs.writeFileSync(path.join(work, name), bytes);

test('gzip: members joined; cut, corrupt and trailed data fail the file with hl7dump\'s cause', () => {
  const reference = JSON.parse(expected('obx_nte.json'));
  for (const [name, [, status, cause]] of Object.entries(GZIP)) {
    const file = path.join(work, name);
    const result = wasm(['-f', 'json', file]);
    assert.equal(result.status, status, `${name}: ${result.stderr}`);
    assert.equal(result.stderr, cause === '' ? '' : `hl7dump: ${file}: ${cause}\n`, name);
    if (name === 'one.gz') assert.deepEqual(jsonLines(result.stdout), [{ ...reference, file }]);
    if (status !== 0) assert.equal(result.stdout.length, 0, `${name}: nothing printed for a failed file`);
  }
  const joined = jsonLines(wasm(['-f', 'json', path.join(work, 'two-members.gz')]).stdout)[0];
  assert.equal(joined.bytes, 2 * plain.length);
  assert.deepEqual(joined.elements, [...reference.elements, ...reference.elements]);
});

test('a read error between two good files: named, and the third file is still read', () => {
  const good = path.join(fixtures, 'obx_nte.hl7');
  const result = wasm(['-f', 'json', good, '/proc/self/mem', good]);
  assert.equal(result.status, 1);
  assert.equal(result.stderr, 'hl7dump: /proc/self/mem: read error: Input/output error\n');
  assert.deepEqual(jsonLines(result.stdout).map((d) => d.file), [good, good]);
});

test('a directory entry whose name is not UTF-8 is named as skipped, the others read', () => {
  const dir = path.join(work, 'latin1-name');
  fs.mkdirSync(dir);
  fs.copyFileSync(path.join(fixtures, 'obx_nte.hl7'), path.join(dir, 'a.hl7'));
  fs.copyFileSync(path.join(fixtures, 'obx_nte.hl7'), Buffer.concat([Buffer.from(`${dir}/caf`), Buffer.from([0xe9])]));
  const result = wasm(['-f', 'json', dir]);
  assert.equal(result.status, 0);
  assert.equal(result.stderr, `hl7dump: ${dir}/caf\ufffd: skipped: No such file or directory\n`);
  assert.deepEqual(jsonLines(result.stdout).map((d) => d.file), [`${dir}/a.hl7`]);
});

// Peak resident memory of a node run, from a preloaded script, in KiB.
function peakMemory(args) {
  const probe = path.join(work, 'peak.cjs');
  const peakFile = path.join(work, 'peak.txt');
  fs.writeFileSync(probe, `process.on('exit', () => require('fs').writeFileSync(${JSON.stringify(peakFile)},
    String(process.resourceUsage().maxRSS)));\n`);
  const result = run(process.execPath, ['--require', probe, CLI, ...args]);
  return { ...result, peak: Number(fs.readFileSync(peakFile, 'utf8')) };
}

test('a gzip bomb (500 MiB inflated) reads in bounded memory', async () => {
  // One message, then half a gigabyte of empty lines: under 1 MiB compressed.
  const bomb = path.join(work, 'bomb.hl7.gz');
  const total = 500;
  await pipeline(Readable.from((function* () {
    yield Buffer.from('MSH|^~\\&|A\r');
    for (let n = 0; n < total; ++n) yield Buffer.alloc(1 << 20, 0x0d);
  })()), zlib.createGzip({ level: 9 }), fs.createWriteStream(bomb));
  assert.ok(fs.statSync(bomb).size < 1 << 20, 'the bomb is small');
  const small = peakMemory(['-f', 'json', path.join(work, 'one.gz')]);
  const big = peakMemory(['-f', 'json', bomb]);
  assert.equal(big.status, 0, big.stderr);
  assert.equal(big.stderr, '');
  const [document] = jsonLines(big.stdout);
  assert.equal(document.bytes, 11 + (total << 20));
  assert.deepEqual(document.elements, [{ name: 'MSH', elements: [{ name: 'Sending Application', text: 'A' }] }]);
  // Beyond what node, the inflating worker and the program take for a small file.
  assert.ok(big.peak - small.peak <= 64 << 10, `peak ${big.peak} KiB against ${small.peak} KiB for a small file`);
});

test('a 200 MiB dense document reads, in hl7dump-wasm and in read() (wasm32 memory may grow to 4 GiB)', async () => {
  const file = path.join(work, 'dense200.hl7');
  const made = run(HL7GEN, ['--seed', '7', '--size-mb', '200', '--quiet', file]);
  assert.equal(made.status, 0, made.stderr);
  const result = wasm(['-f', 'json', '-p', file]);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stderr, '');
  const [document] = jsonLines(result.stdout);
  assert.equal(document.bytes, fs.statSync(file).size);
  assert.ok(document.properties.length > 0);
  // The package's reader: the same properties, and every segment a tree.
  const { read } = await importPackage();
  const doc = await read(fs.readFileSync(file));
  assert.equal(doc.bytes, document.bytes);
  assert.deepEqual(doc.properties, document.properties);
  assert.ok(doc.elements.length > 100000 && doc.elements.every((e) => e.elements.length > 0 || e.name !== 'MSH'));
  fs.rmSync(file);
});

// ---- Against the native hl7dump, byte for byte ------------------------------------

function same(args, { input, cwd, why = args.join(' ') } = {}) {
  const native = run(HL7DUMP, args, { input, cwd });
  const ours = wasm(args, { input, cwd });
  assert.equal(ours.status, native.status, `exit status: ${why}\n${ours.stderr}`);
  assert.equal(ours.stderr, native.stderr, `stderr: ${why}`);
  assert.ok(ours.stdout.equals(native.stdout), `stdout differs: ${why}`);
  return native;
}

const FORMATS = [['-f', 'text'], ['-f', 'json'], ['-f', 'xml'], ['-f', 'records'], ['-p'], ['-c', '-f', 'json'],
  ['-p', '-c', '-f', 'xml']];

test('the native hl7dump: every format over the samples and fixtures, gzip and standard input', () => {
  assert.ok(fs.existsSync(HL7DUMP), `the native hl7dump is built: ${HL7DUMP}`);
  for (const options of FORMATS) {
    same([...options, SAMPLES]);
    same([...options, '.'], { cwd: fixtures });
  }
  for (const name of Object.keys(GZIP)) same(['-f', 'json', path.join(work, name)]);
  const input = fs.readFileSync(path.join(SAMPLES, 'oru_r01.hl7'));
  same(['-'], { input });
  same(['-f', 'json', path.join(SAMPLES, 'adt_a01.hl7'), '-'], { input });
  same(['-f', 'json', '-'], { input: GZIP['two-members.gz'][0], why: 'gzip on standard input' });
  for (const args of [['-s', '63'], ['--chunk-size'], ['--nope'], ['-x'], ['--properties=1'], ['-f', 'yaml'], []]) {
    same([...args, path.join(work, 'missing')]);
  }
});

test('the native hl7dump: a folder of odd entries (hidden, linked, looped, FIFOs, no HL7, names with controls)', () => {
  const dir = path.join(work, 'tree');
  fs.mkdirSync(path.join(dir, 'sub/deeper'), { recursive: true });
  fs.mkdirSync(path.join(dir, '.hidden'));
  fs.copyFileSync(path.join(SAMPLES, 'adt_a01.hl7'), path.join(dir, 'sub/deeper/z.hl7'));
  fs.copyFileSync(path.join(SAMPLES, 'oru_r01.hl7'), path.join(dir, 'a.hl7'));
  fs.copyFileSync(path.join(SAMPLES, 'oru_r01.hl7'), path.join(dir, '.hidden/x.hl7'));
  fs.writeFileSync(path.join(dir, 'empty.hl7'), '');
  fs.writeFileSync(path.join(dir, 'B-upper.txt'), 'no HL7 here\n');
  fs.symlinkSync(path.join(dir, 'a.hl7'), path.join(dir, 'link-to-file'));
  fs.symlinkSync(path.join(dir, 'sub'), path.join(dir, 'link-to-dir'));
  fs.symlinkSync(path.join(dir, 'nowhere'), path.join(dir, 'dangling'));
  fs.symlinkSync(path.join(dir, 'loop'), path.join(dir, 'loop'));
  assert.equal(run('mkfifo', [path.join(dir, 'pipe')]).status, 0);
  fs.writeFileSync(path.join(dir, 'new\nline\x1b[1m.txt'), 'prose, no HL7\n');
  // (A name that is not UTF-8 is out of reach here: node's file API takes
  // names as strings. docs/web.md says so.)
  for (const name of [[0x78, 0x7f, 0x08], [0x63, 0x61, 0x66, 0xc3, 0xa9]]) {
    fs.copyFileSync(path.join(SAMPLES, 'oru_r01.hl7'), Buffer.concat([Buffer.from(`${dir}/`), Buffer.from(name)]));
  }
  same(['-f', 'json', dir]);
  same(['-f', 'json', path.join(dir, 'loop'), path.join(dir, 'empty.hl7'), path.join(dir, 'sub')]);
});

test('the native hl7dump: the corpus of real files, every format', (t) => {
  if (!fs.existsSync(CORPUS)) {
    t.skip(`no corpus at ${CORPUS} (optional: set HL7_CORPUS_DIR)`);
    return;
  }
  for (const options of FORMATS) {
    const native = same([...options, CORPUS]);
    assert.ok(native.stdout.length > 20000, `the corpus was read: ${options.join(' ')}`);
  }
});

test('the native hl7dump: a generated 10 MiB document with batch lines', () => {
  const file = path.join(work, 'gen10fhs.hl7');
  const made = run(HL7GEN, ['--seed', '1', '--size-mb', '10', '--fhs', '--quiet', file]);
  assert.equal(made.status, 0, made.stderr);
  same(['-f', 'json', file]);
  same(['-f', 'text', file]);
});
