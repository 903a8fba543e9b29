// How soon the page is usable in headless Chromium, and how much it weighs.
//
//   FERROGLYPH_BIN=build/release/ferroglyph node bench/web/page_ready.mjs [loads]
//
// Starts `ferroglyph gui -no-browser` in a temporary directory, loads the page `loads` times
// (default 30) in a fresh tab each time, and prints, in milliseconds from the start of the
// navigation: "usable", when the script has run and the first panel's form is live (the end of
// DOMContentLoaded, since the script is deferred), and "settled", when the profiles table and the
// identity state have arrived as well. Medians and the slowest load are shown. Then the sizes of
// the three files the program embeds.
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { launchBrowser, makeScratch, startServer } from "../../tests/web/harness.mjs";

const loads = Number(process.argv[2] || 30);
const assets = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../src/webui/assets");
const scratch = makeScratch("fg-bench-web-");
const server = await startServer(scratch.dir);
const context = await launchBrowser(scratch.dir);

const usable = [];
const settled = [];
try {
  for (let i = 0; i < loads; i++) {
    const page = await context.newPage();
    await page.goto(server.url);
    await page.waitForFunction(() => document.querySelectorAll("#profiles tbody tr").length > 0
      && document.getElementById("id-etat").textContent !== "Checking…");
    const times = await page.evaluate(() => {
      const nav = performance.getEntriesByType("navigation")[0];
      return { usable: nav.domContentLoadedEventEnd, settled: performance.now() };
    });
    usable.push(times.usable);
    settled.push(times.settled);
    await page.close();
  }
} finally {
  await context.close();
  await server.stop();
  scratch.remove();
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const fixed = (ms) => ms.toFixed(1).padStart(7);
console.log(`page loads: ${loads} (headless Chromium, loopback)`);
console.log(`usable   median ${fixed(median(usable))} ms   slowest ${fixed(Math.max(...usable))} ms`);
console.log(`settled  median ${fixed(median(settled))} ms   slowest ${fixed(Math.max(...settled))} ms  (upper bound: polled)`);
let total = 0;
let gzipped = 0;
for (const name of ["index.html", "app.js", "app.css"]) {
  const bytes = fs.readFileSync(path.join(assets, name));
  const packed = zlib.gzipSync(bytes, { level: 9 }).length;
  total += bytes.length;
  gzipped += packed;
  console.log(`${name.padEnd(11)} ${String(bytes.length).padStart(6)} B  (gzip ${packed} B)`);
}
console.log(`total       ${String(total).padStart(6)} B  (gzip ${gzipped} B; limit 65536 B)`);
