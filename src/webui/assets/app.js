// The FerroGlyph page: one script, no library. It drives the loopback API with the token
// the server wrote into the page, and keeps no state of its own beyond its controls.
"use strict";

const token = document.body.dataset.token || "";
const $ = (id) => document.getElementById(id);

// Every API call but the two identity requests goes through here, with the token header.
function api(path, options = {}) {
  const headers = new Headers(options.headers || {});
  headers.set("X-FerroGlyph-Token", token);
  return fetch(path, { ...options, headers, credentials: "same-origin" });
}

function show(element, message, kind = "info") {
  element.textContent = message;
  element.className = "out " + kind;
}

async function errorFrom(response) {
  try {
    const body = await response.json();
    if (body && typeof body.error === "string") return body.error;
  } catch (_) { /* not JSON: fall through to the status */ }
  return "request failed with status " + response.status;
}

function saveBlob(blob, name) {
  const address = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = address;
  link.download = name;
  link.hidden = true;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(address), 0);
}

async function download(response, fallbackName) {
  const blob = await response.blob();
  const match = /filename="(.*)"$/.exec(response.headers.get("Content-Disposition") || "");
  const name = match ? match[1] : fallbackName;
  saveBlob(blob, name);
  return name;
}

function duration(seconds) {
  if (seconds < 60) return Math.round(seconds) + " s";
  const two = (n) => String(n).padStart(2, "0");
  if (seconds < 3600) {
    let minutes = Math.floor(seconds / 60);
    let rest = Math.round(seconds - minutes * 60);
    if (rest === 60) { minutes += 1; rest = 0; }
    return minutes + " min " + two(rest) + " s";
  }
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds - hours * 3600) / 60);
  return hours + " h " + two(minutes) + " min";
}

// "1023 B", "1.0 KiB", ... as the command line writes sizes.
function humanBytes(n) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];
  if (n < 1024) return Math.max(0, Math.floor(n)) + " B";
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
  return value.toFixed(1) + " " + units[unit];
}

// The command line's progress line: "Encoding: 120 of 700 frames (17%), 30.0 frames/s,
// 19 s left"; without a known total only the count and the rate; in bytes while downloading.
function progressText(label, done, total, seconds, bytes = false) {
  const amount = (n) => (bytes ? humanBytes(n) : String(n));
  const noun = bytes ? "" : " frames";
  let text = total > 0
    ? `${label}: ${amount(done)} of ${amount(total)}${noun} (${Math.floor(Math.min(Math.max(done, 0), total) * 100 / total)}%)`
    : `${label}: ${amount(done)}${noun}`;
  if (done <= 0 || seconds <= 0) return text;
  const rate = done / seconds;
  text += bytes ? `, ${humanBytes(rate)}/s` : `, ${rate.toFixed(1)} frames/s`;
  if (total > done) text += `, ${duration((total - done) / rate)} left`;
  return text;
}

// What a task's progress answer says, as a line.
function stageText(p) {
  switch (p.stage) {
    case "sealing": return "Sealing the file...";
    case "encoding": return progressText("Encoding", p.done, p.total, p.seconds);
    case "downloading": return progressText("Downloading", p.done, p.total, p.seconds, true);
    case "decoding": return progressText("Decoding", p.done, p.total, p.seconds);
    case "opening": return "Opening the container...";
    default: return "Starting...";
  }
}

