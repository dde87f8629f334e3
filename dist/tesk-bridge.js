// The page's way to the native side, installed into the top frame only, before any page
// script runs, with this launch's key filled in.
//   window.__TESK_IPC__.invoke(command, args, {headers}) -> Promise
// args: a Uint8Array or ArrayBuffer goes as the raw body; anything else as JSON (Uint8Array
// members become number arrays). headers: x-tesk-* values, percent-encoded by the caller.
// The promise resolves with the command's answer: a JSON value, a text (commands that answer
// JSON text, such as tesk_run_pdf_job, give the text itself: JSON.parse it), or a Uint8Array
// for byte answers; it rejects with the command's error value (usually a text).
(() => {
  const key = "__TESK_IPC_KEY__";

  // ASCII digits of 0..255, for writing byte arrays as JSON without building strings.
  const DIGITS = Array.from({ length: 256 }, (_, i) => Array.from(String(i), (c) => c.charCodeAt(0)));

  // Writes bytes as a JSON number array into out at p; returns the new position.
  function writeNumberArray(out, p, bytes) {
    out[p++] = 0x5b;
    for (let i = 0; i < bytes.length; i++) {
      if (i) out[p++] = 0x2c;
      const d = DIGITS[bytes[i]];
      out[p++] = d[0];
      if (d.length > 1) {
        out[p++] = d[1];
        if (d.length > 2) out[p++] = d[2];
      }
    }
    out[p++] = 0x5d;
    return p;
  }

  // Arguments as a JSON body. Uint8Array members are written as number arrays straight into
  // one byte buffer: a document of many megabytes must not go through Array.from and
  // JSON.stringify.
  function argumentsBody(args) {
    if (args === undefined) return "{}";
    if (args === null || typeof args !== "object" || Array.isArray(args)) return JSON.stringify(args);
    const encoder = new TextEncoder();
    const parts = [];
    let size = 2;
    let first = true;
    for (const [name, value] of Object.entries(args)) {
      if (value === undefined) continue;
      const key = encoder.encode((first ? "" : ",") + JSON.stringify(name) + ":");
      const item = value instanceof Uint8Array ? value : encoder.encode(JSON.stringify(value));
      parts.push(key, item, value instanceof Uint8Array);
      size += key.length + (value instanceof Uint8Array ? value.length * 4 + 2 : item.length);
      first = false;
    }
    const out = new Uint8Array(size);
    let p = 0;
    out[p++] = 0x7b;
    for (let i = 0; i < parts.length; i += 3) {
      out.set(parts[i], p);
      p += parts[i].length;
      if (parts[i + 2]) {
        p = writeNumberArray(out, p, parts[i + 1]);
      } else {
        out.set(parts[i + 1], p);
        p += parts[i + 1].length;
      }
    }
    out[p++] = 0x7d;
    return out.subarray(0, p);
  }

  async function invoke(command, args, options) {
    const headers = Object.assign({}, (options && options.headers) || {});
    let body;
    if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
      headers["Content-Type"] = "application/octet-stream";
      body = args;
    } else {
      headers["Content-Type"] = "application/json";
      body = argumentsBody(args);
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
