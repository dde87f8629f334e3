"""Drives the real window through WebKitWebDriver and prints one JSON line per check.

Usage: webdriver_check.py SCENARIO BINARY SAMPLE_PDF
  SCENARIO "app":   the page from the asset table, tesk_run_pdf_job through the page, refusals.
  SCENARIO "probe": a raw-body request reaches the invoke handler with headers and bytes intact.
Run it under xvfb-run. Every wait is bounded; the exit code is 0 when the session ran.
"""
import base64
import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

HTTP_TIMEOUT = 90
SCRIPT_TIMEOUT_MS = 60000
DRIVER_START_SECONDS = 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=HTTP_TIMEOUT) as resp:
                return json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = e.read()
            raise RuntimeError("%s %s -> %d %s" % (method, path, e.code, payload[:500]))

    def start(self, binary, args=()):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"] + list(args)}}}}
        r = self.call("POST", "/session", caps)
        self.session = r["value"]["sessionId"]
        self.call("POST", "/session/%s/timeouts" % self.session, {"script": SCRIPT_TIMEOUT_MS})

    def run(self, script, *args):
        return self.call("POST", "/session/%s/execute/sync" % self.session,
                         {"script": script, "args": list(args)})["value"]

    def run_async(self, script, *args):
        return self.call("POST", "/session/%s/execute/async" % self.session,
                         {"script": script, "args": list(args)})["value"]

    def element(self, css):
        found = self.call("POST", "/session/%s/element" % self.session, {"using": "css selector", "value": css})
        return next(iter(found["value"].values()))

    def send_keys(self, element, text):
        """Types into an element; for a file input, the text is the file's path."""
        self.call("POST", "/session/%s/element/%s/value" % (self.session, element), {"text": text})

    def frame(self, index):
        self.call("POST", "/session/%s/frame" % self.session, {"id": index})

    def stop(self):
        if self.session:
            try:
                self.call("DELETE", "/session/%s" % self.session)
            except Exception:
                pass


def report(name, ok, detail=None):
    print(json.dumps({"check": name, "ok": bool(ok), "detail": detail}), flush=True)


def wait_for_page(d):
    # Bounded poll of the page's own state (no fixed sleeps as synchronisation).
    return d.run_async("""
        const done = arguments[arguments.length - 1];
        const deadline = Date.now() + 30000;
        (function poll() {
          if (document.readyState === "complete" && window.teskPage) return done(location.href);
          if (Date.now() > deadline) return done("timeout: " + location.href);
          setTimeout(poll, 20);
        })();""")


def app_checks(d, sample):
    href = wait_for_page(d)
    report("page_from_asset_table", href == "tesk://localhost/index.html", href)
    info = d.run("""return {title: document.title, bridge: typeof window.__TESK_IPC__,
                            invoke: typeof (window.__TESK_IPC__ && window.__TESK_IPC__.invoke)};""")
    report("bridge_in_top_frame", info == {"title": "Tesk", "bridge": "object", "invoke": "function"}, info)
    types = d.run_async("""
        const done = arguments[arguments.length - 1];
        Promise.all(["app.js", "index.html", "app.css", "missing.js"].map(p =>
            fetch("tesk://localhost/" + p).then(r => r.status + " " + (r.headers.get("Content-Type") || ""))))
          .then(done, e => done(String(e)));""")
    report("asset_mime_types", isinstance(types, list) and types[0].startswith("200 text/javascript")
           and types[1].startswith("200 text/html") and types[2].startswith("200 text/css")
           and types[3].startswith("404"), types)

    pdf_b64 = base64.b64encode(open(sample, "rb").read()).decode()
    job = d.run_async("""
        const done = arguments[arguments.length - 1];
        const bytes = Uint8Array.from(atob(arguments[0]), c => c.charCodeAt(0));
        window.teskPage.runJob("compress", bytes, "{}")
          .then(reply => done({keys: Object.keys(reply), ok: reply.ok,
                               shown: document.getElementById("reply").textContent,
                               state: document.getElementById("status").dataset.state}),
                e => done({error: String(e)}));""", pdf_b64)
    good = isinstance(job, dict) and "ok" in job.get("keys", []) and job.get("state") in ("done", "failed") \
        and len(job.get("shown", "")) > 2
    report("run_pdf_job_from_page", good, job)

    concurrent = d.run_async("""
        const done = arguments[arguments.length - 1];
        const bytes = Array.from(Uint8Array.from(atob(arguments[0]), c => c.charCodeAt(0)));
        const call = () => window.__TESK_IPC__.invoke("tesk_run_pdf_job", {job: "inspect", bytes, optionsJson: "{}"});
        Promise.all([call(), call()]).then(r => done(r.map(t => typeof t)), e => done(String(e)));""", pdf_b64)
    report("two_jobs_both_answer", concurrent == ["string", "string"], concurrent)

    errors = d.run_async("""
        const done = arguments[arguments.length - 1];
        const ipc = window.__TESK_IPC__;
        Promise.all([
          ipc.invoke("tesk_app", {}).then(v => "resolved", e => e),
          ipc.invoke("tesk_set_fullscreen", {}).then(v => "resolved", e => e),
          ipc.invoke("tesk_run_pdf_job", {job: "compress", bytes: [256], optionsJson: "{}"}).then(v => "resolved", e => e),
        ]).then(done, e => done(String(e)));""")
    report("rejections_reach_page", errors == [
        "Command tesk_app not found",
        "invalid args `enabled` for command `tesk_set_fullscreen`: command tesk_set_fullscreen missing required key enabled",
        "invalid args `bytes` for command `tesk_run_pdf_job`: invalid value: integer `256`, expected u8"], errors)

    no_key = d.run_async("""
        const done = arguments[arguments.length - 1];
        fetch("tesk://localhost/__ipc/tesk_set_fullscreen", {method: "POST",
              headers: {"Content-Type": "application/json"}, body: JSON.stringify({enabled: true})})
          .then(async r => done({status: r.status, outcome: r.headers.get("Tesk-Ipc-Response"), body: await r.text()}),
                e => done({error: String(e)}));""")
    report("refused_without_key", isinstance(no_key, dict) and no_key.get("status") == 403
           and no_key.get("outcome") == "error", no_key)

    # The key as the page's own fetch sends it, then used from a frame with another origin.
    key = d.run_async("""
        const done = arguments[arguments.length - 1];
        const real = window.fetch;
        let seen = null;
        window.fetch = (url, init) => { seen = init && init.headers && init.headers["Tesk-Ipc-Key"]; return real(url, init); };
        window.__TESK_IPC__.invoke("tesk_get_fullscreen", {}).finally(() => { window.fetch = real; done(seen); });""")
    report("key_reaches_top_frame", isinstance(key, str) and len(key) >= 32, None)
    d.run_async("""
        const done = arguments[arguments.length - 1];
        const f = document.createElement("iframe");
        f.setAttribute("sandbox", "allow-scripts");
        f.srcdoc = "<p>other origin</p>";
        f.onload = () => done(true);
        document.body.appendChild(f);""")
    d.frame(0)
    foreign = d.run_async("""
        const done = arguments[arguments.length - 1];
        const bridge = typeof window.__TESK_IPC__;
        fetch("tesk://localhost/__ipc/tesk_set_fullscreen", {method: "POST",
              headers: {"Content-Type": "application/json", "Tesk-Ipc-Key": arguments[0]},
              body: JSON.stringify({enabled: true})})
          .then(r => done({bridge, origin: String(self.origin), status: r.status}),
                e => done({bridge, origin: String(self.origin), error: String(e)}));""", key or "")
    d.frame(None)
    still = d.run_async("""
        const done = arguments[arguments.length - 1];
        window.__TESK_IPC__.invoke("tesk_get_fullscreen", {}).then(done, e => done(String(e)));""")
    report("refused_from_other_origin", isinstance(foreign, dict) and foreign.get("bridge") == "undefined"
           and foreign.get("status") in (None, 403) and still is False, {"frame": foreign, "fullscreen": still})


