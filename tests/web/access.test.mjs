// Accessibility of the page: axe-core over every panel in a wide and a narrow window, every
// control reachable by the keyboard and usable without a pointer, and reduced motion honoured.
// The screenshots of each panel are taken here.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  axeViolations, chooserOpenedBy, launchBrowser, makeScratch, openPage, screenshot, selectPanel, settle, startServer,
} from "./harness.mjs";

const scratch = makeScratch("fg-web-access-");
let server;
let context;
let page;

const PANELS = [
  { tab: "To a file", id: "panel-seal", shot: "seal" },
  { tab: "From a file", id: "panel-open", shot: "open" },
  { tab: "To and from video", id: "panel-video", shot: "video" },
  { tab: "Identities", id: "panel-keys", shot: "keys" },
];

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

describe("axe-core", () => {
  const windows = [
    { name: "wide", size: { width: 1100, height: 900 } },
    // 30rem at the default 16px: below the 34rem break, where the tabs wrap two by two.
    { name: "narrow", size: { width: 480, height: 900 } },
  ];
  for (const window of windows) {
    test(`no serious or critical violation on any panel, ${window.name} window`, async () => {
      await page.setViewportSize(window.size);
      for (const panel of PANELS) {
        await selectPanel(page, panel.tab);
        await screenshot(page, `${panel.shot}-${window.name}`);
        assert.deepEqual(await axeViolations(page), [], `${panel.tab}, ${window.name}`);
      }
      await page.setViewportSize(windows[0].size);
    });
  }

  test("the main panel as the README shows it", async () => {
    await page.setViewportSize({ width: 960, height: 760 });
    await selectPanel(page, "To a file");
    await page.mouse.move(0, 0);
    await screenshot(page, "gui", { fullPage: false });
    assert.deepEqual(await axeViolations(page), []);
    await page.setViewportSize({ width: 1100, height: 900 });
  });

  test("the narrow window stacks the header and wraps the tabs two by two", async () => {
    await page.setViewportSize({ width: 480, height: 900 });
    const boxes = await page.$$eval('[role="tab"]', (tabs) => tabs.map((t) => {
      const r = t.getBoundingClientRect();
      return { top: Math.round(r.top), left: Math.round(r.left) };
    }));
    assert.equal(boxes[0].top, boxes[1].top);
    assert.equal(boxes[2].top, boxes[3].top);
    assert.ok(boxes[2].top > boxes[0].top);
    assert.equal(boxes[0].left, boxes[2].left);
    const header = await page.evaluate(() => getComputedStyle(document.querySelector("header")).flexDirection);
    assert.equal(header, "column");
    await page.setViewportSize({ width: 1100, height: 900 });
    const wide = await page.$$eval('[role="tab"]', (tabs) => new Set(tabs.map((t) => Math.round(t.getBoundingClientRect().top))).size);
    assert.equal(wide, 1);
  });

  test("the generated keys pass too", async () => {
    await selectPanel(page, "Identities");
    await page.getByRole("button", { name: "Generate", exact: true }).click();
    await page.waitForSelector("#out-keys.ok textarea");
    await screenshot(page, "keys-generated");
    assert.deepEqual(await axeViolations(page), []);
  });
});

