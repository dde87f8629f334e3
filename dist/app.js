// The minimal page: the document handed over at start or opened, one job through
// tesk_run_pdf_job with its reply, Save / Save As, and the shell's menu actions.
"use strict";

const statusLine = document.getElementById("status");
const replyBox = document.getElementById("reply");
const warningList = document.getElementById("warnings");
const downloadLink = document.getElementById("download");
const jobList = document.getElementById("job");
const optionsBox = document.getElementById("options");
const fileInput = document.getElementById("file");
const protectForm = document.getElementById("protect-form");
const passwordBox = document.getElementById("protect-password");
const NOT_AVAILABLE = "not available in this page";
// The command reads options nested deeper than this as no options at all.
const MAX_OPTIONS_DEPTH = 127;
const CONFLICT_NOTE = "changed on disk since it was read; not saved";

// The page's tables (page-tables.json): every job kind with an example of its options and, for
// the kinds whose options the engine does not check itself, the names it reads; the names of
// the job limits; the label of every menu item by its id.
let tables = null;
const tablesReady = fetch("page-tables.json")
  .then((response) => {
    if (!response.ok) throw "Couldn't load the page's tables (" + response.status + ").";
    return response.json();
  })
  .then((loaded) => {
    tables = loaded;
    fillJobList();
  });

// The document the page holds: its name, its bytes, and (when it came from disk or was saved)
// the handle and version that let it be saved in place. `unsaved` is set by a job that changed
// the document and cleared only by a save.
const current = { name: null, bytes: null, handle: null, version: null, unsaved: false };
const documentLine = document.getElementById("document");

function setStatus(text, state) {
  statusLine.textContent = text;
  statusLine.dataset.state = state;
}

// The document line: name, size, whether it is on disk, and the notes (the unsaved state
// first, then what the last action did).
function showDocument(note) {
  const notes = [];
  if (current.unsaved) notes.push("changed, not saved");
  if (note && !(current.unsaved && note === "not saved")) notes.push(note);
  documentLine.textContent = current.name
    ? current.name + " (" + current.bytes.length + " bytes" + (current.handle ? ", on disk" : "") + ")" +
      notes.map((n) => " — " + n).join("")
    : "No document.";
  document.getElementById("input-document").textContent =
    "The opened document" + (current.name ? " (" + current.name + ")" : "");
  document.getElementById("save").disabled = !current.bytes;
  document.getElementById("save-as").disabled = !current.bytes;
}

function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return (error.name ? error.name + ": " : "") + error.message;
  return JSON.stringify(error);
}

function showError(error) {
  setStatus("Error: " + errorText(error), "error");
}

// True when nothing unsaved would be lost, or the user agrees to lose it.
function mayReplaceDocument() {
  return !current.unsaved || window.confirm("The changed document has not been saved. Discard the changes?");
}

function outputName(name) {
  const base = (name || "Document.pdf").replace(/\.pdf$/i, "");
  return base + "-output.pdf";
}

// Runs one job on `bytes`; resolves with the parsed reply (the command answers JSON text).
// `source` is "document" for the opened document, or the name of another chosen file: output
// made from another file becomes a new document without a place on disk, so Save cannot
// write it over the opened one.
async function runJob(kind, bytes, optionsJson, source = "document") {
  const started = performance.now();
  const what = kind + " on " + (source === "document" ? current.name || "the document" : source);
  const args = { job: kind, bytes, optionsJson };  // the bridge writes bytes as a number array
  const text = await window.__TESK_IPC__.invoke("tesk_run_pdf_job", args);
  const reply = JSON.parse(text);
  takeOutput(reply, source);
  showReply(reply);
  const ms = Math.round(performance.now() - started);
  setStatus((reply.ok === false ? "Failed: " + reply.code : "Done") + " in " + ms + " ms: " + what + ".",
            reply.ok === false ? "failed" : "done");
  return reply;
}