// The cell field: a grid of 14 px cells, 12 % of them lit, repainted on a timer that runs
// ten times faster while a request is working.
const field = (() => {
  const canvas = $("field");
  const context = canvas.getContext("2d");
  const reduced = window.matchMedia("(prefers-reduced-motion: reduce)");
  const pitch = 14;
  let busy = false;
  let timer = 0;
  let ratio = 1;

  function colour(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  function paint() {
    const width = window.innerWidth;
    const height = window.innerHeight;
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.fillStyle = colour("--ink");
    context.fillRect(0, 0, width, height);
    context.fillStyle = colour(busy ? "--signal" : "--paper");
    const columns = Math.ceil(width / pitch);
    const rows = Math.ceil(height / pitch);
    for (let row = 0; row < rows; row++) {
      for (let column = 0; column < columns; column++) {
        if (Math.random() < 0.12) context.fillRect(column * pitch, row * pitch, pitch - 1, pitch - 1);
      }
    }
  }

  function resize() {
    ratio = Math.min(window.devicePixelRatio || 1, 2);
    canvas.width = Math.ceil(window.innerWidth * ratio);
    canvas.height = Math.ceil(window.innerHeight * ratio);
    paint();
  }

  function schedule() {
    clearTimeout(timer);
    if (reduced.matches) return;
    timer = setTimeout(() => { paint(); schedule(); }, busy ? 90 : 900);
  }

  function working(on) {
    const changed = busy !== Boolean(on);
    busy = Boolean(on);
    if (changed || !reduced.matches) paint();
    schedule();
  }

  window.addEventListener("resize", resize);
  reduced.addEventListener("change", schedule);
  resize();
  schedule();
  return { working };
})();

// The video panel runs one task at a time: while the estimate, an encode or a decode runs,
// the three buttons wait. Without FFmpeg they stay disabled.
const video = { blocked: false, running: false };

function videoButtons() {
  return [$("btn-estimate"), ...document.querySelectorAll('#form-encode [type="submit"], #form-decode [type="submit"]')];
}

function refreshVideoButtons() {
  for (const button of videoButtons()) button.disabled = video.blocked || video.running;
}

async function longRunning(output, message, work) {
  if (video.running) return;
  video.running = true;
  refreshVideoButtons();
  field.working(true);
  show(output, message, "busy");
  try {
    await work();
  } catch (error) {
    show(output, String(error && error.message ? error.message : error), "error");
  } finally {
    field.working(false);
    video.running = false;
    refreshVideoButtons();
  }
}

function newTaskId() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// Shows the progress of the task `id` under a video form (prefix "enc" or "dec") by asking the
// server twice a second, and lets Cancel stop it. end() hides it again.
function followTask(prefix, id) {
  const box = $(prefix + "-task");
  const bar = $(prefix + "-progress");
  const line = $(prefix + "-progress-text");
  const cancel = $(prefix + "-cancel");
  let ended = false;
  let cancelled = false;
  let timer = 0;
  bar.removeAttribute("value");
  line.textContent = "Starting...";
  cancel.disabled = false;
  box.hidden = false;
  const render = (p) => {
    if (p.total > 0) {
      bar.max = p.total;
      bar.value = Math.min(p.done, p.total);
    } else {
      bar.removeAttribute("value");
    }
    line.textContent = stageText(p);
  };
  const poll = async () => {
    try {
      // 404 before the request reaches the server and after it has finished: nothing to show.
      const response = await api("/api/progress?task=" + id);
      if (response.ok) {
        const p = await response.json();
        if (!ended && !cancelled) render(p);
      }
    } catch (_) { /* the next poll tries again */ }
    if (!ended) timer = setTimeout(poll, 500);
  };
  const stop = async () => {
    cancelled = true;
    cancel.disabled = true;
    line.textContent = "Stopping...";
    try {
      await api("/api/cancel?task=" + id, { method: "POST" });
    } catch (_) { /* the answer to the work itself says how it ended */ }
  };
  cancel.addEventListener("click", stop);
  timer = setTimeout(poll, 250);
  return {
    get cancelled() { return cancelled; },
    end() {
      ended = true;
      clearTimeout(timer);
      cancel.removeEventListener("click", stop);
      box.hidden = true;
    },
  };
}

// The answer of a video task: null when it was cancelled (and says so), else the response.
async function taskAnswer(task, response, output) {
  task.end();
  if (task.cancelled && !response.ok) {
    show(output, "Cancelled. Nothing was written.", "info");
    return null;
  }
  if (!response.ok) {
    show(output, await errorFrom(response), "error");
    return null;
  }
  return response;
}

// A button that something else holds off meanwhile (data-off) stays disabled afterwards.
function confirmOn(button, message) {
  const label = button.textContent;
  button.textContent = message;
  button.disabled = true;
  setTimeout(() => { button.textContent = label; button.disabled = button.dataset.off === "1"; }, 1400);
}

function smallButton(text) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "secondary small";
  button.textContent = text;
  return button;
}

function copyButton(value) {
  const button = smallButton("Copy");
  button.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(value);
      confirmOn(button, "Copied");
    } catch (_) {
      const area = document.createElement("textarea");
      area.value = value;
      area.setAttribute("readonly", "");
      area.className = "offscreen";
      document.body.appendChild(area);
      area.select();
      let copied = false;
      try { copied = document.execCommand("copy"); } catch (_) { copied = false; }
      area.remove();
      confirmOn(button, copied ? "Copied" : "Copy failed");
    }
  });
  return button;
}

