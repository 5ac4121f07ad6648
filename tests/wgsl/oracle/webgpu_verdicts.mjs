// Compiles each WGSL file named on the command line with the WebGPU
// implementation of the `webgpu` package (createShaderModule, then
// getCompilationInfo) and prints one line per file: "ok {path}" or
// "error {path}: {line}:{column}: {message}". The first line names the adapter's
// features this run could use: "features {list}".
//
//   node webgpu_verdicts.mjs NODE_MODULES FILE...
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [modulesDir, ...files] = process.argv.slice(2);
const webgpu = await import(pathToFileURL(join(modulesDir, 'webgpu', 'index.js')).href);
Object.assign(globalThis, webgpu.globals);
const gpu = webgpu.create([]);
const adapter = await gpu.requestAdapter();
if (!adapter) {
  console.log('no adapter');
  process.exit(2);
}
const wanted = ['clip-distances'].filter((f) => adapter.features.has(f));
const device = await adapter.requestDevice({ requiredFeatures: wanted });
console.log(`features ${wanted.join(' ')}`);
for (const file of files) {
  device.pushErrorScope('validation');
  const module = device.createShaderModule({ code: readFileSync(file, 'utf8') });
  const info = await module.getCompilationInfo();
  await device.popErrorScope();
  const error = info.messages.find((m) => m.type === 'error');
  if (error) console.log(`error ${file}: ${error.lineNum}:${error.linePos}: ${error.message.split('\n')[0]}`);
  else console.log(`ok ${file}`);
}
device.destroy();
process.exit(0);
