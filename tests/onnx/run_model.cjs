// Runs an exported ONNX model in onnxruntime-web (its WebAssembly backend,
// under Node) on every record of a training-data file and writes the two
// outputs as raw little-endian float32: all scores, then all probabilities.
//   node run_model.cjs NODE_MODULES MODEL.onnx DATA.mvd OUT.bin
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, modelPath, dataPath, outPath] = process.argv.slice(2);
const ort = require(path.join(modules, 'onnxruntime-web'));

const FEATURES = 302;
const CLASSES = 7;
const HEADER_BYTES = 32;
const RECORD_BYTES = FEATURES * 4 + 4;

async function main() {
  ort.env.wasm.numThreads = 1;
  const data = fs.readFileSync(dataPath);
  const count = Math.floor((data.length - HEADER_BYTES) / RECORD_BYTES);
  const features = new Float32Array(count * FEATURES);
  for (let r = 0; r < count; ++r) {
    const at = HEADER_BYTES + r * RECORD_BYTES;
    for (let f = 0; f < FEATURES; ++f) features[r * FEATURES + f] = data.readFloatLE(at + 4 * f);
  }
  const session = await ort.InferenceSession.create(fs.readFileSync(modelPath), {executionProviders: ['wasm']});
  const result = await session.run({features: new ort.Tensor('float32', features, [count, FEATURES])});
  for (const name of ['scores', 'probabilities']) {
    if (result[name].dims.join(',') !== `${count},${CLASSES}`) throw new Error(`${name} has dims ${result[name].dims}`);
  }
  const out = Buffer.alloc(2 * count * CLASSES * 4);
  result.scores.data.forEach((v, n) => out.writeFloatLE(v, 4 * n));
  result.probabilities.data.forEach((v, n) => out.writeFloatLE(v, 4 * (count * CLASSES + n)));
  fs.writeFileSync(outPath, out);
}

main().catch((error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
