// The page's main paths in Chromium against the real server: sealing and opening, identities
// made, installed and loaded from files, a file carried through video and back, and the tabs
// by keyboard. Every test has a server, an identity store and a page of its own, so that none
// depends on what another did or on the order they run in; the browser is shared.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import {
  downloadOf, launchBrowser, loadIdentityFile, makeScratch, openPage, screenshot, selectPanel, startServer,
} from "./harness.mjs";

const scratch = makeScratch("fg-web-page-");
let context;
let server;
let page;
let started = 0;

// The passphrase of the stored identity that start({ identity: true }) makes.
const IDENTITY_PASS = "a long identity passphrase";

before(async () => {
  context = await launchBrowser(scratch.dir);
});

after(async () => {
  await context?.close();
  scratch.remove();
});

// A server with an empty store of its own, optionally holding this machine's identity (made by
// the command line, locked under IDENTITY_PASS), and the page opened on it.
async function start({ identity = false } = {}) {
  started += 1;
  server = await startServer(scratch.path(`server-${started}`));
  if (identity) server.run(["keygen", "-passphrase-env", "FG_TEST_PASSPHRASE"], IDENTITY_PASS);
  page = await openPage(context, server);
}

// Whatever a test did, its page raised no script error and no refused resource.
afterEach(async () => {
  const problems = page?.problems ?? [];
  await page?.close();
  await server?.stop();
  page = undefined;
  server = undefined;
  assert.deepEqual(problems, []);
});

const out = (id) => page.locator(`#${id}`);

async function outcome(id) {
  await page.waitForFunction((outId) => {
    const node = document.getElementById(outId);
    return node.classList.contains("ok") || node.classList.contains("error");
  }, id, { timeout: 600000 });
  return { kind: await out(id).getAttribute("class"), text: await out(id).textContent() };
}

// Fills a form field by its name inside one form.
const inForm = (form, name) => page.locator(`#${form} [name="${name}"]`);