function takeOutput(reply, source) {
  if (!Array.isArray(reply.bytes)) return;
  const bytes = Uint8Array.from(reply.bytes);
  const made = outputName(source !== "document" ? source : current.name);
  if (source !== "document") {
    Object.assign(current, { name: made, bytes, handle: null, version: null, unsaved: true });
  } else if (reply.changed !== false) {
    Object.assign(current, { name: current.name || "output.pdf", bytes, unsaved: true });
  }
  // The link is a download: the shell asks where to save it.
  if (downloadLink.href) URL.revokeObjectURL(downloadLink.href);
  downloadLink.href = URL.createObjectURL(new Blob([bytes], { type: "application/pdf" }));
  downloadLink.download = made;
  downloadLink.hidden = false;
  showDocument();
}

function showReply(reply) {
  const shown = Object.assign({}, reply);
  if (Array.isArray(reply.bytes)) shown.bytes = "(" + reply.bytes.length + " bytes)";
  else downloadLink.hidden = true;
  replyBox.textContent = JSON.stringify(shown, null, 2);
}

function showWarnings(warnings) {
  warningList.replaceChildren(...warnings.map((text) => {
    const item = document.createElement("li");
    item.textContent = text;
    return item;
  }));
  warningList.hidden = warnings.length === 0;
}

async function readChosenFile(file) {
  try {
    return new Uint8Array(await file.arrayBuffer());
  } catch (error) {
    throw "Couldn't read " + file.name + ": " + errorText(error);
  }
}

function jobEntry(kind) {
  return (tables && tables.jobs.find((job) => job.kind === kind)) || null;
}

function fillJobList() {
  jobList.replaceChildren(...tables.jobs.map((job) => {
    const option = document.createElement("option");
    option.value = job.kind;
    option.textContent = job.kind;
    return option;
  }));
  jobList.value = "compress";
  showExample();
}

// Choosing a job puts its example into the Options box.
function showExample() {
  const job = jobEntry(jobList.value);
  optionsBox.value = JSON.stringify(job ? job.example : {});
}
jobList.addEventListener("change", showExample);

// How deep arrays and objects nest in a parsed value ({} is 1).
function nestingDepth(value) {
  let deepest = 0;
  const stack = [[value, 1]];
  while (stack.length) {
    const [v, depth] = stack.pop();
    if (v === null || typeof v !== "object") continue;
    deepest = Math.max(deepest, depth);
    for (const child of Object.values(v)) stack.push([child, depth + 1]);
  }
  return deepest;
}

// The options a kind without a contract would pass over in silence, said as the job runner
// says them. Kinds with a contract refuse such options themselves.
function ignoredOptionWarnings(kind, options) {
  const job = jobEntry(kind);
  if (!job || !job.reads) return [];
  const warnings = [];
  for (const key of Object.keys(options)) {
    if (!job.reads.includes(key)) warnings.push(kind + " does not use the option \"" + key + "\"; it is ignored.");
  }
  const limits = options.limits;
  if (job.reads.includes("limits") && limits && typeof limits === "object" && !Array.isArray(limits)) {
    for (const key of Object.keys(limits)) {
      if (!tables.limits.includes(key)) warnings.push("\"" + key + "\" in \"limits\" is not a job limit; it is ignored.");
    }
  }
  return warnings;
}

// The Options text as the job will get it with its warnings, or what is wrong with it: the
// command would run text that is not one JSON object as if no options were given.
function checkOptions(kind, text) {
  const trimmed = text.trim();
  if (trimmed === "") return { text: "{}", warnings: [] };
  let options;
  try {
    options = JSON.parse(trimmed);
  } catch (error) {
    return { error: "The options are not valid JSON (" + errorText(error) + "). Write one JSON object, such as {}." };
  }
  if (options === null || typeof options !== "object" || Array.isArray(options)) {
    return { error: "The options must be one JSON object, such as {}." };
  }
  if (nestingDepth(options) > MAX_OPTIONS_DEPTH) {
    return { error: "The options nest more than " + MAX_OPTIONS_DEPTH + " levels deep." };
  }
  return { text: trimmed, warnings: ignoredOptionWarnings(kind, options) };
}

function chosenInput() {
  return document.querySelector('input[name="input"]:checked').value;
}

// Picking another file makes it the input; the opened document is one click away.
fileInput.addEventListener("change", () => {
  if (fileInput.files.length) document.querySelector('input[name="input"][value="file"]').checked = true;
});

