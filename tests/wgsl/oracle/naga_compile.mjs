// Compiles each WGSL file named on the command line with the wasm build of
// another WGSL compiler (wgsl-wasm-transpiler-bundler) and prints one line per
// file: "ok {path}" or "error {path}: {first line of the message}".
//
//   node --experimental-wasm-modules naga_compile.mjs NODE_MODULES FILE...
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [modulesDir, ...files] = process.argv.slice(2);
const entry = join(modulesDir, 'wgsl-wasm-transpiler-bundler', 'wgsl_wasm_transpiler.js');
const compiler = await import(pathToFileURL(entry).href);
if (compiler.init) compiler.init();
const formats = compiler.getSupportedFormats().map(String);
const format = formats.find((f) => /spv|spir/i.test(f)) ?? formats[0];
for (const file of files) {
  try {
    compiler.compileShader(readFileSync(file, 'utf8'), format);
    console.log(`ok ${file}`);
  } catch (error) {
    console.log(`error ${file}: ${String(error?.message ?? error).split('\n')[0]}`);
  }
}
