"""Round trip of a large document through the real web view (WebKitGTK, Xvfb, WebDriver).

Usage: xvfb-run -a /usr/bin/python3 bench/webview_roundtrip.py BUILD_DIR [MEGABYTES]

Measures, for one document of MEGABYTES (default 50):
  request: the page's JSON work (Array.from + JSON.stringify of the arguments, for comparison,
           the bridge writes a Uint8Array straight into the body), the whole tesk_run_pdf_job
           call (bridge included), and the engine alone (teskpdf on the same file);
  reply:   a job-style reply carrying the document as a number array (written natively the way
           tesk_run_pdf_job writes it), the page's JSON.parse and Uint8Array conversion;
  raw:     the same bytes as a raw body echoed back as raw bytes, for comparison;
  memory:  peak resident memory of the native process and of the web process.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "src", "tests", "gui"))
import webdriver_check as wd  # noqa: E402

BLOCK = 65536

# The same document is built in the page and here: a PDF whose one stream is a pseudo-random
# block repeated (incompressible enough to keep the reply as large as the input).
PAGE_BUILD = """
  function buildPdf(total) {
    const block = new Uint8Array(%d);
    let s = 12345;
    for (let i = 0; i < block.length; i++) { s = (Math.imul(s, 1103515245) + 12345) & 0x7fffffff; block[i] = (s >>> 16) & 255; }
    const enc = new TextEncoder();
    const head = enc.encode("%%PDF-1.7\\n1 0 obj\\n<< /Type /Catalog /Pages 2 0 R >>\\nendobj\\n" +
      "2 0 obj\\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\\nendobj\\n" +
      "3 0 obj\\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im1 4 0 R >> >> >>\\nendobj\\n");
    const n = Math.max(1, Math.floor((total - 400) / block.length)) * block.length;
    const sh = enc.encode("4 0 obj\\n<< /Type /XObject /Subtype /Image /Width " + n + " /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " + n + " >>\\nstream\\n");
    const tail1 = enc.encode("\\nendstream\\nendobj\\n");
    const offs = [];
    let pos = 0;
    const parts = [];
    const push = (u) => { parts.push(u); pos += u.length; };
    push(enc.encode("%%PDF-1.7\\n"));
    const objs = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im1 4 0 R >> >> >>"];
    objs.forEach((o, i) => { offs.push(pos); push(enc.encode((i + 1) + " 0 obj\\n" + o + "\\nendobj\\n")); });
    offs.push(pos);
    push(sh);
    const body = new Uint8Array(n);
    for (let i = 0; i < n; i += block.length) body.set(block, i);
    push(body);
    push(tail1);
    const xref = pos;
    let x = "xref\\n0 5\\n0000000000 65535 f \\n";
    for (const o of offs) x += String(o).padStart(10, "0") + " 00000 n \\n";
    x += "trailer\\n<< /Size 5 /Root 1 0 R >>\\nstartxref\\n" + xref + "\\n%%%%EOF\\n";
    push(enc.encode(x));
    const out = new Uint8Array(pos);
    let at = 0;
    for (const p of parts) { out.set(p, at); at += p.length; }
    return out;
  }
""" % BLOCK


def build_pdf_python(total):
    block = bytearray(BLOCK)
    s = 12345
    for i in range(BLOCK):
        s = (s * 1103515245 + 12345) & 0x7fffffff
        block[i] = (s >> 16) & 255
    n = max(1, (total - 400) // BLOCK) * BLOCK
    out = bytearray(b"%PDF-1.7\n")
    offs = []
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im1 4 0 R >> >> >>"]
    for i, o in enumerate(objs):
        offs.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + o + b"\nendobj\n"
    offs.append(len(out))
    out += (b"4 0 obj\n<< /Type /XObject /Subtype /Image /Width %d /Height 1 /ColorSpace /DeviceGray "
            b"/BitsPerComponent 8 /Length %d >>\nstream\n" % (n, n))
    out += bytes(block) * (n // BLOCK)
    out += b"\nendstream\nendobj\n"
    xref = len(out)
    out += b"xref\n0 5\n0000000000 65535 f \n"
    for o in offs:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % xref
    return bytes(out)


def peak_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def find_processes(binary):
    ours, web = [], []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            exe = os.readlink("/proc/%d/exe" % pid)
        except OSError:
            continue
        if os.path.realpath(exe) == os.path.realpath(binary):
            ours.append(pid)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if int(fields[1]) in ours and comm.startswith("WebKitWebProces"):
            web.append(int(entry))
    return ours, web


def main():
    build = sys.argv[1]
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    total = megabytes * 1000 * 1000
    probe = os.path.join(build, "src", "tesk-gui-probe")
    teskpdf = os.path.join(build, "tools", "teskpdf")
    results = {"megabytes": megabytes}

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "big.pdf")
        with open(path, "wb") as f:
            f.write(build_pdf_python(total))
        results["document_bytes"] = os.path.getsize(path)
        if os.path.exists(teskpdf):
            t = time.monotonic()
            subprocess.run([teskpdf, "run", "compress", path, "--out", os.path.join(tmp, "out.pdf")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
            results["engine_ms_teskpdf_compress"] = round((time.monotonic() - t) * 1000)

        os.environ["APPDATA"] = tmp

        def measure(d):
            d.call("POST", "/session/%s/timeouts" % d.session, {"script": 600000})
            wd.wait_for_page(d)
            page = d.run_async(PAGE_BUILD + """
              const done = arguments[arguments.length - 1];
              (async () => {
                const ipc = window.__TESK_IPC__;
                const bytes = buildPdf(arguments[0]);
                const r = {page_document_bytes: bytes.length};
                let t = performance.now();
                const arr = Array.from(bytes);
                r.request_array_from_ms = performance.now() - t;
                t = performance.now();
                const text = JSON.stringify({job: "compress", bytes: arr, optionsJson: "{}"});
                r.request_stringify_ms = performance.now() - t;
                r.request_text_bytes = text.length;
                t = performance.now();
                const replyText = await ipc.invoke("tesk_run_pdf_job", {job: "compress", bytes, optionsJson: "{}"});
                r.run_pdf_job_call_ms = performance.now() - t;
                r.run_pdf_job_reply = replyText.slice(0, 120);

                t = performance.now();
                const jobText = await ipc.invoke("probe_reply_text", bytes);
                r.reply_call_ms = performance.now() - t;
                r.reply_text_bytes = jobText.length;
                t = performance.now();
                const reply = JSON.parse(jobText);
                r.reply_parse_ms = performance.now() - t;
                t = performance.now();
                const out = Uint8Array.from(reply.bytes);
                r.reply_to_uint8_ms = performance.now() - t;
                r.reply_intact = out.length === bytes.length && out[12345] === bytes[12345];

                t = performance.now();
                const echo = await ipc.invoke("probe_echo", bytes);
                r.raw_round_trip_ms = performance.now() - t;
                r.raw_intact = echo.length === bytes.length;
                return r;
              })().then(done, e => done({error: String(e)}));""", total)
            results.update({k: (round(v) if isinstance(v, float) else v) for k, v in page.items()})
            ours, web = find_processes(probe)
            results["peak_rss_native_mib"] = [round((peak_kib(p) or 0) / 1024) for p in ours]
            results["peak_rss_web_process_mib"] = [round((peak_kib(p) or 0) / 1024) for p in web]

        if wd.driver_session(probe, measure) != 0:
            sys.exit(1)
    print(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