def probe_checks(d):
    href = wait_for_page(d)
    report("probe_page_loaded", href == "tesk://localhost/index.html", href)
    echo = d.run_async("""
        const done = arguments[arguments.length - 1];
        const bytes = new Uint8Array(70000);
        for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + (i >> 8)) & 255;
        window.__TESK_IPC__.invoke("probe_echo", bytes, {headers: {
            "x-tesk-name": "Q3%20report+final.pdf", "X-Tesk-Url": "%C3%A9t%C3%A9", "x-tesk-raw": "100%"}})
          .then(reply => {
            const same = reply instanceof Uint8Array && reply.length === bytes.length &&
                         reply.every((b, i) => b === bytes[i]);
            return window.__TESK_IPC__.invoke("probe_headers", bytes.subarray(0, 3),
                                              {headers: {"x-tesk-name": "Q3%20report+final.pdf", "X-Tesk-Url": "%C3%A9t%C3%A9"}})
              .then(h => done({same, headers: h}));
          }, e => done({error: String(e)}));""")
    want = {"x-tesk-name": "Q3 report final.pdf", "x-tesk-url": "\u00e9t\u00e9", "length": 3}
    report("raw_body_headers_and_bytes", isinstance(echo, dict) and echo.get("same") is True
           and echo.get("headers") == want, echo)


def driver_session(binary, run, log=subprocess.DEVNULL, args=()):
    """Starts WebKitWebDriver and a session of the binary (with args), runs run(driver), cleans up.
    run may stop the session and start new ones on the same driver."""
    port = free_port()
    driver_proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], stdout=log, stderr=log)
    d = Driver(port)
    try:
        deadline = time.monotonic() + DRIVER_START_SECONDS
        while True:
            try:
                d.call("GET", "/status")
                break
            except Exception:
                if time.monotonic() > deadline:
                    report("driver_started", False, "WebKitWebDriver did not answer")
                    return 1
                time.sleep(0.05)  # polling the driver's port, bounded by the deadline
        d.start(binary, args)
        run(d)
        return 0
    except Exception as e:  # the C++ test reports the message
        report("session", False, str(e))
        return 1
    finally:
        d.stop()
        driver_proc.terminate()
        try:
            driver_proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver_proc.kill()


def main():
    scenario, binary, sample = sys.argv[1], sys.argv[2], sys.argv[3]
    log_path = os.environ.get("TESK_WEBDRIVER_LOG")
    log = open(log_path, "wb") if log_path else subprocess.DEVNULL
    return driver_session(binary, lambda d: app_checks(d, sample) if scenario == "app" else probe_checks(d), log)


if __name__ == "__main__":
    sys.exit(main())
