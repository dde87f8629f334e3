// The minimal page: the document handed over at start or opened, one job through
// tesk_run_pdf_job with its reply, Save / Save As, and the shell's menu actions.
"use strict";

const statusLine = document.getElementById("status");
const replyBox = document.getElementById("reply");
const downloadLink = document.getElementById("download");
const NOT_AVAILABLE = "not available in this page";

// The document the page holds: its name, its bytes, and (when it came from disk or was saved)
// the handle and version that let it be saved in place. `unsaved` is set by a job that changed
// the document and cleared only by a save.
const current = { name: null, bytes: null, handle: null, version: null, unsaved: false };
const documentLine = document.getElementById("document");

function setStatus(text, state) {
  statusLine.textContent = text;
  statusLine.dataset.state = state;
}

function showDocument(note) {
  documentLine.textContent = current.name
    ? current.name + " (" + current.bytes.length + " bytes" + (current.handle ? ", on disk" : "") + ")" +
      (current.unsaved ? " — changed, not saved" : note ? " — " + note : "")
    : "No document.";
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
  const args = { job: kind, bytes, optionsJson };  // the bridge writes bytes as a number array
  const text = await window.__TESK_IPC__.invoke("tesk_run_pdf_job", args);
  const reply = JSON.parse(text);
  takeOutput(reply, source);
  showReply(reply);
  const ms = Math.round(performance.now() - started);
  setStatus((reply.ok === false ? "Failed: " + reply.code : "Done") + " in " + ms + " ms.",
            reply.ok === false ? "failed" : "done");
  return reply;
}

function takeOutput(reply, source) {
  if (!Array.isArray(reply.bytes)) return;
  const bytes = Uint8Array.from(reply.bytes);
  if (source !== "document") {
    Object.assign(current, { name: outputName(source), bytes, handle: null, version: null, unsaved: true });
  } else if (reply.changed !== false) {
    Object.assign(current, { name: current.name || "output.pdf", bytes, unsaved: true });
  }
  const blob = new Blob([bytes], { type: "application/pdf" });
  downloadLink.href = URL.createObjectURL(blob);
  downloadLink.hidden = false;
  showDocument();
}

function showReply(reply) {
  const shown = Object.assign({}, reply);
  if (Array.isArray(reply.bytes)) shown.bytes = "(" + reply.bytes.length + " bytes)";
  else downloadLink.hidden = true;
  replyBox.textContent = JSON.stringify(shown, null, 2);
}

async function readChosenFile(file) {
  try {
    return new Uint8Array(await file.arrayBuffer());
  } catch (error) {
    throw "Couldn't read " + file.name + ": " + errorText(error);
  }
}

document.getElementById("job-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const file = document.getElementById("file").files[0];
  if (!file && !current.bytes) {
    setStatus("Open or choose a PDF file first.", "idle");
    return;
  }
  if (file && !mayReplaceDocument()) return;
  setStatus("Running…", "running");
  try {
    const bytes = file ? await readChosenFile(file) : current.bytes;
    await runJob(document.getElementById("job").value, bytes, document.getElementById("options").value,
                 file ? file.name : "document");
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
  if (reply.saved) {
    current.version = reply.version;
    current.unsaved = false;
  }
  showDocument(reply.conflict ? "changed on disk since it was read; use Save As" : reply.saved ? "saved" : "not saved");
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

async function protect() {
  if (!requireDocument()) return null;
  const password = window.prompt("Password to open the document:");
  if (!password) {
    setStatus("Not protected: no password given.", "idle");
    return null;
  }
  return documentJob("protect", { openPassword: password });
}

async function exportText() {
  const reply = await documentJob("extractText");
  if (!reply || reply.ok === false) return reply;
  const name = (current.name || "Document.pdf").replace(/\.pdf$/i, "") + ".txt";
  const saved = await saveBytes(new TextEncoder().encode(reply.text || ""), name);
  setStatus(saved.saved ? "Exported " + (saved.name || name) + "." : "Not exported.", "done");
  return saved;
}

function notAvailable(id) {
  setStatus("“" + id + "” is " + NOT_AVAILABLE + ".", "unavailable");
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
    notAvailable(id);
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

window.teskPage = { runJob, save, saveAs, current };