describe("keyboard", () => {
  // Walks the Tab order from the selected tab until the focus leaves the panel, and returns
  // what it met inside the panel.
  async function tabWalk(panelId) {
    const met = [];
    for (let step = 0; step < 80; step++) {
      await page.keyboard.press("Tab");
      const at = await page.evaluate((id) => {
        const el = document.activeElement;
        if (!el || !document.getElementById(id).contains(el)) return null;
        return el.id || `${el.tagName.toLowerCase()}:${el.textContent.trim() || el.name}`;
      }, panelId);
      if (at === null && met.length > 0) break;
      if (at !== null) met.push(at);
    }
    return met;
  }

  test("every visible control of every panel is in the Tab order", async () => {
    for (const [index, panel] of PANELS.entries()) {
      // Reach the panel from the first tab with the arrow keys only.
      await page.getByRole("tab", { name: "To a file" }).click();
      await page.getByRole("tab", { name: "To a file" }).focus();
      for (let i = 0; i < index; i++) await page.keyboard.press("ArrowRight");
      await settle(page);
      assert.equal(await page.locator(`#${panel.id}`).isVisible(), true, panel.tab);
      const controls = await page.$$eval(`#${panel.id} :is(input, select, textarea, button, [tabindex="0"])`, (list) => list
        .filter((el) => el.getClientRects().length > 0 && !el.disabled && el.tabIndex >= 0)
        .map((el) => el.id || `${el.tagName.toLowerCase()}:${el.textContent.trim() || el.name}`));
      const met = await tabWalk(panel.id);
      const missing = controls.filter((c) => !met.includes(c));
      assert.deepEqual(missing, [], panel.tab);
      assert.ok(controls.length >= 3, panel.tab);
    }
  });

  test("the identity controls work from the keyboard alone", async () => {
    await page.getByRole("tab", { name: "Identities" }).click();
    await page.locator("#id-nopass").focus();
    await page.keyboard.press("Space");
    assert.equal(await page.locator("#id-nopass").isChecked(), true);
    await page.keyboard.press("Space");
    assert.equal(await page.locator("#id-nopass").isChecked(), false);

    await page.locator("#out-keys").evaluate((node) => { node.replaceChildren(); node.className = "out"; });
    await page.getByRole("button", { name: "Generate", exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.waitForSelector("#out-keys.ok textarea");
    const copy = page.locator("#out-keys .block").first().getByRole("button", { name: "Copy" });
    await copy.focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => /^Cop(ied|y failed)$/.test(document.querySelector("#out-keys .block button").textContent));

    // "Load from a file" opens the picker from the keyboard.
    await page.getByRole("tab", { name: "To a file" }).click();
    await page.locator("#seal-sign").locator("xpath=preceding-sibling::div[1]").getByRole("button").focus();
    const chooser = await chooserOpenedBy(page, () => page.keyboard.press("Enter"));
    assert.equal(chooser.isMultiple(), false);
  });

  test("the profiles table scrolls from the keyboard and is named by its heading", async () => {
    await selectPanel(page, "To and from video");
    const region = page.getByRole("region", { name: "Channel profiles" });
    assert.equal(await region.getAttribute("tabindex"), "0");
    assert.ok(await page.locator("#profiles tbody tr").count() >= 1);
  });
});

describe("motion", () => {
  test("under reduced motion a panel appears without animation, and with it it fades in", async () => {
    const cases = [
      { reducedMotion: "reduce", animated: false },
      { reducedMotion: "no-preference", animated: true },
    ];
    for (const c of cases) {
      await page.emulateMedia({ reducedMotion: c.reducedMotion });
      await page.getByRole("tab", { name: "To a file" }).click();
      const animated = await page.evaluate(() => {
        document.getElementById("tab-open").click();
        return document.getAnimations().some((a) => a.animationName === "enter");
      });
      assert.equal(animated, c.animated, c.reducedMotion);
      await settle(page);
    }
    await page.emulateMedia({ reducedMotion: null });
  });

  test("the cell field covers the window at the device pixel ratio and never takes the pointer", async () => {
    const field = await page.evaluate(() => {
      const canvas = document.getElementById("field");
      const style = getComputedStyle(canvas);
      const ratio = Math.min(window.devicePixelRatio, 2);
      return {
        width: canvas.width === Math.ceil(window.innerWidth * ratio),
        height: canvas.height === Math.ceil(window.innerHeight * ratio),
        position: style.position, opacity: style.opacity, pointer: style.pointerEvents,
      };
    });
    assert.deepEqual(field, { width: true, height: true, position: "fixed", opacity: "0.07", pointer: "none" });
    assert.deepEqual(page.problems, []);
  });
});