describe("sealing and opening", () => {
  test("a file sealed with a passphrase opens back to the same bytes", async () => {
    await start();
    await selectPanel(page, "To a file");
    const original = Buffer.from("the quick brown fox\n".repeat(200) + "\u00e9t\u00e9\n");
    const input = scratch.write("in/report.txt", original);
    await page.setInputFiles("#seal-file", input);
    await inForm("form-seal", "passphrase").fill("correct horse battery");
    const sealed = await downloadOf(page, scratch.path("dl"), "sealed.fgly",
      () => page.getByRole("button", { name: "Encrypt", exact: true }).click());
    assert.equal(sealed.suggested, "report.txt.fgly");
    assert.deepEqual(await outcome("out-seal"), { kind: "out ok", text: "Encrypted. Downloaded report.txt.fgly." });
    assert.equal(fs.readFileSync(sealed.file).subarray(0, 4).equals(original.subarray(0, 4)), false);

    await selectPanel(page, "From a file");
    await page.setInputFiles("#open-file", sealed.file);
    await inForm("form-open", "passphrase").fill("correct horse battery");
    const opened = await downloadOf(page, scratch.path("dl"), "opened.bin",
      () => page.getByRole("button", { name: "Decrypt", exact: true }).click());
    assert.equal(opened.suggested, "report.txt");
    assert.deepEqual(fs.readFileSync(opened.file), original);
    assert.deepEqual(await outcome("out-open"), {
      kind: "out ok",
      text: "Recovered report.txt. Not signed, and no signature was demanded: nothing proves who produced it.",
    });
  });

  test("a refused request shows the server's message", async () => {
    await start();
    const cases = [
      { name: "short passphrase", form: "form-seal", file: "#seal-file", pass: "1234567", button: "Encrypt", output: "out-seal",
        want: "passphrase is 7 bytes, the minimum for sealing is 8" },
      { name: "not a container", form: "form-open", file: "#open-file", pass: "whatever", button: "Decrypt", output: "out-open" },
    ];
    const junk = scratch.write("in/junk.bin", "not a container at all");
    for (const c of cases) {
      await selectPanel(page, c.form === "form-seal" ? "To a file" : "From a file");
      await page.setInputFiles(c.file, junk);
      // The browser's own minimum length check would stop the short passphrase first.
      await page.evaluate((form) => document.getElementById(form).setAttribute("novalidate", ""), c.form);
      await inForm(c.form, "passphrase").fill(c.pass);
      await page.evaluate((id) => { document.getElementById(id).textContent = ""; }, c.output);
      await page.getByRole("button", { name: c.button, exact: true }).click();
      const got = await outcome(c.output);
      assert.equal(got.kind, "out error", c.name);
      if (c.want) assert.equal(got.text, c.want, c.name);
      else assert.match(got.text, /^crypt: malformed header/, c.name);
      await page.evaluate((form) => document.getElementById(form).removeAttribute("novalidate"), c.form);
      assert.equal(await page.getByRole("button", { name: c.button, exact: true }).isEnabled(), true, c.name);
    }
  });

  test("a key generated on the page seals to its public half and opens with its private half", async () => {
    await start();
    await selectPanel(page, "Identities");
    await page.getByRole("button", { name: "Generate", exact: true }).click();
    await page.waitForSelector("#out-keys.ok textarea");
    const values = await page.$$eval("#out-keys textarea", (areas) => areas.map((a) => a.value));
    assert.equal(values.length, 3);
    const [short, publicText, privateText] = values;
    assert.match(short, /^[0-9a-f]{4}(-[0-9a-f]{4}){3}$/);
    assert.ok(publicText.startsWith("ferroglyph-public-v1:"));
    assert.ok(privateText.startsWith("ferroglyph-secret-v1:"));
    const headings = await page.$$eval("#out-keys h3", (hs) => hs.map((h) => h.textContent));
    assert.deepEqual(headings, ["Fingerprint", "Public identity, share this", "Private identity, keep this secret"]);
    const bars = await page.$$eval("#out-keys .block .bar", (bs) => bs.map((b) => [...b.children].map((c) => c.textContent)));
    assert.deepEqual(bars, [["Copy"], ["Copy", "Download"], ["Copy", "Download"]]);

    // "Download" writes exactly what keygen would, under the names keygen gives its two files:
    // the text and one line feed.
    const downloads = [{ block: 1, name: "identity.fglypub", text: publicText }, { block: 2, name: "identity.fglykey", text: privateText }];
    for (const d of downloads) {
      const saved = await downloadOf(page, scratch.path("dl"), `saved-${d.block}`,
        () => page.locator("#out-keys .block").nth(d.block).getByRole("button", { name: "Download" }).click());
      assert.equal(saved.suggested, d.name);
      assert.equal(fs.readFileSync(saved.file, "utf8"), d.text + "\n");
    }

    const original = Buffer.from([...Array(3000).keys()].map((i) => (i * 7919) & 0xff));
    await selectPanel(page, "To a file");
    await page.setInputFiles("#seal-file", scratch.write("in/data.bin", original));
    await inForm("form-seal", "passphrase").fill("");
    await inForm("form-seal", "to").fill(publicText);
    await inForm("form-seal", "sign").fill(privateText);
    const sealed = await downloadOf(page, scratch.path("dl"), "to-key.fgly",
      () => page.getByRole("button", { name: "Encrypt", exact: true }).click());
    assert.equal((await outcome("out-seal")).kind, "out ok");
    await inForm("form-seal", "to").fill("");
    await inForm("form-seal", "sign").fill("");

    await selectPanel(page, "From a file");
    await page.setInputFiles("#open-file", sealed.file);
    await inForm("form-open", "passphrase").fill("");
    await inForm("form-open", "sign").fill(privateText);
    const opened = await downloadOf(page, scratch.path("dl"), "from-key.bin",
      () => page.getByRole("button", { name: "Decrypt", exact: true }).click());
    assert.deepEqual(fs.readFileSync(opened.file), original);
    assert.deepEqual(await outcome("out-open"), {
      kind: "out ok", text: `Recovered data.bin. Signature verified, signed by ${short}.`,
    });
    await inForm("form-open", "sign").fill("");
  });
});

