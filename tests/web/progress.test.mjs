// Long video work in the page: the progress of an encode advancing as FFmpeg takes its frames,
// the other video buttons waiting meanwhile, Cancel ending the work on the server with nothing
// left behind, and the page working afterwards.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import {
  axeViolations, downloadOf, launchBrowser, makeScratch, openPage, selectPanel, startServer,
} from "./harness.mjs";

const scratch = makeScratch("fg-web-progress-");
let server;
let context;
let page;

before(async () => {
  server = await startServer(scratch.dir);
  context = await launchBrowser(scratch.dir);
  page = await openPage(context, server);
  await selectPanel(page, "To and from video");
  await page.locator("#enc-pass").fill("video passphrase");
});

after(async () => {
  await context?.close();
  await server?.stop();
  scratch.remove();
});

async function settled(id) {
  await page.waitForFunction((outId) => /\b(ok|error|info)\b/.test(document.getElementById(outId).className)
    && document.getElementById(outId).textContent !== "", id, { timeout: 600000 });
  return { kind: await page.locator(`#${id}`).getAttribute("class"), text: await page.locator(`#${id}`).textContent() };
}

// The state of the video buttons: which are enabled.
async function buttons() {
  return page.evaluate(() => ({
    estimate: !document.getElementById("btn-estimate").disabled,
    encode: !document.querySelector('#form-encode [type="submit"]').disabled,
    decode: !document.querySelector('#form-decode [type="submit"]').disabled,
  }));
}

const bar = () => page.evaluate(() => {
  const node = document.getElementById("enc-progress");
  return { value: node.hasAttribute("value") ? node.value : -1, max: node.max };
});

describe("an encode", () => {
  test("shows its progress advancing, holds the other video buttons, and Cancel leaves nothing on the server", async () => {
    // A one-block file on the social channel: 192 frames of 1080x1920, some seconds of FFmpeg.
    await page.setInputFiles("#enc-file", scratch.write("in/small.txt", "held for a while\n"));
    await page.selectOption("#enc-profile", "social");
    await page.getByRole("button", { name: "Encode", exact: true }).click();

    const task = page.locator("#enc-task");
    await task.waitFor({ state: "visible" });
    await page.waitForFunction(() => document.getElementById("enc-progress").value > 0, null, { timeout: 120000 });
    const first = await bar();
    assert.equal(first.max, 192);
    await page.waitForFunction((was) => document.getElementById("enc-progress").value > was, first.value, { timeout: 120000 });
    const later = await bar();
    assert.ok(later.value > first.value && later.value <= 192, JSON.stringify([first, later]));
    assert.match(await page.locator("#enc-progress-text").textContent(),
      /^Encoding: \d+ of 192 frames \(\d+%\)(, \d+\.\d frames\/s, (\d+ s|\d+ min \d\d s) left)?$/);
    assert.deepEqual(await buttons(), { estimate: false, encode: false, decode: false });
    assert.deepEqual(await axeViolations(page), []);
    assert.ok(fs.readdirSync(server.tmp).some((name) => name.endsWith(".mp4")), "the video being written");

    let downloads = 0;
    page.on("download", () => { downloads += 1; });
    await page.getByRole("button", { name: "Cancel", exact: true }).click();
    assert.deepEqual(await settled("out-encode"), { kind: "out info", text: "Cancelled. Nothing was written." });
    assert.equal(await task.isVisible(), false);
    // FFmpeg was stopped and the video removed before the answer came back.
    assert.deepEqual(fs.readdirSync(server.tmp), []);
    assert.equal(downloads, 0);
    assert.deepEqual(await buttons(), { estimate: true, encode: true, decode: true });
  });

  test("the page works afterwards: an encode runs to its end and decodes, the progress gone", async () => {
    const original = Buffer.from("after a cancelled one\n".repeat(10));
    await page.setInputFiles("#enc-file", scratch.write("in/after.txt", original));
    await page.selectOption("#enc-profile", "archive");
    const video = await downloadOf(page, scratch.path("dl"), "after.mp4",
      () => page.getByRole("button", { name: "Encode", exact: true }).click());
    assert.deepEqual(await settled("out-encode"), { kind: "out ok", text: "Encoded. Downloaded after.txt.mp4." });
    assert.equal(await page.locator("#enc-task").isVisible(), false);

    await page.setInputFiles("#dec-file", video.file);
    await page.locator("#dec-pass").fill("video passphrase");
    const back = await downloadOf(page, scratch.path("dl"), "after.txt",
      () => page.getByRole("button", { name: "Decode", exact: true }).click());
    assert.deepEqual(fs.readFileSync(back.file), original);
    assert.equal((await settled("out-decode")).kind, "out ok");
    assert.equal(await page.locator("#dec-task").isVisible(), false);
    assert.deepEqual(await buttons(), { estimate: true, encode: true, decode: true });
    assert.deepEqual(page.problems, []);
  });
});