function saveButton(value, filename) {
  const button = smallButton("Download");
  button.addEventListener("click", () => {
    saveBlob(new Blob([value + "\n"], { type: "text/plain" }), filename);
    confirmOn(button, "Saved");
  });
  return button;
}

// Tabs: a roving tab index, so that only the selected tab is in the tab order.
const tabs = Array.from(document.querySelectorAll('[role="tab"]'));

function selectTab(tab, moveFocus) {
  for (const other of tabs) {
    const selected = other === tab;
    other.setAttribute("aria-selected", String(selected));
    other.tabIndex = selected ? 0 : -1;
    $(other.getAttribute("aria-controls")).hidden = !selected;
  }
  if (moveFocus) tab.focus();
}

for (const tab of tabs) {
  tab.addEventListener("click", () => selectTab(tab, false));
  tab.addEventListener("keydown", (event) => {
    const at = tabs.indexOf(tab);
    let next = -1;
    switch (event.key) {
      case "ArrowRight": case "ArrowDown": next = (at + 1) % tabs.length; break;
      case "ArrowLeft": case "ArrowUp": next = (at - 1 + tabs.length) % tabs.length; break;
      case "Home": next = 0; break;
      case "End": next = tabs.length - 1; break;
      default: return;
    }
    event.preventDefault();
    selectTab(tabs[next], true);
  });
}

// This machine's identity as the last state request found it. A private identity field left
// empty stands for it: opening uses it, and signing too unless "Don't sign" is ticked.
let machine = { exists: false, locked: false, fingerprint: "" };
const machineWatchers = [];

function watchMachine(update) {
  machineWatchers.push(update);
}

// True when sealing with this form signs with this machine's identity.
function signsAsMachine(box) {
  const none = $(box.id + "-none");
  return none !== null && machine.exists && box.value.trim() === "" && !none.checked;
}

// The form's fields as the server takes them; signStored asks it to sign as this machine.
function formBody(form) {
  const body = new FormData(form);
  const box = form.querySelector('textarea[name="sign"]');
  if (box && signsAsMachine(box)) body.set("signStored", "1");
  return body;
}

// Identity text areas: a "Load from a file" bar above each, and for the private ones a
// passphrase field that appears only while the identity it is for is locked: the one in the
// area, or, with the area empty, this machine's when it is used.
function attachUnlock(box) {
  const id = box.id + "-unlock";
  const label = document.createElement("label");
  label.htmlFor = id;
  const input = document.createElement("input");
  input.type = "password";
  input.name = "identityPassphrase";
  input.id = id;
  input.autocomplete = "off";
  box.after(label, input);
  const none = $(box.id + "-none");
  const update = () => {
    const text = box.value.trim();
    const lockedText = text.startsWith("ferroglyph-locked-v1:");
    const asMachine = text === "" && machine.exists && !(none && none.checked);
    const locked = lockedText || (asMachine && machine.locked);
    label.textContent = lockedText ? "Passphrase protecting this identity" : "Passphrase protecting this machine’s identity";
    label.hidden = !locked;
    input.hidden = !locked;
    input.disabled = !locked;
    if (!locked) input.value = "";
    if (none) {
      none.parentElement.hidden = !machine.exists;
      none.disabled = !machine.exists || text !== "";
    }
  };
  box.addEventListener("input", update);
  box.addEventListener("change", update);
  if (none) none.addEventListener("change", update);
  watchMachine(update);
  update();
  return update;
}

// One key locks a container: a passphrase or a recipient. Giving one turns the other off,
// and a line under them says why.
function keyChoice(prefix) {
  const pass = $(prefix + "-pass");
  const to = $(prefix + "-to");
  const hint = $(prefix + "-key-hint");
  const loader = to.previousElementSibling.querySelector("button");
  const update = () => {
    const byPassphrase = pass.value !== "";
    const byRecipient = !byPassphrase && to.value.trim() !== "";
    to.disabled = byPassphrase;
    const off = byPassphrase || (prefix === "enc" && video.blocked);
    loader.dataset.off = off ? "1" : "";
    if (off || loader.textContent === "Load from a file") loader.disabled = off;
    pass.disabled = byRecipient;
    hint.hidden = !byPassphrase && !byRecipient;
    hint.textContent = byPassphrase
      ? "The recipient field is off while a passphrase is given: a container is locked by one or the other, never both. Empty the passphrase to seal to a recipient instead."
      : byRecipient
        ? "The passphrase field is off while a recipient is given: a container is locked by one or the other, never both. Empty the recipient field to seal under a passphrase instead."
        : "";
  };
  pass.addEventListener("input", update);
  to.addEventListener("input", update);
  to.addEventListener("change", update);
  update();
  return update;
}