describe("this machine's identity", () => {
  test("the notes above the identity fields say there is none yet", async () => {
    await start();
    for (const id of ["open-key", "dec-key", "seal-sign", "enc-sign"]) {
      assert.equal(await page.locator(`#${id}-note`).textContent(),
        "There is no identity on this machine, so this field is the only way to supply one. See the Identities tab.", id);
    }
    assert.equal(await page.locator("#id-etat p").first().textContent(), "No identity on this machine yet.");
  });

  test("install asks first, writes only when accepted, and shows the new state", async () => {
    await start();
    await selectPanel(page, "Identities");
    const keyPath = `${server.store}/identity.fglykey`;
    const dialogs = [];
    page.on("dialog", (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
    // Asked twice: two that differ are refused on the page, before any question or request.
    await page.locator("#id-pass").fill("a long identity passphrase");
    await page.locator("#id-pass2").fill("a long identity passphrasf");
    await page.getByRole("button", { name: "Install on disk" }).click();
    assert.deepEqual(await outcome("out-install"), {
      kind: "out error", text: "The two passphrases differ. Type the same one in both fields. Nothing written.",
    });
    assert.deepEqual(dialogs, []);
    assert.equal(fs.existsSync(keyPath), false);
    page.removeAllListeners("dialog");
    await page.locator("#id-pass2").fill("a long identity passphrase");
    const answer = (accept) => page.once("dialog", (dialog) => {
      dialogs.push(dialog.message());
      return accept ? dialog.accept() : dialog.dismiss();
    });

    answer(false);
    await page.getByRole("button", { name: "Install on disk" }).click();
    await page.waitForFunction(() => document.getElementById("out-install").textContent === "Nothing written.");
    assert.equal(fs.existsSync(keyPath), false);

    answer(true);
    await page.getByRole("button", { name: "Install on disk" }).click();
    const got = await outcome("out-install");
    assert.equal(dialogs.length, 2);
    const question = `A new identity will be generated and written to:\n\n${keyPath}\n\nIt becomes the identity this machine uses. Continue?`;
    assert.deepEqual(dialogs, [question, question]);
    assert.equal(got.kind, "out ok");
    const lines = await page.$$eval("#out-install p", (ps) => ps.map((p) => p.textContent));
    assert.equal(lines[0], `Written to ${keyPath}, protected by your passphrase.`);
    assert.match(lines[1], /^Fingerprint [0-9a-f]{4}(-[0-9a-f]{4}){3}$/);
    assert.equal(lines[2], "Back that file up. Lose it and everything encrypted to it is gone.");
    assert.equal(await page.locator("#id-pass").inputValue(), "");
    assert.equal(await page.locator("#id-pass2").inputValue(), "");
    // The public half is offered to copy and to download, named as beside the private file.
    const publicBlock = page.locator("#out-install .block");
    assert.equal(await publicBlock.locator("h3").textContent(), "Public identity, share this");
    const publicText = fs.readFileSync(`${server.store}/identity.fglypub`, "utf8");
    assert.equal(await publicBlock.locator("textarea").inputValue() + "\n", publicText);
    assert.deepEqual(await publicBlock.locator("button").allTextContents(), ["Copy", "Download"]);
    const pub = await downloadOf(page, scratch.path("dl"), "installed.fglypub",
      () => publicBlock.getByRole("button", { name: "Download" }).click());
    assert.equal(pub.suggested, "identity.fglypub");
    assert.equal(fs.readFileSync(pub.file, "utf8"), publicText);
    assert.ok(fs.readFileSync(keyPath, "utf8").trim().startsWith("ferroglyph-locked-v1:"));
    const fingerprint = lines[1].slice("Fingerprint ".length);

    await page.waitForFunction((fp) => document.getElementById("id-etat").textContent.includes(fp), fingerprint);
    const state = await page.$$eval("#id-etat p", (ps) => ps.map((p) => p.textContent));
    assert.deepEqual(state.slice(1, 4), [
      `Private key: ${keyPath}, protected by a passphrase.`,
      `Public half: ${server.store}/identity.fglypub`,
      `Fingerprint ${fingerprint}`,
    ]);
    await screenshot(page, "identity-installed");

    // The notes now say that an empty field uses this machine's identity.
    const notes = {};
    for (const id of ["open-key", "dec-key", "seal-sign", "enc-sign"]) notes[id] = await page.locator(`#${id}-note`).textContent();
    const tail = `this machine’s identity (${fingerprint}). Fill it only to use a different one, just for this operation. `
      + "Nothing here changes or replaces the identity on this machine.";
    assert.deepEqual(notes, {
      "open-key": "Leave this empty and opening uses " + tail,
      "dec-key": "Leave this empty and opening uses " + tail,
      "seal-sign": "Leave this empty and the signature uses " + tail,
      "enc-sign": "Leave this empty and the signature uses " + tail,
    });

    // A second install names the identity that would be lost.
    answer(false);
    await page.getByRole("button", { name: "Install on disk" }).click();
    await page.waitForFunction(() => document.getElementById("out-install").textContent === "Nothing written.");
    assert.equal(dialogs[2], `An identity ALREADY EXISTS at:\n\n${keyPath}\n\n`
      + "Replacing it DESTROYS access to everything encrypted to it. This cannot be undone and there is no recovery.\n\n"
      + `The one you would lose has fingerprint ${fingerprint}.\n\nReplace it?`);
  });

  test("a locked identity loaded from a file asks for its passphrase, a plain one withdraws the field", async () => {
    await start({ identity: true });
    // A plain identity, generated on the page, to load from a file below.
    await selectPanel(page, "Identities");
    await page.getByRole("button", { name: "Generate", exact: true }).click();
    await page.waitForSelector("#out-keys.ok textarea");
    const generated = await page.$$eval("#out-keys textarea", (areas) => areas.map((a) => a.value));
    await selectPanel(page, "To a file");
    const keyPath = `${server.store}/identity.fglykey`;
    const unlock = page.locator('#form-seal [name="identityPassphrase"]');
    const unlockLabel = page.locator('label[for="seal-sign-unlock"]');
    const dontSign = page.locator("#seal-sign-none");
    // Empty, the field stands for this machine's identity, which is locked: its passphrase is
    // asked, unless the container is to stay unsigned.
    assert.equal(await unlock.isVisible(), true);
    assert.equal(await unlockLabel.textContent(), "Passphrase protecting this machine’s identity");
    await dontSign.check();
    assert.equal(await unlock.isVisible(), false);
    assert.equal(await unlock.isDisabled(), true);
    await dontSign.uncheck();
    assert.equal(await unlock.isVisible(), true);

    await loadIdentityFile(page, "seal-sign", keyPath);
    assert.ok((await inForm("form-seal", "sign").inputValue()).startsWith("ferroglyph-locked-v1:"));
    assert.equal(await unlock.isVisible(), true);
    assert.equal(await unlock.isEnabled(), true);
    assert.equal(await page.getByLabel("Passphrase protecting this identity").first().isVisible(), true);
    assert.equal(await dontSign.isDisabled(), true, "a filled field signs: there is nothing to leave out");

    // Sealing signed with the locked identity needs its passphrase, and then works.
    const original = Buffer.from("signed by the machine\n");
    await page.setInputFiles("#seal-file", scratch.write("in/signed.txt", original));
    await inForm("form-seal", "passphrase").fill("another long passphrase");
    await page.locator("#out-seal").evaluate((node) => { node.textContent = ""; node.className = "out"; });
    await page.getByRole("button", { name: "Encrypt", exact: true }).click();
    assert.deepEqual(await outcome("out-seal"), { kind: "out error", text: "this identity is protected; supply its passphrase" });
    await unlock.fill(IDENTITY_PASS);
    await downloadOf(page, scratch.path("dl"), "signed.fgly",
      () => page.getByRole("button", { name: "Encrypt", exact: true }).click());
    assert.equal((await outcome("out-seal")).text, "Encrypted. Downloaded signed.txt.fgly.");

    const plain = scratch.write("in/plain.key", generated[2] + "\n");
    await loadIdentityFile(page, "seal-sign", plain);
    await page.waitForFunction(() => document.getElementById("seal-sign").value.startsWith("ferroglyph-secret-v1:"));
    assert.equal(await inForm("form-seal", "sign").inputValue(), generated[2]);
    assert.equal(await unlock.isVisible(), false);
    assert.equal(await unlock.isDisabled(), true);
    assert.equal(await unlock.inputValue(), "");

    // Typing follows the same rule as loading; emptied, the field is the machine's again.
    await inForm("form-seal", "sign").fill("  ferroglyph-locked-v1:xyz");
    assert.equal(await unlock.isVisible(), true);
    assert.equal(await unlockLabel.textContent(), "Passphrase protecting this identity");
    await inForm("form-seal", "sign").fill("ferroglyph-secret-v1:xyz");
    assert.equal(await unlock.isVisible(), false);
    await inForm("form-seal", "sign").fill("");
    assert.equal(await unlock.isVisible(), true);
    assert.equal(await unlockLabel.textContent(), "Passphrase protecting this machine’s identity");
    assert.equal(await dontSign.isEnabled(), true);
    await inForm("form-seal", "passphrase").fill("");
  });

  test("with the fields empty, sealing signs as this machine and opening uses it, once its passphrase is given", async () => {
    await start({ identity: true });
    const fingerprint = await page.locator("#id-etat code").textContent();
    const publicText = fs.readFileSync(`${server.store}/identity.fglypub`, "utf8").trim();
    const original = Buffer.from("sealed to and by this machine\n");
    const protectedText = "this machine's identity is protected; supply its passphrase";
    const clear = (id) => page.locator(`#${id}`).evaluate((node) => { node.textContent = ""; node.className = "out"; });

    await selectPanel(page, "To a file");
    await page.setInputFiles("#seal-file", scratch.write("in/mine.txt", original));
    await inForm("form-seal", "to").fill(publicText);
    await clear("out-seal");
    await page.getByRole("button", { name: "Encrypt", exact: true }).click();
    assert.deepEqual(await outcome("out-seal"), { kind: "out error", text: protectedText });
    await page.locator("#seal-sign-unlock").fill(IDENTITY_PASS);
    const signed = await downloadOf(page, scratch.path("dl"), "mine-signed.fgly",
      () => page.getByRole("button", { name: "Encrypt", exact: true }).click());
    // "Don't sign" leaves it anonymous, with no passphrase asked.
    await page.locator("#seal-sign-none").check();
    const unsigned = await downloadOf(page, scratch.path("dl"), "mine-unsigned.fgly",
      () => page.getByRole("button", { name: "Encrypt", exact: true }).click());
    await page.locator("#seal-sign-none").uncheck();
    await inForm("form-seal", "to").fill("");

    await selectPanel(page, "From a file");
    const unlock = page.locator("#open-key-unlock");
    assert.equal(await page.locator('label[for="open-key-unlock"]').textContent(), "Passphrase protecting this machine’s identity");
    const cases = [
      { name: "no passphrase", file: signed.file, pass: "", want: { kind: "out error", text: protectedText } },
      { name: "signed", file: signed.file, pass: IDENTITY_PASS,
        want: { kind: "out ok", text: `Recovered mine.txt. Signature verified, signed by ${fingerprint}.` } },
      { name: "unsigned", file: unsigned.file, pass: IDENTITY_PASS,
        want: { kind: "out ok", text: "Recovered mine.txt. Not signed, and no signature was demanded: nothing proves who produced it." } },
    ];
    for (const c of cases) {
      await page.setInputFiles("#open-file", c.file);
      await unlock.fill(c.pass);
      await clear("out-open");
      if (c.want.kind === "out ok") {
        const opened = await downloadOf(page, scratch.path("dl"), `mine-${c.name}.txt`,
          () => page.getByRole("button", { name: "Decrypt", exact: true }).click());
        assert.deepEqual(fs.readFileSync(opened.file), original, c.name);
      } else {
        await page.getByRole("button", { name: "Decrypt", exact: true }).click();
      }
      assert.deepEqual(await outcome("out-open"), c.want, c.name);
    }
    await unlock.fill("");
  });

  test("install refusals show the server's sentence, never its JSON", async () => {
    await start({ identity: true });
    await selectPanel(page, "Identities");
    page.on("dialog", (dialog) => dialog.accept());
    const cases = [
      { pass: "", want: "a passphrase is required, or tick the box to store the identity unprotected" },
      { pass: "1234567", want: "passphrase is 7 bytes, the minimum is 8" },
    ];
    const before = fs.readFileSync(`${server.store}/identity.fglykey`, "utf8");
    for (const c of cases) {
      await page.locator("#id-pass").fill(c.pass);
      await page.locator("#id-pass2").fill(c.pass);
      await page.locator("#out-install").evaluate((node) => { node.textContent = ""; node.className = "out"; });
      await page.getByRole("button", { name: "Install on disk" }).click();
      assert.deepEqual(await outcome("out-install"), { kind: "out error", text: c.want }, JSON.stringify(c.pass));
    }
    page.removeAllListeners("dialog");
    assert.equal(fs.readFileSync(`${server.store}/identity.fglykey`, "utf8"), before);
    await page.locator("#id-pass").fill("");
    await page.locator("#id-pass2").fill("");
  });
});

describe("one key per container", () => {
  const FORMS = [
    { tab: "To a file", prefix: "seal", file: "#seal-file", button: "Encrypt", output: "out-seal", path: "/api/seal" },
    { tab: "To and from video", prefix: "enc", file: "#enc-file", button: "Encode", output: "out-encode", path: "/api/encode" },
  ];
  const OFF_TO = "The recipient field is off while a passphrase is given: a container is locked by one or the other, never both. Empty the passphrase to seal to a recipient instead.";
  const OFF_PASS = "The passphrase field is off while a recipient is given: a container is locked by one or the other, never both. Empty the recipient field to seal under a passphrase instead.";
  const BOTH = "give a passphrase or a recipient, not both: a container is locked by one key, so empty the passphrase to seal to the recipient, or the recipient to seal under the passphrase";

  test("a passphrase turns the recipient off and a recipient the passphrase, with a line that says why", async () => {
    await start({ identity: true });
    const publicFile = `${server.store}/identity.fglypub`;
    for (const f of FORMS) {
      await selectPanel(page, f.tab);
      const pass = page.locator(`#${f.prefix}-pass`);
      const to = page.locator(`#${f.prefix}-to`);
      const hint = page.locator(`#${f.prefix}-key-hint`);
      const loader = to.locator("xpath=preceding-sibling::div[contains(@class,'bar')][1]").getByRole("button");
      const state = async () => ({
        pass: await pass.isEnabled(), to: await to.isEnabled(), loader: await loader.isEnabled(),
        hint: (await hint.isVisible()) ? await hint.textContent() : "",
      });
      const steps = [
        { act: () => pass.fill("a passphrase of some length"), want: { pass: true, to: false, loader: false, hint: OFF_TO } },
        { act: () => pass.fill(""), want: { pass: true, to: true, loader: true, hint: "" } },
        { act: () => to.fill("ferroglyph-public-v1:abc"), want: { pass: false, to: true, loader: true, hint: OFF_PASS } },
        { act: () => to.fill("   "), want: { pass: true, to: true, loader: true, hint: "" } },
        // A recipient loaded from a file counts as typed.
        { act: async () => {
          await loadIdentityFile(page, `${f.prefix}-to`, publicFile);
          await page.waitForFunction((id) => document.getElementById(id).previousElementSibling.textContent === "Load from a file", `${f.prefix}-to`);
        }, want: { pass: false, to: true, loader: true, hint: OFF_PASS } },
        { act: () => to.fill(""), want: { pass: true, to: true, loader: true, hint: "" } },
      ];
      for (const [index, step] of steps.entries()) {
        await step.act();
        assert.deepEqual(await state(), step.want, `${f.prefix} step ${index}`);
      }
    }
  });

  test("both forced past the page are refused by the server, and the page shows its sentence", async () => {
    await start({ identity: true });
    const publicText = fs.readFileSync(`${server.store}/identity.fglypub`, "utf8").trim();
    const input = scratch.write("in/both.txt", "both keys\n");
    for (const f of FORMS) {
      await selectPanel(page, f.tab);
      await page.setInputFiles(f.file, input);
      // Set from the script, as a stale form or an extension could: both enabled, both filled.
      await page.evaluate(([prefix, recipient]) => {
        const pass = document.getElementById(prefix + "-pass");
        const to = document.getElementById(prefix + "-to");
        pass.disabled = false;
        pass.value = "a passphrase of some length";
        to.disabled = false;
        to.value = recipient;
      }, [f.prefix, publicText]);
      await page.locator(`#${f.output}`).evaluate((node) => { node.textContent = ""; node.className = "out"; });
      const [response] = await Promise.all([
        page.waitForResponse((r) => new URL(r.url()).pathname === f.path),
        page.getByRole("button", { name: f.button, exact: true }).click(),
      ]);
      assert.equal(response.status(), 400, f.prefix);
      assert.deepEqual(await outcome(f.output), { kind: "out error", text: BOTH }, f.prefix);
      await page.locator(`#${f.prefix}-pass`).fill("");
      await page.locator(`#${f.prefix}-to`).fill("");
    }
  });
});

describe("video", () => {
  test("the hold follows the channel and changes what the estimate counts", async () => {
    await start({ identity: true });
    await selectPanel(page, "To and from video");
    // This machine's identity is locked: these containers stay unsigned rather than ask for it.
    await page.locator("#enc-sign-none").check();
    await page.setInputFiles("#enc-file", scratch.write("in/held.txt", Buffer.from("held\n")));
    await inForm("form-encode", "passphrase").fill("video passphrase");
    await page.selectOption("#enc-profile", "social");
    await page.selectOption("#enc-hold", "");
    assert.equal(await page.locator("#enc-hold option").first().textContent(),
      "the channel's own choice (3 frames)");
    assert.match(await page.locator("#enc-hold-hint").textContent(), / 1\.2 KiB of container per second /);
    const frames = async () => {
      await page.getByRole("button", { name: "What will it cost" }).click();
      const cost = await outcome("out-encode");
      assert.equal(cost.kind, "out ok");
      return Number(cost.text.match(/^([\d,]+) frames/)[1].replace(/,/g, ""));
    };
    assert.equal(await frames(), 192);  // the lead-in and one block, three frames a picture
    await page.selectOption("#enc-hold", "1");
    assert.match(await page.locator("#enc-hold-hint").textContent(), / 3\.6 KiB of container per second /);
    assert.equal(await frames(), 64);
    await page.selectOption("#enc-hold", "");
  });

  test("a small file encoded to video on the archive channel decodes back to the same bytes", async () => {
    await start();
    await selectPanel(page, "To and from video");
    const options = await page.$$eval("#enc-profile option", (os) => os.map((o) => o.value));
    assert.ok(options.includes("archive"), options.join(","));
    const original = Buffer.from("carried through video\n".repeat(20));
    await page.setInputFiles("#enc-file", scratch.write("in/clip.txt", original));
    await page.selectOption("#enc-profile", "archive");
    assert.notEqual(await page.locator("#enc-profile-hint").textContent(), "");
    await inForm("form-encode", "passphrase").fill("video passphrase");

    await page.getByRole("button", { name: "What will it cost" }).click();
    const cost = await outcome("out-encode");
    assert.equal(cost.kind, "out ok");
    assert.match(cost.text, /^[\d,]+ frames, \d+ s of video at \d+x\d+, \d+ fps\. Sealed size [\d,]+ B\.$/);

    const video = await downloadOf(page, scratch.path("dl"), "clip.mp4",
      () => page.getByRole("button", { name: "Encode", exact: true }).click());
    assert.equal(video.suggested, "clip.txt.mp4");
    assert.deepEqual(await outcome("out-encode"), { kind: "out ok", text: "Encoded. Downloaded clip.txt.mp4." });

    await page.setInputFiles("#dec-file", video.file);
    await page.selectOption("#dec-profile", "archive");
    await inForm("form-decode", "passphrase").fill("video passphrase");
    const back = await downloadOf(page, scratch.path("dl"), "clip-back.txt",
      () => page.getByRole("button", { name: "Decode", exact: true }).click());
    assert.deepEqual(fs.readFileSync(back.file), original);
    const decoded = await outcome("out-decode");
    assert.match(decoded.text,
      /^Recovered clip\.txt from \d+ frames, none unreadable and none discarded\. Not signed: nothing proves who produced it\.$/);
  });

  test("an address in the decode form takes the place of the file", async () => {
    await start();
    await selectPanel(page, "To and from video");
    const file = page.locator("#dec-file");
    const address = page.getByLabel("Or the address of the video, and it will be downloaded");
    assert.equal(await address.isVisible(), true);
    const cases = [
      { typed: "https://example.invalid/v", disabled: true, required: false },
      { typed: "   ", disabled: false, required: true },
      { typed: "", disabled: false, required: true },
    ];
    for (const c of cases) {
      await address.fill(c.typed);
      assert.equal(await file.isDisabled(), c.disabled, JSON.stringify(c.typed));
      assert.equal(await file.evaluate((node) => node.required), c.required, JSON.stringify(c.typed));
    }
  });
});

describe("tabs", () => {
  test("arrows, Home and End move the selection and the focus, wrapping at both ends", async () => {
    await start();
    const cases = [
      { from: "To a file", key: "ArrowRight", to: "From a file" },
      { from: "From a file", key: "ArrowDown", to: "To and from video" },
      { from: "Identities", key: "ArrowRight", to: "To a file" },
      { from: "To a file", key: "ArrowLeft", to: "Identities" },
      { from: "To and from video", key: "ArrowUp", to: "From a file" },
      { from: "From a file", key: "End", to: "Identities" },
      { from: "Identities", key: "Home", to: "To a file" },
    ];
    const panels = { "To a file": "panel-seal", "From a file": "panel-open", "To and from video": "panel-video", "Identities": "panel-keys" };
    for (const c of cases) {
      const label = `${c.key} on ${c.from}`;
      await page.getByRole("tab", { name: c.from, exact: true }).click();
      await page.getByRole("tab", { name: c.from, exact: true }).focus();
      await page.keyboard.press(c.key);
      const state = await page.evaluate(() => ({
        focused: document.activeElement.textContent,
        selected: [...document.querySelectorAll('[role="tab"][aria-selected="true"]')].map((t) => t.textContent),
        tabbable: [...document.querySelectorAll('[role="tab"]')].filter((t) => t.tabIndex === 0).map((t) => t.textContent),
        shown: [...document.querySelectorAll('[role="tabpanel"]')].filter((p) => !p.hidden).map((p) => p.id),
      }));
      assert.deepEqual(state, { focused: c.to, selected: [c.to], tabbable: [c.to], shown: [panels[c.to]] }, label);
    }
  });

  test("the page raised no script error and no refused resource", async () => {
    // Every panel shown once, on a page of its own; the check after each test covers the pages
    // the other tests used.
    await start();
    for (const tab of ["From a file", "To and from video", "Identities", "To a file"]) await selectPanel(page, tab);
    assert.deepEqual(page.problems, []);
  });
});
