// The JavaScript implementation (@noble/post-quantum) on the operations of bench_pq, printed
// as ops/s of CPU time next to the C++ binary's figures when its path is given:
//   node bench/pq/pq_bench.mjs [path/to/bench_pq]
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

// Operations per second of CPU time (the machine may be shared, so wall time would measure
// the neighbours too); the C++ figures below are CPU time as well.
function opsPerSecond(fn, seconds = 1.5) {
  for (let i = 0; i < 20; i++) fn(i);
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

const js = {
  BM_MLKEMKeyGen: opsPerSecond((i) => { seed64[0] = i; kem.keygen(seed64); }),
  BM_MLKEMEncapsulate: opsPerSecond(() => kem.encapsulate(kemKeys.publicKey)),
  BM_MLKEMDecapsulate: opsPerSecond(() => kem.decapsulate(enc.cipherText, kemKeys.secretKey)),
  BM_MLDSAKeyGen: opsPerSecond((i) => dsa.keygen(new Uint8Array(32).fill(i & 255))),
  BM_MLDSASign: opsPerSecond((i) => {
    msg[0] = i; msg[1] = i >> 8; msg[2] = i >> 16;
    dsa.sign(msg, dsaKeys.secretKey, { context: ctx });
  }, 3),
  BM_MLDSAVerify: opsPerSecond(() => dsa.verify(sig, msg.fill(6), dsaKeys.publicKey,
    { context: new Uint8Array([0x63]) })),
};

let native = {};
if (process.argv[2]) {
  const r = spawnSync(process.argv[2], ['--benchmark_format=json', '--benchmark_filter=MLKEM|MLDSA'],
    { maxBuffer: 1 << 26 });
  if (r.status !== 0) {
    console.error('bench_pq failed: ' + r.stderr.toString());
    process.exit(1);
  }
  for (const b of JSON.parse(r.stdout.toString()).benchmarks) {
    const scale = { ns: 1e-9, us: 1e-6, ms: 1e-3, s: 1 }[b.time_unit];
    native[b.name.split('/')[0]] = 1 / (b.cpu_time * scale);
  }
}

const pad = (s, n) => String(s).padStart(n);
console.log(`${'operation'.padEnd(22)}${pad('JS ops/s', 12)}${pad('C++ ops/s', 12)}${pad('C++ us', 10)}${pad('ratio', 8)}`);
for (const [name, ops] of Object.entries(js)) {
  const c = native[name];
  console.log(name.padEnd(22) + pad(ops.toFixed(0), 12) +
    (c ? pad(c.toFixed(0), 12) + pad((1e6 / c).toFixed(1), 10) + pad((c / ops).toFixed(1) + 'x', 8) : ''));
}