function attachLoader(box, after) {
  const bar = document.createElement("div");
  bar.className = "bar";
  const button = smallButton("Load from a file");
  // Several of these stand on one panel: the spoken name says which field each one fills.
  const label = document.querySelector(`label[for="${box.id}"]`);
  if (label) button.setAttribute("aria-label", "Load from a file: " + label.textContent);
  const picker = document.createElement("input");
  picker.type = "file";
  picker.hidden = true;
  picker.tabIndex = -1;
  picker.setAttribute("aria-hidden", "true");
  bar.append(button, picker);
  box.before(bar);
  button.addEventListener("click", () => picker.click());
  picker.addEventListener("change", async () => {
    const file = picker.files && picker.files[0];
    if (!file) return;
    try {
      box.value = (await file.text()).trim();
      after();
      // Setting a value fires no event: the fields that follow this one are told here.
      box.dispatchEvent(new Event("input"));
      confirmOn(button, "Loaded");
    } catch (_) {
      confirmOn(button, "Unreadable");
    }
    picker.value = "";
  });
}

for (const box of document.querySelectorAll('textarea[placeholder^="ferroglyph-"]')) {
  const update = box.placeholder.startsWith("ferroglyph-secret") ? attachUnlock(box) : () => {};
  attachLoader(box, update);
}
for (const prefix of ["seal", "enc"]) keyChoice(prefix);

// Encrypt and Decrypt.
function submitFile(formId, outputId, busyText, path, success) {
  const form = $(formId);
  const output = $(outputId);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const button = form.querySelector('button[type="submit"]');
    button.disabled = true;
    field.working(true);
    show(output, busyText, "busy");
    try {
      const response = await api(path, { method: "POST", body: formBody(form) });
      if (!response.ok) show(output, await errorFrom(response), "error");
      else show(output, await success(response), "ok");
    } catch (error) {
      show(output, String(error && error.message ? error.message : error), "error");
    } finally {
      field.working(false);
      button.disabled = false;
    }
  });
}

submitFile("form-seal", "out-seal", "Encrypting...", "/api/seal", async (response) => {
  const name = await download(response, "container.fgly");
  return `Encrypted. Downloaded ${name}.`;
});

submitFile("form-open", "out-open", "Decrypting...", "/api/open", async (response) => {
  const signer = response.headers.get("X-FerroGlyph-Signer") || "";
  const name = await download(response, "recovered.bin");
  return signer
    ? `Recovered ${name}. Signature verified, signed by ${signer}.`
    : `Recovered ${name}. Not signed, and no signature was demanded: nothing proves who produced it.`;
});

// Video: estimate, encode, decode.
const encodeForm = $("form-encode");
const outEncode = $("out-encode");

$("btn-estimate").addEventListener("click", () => {
  if (!encodeForm.reportValidity()) return;
  longRunning(outEncode, "Sealing, to measure it for real...", async () => {
    const response = await api("/api/estimate", { method: "POST", body: formBody(encodeForm) });
    if (!response.ok) { show(outEncode, await errorFrom(response), "error"); return; }
    const cost = await response.json();
    show(outEncode, [
      Number(cost.frames).toLocaleString(), " frames, ", duration(cost.seconds),
      " of video at ", cost.width, "x", cost.height, ", ", cost.fps,
      " fps. Sealed size ", Number(cost.sealed).toLocaleString(), " B.",
    ].join(""), "ok");
  });
});

encodeForm.addEventListener("submit", (event) => {
  event.preventDefault();
  longRunning(outEncode, "Encoding. This runs for as long as the video is long.", async () => {
    const id = newTaskId();
    const task = followTask("enc", id);
    let response;
    try {
      response = await api("/api/encode?task=" + id, { method: "POST", body: formBody(encodeForm) });
    } finally {
      task.end();
    }
    if (!(await taskAnswer(task, response, outEncode))) return;
    const name = await download(response, "container.mp4");
    show(outEncode, `Encoded. Downloaded ${name}.`, "ok");
  });
});

