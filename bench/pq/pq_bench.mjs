// The JavaScript implementation (@noble/post-quantum) on the operations of bench_pq, next to the
// C++ binary's figures when its path is given:
//   node bench/pq/pq_bench.mjs [path/to/bench_pq] [rounds]
// The machine may be shared and its speed drifts, so the two sides are measured in alternation:
// in each round every operation is timed in JavaScript and then at once in bench_pq, so that a
// round's ratio compares figures taken a second apart. Neighbours only ever slow a side down, so
// the table gives each side's best time over the rounds and the ratio of the two, then the median
// of the rounds' own ratios.
// Needs tests/tooling/node_modules (scripts/install-deps).
import { spawnSync } from 'node:child_process';

const base = new URL('../../tests/tooling/node_modules/', import.meta.url);
let kem, dsa;
try {
  kem = (await import(new URL('@noble/post-quantum/ml-kem.js', base))).ml_kem768;
  dsa = (await import(new URL('@noble/post-quantum/ml-dsa.js', base))).ml_dsa65;
} catch (e) {
  console.error('cannot load @noble/post-quantum from tests/tooling/node_modules: ' + e.message);
  process.exit(1);
}

// Operations per second of CPU time (wall time would measure the neighbours too); the C++
// figures are CPU time as well.
function opsPerSecond(fn, seconds) {
  let n = 0;
  const cpu = () => { const u = process.cpuUsage(); return (u.user + u.system) / 1e6; };
  const start = cpu();
  while (cpu() - start < seconds) {
    for (let i = 0; i < 10; i++) fn(n++);
  }
  return n / (cpu() - start);
}

const seed64 = new Uint8Array(64).fill(3);
const kemKeys = kem.keygen(seed64);
const enc = kem.encapsulate(kemKeys.publicKey);
const dsaKeys = dsa.keygen(new Uint8Array(32).fill(5));
const msg = new Uint8Array(100).fill(6);
const ctx = new TextEncoder().encode('ferroglyph');
const sig = dsa.sign(msg, dsaKeys.secretKey, { context: new Uint8Array([0x63]) });

// Each operation with the time it is given per round (signing varies from message to message).
const ops = {
  BM_MLKEMKeyGen: [(i) => { seed64[0] = i; kem.keygen(seed64); }, 0.5],
  BM_MLKEMEncapsulate: [() => kem.encapsulate(kemKeys.publicKey), 0.5],
  BM_MLKEMDecapsulate: [() => kem.decapsulate(enc.cipherText, kemKeys.secretKey), 0.5],
  BM_MLDSAKeyGen: [(i) => dsa.keygen(new Uint8Array(32).fill(i & 255)), 0.5],
  BM_MLDSASign: [(i) => {
    msg[0] = i; msg[1] = i >> 8; msg[2] = i >> 16;
    dsa.sign(msg, dsaKeys.secretKey, { context: ctx });
  }, 1.5],
  BM_MLDSAVerify: [() => dsa.verify(sig, msg.fill(6), dsaKeys.publicKey,
    { context: new Uint8Array([0x63]) }), 0.5],
};

function nativeOps(path, name) {
  const r = spawnSync(path, ['--benchmark_format=json', `--benchmark_filter=^${name}(/|$)`,
    '--benchmark_min_time=0.5'], { maxBuffer: 1 << 26 });
  if (r.status !== 0) {
    console.error('bench_pq failed: ' + r.stderr.toString());
    process.exit(1);
  }
  const out = {};
  for (const b of JSON.parse(r.stdout.toString()).benchmarks) {
    const scale = { ns: 1e-9, us: 1e-6, ms: 1e-3, s: 1 }[b.time_unit];
    out[b.name.split('/')[0]] = 1 / (b.cpu_time * scale);
  }
  return out;
}

const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

const nativePath = process.argv[2];
const rounds = Number(process.argv[3] ?? (nativePath ? 5 : 1));
for (const [fn, seconds] of Object.values(ops)) opsPerSecond(fn, seconds);  // warm-up for the JIT
const js = {}, native = {};
for (let r = 0; r < rounds; r++) {
  for (const [name, [fn, seconds]] of Object.entries(ops)) {
    (js[name] ??= []).push(opsPerSecond(fn, seconds));
    if (nativePath) (native[name] ??= []).push(nativeOps(nativePath, name)[name]);
  }
}

const pad = (s, n) => String(s).padStart(n);
console.log(`${rounds} round(s): best times, their ratio, and the median of the rounds' ratios`);
console.log(`${'operation'.padEnd(22)}${pad('JS us', 10)}${pad('C++ us', 10)}${pad('ratio', 9)}${pad('median', 9)}`);
for (const name of Object.keys(ops)) {
  const jsBest = Math.max(...js[name]);
  let line = name.padEnd(22) + pad((1e6 / jsBest).toFixed(1), 10);
  if (nativePath) {
    const cBest = Math.max(...native[name]);
    const ratios = native[name].map((c, i) => c / js[name][i]);
    line += pad((1e6 / cBest).toFixed(1), 10) + pad((cBest / jsBest).toFixed(1) + 'x', 9) +
      pad(median(ratios).toFixed(1) + 'x', 9);
  }
  console.log(line);
}
