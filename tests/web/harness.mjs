// Shared pieces of the page tests: a temporary directory per test file, the real
// `ferroglyph gui -no-browser` started inside it, and Debian's Chromium driven by
// playwright-core with a fresh profile in that directory.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

// The test tooling (playwright-core, axe-core) lives in tests/tooling/node_modules.
const tooling = createRequire(new URL("../tooling/package.json", import.meta.url));
export const { chromium } = tooling("playwright-core");
const axeSource = fs.readFileSync(tooling.resolve("axe-core/axe.min.js"), "utf8");

export const BIN = process.env.FERROGLYPH_BIN
  || path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../build/release/ferroglyph");

// Screenshots go to the test's output directory in the build tree.
export const SHOTS = process.env.FG_WEB_OUT || "";

const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

// A temporary directory owned by one test file. Everything the file's tests write, the
// browser profile and the server's home and TMPDIR included, lives under it.
export function makeScratch(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  // Playwright and Chromium keep files under the temporary and home directories: keep them here.
  const home = path.join(dir, "browser-home");
  fs.mkdirSync(home);
  Object.assign(process.env, {
    TMPDIR: dir,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_DATA_HOME: path.join(home, ".local", "share"),
  });
  return {
    dir,
    path: (...parts) => path.join(dir, ...parts),
    write(name, data) {
      const file = path.join(dir, name);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, data);
      return file;
    },
    remove() { fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

// Starts `ferroglyph gui -no-browser` with its home, store and temporary directory inside
// `root`, and resolves with the address it prints. With hideFfmpeg the server runs in a user
// and mount namespace of its own in which the usual install directories are empty, since the
// tool search looks there as well as on PATH; the mounts cannot reach the rest of the machine.
// `store` names another identity store (inside `root` too).
export async function startServer(root, { hideFfmpeg = false, store = "" } = {}) {
  const home = path.join(root, "home");
  const tmp = path.join(root, "tmp");
  const bin = path.join(root, "bin");
  for (const dir of [home, tmp, bin]) fs.mkdirSync(dir, { recursive: true });
  const env = {
    PATH: hideFfmpeg ? bin : process.env.PATH || "/usr/bin:/bin",
    HOME: home,
    TMPDIR: tmp,
    FERROGLYPH_HOME: store || path.join(home, ".ferroglyph"),
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local", "share"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_RUNTIME_DIR: tmp,
    LANG: "C.UTF-8",
  };
  const child = hideFfmpeg
    ? spawn("/usr/bin/unshare", [
      "--user", "--map-root-user", "--mount", "--propagation", "private", "/bin/sh", "-c",
      '/usr/bin/mount -t tmpfs fg-empty /usr/local/bin && /usr/bin/mount -t tmpfs fg-empty /usr/bin && exec "$0" gui -no-browser',
      BIN], { env, stdio: ["ignore", "pipe", "pipe"] })
    : spawn(BIN, ["gui", "-no-browser"], { env, stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  child.stderr.on("data", (chunk) => { stderr += chunk; });
  const url = await new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => {
      stdout += chunk;
      const match = /^ {2}(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32})$/m.exec(stdout);
      if (match) resolve(match[1]);
    });
    child.on("exit", (code) => reject(new Error(`gui exited with ${code}\n${stdout}\n${stderr}`)));
    child.on("error", reject);
  });
  return {
    url,
    origin: new URL(url).origin,
    home,
    tmp,
    store: env.FERROGLYPH_HOME,
    // Runs the command line with the server's environment (its store); the passphrase, when
    // given, through a variable.
    run(args, passphrase = "") {
      return execFileSync(BIN, args, {
        env: { ...env, FG_TEST_PASSPHRASE: passphrase }, stdio: ["ignore", "pipe", "pipe"], encoding: "utf8",
      });
    },
    output: () => stdout + stderr,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await gone;
    },
  };
}

// Chromium with a fresh profile inside `root`; downloads are accepted and kept there too.
export async function launchBrowser(root, options = {}) {
  return chromium.launchPersistentContext(path.join(root, "profile"), {
    executablePath: "/usr/bin/chromium",
    args: CHROMIUM_ARGS,
    headless: true,
    acceptDownloads: true,
    downloadsPath: path.join(root, "downloads"),
    viewport: { width: 1100, height: 900 },
    ...options,
  });
}

// Opens the page and waits until the tools, profiles and identity state have arrived.
export async function openPage(context, server) {
  const page = await context.newPage();
  const problems = [];
  // Script errors, CSP refusals and refused loads of the page's own: the assets and the calls
  // made at load (the browser's favicon request, which the page does not make, is left out).
  page.on("console", (message) => {
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) problems.push(message.text());
  });
  page.on("response", (response) => {
    const request = response.request();
    // A progress poll that crosses the start or the end of its task finds none: 404 by design.
    const pathname = new URL(response.url()).pathname;
    const expected = pathname === "/favicon.ico" || (pathname === "/api/progress" && response.status() === 404);
    if (request.method() === "GET" && response.status() >= 400 && !expected) {
      problems.push(`${response.status()} ${response.url()}`);
    }
  });
  page.on("pageerror", (error) => problems.push(String(error)));
  await page.goto(server.url);
  await page.waitForFunction(() => document.querySelectorAll("#profiles tbody tr").length > 0
    && document.getElementById("id-etat").textContent !== "Checking…");
  page.problems = problems;
  return page;
}

export async function selectPanel(page, tabName) {
  await page.getByRole("tab", { name: tabName, exact: true }).click();
  await settle(page);
}

// Waits for the panel's entrance animation to end, so that what is checked is the still page.
export async function settle(page) {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"));
}

// Runs `work` (which starts a download) and saves the downloaded file under `name` in `dir`.
export async function downloadOf(page, dir, name, work) {
  const [download] = await Promise.all([page.waitForEvent("download", { timeout: 600000 }), work()]);
  const file = path.join(dir, name);
  await download.saveAs(file);
  return { file, suggested: download.suggestedFilename() };
}

// Runs `act` and returns the file chooser it opened. Playwright turns the browser's picker
// interception on without waiting for it: a round trip to the page after asking for the event
// makes sure it is on before `act` runs, or the picker opens unseen now and then.
export async function chooserOpenedBy(page, act) {
  const chosen = page.waitForEvent("filechooser");
  await page.evaluate(() => document.readyState);
  await act();
  return chosen;
}

// Loads a file into the identity text area `boxId` through its "Load from a file" button, and
// returns once the page has put it there.
export async function loadIdentityFile(page, boxId, file) {
  const button = page.locator(`#${boxId}`).locator("xpath=preceding-sibling::div[contains(@class,'bar')][1]")
    .getByRole("button", { name: "Load from a file" });
  const chooser = await chooserOpenedBy(page, () => button.click());
  await chooser.setFiles(file);
  // The area may hold text already: wait for the file's own, which the page trims.
  const want = fs.readFileSync(file, "utf8").trim();
  await page.waitForFunction(([id, text]) => document.getElementById(id).value === text, [boxId, want]);
}

// Runs axe-core over the page as it stands and returns the serious and critical violations.
export async function axeViolations(page) {
  // Evaluated through the debugging protocol, so the page's CSP does not block it.
  await page.evaluate(axeSource);
  const results = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return results.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.impact} ${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

export async function screenshot(page, name, { fullPage = true } = {}) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + ".png"), fullPage });
}