const decodeForm = $("form-decode");
const outDecode = $("out-decode");

decodeForm.addEventListener("submit", (event) => {
  event.preventDefault();
  const address = $("dec-url").value.trim();
  const body = new FormData(decodeForm);
  // An empty file input would still send an empty part, which the server refuses as
  // giving both a file and an address.
  if (address === "") body.delete("url");
  else body.delete("file");
  const message = address === "" ? "Reading every frame..." : "Downloading, then reading every frame...";
  longRunning(outDecode, message, async () => {
    const id = newTaskId();
    const task = followTask("dec", id);
    let response;
    try {
      response = await api("/api/decode?task=" + id, { method: "POST", body });
    } finally {
      task.end();
    }
    if (!(await taskAnswer(task, response, outDecode))) return;
    const seen = response.headers.get("X-FerroGlyph-Frames") || "0";
    const bad = response.headers.get("X-FerroGlyph-Unreadable") || "0";
    const signer = response.headers.get("X-FerroGlyph-Signer") || "";
    const name = await download(response, "recovered.bin");
    const dropped = response.headers.get("X-FerroGlyph-Discarded") || "0";
    const found = response.headers.get("X-FerroGlyph-Profile") || "";
    show(outDecode, [
      `Recovered ${name} from ${seen} frames`,
      bad === "0" ? ", none unreadable" : `, ${bad} unreadable`,
      dropped === "0" ? " and none discarded." : ` and ${dropped} discarded, all corrected.`,
      found ? ` Channel found from the video: ${found}.` : "",
      signer ? ` Signature verified, signed by ${signer}.` : " Not signed: nothing proves who produced it.",
    ].join(""), "ok");
  });
});

function announceYtdlp(tools) {
  if (!tools.ytdlp) {
    const hint = $("dec-noytdlp");
    hint.textContent = "Installing yt-dlp adds a field here for the address of a video.";
    hint.hidden = false;
    return;
  }
  const url = $("dec-url");
  const file = $("dec-file");
  $("dec-url-hint").textContent = "The video is fetched with yt-dlp at the best quality the channel still offers; a lower rendition may not come back at all.";
  $("dec-url-box").hidden = false;
  const exclusive = () => {
    const byAddress = url.value.trim() !== "";
    file.required = !byAddress;
    file.disabled = byAddress;
  };
  url.addEventListener("input", exclusive);
  exclusive();
}

async function loadTools() {
  let tools;
  try {
    const response = await api("/api/tools");
    if (!response.ok) return;
    tools = await response.json();
  } catch (_) {
    return;
  }
  announceYtdlp(tools);
  if (!tools.ffmpeg) {
    const warning = $("no-ffmpeg");
    warning.textContent = "FFmpeg was not found, so the video steps cannot run. Everything else on this page works without it. " + (tools.reason || "");
    warning.hidden = false;
    video.blocked = true;
    for (const button of document.querySelectorAll("#panel-video form button")) button.disabled = true;
  }
}

async function loadProfiles() {
  let profiles;
  try {
    const response = await api("/api/profiles");
    if (!response.ok) return;
    profiles = await response.json();
  } catch (_) {
    return;
  }
  if (!Array.isArray(profiles)) return;
  const selects = [$("enc-profile"), $("dec-profile")];
  for (const profile of profiles) {
    for (const select of selects) select.add(new Option(profile.name, profile.name));
  }
  const encodeSelect = selects[0];
  const hint = $("enc-profile-hint");
  const holdSelect = $("enc-hold");
  const holdHint = $("enc-hold-hint");
  const frames = (n) => n + (Number(n) === 1 ? " frame" : " frames");
  const summarise = () => {
    const chosen = profiles.find((profile) => profile.name === encodeSelect.value);
    hint.textContent = chosen ? chosen.summary : "";
    if (!chosen) { holdHint.textContent = ""; return; }
    // What the chosen hold carries per second: the profile's figure scaled from its own hold.
    holdSelect.options[0].textContent = "the channel's own choice (" + frames(chosen.hold) + ")";
    const hold = Number(holdSelect.value || chosen.hold);
    const perSecond = chosen.bytesPerSecond * chosen.hold / hold;
    holdHint.textContent = "Longer survives lower platform rates, at that fraction of the speed: " +
      (perSecond / 1024).toFixed(1) + " KiB of container per second of video.";
  };
  encodeSelect.addEventListener("change", summarise);
  holdSelect.addEventListener("change", summarise);
  summarise();
  const body = document.querySelector("#profiles tbody");
  for (const profile of profiles) {
    const row = body.insertRow();
    row.title = profile.summary;
    const cells = [
      profile.name,
      Number(profile.perFrame).toLocaleString() + " B",
      Math.round(profile.overhead * 100) + " %",
      frames(profile.hold),
      (profile.bytesPerSecond / 1024).toFixed(1) + " KiB/s",
      profile.evidence + ", " + profile.evidenceNote,
    ];
    for (const text of cells) row.insertCell().textContent = text;
    row.lastChild.className = profile.evidence === "platform" ? "positive" : "neutral";
  }
}

