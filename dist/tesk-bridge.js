// The page's way to the native side, installed into the top frame only, before any page
// script runs, with this launch's key filled in. Replies: JSON values, texts or bytes.
(() => {
  const key = "__TESK_IPC_KEY__";

  async function invoke(command, args, options) {
    const headers = Object.assign({}, (options && options.headers) || {});
    let body;
    if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
      headers["Content-Type"] = "application/octet-stream";
      body = args;
    } else {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(args === undefined ? {} : args);
    }
    headers["Tesk-Ipc-Key"] = key;
    const response = await fetch("tesk://localhost/__ipc/" + command, { method: "POST", headers, body });
    const outcome = response.headers.get("Tesk-Ipc-Response");
    const type = response.headers.get("Content-Type") || "";
    let value;
    if (type.startsWith("application/octet-stream")) {
      value = new Uint8Array(await response.arrayBuffer());
    } else if (type.startsWith("text/plain")) {
      value = await response.text();
    } else {
      const text = await response.text();
      value = text.length ? JSON.parse(text) : null;
    }
    if (outcome === "ok") return value;
    throw value;
  }

  Object.defineProperty(window, "__TESK_IPC__", {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
