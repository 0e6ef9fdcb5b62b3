// What the tests share: where the staged package, the reference hl7dump and
// the inputs are (set by ctest; defaults for a run from web/ after the wasm
// preset's build), and running a program to its end.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');

export const PACKAGE = process.env.HL7READER_PACKAGE || path.join(root, 'build/wasm/package');
export const HL7DUMP = process.env.HL7DUMP || path.join(root, 'build/wasm/native/bin/hl7dump');
export const FIXTURES = process.env.HL7_FIXTURES_DIR || path.join(root, 'tests/tools');
export const CORPUS = process.env.HL7_CORPUS_DIR || '';  // empty: no corpus (cmake/corpus.cmake)
export const SAMPLES = process.env.HL7_SAMPLES_DIR || path.join(root, 'samples');
export const HL7GEN = process.env.HL7GEN || path.join(root, 'build/wasm/bin/hl7gen');
export const CHROMIUM = process.env.HL7_CHROMIUM || 'chromium';
export const NPM = process.env.HL7_NPM || 'npm';
export const CLI = path.join(PACKAGE, 'bin/hl7dump-wasm.cjs');

/** A fresh folder for one test file's work. */
export function workDir(name) {
  const base = process.env.HL7_WORK_DIR || path.join(root, 'build/wasm/test-work');
  const dir = path.join(base, name);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

/** The package's entry module. */
export function importPackage() {
  return import(pathToFileURL(path.join(PACKAGE, 'src/index.js')).href);
}

/** Runs a program to its end: { status, stdout (Buffer), stderr (string) }. */
export function run(program, args, { input, cwd } = {}) {
  const result = spawnSync(program, args, { input, cwd, maxBuffer: 1 << 30 });
  if (result.error) throw result.error;
  return { status: result.status, stdout: result.stdout, stderr: result.stderr.toString() };
}

/** hl7dump --format json's documents for the arguments, parsed. */
export function referenceDocuments(args) {
  const { stdout } = run(HL7DUMP, ['--format', 'json', ...args]);
  return stdout.toString().split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
}

/** The worked example of the host guide: MSH|^~\&|APP CR OBX|1|NM|GLU^Glucose||5.5 CR. */
export const WORKED_EXAMPLE = new TextEncoder().encode('MSH|^~\\&|APP\rOBX|1|NM|GLU^Glucose||5.5\r');