// Identities.
function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

const identityFields = [
  { id: "open-key", signing: false },
  { id: "dec-key", signing: false },
  { id: "seal-sign", signing: true },
  { id: "enc-sign", signing: true },
];

function identityNote(id) {
  const box = $(id);
  const noteId = id + "-note";
  let note = $(noteId);
  if (!note) {
    note = element("p", undefined, "hint note");
    note.id = noteId;
    const bar = box.previousElementSibling;
    (bar && bar.classList.contains("bar") ? bar : box).before(note);
    const described = box.getAttribute("aria-describedby");
    box.setAttribute("aria-describedby", described ? noteId + " " + described : noteId);
  }
  return note;
}

async function loadIdentity() {
  const state = $("id-etat");
  let idInfo;
  try {
    const response = await fetch("api/identity", { credentials: "same-origin" });
    idInfo = await response.json();
  } catch (_) {
    idInfo = null;
  }
  if (!idInfo || typeof idInfo !== "object") {
    state.textContent = "Could not read the identity state.";
    return;
  }
  machine = { exists: Boolean(idInfo.exists), locked: Boolean(idInfo.locked), fingerprint: idInfo.fingerprint || "" };
  for (const update of machineWatchers) update();
  state.replaceChildren();
  if (!idInfo.exists) {
    state.append(
      element("p", "No identity on this machine yet.", "strong"),
      element("p", "One is needed to receive files encrypted to you and to sign them. Passphrase encryption works without one.", "hint"),
    );
  } else {
    state.append(element("p", "This machine has an identity. It is the one used by default, on this page and on the command line.", "strong"));
    const where = element("p", "Private key: " + idInfo.path);
    if (idInfo.locked) where.append(", protected by a passphrase.");
    else where.append(". ", element("strong", "Not protected"), ": anyone who reads that file has it.");
    state.append(where);
    if (idInfo.publicPath) state.append(element("p", "Public half: " + idInfo.publicPath));
    if (idInfo.fingerprint) {
      const line = element("p", "Fingerprint ");
      line.append(element("code", idInfo.fingerprint));
      state.append(line, element("p", "Read it out to whoever sends you files, over another channel than the one the identity travelled on.", "hint"));
    } else {
      const line = element("p", "The public half is missing. Running the ", "hint");
      line.append(element("code", "identity"), " command once writes it back from the private key.");
      state.append(line);
    }
  }
  for (const { id, signing } of identityFields) {
    const note = identityNote(id);
    if (idInfo.exists) {
      const print = idInfo.fingerprint ? ` (${idInfo.fingerprint})` : "";
      note.textContent = "Leave this empty and " + (signing ? "the signature uses " : "opening uses ")
        + `this machine’s identity${print}. Fill it only to use a different one, just for this operation. `
        + "Nothing here changes or replaces the identity on this machine.";
    } else {
      note.textContent = "There is no identity on this machine, so this field is the only way to supply one. See the Identities tab.";
    }
  }
  for (const hint of [$("seal-sign-hint"), $("enc-sign-hint")]) {
    hint.textContent = idInfo.exists
      ? "To seal without any signature, tick “Don’t sign” below and leave this empty."
      : "Leave it empty and the container stays anonymous.";
  }
}

