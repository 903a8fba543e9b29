// Cross-checks the project's ML-KEM-768 and ML-DSA-65 against @noble/post-quantum, an
// independent implementation. Usage: node pq_crosscheck.mjs <path to pq_crosscheck_tool>
//
// The tool reads one command per line on stdin and answers one line each (hex, "-" for
// empty). Two rounds: first the tool generates keys, ciphertexts and signatures that are
// compared with and checked by noble; then noble's ciphertexts and signatures go back to the
// tool. Exits 1 on any disagreement, and when the JavaScript side cannot be loaded.
import { spawnSync } from 'node:child_process';

let noble;
try {
  const kem = await import('@noble/post-quantum/ml-kem.js');
  const dsa = await import('@noble/post-quantum/ml-dsa.js');
  const sha3 = await import('@noble/hashes/sha3.js');
  noble = { kem: kem.ml_kem768, dsa: dsa.ml_dsa65, shake128: sha3.shake128 };
} catch (e) {
  console.error('pq cross-check: cannot load @noble/post-quantum from tests/tooling/node_modules ' +
    '(scripts/install-deps runs "npm ci" there): ' + e.message);
  process.exit(1);
}

const tool = process.argv[2];
if (!tool) {
  console.error('usage: node pq_crosscheck.mjs <pq_crosscheck_tool>');
  process.exit(2);
}

const hex = (b) => (b.length === 0 ? '-' : Buffer.from(b).toString('hex'));
const unhex = (s) => (s === '-' ? new Uint8Array(0) : new Uint8Array(Buffer.from(s, 'hex')));
const same = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;

// Sends all commands at once and returns the answers split into fields.
function ask(commands) {
  const r = spawnSync(tool, [], { input: commands.join('\n') + '\n', maxBuffer: 1 << 28 });
  if (r.error || r.status !== 0) {
    console.error('pq cross-check: the tool failed:', r.error || r.stderr.toString());
    process.exit(1);
  }
  const lines = r.stdout.toString().split('\n').filter((l) => l.length > 0);
  if (lines.length !== commands.length) {
    console.error(`pq cross-check: ${commands.length} commands, ${lines.length} answers`);
    process.exit(1);
  }
  return lines.map((l) => l.split(' '));
}

let checks = 0;
const failures = [];
function check(ok, what) {
  checks++;
  if (!ok) failures.push(what);
}

// Reproducible inputs from one SHAKE-128 stream.
const stream = noble.shake128.create({});
stream.update(new TextEncoder().encode('ferroglyph pq cross-check'));
const draw = (n) => stream.xof(n);

const CASES = 6;
const contexts = [new Uint8Array(0), new Uint8Array([7]),
  new TextEncoder().encode('ferroglyph/v1 payload signature'), new Uint8Array(255).fill(0xa5)];
const kem = [], dsa = [];
for (let i = 0; i < CASES; i++) {
  kem.push({ seed: draw(64), m: draw(32) });
  dsa.push({ seed: draw(32), msg: draw(i * 37), ctx: contexts[i % contexts.length], rnd: draw(32) });
}

// Round 1: the tool's keys, ciphertexts and signatures.
const cmds = [];
for (const c of kem) {
  c.js = noble.kem.keygen(c.seed);
  cmds.push(`kem-keygen ${hex(c.seed)}`);
  cmds.push(`kem-encaps ${hex(c.js.publicKey)} ${hex(c.m)}`);
  cmds.push(`kem-encaps-random ${hex(c.js.publicKey)}`);
}
for (const c of dsa) {
  c.js = noble.dsa.keygen(c.seed);
  cmds.push(`dsa-keygen ${hex(c.seed)}`);
  cmds.push(`dsa-sign ${hex(c.seed)} ${hex(c.msg)} ${hex(c.ctx)} ${hex(c.rnd)}`);
  cmds.push(`dsa-sign ${hex(c.seed)} ${hex(c.msg)} ${hex(c.ctx)} ${hex(new Uint8Array(32))}`);
  cmds.push(`dsa-sign-hedged ${hex(c.seed)} ${hex(c.msg)} ${hex(c.ctx)}`);
}
cmds.push('kem-accumulate 100', 'dsa-accumulate 100');
const answers = ask(cmds);
let at = 0;
for (const [i, c] of kem.entries()) {
  const [ek, dk] = answers[at++];
  check(ek === hex(c.js.publicKey), `ML-KEM case ${i}: encapsulation key differs`);
  check(dk === hex(c.js.secretKey), `ML-KEM case ${i}: decapsulation key differs`);
  const [ct, k] = answers[at++];
  const js = noble.kem.encapsulate(c.js.publicKey, c.m);
  check(ct === hex(js.cipherText) && k === hex(js.sharedSecret),
    `ML-KEM case ${i}: deterministic encapsulation differs`);
  const [rct, rk] = answers[at++];
  check(rct.length === 2 * 1088 && same(noble.kem.decapsulate(unhex(rct), c.js.secretKey), unhex(rk)),
    `ML-KEM case ${i}: the tool's random encapsulation does not decapsulate to its key in noble`);
  c.toolCt = unhex(rct);
}
for (const [i, c] of dsa.entries()) {
  const [pk, sk] = answers[at++];
  check(pk === hex(c.js.publicKey), `ML-DSA case ${i}: public key differs`);
  check(sk === hex(c.js.secretKey), `ML-DSA case ${i}: expanded private key differs`);
  const opts = { context: c.ctx };
  const [hedgedSig] = answers[at++];
  const jsHedged = noble.dsa.sign(c.msg, c.js.secretKey, { context: c.ctx, extraEntropy: c.rnd });
  check(hedgedSig === hex(jsHedged), `ML-DSA case ${i}: signature with given rnd differs`);
  const [detSig] = answers[at++];
  const jsDet = noble.dsa.sign(c.msg, c.js.secretKey, { context: c.ctx, extraEntropy: false });
  check(detSig === hex(jsDet), `ML-DSA case ${i}: deterministic signature differs`);
  const [freshSig] = answers[at++];
  check(noble.dsa.verify(unhex(freshSig), c.msg, c.js.publicKey, opts),
    `ML-DSA case ${i}: noble rejects the tool's hedged signature`);
  check(!noble.dsa.verify(unhex(freshSig), c.msg, c.js.publicKey, { context: new Uint8Array([1, 2]) }),
    `ML-DSA case ${i}: noble accepts the tool's signature under another context`);
}

