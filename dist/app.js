// The minimal page: choose a PDF, run one job through tesk_run_pdf_job, show the reply.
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
  if (!file) {
    statusLine.textContent = "Choose a PDF file first.";
    return;
  }
  statusLine.textContent = "Running…";
  statusLine.dataset.state = "running";
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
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

window.teskPage = { runJob };
