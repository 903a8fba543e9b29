// How the page words the server's answers: each case stands an answer in for the real server's
// (headers the server sends only in rare cases, such as discarded frames or a download without
// a quoted file name) and checks the message and the downloaded file's name.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, makeScratch, openPage, selectPanel, startServer } from "./harness.mjs";

const scratch = makeScratch("fg-web-answers-");
let server;
let context;
let page;

before(async () => {
  server = await startServer(scratch.dir);
  context = await launchBrowser(scratch.dir, { locale: "en-US" });
  page = await openPage(context, server);
  // The buttons ask for a chosen file first; any small file will do, the answers are staged.
  const input = scratch.write("in.txt", "x");
  for (const id of ["#seal-file", "#open-file", "#enc-file", "#dec-file"]) await page.setInputFiles(id, input);
  await page.locator("#seal-pass").fill("long enough passphrase");
  // (On a hidden panel: set from the script.)
  await page.evaluate(() => {
    for (const id of ["id-pass", "id-pass2"]) document.getElementById(id).value = "long enough passphrase";
  });
  page.on("dialog", (dialog) => dialog.accept());
});

after(async () => {
  await context?.close();
  await server?.stop();
  scratch.remove();
});

const TABS = {
  "out-seal": "To a file", "out-open": "From a file", "out-encode": "To and from video", "out-decode": "To and from video",
  "out-install": "Identities", "out-keys": "Identities",
};

// Answers the next request to `path` with `answer`, clicks the button `selector`, and returns
// the message and, when the answer is a file, the suggested name of the download.
async function answered(path, answer, selector, output) {
  await selectPanel(page, TABS[output]);
  await page.locator(`#${output}`).evaluate((node) => { node.replaceChildren(); node.className = "out"; });
  await page.route((url) => url.pathname === path, (route) => route.fulfill(answer), { times: 1 });
  const downloading = answer.status === 200 && !answer.json ? page.waitForEvent("download") : null;
  await page.locator(selector).click();
  await page.waitForFunction((id) => /\b(ok|error)\b/.test(document.getElementById(id).className), output);
  const got = {
    kind: (await page.locator(`#${output}`).getAttribute("class")).replace("out ", ""),
    text: await page.locator(`#${output}`).textContent(),
  };
  if (downloading) got.suggested = (await downloading).suggestedFilename();
  return got;
}

describe("answers", () => {
  const file = (headers) => ({ status: 200, contentType: "application/octet-stream", headers, body: "bytes" });
  const cases = [
    { name: "seal without a quoted file name", path: "/api/seal", button: "#form-seal [type=submit]", output: "out-seal",
      answer: file({ "Content-Disposition": "attachment" }),
      want: { kind: "ok", text: "Encrypted. Downloaded container.fgly.", suggested: "container.fgly" } },
    { name: "seal with an escaped quote in the name, used as sent", path: "/api/seal", button: "#form-seal [type=submit]", output: "out-seal",
      answer: file({ "Content-Disposition": 'attachment; filename="a\\"b.txt.fgly"' }),
      want: { kind: "ok", text: 'Encrypted. Downloaded a\\"b.txt.fgly.' } },
    { name: "open, signed, no file name", path: "/api/open", button: "#form-open [type=submit]", output: "out-open",
      answer: file({ "X-FerroGlyph-Signer": "abcd-ef01-2345-6789" }),
      want: { kind: "ok", text: "Recovered recovered.bin. Signature verified, signed by abcd-ef01-2345-6789.", suggested: "recovered.bin" } },
    { name: "encode without a quoted file name", path: "/api/encode", button: "#form-encode [type=submit]", output: "out-encode",
      answer: { ...file({ "Content-Disposition": "attachment; filename=clip.mp4" }), contentType: "video/mp4" },
      want: { kind: "ok", text: "Encoded. Downloaded container.mp4.", suggested: "container.mp4" } },
    { name: "decode with discarded frames, all corrected", path: "/api/decode", button: "#form-decode [type=submit]", output: "out-decode",
      answer: file({ "Content-Disposition": 'attachment; filename="notes.txt"', "X-FerroGlyph-Frames": "40",
        "X-FerroGlyph-Unreadable": "0", "X-FerroGlyph-Discarded": "3", "X-FerroGlyph-Signer": "" }),
      want: { kind: "ok", suggested: "notes.txt",
        text: "Recovered notes.txt from 40 frames, none unreadable and 3 discarded, all corrected. Not signed: nothing proves who produced it." } },
    { name: "decode with unreadable frames and a signer", path: "/api/decode", button: "#form-decode [type=submit]", output: "out-decode",
      answer: file({ "X-FerroGlyph-Frames": "12", "X-FerroGlyph-Unreadable": "2", "X-FerroGlyph-Discarded": "0",
        "X-FerroGlyph-Signer": "abcd-ef01-2345-6789" }),
      want: { kind: "ok", suggested: "recovered.bin",
        text: "Recovered recovered.bin from 12 frames, 2 unreadable and none discarded. Signature verified, signed by abcd-ef01-2345-6789." } },
    { name: "estimate", path: "/api/estimate", button: "#btn-estimate", output: "out-encode",
      answer: { status: 200, json: { evidence: "local", fps: 30, frames: 12345, height: 1080, profile: "archive", sealed: 1234567, seconds: 61, width: 1920 } },
      want: { kind: "ok", text: "12,345 frames, 1 min 01 s of video at 1920x1080, 30 fps. Sealed size 1,234,567 B." } },
    { name: "a JSON error", path: "/api/open", button: "#form-open [type=submit]", output: "out-open",
      answer: { status: 400, json: { error: "crypt: authentication failed" } },
      want: { kind: "error", text: "crypt: authentication failed" } },
    { name: "a plain-text refusal", path: "/api/seal", button: "#form-seal [type=submit]", output: "out-seal",
      answer: { status: 403, contentType: "text/plain; charset=utf-8", body: "cross-origin request refused\n" },
      want: { kind: "error", text: "request failed with status 403" } },
    { name: "JSON without an error member", path: "/api/decode", button: "#form-decode [type=submit]", output: "out-decode",
      answer: { status: 500, json: { problem: "x" } },
      want: { kind: "error", text: "request failed with status 500" } },
    // Every error shows as the server's sentence, the install's and the key generation's too.
    { name: "install refused", path: "/api/identity/install", button: "#btn-install", output: "out-install",
      answer: { status: 409, json: { error: "an identity already exists at /h/.ferroglyph/identity.fglykey. Replacing it destroys access to everything encrypted to it" } },
      want: { kind: "error", text: "an identity already exists at /h/.ferroglyph/identity.fglykey. Replacing it destroys access to everything encrypted to it" } },
    { name: "install answered with something that is not JSON", path: "/api/identity/install", button: "#btn-install", output: "out-install",
      answer: { status: 500, contentType: "text/plain; charset=utf-8", body: '{"error":' },
      want: { kind: "error", text: "request failed with status 500" } },
    { name: "key generation failed", path: "/api/keygen", button: "#btn-keygen", output: "out-keys",
      answer: { status: 500, json: { error: "crypt: reading randomness: no entropy" } },
      want: { kind: "error", text: "crypt: reading randomness: no entropy" } },
    { name: "an encode cancelled elsewhere", path: "/api/encode", button: "#form-encode [type=submit]", output: "out-encode",
      answer: { status: 409, json: { error: "cancelled at your request; nothing was written" } },
      want: { kind: "error", text: "cancelled at your request; nothing was written" } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const got = await answered(c.path, c.answer, c.button, c.output);
      if (!("suggested" in c.want)) delete got.suggested;
      assert.deepEqual(got, c.want);
    });
  }
});