// The accumulated 100-case digests, recomputed here.
function accumulateKem(n) {
  const src = noble.shake128.create({}), sink = noble.shake128.create({});
  for (let i = 0; i < n; i++) {
    const seed = src.xof(64), m = src.xof(32), ct = src.xof(1088);
    const k = noble.kem.keygen(seed);
    const e = noble.kem.encapsulate(k.publicKey, m);
    for (const part of [k.publicKey, k.secretKey, e.cipherText, e.sharedSecret,
      noble.kem.decapsulate(ct, k.secretKey)]) sink.update(part);
  }
  return hex(sink.xof(32));
}
function accumulateDsa(n) {
  const src = noble.shake128.create({}), sink = noble.shake128.create({});
  for (let i = 0; i < n; i++) {
    const k = noble.dsa.keygen(src.xof(32));
    sink.update(k.publicKey);
    sink.update(noble.dsa.sign(new Uint8Array(0), k.secretKey, { extraEntropy: false }));
  }
  return hex(sink.xof(32));
}
const [kemDigest] = answers[at++];
check(kemDigest === accumulateKem(100), `ML-KEM accumulated digest differs: ${kemDigest}`);
const [dsaDigest] = answers[at++];
check(dsaDigest === accumulateDsa(100), `ML-DSA accumulated digest differs: ${dsaDigest}`);

// Round 2: noble's ciphertexts and signatures checked by the tool.
const back = [];
for (const c of kem) {
  c.jsEnc = noble.kem.encapsulate(c.js.publicKey);
  back.push(`kem-decaps ${hex(c.seed)} ${hex(c.jsEnc.cipherText)}`);
  const bad = c.jsEnc.cipherText.slice();
  bad[bad.length - 1] ^= 0x80;
  c.badKey = noble.kem.decapsulate(bad, c.js.secretKey);
  back.push(`kem-decaps ${hex(c.seed)} ${hex(bad)}`);
}
for (const c of dsa) {
  c.jsSig = noble.dsa.sign(c.msg, c.js.secretKey, { context: c.ctx });
  back.push(`dsa-verify ${hex(c.js.publicKey)} ${hex(c.msg)} ${hex(c.ctx)} ${hex(c.jsSig)}`);
  const otherMsg = new Uint8Array([...c.msg, 0]);
  back.push(`dsa-verify ${hex(c.js.publicKey)} ${hex(otherMsg)} ${hex(c.ctx)} ${hex(c.jsSig)}`);
}
const replies = ask(back);
at = 0;
for (const [i, c] of kem.entries()) {
  check(replies[at++][0] === hex(c.jsEnc.sharedSecret),
    `ML-KEM case ${i}: the tool decapsulates noble's ciphertext to another key`);
  check(replies[at++][0] === hex(c.badKey),
    `ML-KEM case ${i}: implicit-rejection keys differ for a modified ciphertext`);
}
for (const [i] of dsa.entries()) {
  check(replies[at++][0] === '1', `ML-DSA case ${i}: the tool rejects noble's signature`);
  check(replies[at++][0] === '0', `ML-DSA case ${i}: the tool accepts it for another message`);
}

if (failures.length > 0) {
  for (const f of failures) console.error('FAIL ' + f);
  console.error(`pq cross-check: ${failures.length} of ${checks} checks failed`);
  process.exit(1);
}
console.log(`pq cross-check: ${checks} checks agree with @noble/post-quantum`);
