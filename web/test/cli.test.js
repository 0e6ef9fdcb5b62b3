// hl7dump-wasm prints what hl7dump --format json prints, byte for byte, and
// fails where and as it fails: over the whole corpus, the samples and a
// generated batch document, with each option, from standard input, and on
// gzip input good and bad.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { CLI, CORPUS, HL7DUMP, HL7GEN, SAMPLES, run, workDir } from './support.js';

const work = workDir('cli');

// Both programs on the same arguments: the same output bytes, exit status
// and failure lines (each names itself).
function same(args, { input, why = args.join(' ') } = {}) {
  const native = run(HL7DUMP, ['--format', 'json', ...args], { input });
  const wasm = run(process.execPath, [CLI, ...args], { input });
  assert.equal(wasm.status, native.status, `exit status: ${why}\n${wasm.stderr}`);
  assert.equal(wasm.stderr.replaceAll('hl7dump-wasm: ', 'hl7dump: '), native.stderr, `stderr: ${why}`);
  assert.ok(wasm.stdout.equals(native.stdout), `stdout differs: ${why}`);
  return native;
}

test('the whole corpus, and the samples, file by file in one run', (t) => {
  assert.ok(fs.existsSync(HL7DUMP), `the reference hl7dump is built: ${HL7DUMP}`);
  if (CORPUS) assert.ok(same([CORPUS]).stdout.toString().split('\n').length > 300, 'the corpus was read');
  else t.diagnostic('no corpus (HL7_CORPUS_DIR is empty): the samples alone');
  same([SAMPLES]);
  same([path.join(SAMPLES, 'latin1.hl7'), path.join(SAMPLES, 'batch.hl7')]);
});

test('a generated 10 MiB document with batch lines', () => {
  const file = path.join(work, 'gen10fhs.hl7');
  const made = run(HL7GEN, ['--seed', '1', '--size-mb', '10', '--fhs', file]);
  assert.equal(made.status, 0, made.stderr);
  const native = same([file]);
  assert.ok(native.stdout.length > 10e6);
});

test('the options that choose the sections and the chunk size', () => {
  for (const options of [['-p'], ['-c'], ['-pc'], ['--properties', '--charset'], ['-s', '64'], ['--chunk-size=100000']]) {
    same([...options, SAMPLES]);
  }
  same(['--', path.join(SAMPLES, 'adt_a01.hl7')]);
});

test('standard input, named and implied', () => {
  const input = fs.readFileSync(path.join(SAMPLES, 'oru_r01.hl7'));
  same(['-'], { input });
  same([], { input, why: 'no operand, a pipe' });
  same([path.join(SAMPLES, 'adt_a01.hl7'), '-'], { input });
});

test('gzip input: members joined, and corrupt, cut or trailed data failing as hl7dump fails it', () => {
  const a = fs.readFileSync(path.join(SAMPLES, 'adt_a01.hl7'));
  const b = fs.readFileSync(path.join(SAMPLES, 'oru_r01.hl7'));
  const one = zlib.gzipSync(a);
  const files = {
    'one.hl7.gz': one,
    'two-members.gz': Buffer.concat([one, zlib.gzipSync(b)]),
    'cut.gz': one.subarray(0, one.length - 12),
    'trailed.gz': Buffer.concat([one, Buffer.from('MSH|junk')]),
    'corrupt.gz': Buffer.concat([one.subarray(0, 12), Buffer.alloc(40, 0xff), one.subarray(52)]),
    'named-plain.gz': a,
  };
  for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(work, name), bytes);
  for (const name of Object.keys(files)) same([path.join(work, name)]);
  same(['-'], { input: files['two-members.gz'], why: 'gzip on standard input' });
});

test('folders and files that fail or are noted: missing, empty, hidden, linked, FIFOs, no HL7, names with controls', () => {
  const dir = path.join(work, 'tree');
  fs.mkdirSync(path.join(dir, 'sub/deeper'), { recursive: true });
  fs.mkdirSync(path.join(dir, '.hidden'));
  fs.copyFileSync(path.join(SAMPLES, 'adt_a01.hl7'), path.join(dir, 'sub/deeper/z.hl7'));
  fs.copyFileSync(path.join(SAMPLES, 'oru_r01.hl7'), path.join(dir, 'a.hl7'));
  fs.copyFileSync(path.join(SAMPLES, 'oru_r01.hl7'), path.join(dir, '.hidden/x.hl7'));
  fs.copyFileSync(path.join(SAMPLES, 'oru_r01.hl7'), path.join(dir, '.dotfile'));
  fs.writeFileSync(path.join(dir, 'empty.hl7'), '');
  fs.writeFileSync(path.join(dir, 'B-upper.txt'), 'no HL7 here\n');
  fs.symlinkSync(path.join(dir, 'a.hl7'), path.join(dir, 'link-to-file'));
  fs.symlinkSync(path.join(dir, 'sub'), path.join(dir, 'link-to-dir'));
  fs.symlinkSync(path.join(dir, 'nowhere'), path.join(dir, 'dangling'));
  fs.symlinkSync(path.join(dir, 'loop'), path.join(dir, 'loop'));
  assert.equal(run('mkfifo', [path.join(dir, 'pipe')]).status, 0);
  fs.writeFileSync(path.join(dir, 'new\nline\x1b[1m.txt'), 'prose, no HL7\n');
  // Names that are not UTF-8 (E9, a cut sequence), and DEL and backspace.
  for (const name of [[0x63, 0x61, 0x66, 0xe9], [0x63, 0x75, 0x74, 0xc3], [0x78, 0x7f, 0x08]]) {
    fs.copyFileSync(path.join(SAMPLES, 'oru_r01.hl7'), Buffer.concat([Buffer.from(`${dir}/`), Buffer.from(name)]));
  }
  fs.writeFileSync(path.join(dir, 'mllp.hl7'), Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf, 0x0b, 0x20]), Buffer.from('ZZ1|x\r')]));
  same([dir]);
  same([`${dir}/`]);
  same([path.join(work, 'missing.hl7'), path.join(dir, 'a.hl7')]);
  same([path.join(dir, 'empty.hl7')]);
});

test('usage errors end with status 2 and no output', () => {
  // The same errors as hl7dump's, and the formats hl7dump has and this has not.
  const both = [['-s', '63'], ['--chunk-size'], ['--nope'], ['-x'], ['--properties=1']];
  for (const args of [...both, ['--format', 'xml'], ['-f', 'text']]) {
    const wasm = run(process.execPath, [CLI, ...args, SAMPLES]);
    assert.equal(wasm.status, 2, args.join(' '));
    assert.equal(wasm.stdout.length, 0);
    assert.match(wasm.stderr, /^hl7dump-wasm: .+\nTry 'hl7dump-wasm --help' for more information\.\n$/);
    if (both.includes(args)) {
      const native = run(HL7DUMP, [...args, SAMPLES]);
      assert.equal(native.status, 2, args.join(' '));
      assert.equal(wasm.stderr.replaceAll('hl7dump-wasm', 'hl7dump'), native.stderr, args.join(' '));
    }
  }
});
