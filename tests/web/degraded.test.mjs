// The page when things are missing: a server that cannot find FFmpeg (nor yt-dlp), and a page
// whose token is wrong and whose cookie is gone.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, makeScratch, openPage, screenshot, selectPanel, startServer } from "./harness.mjs";

const scratch = makeScratch("fg-web-degraded-");
let context;
const servers = [];

before(async () => {
  context = await launchBrowser(scratch.dir);
});

after(async () => {
  await context?.close();
  for (const server of servers) await server.stop();
  scratch.remove();
});

describe("without FFmpeg", () => {
  test("the video buttons are disabled, the warning gives the reason, and the rest works", async () => {
    const server = await startServer(scratch.path("no-ffmpeg"), { hideFfmpeg: true });
    servers.push(server);
    const page = await openPage(context, server);
    await page.waitForSelector("#no-ffmpeg:not([hidden])", { state: "attached" });
    await selectPanel(page, "To and from video");
    await screenshot(page, "video-no-ffmpeg");

    const warning = await page.locator("#no-ffmpeg").textContent();
    const lead = "FFmpeg was not found, so the video steps cannot run. Everything else on this page works without it. ";
    assert.ok(warning.startsWith(lead), warning);
    assert.match(warning.slice(lead.length), /ffmpeg not found: looked in PATH and \/usr\/local\/bin, \/usr\/bin, /);
    assert.equal(await page.locator("#no-ffmpeg").isVisible(), true);

    const buttons = await page.$$eval("#panel-video form button",
      (list) => list.map((b) => ({ text: b.textContent, disabled: b.disabled })));
    assert.deepEqual(buttons.map((b) => b.text),
      ["Load from a file", "Load from a file", "What will it cost", "Encode", "Load from a file", "Load from a file", "Decode"]);
    assert.deepEqual(buttons.filter((b) => !b.disabled), []);

    // Without yt-dlp, the address field stays away and a hint says how to get it.
    assert.equal(await page.locator("#dec-url-box").isVisible(), false);
    assert.equal(await page.locator("#dec-noytdlp").isVisible(), true);
    assert.equal(await page.locator("#dec-noytdlp").textContent(), "Installing yt-dlp adds a field here for the address of a video.");

    // The other panels are untouched.
    const others = await page.$$eval("#panel-seal button, #panel-open button, #panel-keys button",
      (list) => list.filter((b) => b.disabled).map((b) => b.textContent));
    assert.deepEqual(others, []);
    await selectPanel(page, "Identities");
    await page.getByRole("button", { name: "Generate", exact: true }).click();
    await page.waitForSelector("#out-keys.ok textarea");
    assert.deepEqual(page.problems, []);
    await page.close();
  });
});

describe("with a wrong token and no cookie", () => {
  test("every call is refused and the page says so", async () => {
    const server = await startServer(scratch.path("wrong-token"));
    servers.push(server);
    const page = await context.newPage();
    // The page and its two assets, fetched outside the browser so that the cookie never reaches
    // it, with another token in the page; everything else goes to the server as it is.
    const token = new URL(server.url).searchParams.get("token");
    const assets = {};
    for (const name of ["/", "/app.js", "/app.css"]) {
      const served = await fetch(`${server.origin}${name}?token=${token}`);
      assert.equal(served.status, 200, name);
      assets[name] = {
        status: 200,
        contentType: served.headers.get("content-type"),
        headers: { "Content-Security-Policy": served.headers.get("content-security-policy") },
        body: await served.text(),
      };
    }
    const page0 = assets["/"].body;
    assets["/"].body = page0.replace(/data-token="[0-9a-f]{32}"/, `data-token="${"0".repeat(32)}"`);
    assert.notEqual(assets["/"].body, page0);
    await page.route((url) => url.pathname in assets, (route) => route.fulfill(assets[new URL(route.request().url()).pathname]));
    await context.clearCookies();
    await page.goto(server.url);
    await page.waitForFunction(() => document.getElementById("id-etat").textContent !== "Checking…");
    assert.equal((await context.cookies()).length, 0);

    assert.equal(await page.locator("#id-etat").textContent(), "Could not read the identity state.");
    assert.equal(await page.locator("#profiles tbody tr").count(), 0);
    assert.equal(await page.locator("#no-ffmpeg").isVisible(), false);

    const cases = [
      { panel: "Identities", button: "Generate", output: "out-keys" },
      { panel: "To a file", button: "Encrypt", output: "out-seal", file: "#seal-file", pass: "#seal-pass" },
      { panel: "From a file", button: "Decrypt", output: "out-open", file: "#open-file", pass: "#open-pass" },
    ];
    const input = scratch.write("wrong-token/in.txt", "some bytes");
    for (const c of cases) {
      await selectPanel(page, c.panel);
      if (c.file) await page.setInputFiles(c.file, input);
      if (c.pass) await page.locator(c.pass).fill("a long enough passphrase");
      await page.getByRole("button", { name: c.button, exact: true }).click();
      await page.waitForSelector(`#${c.output}.error`);
      assert.equal(await page.locator(`#${c.output}`).textContent(), "request failed with status 401", c.button);
    }
    await page.close();
  });
});
