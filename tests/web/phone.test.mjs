// The page on a phone: at 360 and 390 CSS pixels wide no tab scrolls sideways and every control
// stays inside the window, whatever the texts hold. Here they hold an identity stored under a
// long path without a break (the state box, the install's answer) and long keys in the outputs.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  axeViolations, launchBrowser, makeScratch, openPage, screenshot, selectPanel, startServer,
} from "./harness.mjs";

const scratch = makeScratch("fg-web-phone-");
let server;
let context;
let page;

const TABS = ["To a file", "From a file", "To and from video", "Identities"];
const PHONES = [{ width: 360, height: 740 }, { width: 390, height: 844 }];

before(async () => {
  const store = scratch.path("identity-store-under-a-directory-name-that-has-no-break-in-it-at-all",
    "and-a-second-one-just-as-long-0123456789abcdefghijklmnopqrstuvwxyz", ".ferroglyph");
  server = await startServer(scratch.dir, { store });
  server.run(["keygen", "-no-passphrase"]);
  context = await launchBrowser(scratch.dir, { viewport: PHONES[0] });
  page = await openPage(context, server);
  await page.waitForFunction(() => document.getElementById("id-etat").textContent.includes("Fingerprint"));
  // Long texts in the outputs too: generated keys, and an install that names the long path.
  await selectPanel(page, "Identities");
  await page.getByRole("button", { name: "Generate", exact: true }).click();
  await page.waitForSelector("#out-keys.ok textarea");
  await page.locator("#id-nopass").check();
  page.once("dialog", (dialog) => dialog.accept());
  await page.getByRole("button", { name: "Install on disk" }).click();
  await page.waitForSelector("#out-install.ok textarea");
});

after(async () => {
  await context?.close();
  await server?.stop();
  scratch.remove();
});

// What sticks out of the window sideways: the page's own scroll width, and every visible
// control and text block whose box leaves the window (the profiles table scrolls in a region
// of its own and is left out).
async function overflow(page) {
  return page.evaluate(() => {
    const width = window.innerWidth;
    const out = [];
    if (document.scrollingElement.scrollWidth > width) out.push(`page ${document.scrollingElement.scrollWidth} > ${width}`);
    const panel = document.querySelector('[role="tabpanel"]:not([hidden])');
    for (const el of panel.querySelectorAll("button, input, select, textarea, label, p, h2, h3, legend, progress")) {
      if (el.closest(".scroll") || el.getClientRects().length === 0) continue;
      const r = el.getBoundingClientRect();
      if (r.left < -0.5 || r.right > width + 0.5) {
        out.push(`${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""} "${(el.textContent || el.name || "").trim().slice(0, 30)}" ${Math.round(r.left)}..${Math.round(r.right)}`);
      }
    }
    return out;
  });
}

describe("phone widths", () => {
  for (const phone of PHONES) {
    test(`${phone.width}x${phone.height}: no tab scrolls sideways, every control is inside the window, axe is clean`, async () => {
      await page.setViewportSize(phone);
      const notes = await page.locator("#open-key-note").textContent();
      assert.match(notes, /^Leave this empty and opening uses this machine’s identity \(/);
      for (const tab of TABS) {
        await selectPanel(page, tab);
        await screenshot(page, `phone-${phone.width}-${TABS.indexOf(tab)}`);
        assert.deepEqual(await overflow(page), [], `${tab} at ${phone.width}`);
        assert.deepEqual(await axeViolations(page), [], `${tab} at ${phone.width}`);
      }
      // The state box shows the whole long path, wrapped.
      await selectPanel(page, "Identities");
      assert.ok((await page.locator("#id-etat").textContent()).includes(server.store));
    });
  }

  test("texts without a break anywhere (notes, hints, outputs, labels, progress lines) wrap inside the window", async () => {
    await page.setViewportSize(PHONES[0]);
    // Every text the script writes, filled with the long path: the page must hold whatever
    // the server or the script puts there. Hidden ones are shown for the measure.
    await page.evaluate((long) => {
      for (const node of document.querySelectorAll(".hint, .note, .out, .task-line, .warning, .state p, label")) {
        if (node.querySelector("input")) node.lastChild.textContent = " " + long;
        else node.textContent = long;
        node.hidden = false;
      }
      for (const task of document.querySelectorAll(".task")) task.hidden = false;
    }, `${server.store}/${"x".repeat(120)}`);
    for (const tab of TABS) {
      await selectPanel(page, tab);
      assert.deepEqual(await overflow(page), [], tab);
    }
  });

  test("the page raised no script error and no refused resource", () => {
    assert.deepEqual(page.problems, []);
  });
});