document.getElementById("job-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  try {
    await tablesReady;
    const kind = jobList.value;
    const checked = checkOptions(kind, optionsBox.value);
    if (checked.error) {
      showWarnings([]);
      setStatus(checked.error, "invalid");
      return;
    }
    const file = chosenInput() === "file" ? fileInput.files[0] : null;
    if (chosenInput() === "file" && !file) {
      setStatus("Choose the other PDF file first, or run on the opened document.", "idle");
      return;
    }
    if (!file && !current.bytes) {
      setStatus("Open a PDF file first, or choose another PDF file.", "idle");
      return;
    }
    if (file && !mayReplaceDocument()) return;
    showWarnings(checked.warnings);
    setStatus("Running " + kind + " on " + (file ? file.name : current.name) + "…", "running");
    const bytes = file ? await readChosenFile(file) : current.bytes;
    const reply = await runJob(kind, bytes, checked.text, file ? file.name : "document");
    if (checked.warnings.length) {
      setStatus(statusLine.textContent + " Some options were ignored (see below).", reply.ok === false ? "failed" : "done");
    }
  } catch (error) {
    showError(error);
  }
});

// The close hook: with nothing unsaved the page agrees at once; otherwise it asks first (the
// acknowledgement keeps the native side waiting while the question is open).
window.__teskPrepareClose = async (requestId) => {
  const invoke = window.__TESK_IPC__.invoke;
  if (!current.unsaved) {
    await invoke("tesk_close_ack", { requestId, waitingForChoice: false });
    await invoke("tesk_close_ready", { requestId });
    return;
  }
  await invoke("tesk_close_ack", { requestId, waitingForChoice: true });
  if (window.confirm("The changed document has not been saved. Close Tesk anyway?")) {
    await invoke("tesk_close_ready", { requestId });
  } else {
    await invoke("tesk_close_cancel", { requestId });
  }
};

// Splits a framed file reply: a little-endian header length, the JSON header, the bytes.
function splitFrame(frame) {
  const view = new DataView(frame.buffer, frame.byteOffset, frame.byteLength);
  const length = view.getUint32(0, true);
  const header = JSON.parse(new TextDecoder().decode(frame.subarray(4, 4 + length)));
  return { header, bytes: frame.subarray(4 + length) };
}

async function openRecord(record) {
  const frame = await window.__TESK_IPC__.invoke("tesk_read_opened_pdf", { token: record.token });
  const { header, bytes } = splitFrame(frame);
  Object.assign(current, { name: record.name, bytes, handle: header.handle, version: header.version, unsaved: false });
  showDocument("opened");
}

async function drainOpenedFiles() {
  const records = await window.__TESK_IPC__.invoke("tesk_drain_open_files");
  for (const record of records) {
    if (!mayReplaceDocument()) return;
    try {
      await openRecord(record);
    } catch (error) {
      showError(error);
    }
  }
}

function requireDocument() {
  if (current.bytes) return true;
  setStatus("Open a PDF file first.", "idle");
  return false;
}

async function saveBytes(bytes, name) {
  return window.__TESK_IPC__.invoke("tesk_save_file", bytes, {
    headers: { "x-tesk-name": encodeURIComponent(name) },
  });
}

async function saveAs() {
  if (!requireDocument()) return null;
  const reply = await saveBytes(current.bytes, current.name || "Document.pdf");
  if (reply.saved || reply.handle) {
    Object.assign(current, { name: reply.name || current.name, handle: reply.handle, version: reply.version });
  }
  if (reply.saved) current.unsaved = false;
  showDocument(reply.saved ? "saved" : reply.name ? "not replaced" : "not saved");
  return reply;
}

// Save writes in place only a document that has a place on disk; anything else goes
// through Save As.
async function save() {
  if (!requireDocument()) return null;
  if (!current.handle || !current.version) return saveAs();
  const reply = await window.__TESK_IPC__.invoke("tesk_save_in_place", current.bytes, {
    headers: { "x-tesk-handle": current.handle, "x-tesk-expected-version": encodeURIComponent(current.version) },
  });
  if (reply.conflict) return refusedSave();
  if (reply.saved) {
    current.version = reply.version;
    current.unsaved = false;
  }
  showDocument(reply.saved ? "saved" : "not saved");
  return reply;
}

