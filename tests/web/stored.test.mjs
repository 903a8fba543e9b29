// This machine's identity, stored unprotected by the command line's keygen, used by the page
// wherever a private identity field is left empty: signing, opening and decoding a video.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { downloadOf, launchBrowser, makeScratch, openPage, selectPanel, startServer } from "./harness.mjs";

const scratch = makeScratch("fg-web-stored-");
let server;
let context;
let page;
let fingerprint;
let publicText;

before(async () => {
  server = await startServer(scratch.dir);
  server.run(["keygen", "-no-passphrase"]);
  publicText = fs.readFileSync(`${server.store}/identity.fglypub`, "utf8").trim();
  context = await launchBrowser(scratch.dir);
  page = await openPage(context, server);
  fingerprint = await page.locator("#id-etat code").textContent();
});

after(async () => {
  await context?.close();
  await server?.stop();
  scratch.remove();
});

async function outcome(id) {
  await page.waitForFunction((outId) => /\b(ok|error)\b/.test(document.getElementById(outId).className), id, { timeout: 600000 });
  return { kind: await page.locator(`#${id}`).getAttribute("class"), text: await page.locator(`#${id}`).textContent() };
}

describe("an unprotected identity on this machine", () => {
  test("the notes say an empty field uses it, and no passphrase is asked for it", async () => {
    assert.match(fingerprint, /^[0-9a-f]{4}(-[0-9a-f]{4}){3}$/);
    const fields = [
      { id: "open-key", uses: "opening uses", dontSign: false },
      { id: "dec-key", uses: "opening uses", dontSign: false },
      { id: "seal-sign", uses: "the signature uses", dontSign: true },
      { id: "enc-sign", uses: "the signature uses", dontSign: true },
    ];
    for (const f of fields) {
      assert.equal(await page.locator(`#${f.id}-note`).textContent(),
        `Leave this empty and ${f.uses} this machine’s identity (${fingerprint}). Fill it only to use a different one, `
        + "just for this operation. Nothing here changes or replaces the identity on this machine.", f.id);
      const state = await page.evaluate((id) => {
        const none = document.getElementById(id + "-none");
        return {
          unlock: !document.getElementById(id + "-unlock").disabled,
          dontSign: none !== null && !none.parentElement.hidden && !none.disabled,
        };
      }, f.id);
      assert.deepEqual(state, { unlock: false, dontSign: f.dontSign }, f.id);
    }
  });

  test("a video encoded to it and signed by it decodes with the identity fields empty", async () => {
    await selectPanel(page, "To and from video");
    const original = Buffer.from("to this machine, through video\n".repeat(5));
    await page.setInputFiles("#enc-file", scratch.write("in/mine.txt", original));
    await page.selectOption("#enc-profile", "archive");
    await page.locator("#enc-to").fill(publicText);
    const video = await downloadOf(page, scratch.path("dl"), "mine.mp4",
      () => page.getByRole("button", { name: "Encode", exact: true }).click());
    assert.deepEqual(await outcome("out-encode"), { kind: "out ok", text: "Encoded. Downloaded mine.txt.mp4." });

    await page.setInputFiles("#dec-file", video.file);
    await page.selectOption("#dec-profile", "archive");
    assert.equal(await page.locator("#dec-key").inputValue(), "");
    const back = await downloadOf(page, scratch.path("dl"), "mine.txt",
      () => page.getByRole("button", { name: "Decode", exact: true }).click());
    assert.deepEqual(fs.readFileSync(back.file), original);
    assert.match((await outcome("out-decode")).text,
      new RegExp(`^Recovered mine\\.txt from \\d+ frames, none unreadable and none discarded\\. Signature verified, signed by ${fingerprint}\\.$`));
  });

  test("\"Don't sign\" leaves a sealed file anonymous, and opening still uses the identity", async () => {
    await selectPanel(page, "To a file");
    const original = Buffer.from("anonymous, to this machine\n");
    await page.setInputFiles("#seal-file", scratch.write("in/anon.txt", original));
    await page.locator("#seal-to").fill(publicText);
    await page.getByLabel("Don’t sign: leave the container anonymous").first().check();
    const sealed = await downloadOf(page, scratch.path("dl"), "anon.fgly",
      () => page.getByRole("button", { name: "Encrypt", exact: true }).click());
    await selectPanel(page, "From a file");
    await page.setInputFiles("#open-file", sealed.file);
    const opened = await downloadOf(page, scratch.path("dl"), "anon.txt",
      () => page.getByRole("button", { name: "Decrypt", exact: true }).click());
    assert.deepEqual(fs.readFileSync(opened.file), original);
    assert.deepEqual(await outcome("out-open"), {
      kind: "out ok", text: "Recovered anon.txt. Not signed, and no signature was demanded: nothing proves who produced it.",
    });
    assert.deepEqual(page.problems, []);
  });
});
