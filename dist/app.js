// The minimal page: the document handed over at start or opened, one job through
// tesk_run_pdf_job with its reply, and Save / Save As of the document.
"use strict";

const statusLine = document.getElementById("status");
const replyBox = document.getElementById("reply");
const downloadLink = document.getElementById("download");
// True while an output document is shown that the user has not saved.
let unsavedOutput = false;

// Runs one job; resolves with the parsed reply (the command answers JSON text).
async function runJob(kind, bytes, optionsJson) {
  const started = performance.now();
  const args = { job: kind, bytes, optionsJson };  // the bridge writes bytes as a number array
  const text = await window.__TESK_IPC__.invoke("tesk_run_pdf_job", args);
  const reply = JSON.parse(text);
  showReply(reply, performance.now() - started);
  return reply;
}

function showReply(reply, ms) {
  const shown = Object.assign({}, reply);
  if (Array.isArray(reply.bytes)) {
    shown.bytes = "(" + reply.bytes.length + " bytes)";
    const blob = new Blob([Uint8Array.from(reply.bytes)], { type: "application/pdf" });
    downloadLink.href = URL.createObjectURL(blob);
    downloadLink.hidden = false;
    unsavedOutput = true;
    // The output becomes the document that Save writes.
    current.bytes = Uint8Array.from(reply.bytes);
    if (!current.name) current.name = "output.pdf";
    showDocument("changed, not saved");
  } else {
    downloadLink.hidden = true;
    unsavedOutput = false;
  }
  replyBox.textContent = JSON.stringify(shown, null, 2);
  statusLine.textContent = (reply.ok === false ? "Failed: " + reply.code : "Done") + " in " + Math.round(ms) + " ms.";
  statusLine.dataset.state = reply.ok === false ? "failed" : "done";
}

document.getElementById("job-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const file = document.getElementById("file").files[0];
  if (!file && !current.bytes) {
    statusLine.textContent = "Open or choose a PDF file first.";
    return;
  }
  statusLine.textContent = "Running…";
  statusLine.dataset.state = "running";
  try {
    const bytes = file ? new Uint8Array(await file.arrayBuffer()) : current.bytes;
    await runJob(document.getElementById("job").value, bytes, document.getElementById("options").value);
  } catch (error) {
    statusLine.textContent = "Error: " + (typeof error === "string" ? error : JSON.stringify(error));
    statusLine.dataset.state = "error";
  }
});

downloadLink.addEventListener("click", () => {
  unsavedOutput = false;
});

// The close hook: with nothing unsaved the page agrees at once; otherwise it asks first (the
// acknowledgement keeps the native side waiting while the question is open).
window.__teskPrepareClose = async (requestId) => {
  const invoke = window.__TESK_IPC__.invoke;
  if (!unsavedOutput) {
    await invoke("tesk_close_ack", { requestId, waitingForChoice: false });
    await invoke("tesk_close_ready", { requestId });
    return;
  }
  await invoke("tesk_close_ack", { requestId, waitingForChoice: true });
  if (window.confirm("The output document has not been saved. Close Tesk anyway?")) {
    await invoke("tesk_close_ready", { requestId });
  } else {
    await invoke("tesk_close_cancel", { requestId });
  }
};

// The document the page holds: its name, its bytes, and (when it came from disk or was saved)
// the handle and version that let it be saved in place.
const current = { name: null, bytes: null, handle: null, version: null };
const documentLine = document.getElementById("document");

function showDocument(note) {
  documentLine.textContent = current.name
    ? current.name + " (" + current.bytes.length + " bytes" + (current.handle ? ", on disk" : "") + ")" + (note ? " — " + note : "")
    : "No document.";
  document.getElementById("save").disabled = !current.bytes;
  document.getElementById("save-as").disabled = !current.bytes;
}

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
  Object.assign(current, { name: record.name, bytes, handle: header.handle, version: header.version });
  showDocument("opened");
}

async function drainOpenedFiles() {
  const records = await window.__TESK_IPC__.invoke("tesk_drain_open_files");
  for (const record of records) {
    try {
      await openRecord(record);
    } catch (error) {
      showError(error);
    }
  }
}

function showError(error) {
  statusLine.textContent = "Error: " + (typeof error === "string" ? error : JSON.stringify(error));
  statusLine.dataset.state = "error";
}

async function saveAs() {
  const reply = await window.__TESK_IPC__.invoke("tesk_save_file", current.bytes, {
    headers: { "x-tesk-name": encodeURIComponent(current.name || "Document.pdf") },
  });
  if (reply.saved || reply.handle) {
    Object.assign(current, { name: reply.name || current.name, handle: reply.handle, version: reply.version });
  }
  if (reply.saved) unsavedOutput = false;
  showDocument(reply.saved ? "saved" : reply.name ? "not replaced" : "not saved");
  return reply;
}

async function save() {
  if (!current.handle || !current.version) return saveAs();
  const reply = await window.__TESK_IPC__.invoke("tesk_save_in_place", current.bytes, {
    headers: { "x-tesk-handle": current.handle, "x-tesk-expected-version": encodeURIComponent(current.version) },
  });
  if (reply.saved) {
    current.version = reply.version;
    unsavedOutput = false;
  }
  showDocument(reply.conflict ? "changed on disk since it was read; use Save As" : "saved");
  return reply;
}

for (const [id, action] of [["save", save], ["save-as", saveAs]]) {
  document.getElementById(id).addEventListener("click", () => action().catch(showError));
}
document.getElementById("open").addEventListener("click", async () => {
  try {
    const record = await window.__TESK_IPC__.invoke("tesk_pick_pdf_file");
    if (record) await openRecord(record);
  } catch (error) {
    showError(error);
  }
});

// Dropped files arrive through the queue the page drains.
window.__teskOnNativeOpenFile = () => drainOpenedFiles().catch(showError);
showDocument();
drainOpenedFiles().catch(showError);

window.teskPage = { runJob, save, saveAs, current };