// A heading, a bar of Copy and Download, and the text in a read-only area.
function identityBlock(id, title, value, rows, filename) {
  const wrap = element("div", undefined, "block");
  const heading = element("h3", title);
  heading.id = id + "-h";
  const bar = element("div", undefined, "bar");
  bar.append(copyButton(value));
  if (filename) bar.append(saveButton(value, filename));
  const area = document.createElement("textarea");
  area.readOnly = true;
  area.rows = rows;
  area.spellcheck = false;
  area.id = id;
  area.value = value;
  area.setAttribute("aria-labelledby", heading.id);
  wrap.append(heading, bar, area);
  return wrap;
}

// The last element of a path, for a download named like the file the command line writes.
function fileName(path, fallback) {
  const name = String(path || "").split(/[\\/]/).pop();
  return name || fallback;
}

$("btn-keygen").addEventListener("click", async () => {
  const output = $("out-keys");
  show(output, "Generating...", "info");
  setTimeout(loadIdentity, 400);
  try {
    const response = await api("/api/keygen", { method: "POST" });
    if (!response.ok) { show(output, await errorFrom(response), "error"); return; }
    const keys = await response.json();
    show(output, "", "ok");
    output.append(element("p", "Save the private identity now. There is no recovery: lose it and everything encrypted to it is lost with it.", "warning"));
    // Named as keygen names the two files it writes.
    const blocks = [
      { title: "Fingerprint", value: keys.short, rows: 1, save: "" },
      { title: "Public identity, share this", value: keys.public, rows: 4, save: "identity.fglypub" },
      { title: "Private identity, keep this secret", value: keys.private, rows: 4, save: "identity.fglykey" },
    ];
    blocks.forEach((block, index) => {
      output.append(identityBlock("gen-" + index, block.title, block.value, block.rows, block.save));
    });
  } catch (error) {
    show(output, String(error && error.message ? error.message : error), "error");
  }
});

// Unprotected, there is no passphrase to type.
$("id-nopass").addEventListener("change", () => {
  const off = $("id-nopass").checked;
  $("id-pass").disabled = off;
  $("id-pass2").disabled = off;
});

$("btn-install").addEventListener("click", async () => {
  const output = $("out-install");
  const unprotected = $("id-nopass").checked;
  if (!unprotected && $("id-pass").value !== $("id-pass2").value) {
    show(output, "The two passphrases differ. Type the same one in both fields. Nothing written.", "error");
    return;
  }
  try {
    let idInfo = {};
    try {
      idInfo = await (await fetch("api/identity", { credentials: "same-origin" })).json();
    } catch (_) {
      idInfo = {};
    }
    const path = idInfo.path || "the default location";
    const question = idInfo.exists
      ? "An identity ALREADY EXISTS at:\n\n" + path + "\n\n"
        + "Replacing it DESTROYS access to everything encrypted to it. This cannot be undone and there is no recovery.\n\n"
        + (idInfo.fingerprint ? "The one you would lose has fingerprint " + idInfo.fingerprint + ".\n\n" : "")
        + "Replace it?"
      : "A new identity will be generated and written to:\n\n" + path + "\n\nIt becomes the identity this machine uses. Continue?";
    if (!window.confirm(question)) {
      show(output, "Nothing written.", "info");
      return;
    }
    const body = new FormData();
    if (unprotected) body.append("noPassphrase", "1");
    else body.append("passphrase", $("id-pass").value);
    if (idInfo.exists) body.append("force", "1");
    show(output, "Writing…", "busy");
    const response = await api("api/identity/install", { method: "POST", body });
    if (!response.ok) { show(output, await errorFrom(response), "error"); return; }
    const written = await response.json();
    show(output, "", "ok");
    const first = element("p", "Written to " + written.path);
    if (written.protected) first.append(", protected by your passphrase.");
    else first.append(". ", element("strong", "Not protected."));
    output.append(first,
      element("p", "Fingerprint " + written.fingerprint),
      element("p", "Back that file up. Lose it and everything encrypted to it is gone."));
    if (written.public) {
      output.append(identityBlock("installed-public", "Public identity, share this", written.public, 4,
        fileName(written.publicPath, "identity.fglypub")));
    }
    $("id-pass").value = "";
    $("id-pass2").value = "";
    loadIdentity();
  } catch (error) {
    show(output, String(error && error.message ? error.message : error), "error");
  }
});

loadTools();
loadProfiles();
loadIdentity();