describe("progress line", () => {
  test("as the command line writes it, from what /api/progress answers", async () => {
    const MiB = 1 << 20;
    const cases = [
      [{ stage: "encoding", done: 120, total: 700, seconds: 4 }, "Encoding: 120 of 700 frames (17%), 30.0 frames/s, 19 s left"],
      [{ stage: "encoding", done: 30, total: 3630, seconds: 1 }, "Encoding: 30 of 3630 frames (0%), 30.0 frames/s, 2 min 00 s left"],
      [{ stage: "encoding", done: 0, total: 700, seconds: 0 }, "Encoding: 0 of 700 frames (0%)"],
      [{ stage: "encoding", done: 700, total: 700, seconds: 10 }, "Encoding: 700 of 700 frames (100%), 70.0 frames/s"],
      [{ stage: "decoding", done: 120, total: 0, seconds: 4 }, "Decoding: 120 frames, 30.0 frames/s"],
      [{ stage: "decoding", done: 90, total: 60, seconds: 3 }, "Decoding: 90 of 60 frames (100%), 30.0 frames/s"],
      [{ stage: "downloading", done: 3 * MiB, total: 12 * MiB, seconds: 2 }, "Downloading: 3.0 MiB of 12.0 MiB (25%), 1.5 MiB/s, 6 s left"],
      [{ stage: "downloading", done: 512, total: 0, seconds: 1 }, "Downloading: 512 B, 512 B/s"],
      [{ stage: "sealing", done: 0, total: 0, seconds: 1 }, "Sealing the file..."],
      [{ stage: "opening", done: 0, total: 0, seconds: 1 }, "Opening the container..."],
      [{ stage: "starting", done: 0, total: 0, seconds: 0 }, "Starting..."],
    ];
    const got = await page.evaluate((list) => list.map(([p]) => stageText(p)), cases);
    assert.deepEqual(got, cases.map(([, text]) => text));
  });
});

describe("duration", () => {
  test("seconds, minutes and hours as the cost line shows them", async () => {
    const cases = [
      [0.4, "0 s"], [59.4, "59 s"], [59.6, "60 s"], [61, "1 min 01 s"], [119.5, "2 min 00 s"],
      [3599.7, "60 min 00 s"], [3600, "1 h 00 min"], [3725, "1 h 02 min"], [90061, "25 h 01 min"],
    ];
    const got = await page.evaluate((list) => list.map(([s]) => duration(s)), cases);
    assert.deepEqual(got, cases.map(([, text]) => text));
  });
});
