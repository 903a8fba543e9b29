// The decode form's channel left at its default, "automatic": the server finds the profile from
// the video's first pictures, and the page says which it found.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { BIN, downloadOf, launchBrowser, makeScratch, openPage, selectPanel, startServer } from "./harness.mjs";

const scratch = makeScratch("fg-web-channel-");
let server;
let context;
let page;

before(async () => {
  server = await startServer(scratch.dir);
  context = await launchBrowser(scratch.dir);
  page = await openPage(context, server);
});

after(async () => {
  await context?.close();
  await server?.stop();
  scratch.remove();
});

describe("decoding on the automatic channel", () => {
  test("a social-hd video decodes back to the same bytes and the page names its channel", async () => {
    // A one-block video made on the command line, every picture shown once.
    const original = Buffer.from("found from the first pictures\n".repeat(30));
    scratch.write("in/clip.txt", original);
    scratch.write("in/pass.txt", "video passphrase");
    execFileSync(BIN, ["encode", "-in", "clip.txt", "-profile", "social-hd", "-hold", "1", "-preset", "ultrafast",
      "-passphrase-file", "pass.txt", "-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"],
    { cwd: scratch.path("in"), env: { ...process.env, FERROGLYPH_HOME: scratch.path("cli-home") }, stdio: "pipe" });

    await selectPanel(page, "To and from video");
    const select = page.locator("#dec-profile");
    assert.equal(await select.inputValue(), "auto");
    assert.deepEqual(await select.locator("option").evaluateAll((os) => os.map((o) => [o.value, o.textContent])), [
      ["auto", "automatic: found from the video"],
      ["archive", "archive"], ["social", "social"], ["social-hd", "social-hd"],
    ]);
    await page.setInputFiles("#dec-file", scratch.path("in/clip.txt.mp4"));
    await page.locator('#form-decode [name="passphrase"]').fill("video passphrase");
    const back = await downloadOf(page, scratch.path("dl"), "clip-back.txt",
      () => page.getByRole("button", { name: "Decode", exact: true }).click());
    assert.deepEqual(fs.readFileSync(back.file), original);
    await page.waitForSelector("#out-decode.ok");
    assert.match(await page.locator("#out-decode").textContent(),
      /^Recovered clip\.txt from \d+ frames, .+\. Channel found from the video: social-hd\. Not signed: nothing proves who produced it\.$/);
    assert.deepEqual(page.problems, []);
  });
});
