// The package as a user gets it: npm pack makes the tarball, which installs
// into an empty folder without the registry, and its module and command run
// from there.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { HL7DUMP, NPM, PACKAGE, SAMPLES, run, workDir } from './support.js';

const work = workDir('pack');
const npm = (args, cwd) => {
  const result = run(NPM, [...args, '--cache', path.join(work, 'npm-cache'), '--no-audit', '--no-fund',
    '--no-update-notifier'], { cwd });
  assert.equal(result.status, 0, `npm ${args.join(' ')}: ${result.stderr}`);
  return result.stdout.toString();
};

test('npm pack, install from the tarball into an empty folder, and run', () => {
  const tarball = path.join(work, npm(['pack', '--pack-destination', work], PACKAGE).trim().split('\n').pop());
  const listed = run('tar', ['tzf', tarball]).stdout.toString().split('\n').filter(Boolean).sort();
  for (const file of ['package/package.json', 'package/src/index.js', 'package/src/index.d.ts',
    'package/src/hl7reader.wasm', 'package/bin/hl7dump-wasm.cjs', 'package/bin/hl7dump-wasm.wasm',
    'package/viewer/hl7viewer.html']) {
    assert.ok(listed.includes(file), `${file} in the tarball: ${listed.join(' ')}`);
  }

  const app = path.join(work, 'app');
  fs.mkdirSync(app);
  npm(['install', '--offline', '--ignore-scripts', tarball], app);
  assert.deepEqual(fs.readdirSync(path.join(app, 'node_modules')).filter((n) => !n.startsWith('.')), ['hl7reader-wasm'],
    'nothing but the package itself is installed');

  const sample = path.join(SAMPLES, 'adt_a01.hl7');
  for (const args of [['-f', 'json', sample], ['-f', 'xml', '-p', sample, path.join(app, 'missing.hl7')]]) {
    const command = run(path.join(app, 'node_modules/.bin/hl7dump-wasm'), args, { cwd: app });
    const native = run(HL7DUMP, args, { cwd: app });
    assert.equal(command.status, native.status, command.stderr);
    assert.equal(command.stderr, native.stderr);
    assert.ok(command.stdout.equals(native.stdout), `the installed command prints what hl7dump prints: ${args.join(' ')}`);
  }

  const script = `import { read } from 'hl7reader-wasm';
    import { readFile } from 'node:fs/promises';
    const doc = await read(await readFile(${JSON.stringify(sample)}));
    console.log(JSON.stringify({ first: doc.elements[0].elements[0], charset: doc.charset, keys: doc.properties.length }));`;
  const imported = run(process.execPath, ['--input-type=module', '-e', script], { cwd: app });
  assert.equal(imported.status, 0, imported.stderr);
  const reference = JSON.parse(run(HL7DUMP, ['--format', 'json', sample]).stdout.toString());
  assert.deepEqual(JSON.parse(imported.stdout.toString()), {
    first: { ...reference.elements[0].elements[0], marks: [0], elements: [] },
    charset: reference.charset,
    keys: reference.properties.length,
  });
});

test('npm pack in the source folder refuses, naming the build step', () => {
  const web = path.join(path.dirname(new URL(import.meta.url).pathname), '..');
  const result = run(NPM, ['pack', '--dry-run', '--cache', path.join(work, 'npm-cache')], { cwd: web });
  assert.notEqual(result.status, 0);
  assert.match(result.stderr, /hl7reader-wasm: src\/hl7reader\.wasm is not built; the package is staged by cmake --workflow --preset wasm, in build\/wasm\/package: run npm pack there/);
});
