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
});

after(async () => {
  await context?.close();
  await server?.stop();
  scratch.remove();
});

const TABS = { "out-seal": "To a file", "out-open": "From a file", "out-encode": "To and from video", "out-decode": "To and from video" };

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
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const got = await answered(c.path, c.answer, c.button, c.output);
      if (!("suggested" in c.want)) delete got.suggested;
      assert.deepEqual(got, c.want);
    });
  }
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