// Another program changed the file since the page read it: Save did not write over that, and
// says so; the user's version can still go to another file.
async function refusedSave() {
  const why = (current.name || "The file") + " changed on disk since it was opened, so Save did not write over it.";
  showDocument(CONFLICT_NOTE);
  setStatus("Not saved: " + why + " Use Save As… to keep this version in another file.", "conflict");
  if (!window.confirm(why + "\n\nSave this version as another file?")) return { saved: false, conflict: true };
  const reply = await saveAs();
  if (!reply || !reply.saved) showDocument(CONFLICT_NOTE);
  return reply;
}

async function open() {
  if (!mayReplaceDocument()) return;
  const record = await window.__TESK_IPC__.invoke("tesk_pick_pdf_file");
  if (record) await openRecord(record);
}

async function print() {
  if (!requireDocument()) return null;
  setStatus("Printing…", "running");
  const reply = await window.__TESK_IPC__.invoke("tesk_print_pdf", current.bytes);
  setStatus(reply && reply.printed ? "Sent to the printer." : "Not printed.", "done");
  return reply;
}

async function documentJob(kind, options) {
  if (!requireDocument()) return null;
  setStatus("Running…", "running");
  return runJob(kind, current.bytes, JSON.stringify(options || {}));
}

// The password goes into a masked field, never a clear prompt.
function protect() {
  if (!requireDocument()) return null;
  passwordBox.value = "";
  protectForm.hidden = false;
  passwordBox.focus();
  setStatus("Type the password that will open the document.", "idle");
  return null;
}

function closeProtectForm() {
  passwordBox.value = "";
  protectForm.hidden = true;
}

protectForm.addEventListener("submit", (event) => {
  event.preventDefault();
  const password = passwordBox.value;
  closeProtectForm();
  if (!password) {
    setStatus("Not protected: no password given.", "idle");
    return;
  }
  documentJob("protect", { openPassword: password }).catch(showError);
});

document.getElementById("protect-cancel").addEventListener("click", () => {
  closeProtectForm();
  setStatus("Not protected.", "idle");
});

async function exportText() {
  const reply = await documentJob("extractText");
  if (!reply || reply.ok === false) return reply;
  const name = (current.name || "Document.pdf").replace(/\.pdf$/i, "") + ".txt";
  const saved = await saveBytes(new TextEncoder().encode(reply.text || ""), name);
  setStatus(saved.saved ? "Exported " + (saved.name || name) + "." : "Not exported.", "done");
  return saved;
}

// Names the menu item by its label (the id only when the tables do not know it).
function notAvailable(id) {
  const labels = tables ? tables.menu : {};
  const label = Object.prototype.hasOwnProperty.call(labels, id) ? labels[id] : id;
  setStatus("“" + label + "” is " + NOT_AVAILABLE + ".", "unavailable");
}

// The menu's "save" item is "Save a Copy…": it always asks where.
const MENU_ACTIONS = {
  open,
  save: saveAs,
  saveAs,
  print,
  compress: () => documentJob("compress"),
  protect,
  "export:pdf": saveAs,
  "export:txt": exportText,
};

// The shell sends every menu item here by its id.
window.__teskDispatchMenuAction = (id) => {
  const action = Object.prototype.hasOwnProperty.call(MENU_ACTIONS, id) ? MENU_ACTIONS[id] : null;
  if (!action) {
    if (tables) notAvailable(id);
    else tablesReady.then(() => notAvailable(id), () => notAvailable(id));
    return;
  }
  Promise.resolve().then(action).catch(showError);
};

for (const [id, action] of [["save", save], ["save-as", saveAs], ["open", open]]) {
  document.getElementById(id).addEventListener("click", () => action().catch(showError));
}

// Dropped files arrive through the queue the page drains.
window.__teskOnNativeOpenFile = () => drainOpenedFiles().catch(showError);
showDocument();
drainOpenedFiles().catch(showError);
tablesReady.catch(showError);

window.teskPage = { runJob, save, saveAs, current, tablesReady };
