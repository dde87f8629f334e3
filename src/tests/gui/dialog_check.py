"""The toolkit's file chooser under Xvfb: the open and save commands show it modal to the main
window, and Escape cancels it, so the page gets the cancelled answers. Then the page's own road:
a file handed over at start is shown, and Save writes it back in place.

Usage: dialog_check.py BINARY   (run it under xvfb-run)
Prints one JSON line per check. Every wait is bounded; the exit code is 0 when the session ran.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver_check import driver_session, report, wait_for_page  # noqa: E402
from window_check import find_window, xdotool  # noqa: E402

DIALOG_SECONDS = 20
ANSWER_SECONDS = 20

START = """
window.__answer = null;
window.__TESK_IPC__.invoke(arguments[0], arguments[1] ? new Uint8Array([37, 80, 68, 70, 45]) : undefined)
  .then(v => { window.__answer = {value: v}; }, e => { window.__answer = {error: e}; });
return true;"""


def find_dialog(title):
    deadline = time.monotonic() + DIALOG_SECONDS
    while time.monotonic() < deadline:
        ids = xdotool("search", "--onlyvisible", "--name", "^%s$" % title).stdout.split()
        if ids:
            return int(ids[0])
        time.sleep(0.05)  # polling the X server, bounded by the deadline
    return None


def window_property(wid, name):
    out = subprocess.run(["xprop", "-id", str(wid), name], capture_output=True, text=True, timeout=30).stdout
    return out.strip()


def wait_answer(d):
    return d.run_async("""
        const done = arguments[arguments.length - 1];
        const deadline = Date.now() + arguments[0] * 1000;
        (function poll() {
          if (window.__answer || Date.now() > deadline) return done(window.__answer);
          setTimeout(poll, 20);
        })();""", ANSWER_SECONDS)


def dialog_checks(d, main_wid, command, title, raw_body, cancelled):
    d.run(START, command, raw_body)
    wid = find_dialog(title)
    report(command + "_dialog_shown", wid is not None, title)
    if wid is None:
        return
    transient = window_property(wid, "WM_TRANSIENT_FOR")
    state = window_property(wid, "_NET_WM_STATE")
    report(command + "_dialog_modal_to_main", transient.endswith("0x%x" % main_wid) and "_NET_WM_STATE_MODAL" in state,
           {"transient": transient, "state": state, "main": "0x%x" % main_wid})
    xdotool("windowfocus", "--sync", str(wid))
    xdotool("key", "--clearmodifiers", "Escape")
    answer = wait_answer(d)
    report(command + "_escape_cancels", answer == {"value": cancelled}, answer)


def page_road_checks(d, path):
    shown = d.run_async("""
        const done = arguments[arguments.length - 1];
        const deadline = Date.now() + arguments[0] * 1000;
        (function poll() {
          const line = document.getElementById("document").textContent;
          if (line.includes("on disk") || Date.now() > deadline) return done(line);
          setTimeout(poll, 20);
        })();""", ANSWER_SECONDS)
    report("start_file_shown", shown.startswith(os.path.basename(path)) and "on disk" in shown, shown)
    before = open(path, "rb").read()
    saved = d.run_async("""
        const done = arguments[arguments.length - 1];
        window.teskPage.save().then(r => done({value: r}), e => done({error: e}));""")
    after = open(path, "rb").read()
    ok = isinstance(saved, dict) and saved.get("value", {}).get("saved") is True and after == before
    report("save_writes_in_place", ok, saved)


def main():
    binary = sys.argv[1]
    os.environ["GTK_USE_PORTAL"] = "0"

    def sessions(d):
        report("page_loaded", wait_for_page(d) == "tesk://localhost/index.html", None)
        main_wid = find_window()
        report("window_found", main_wid is not None, main_wid)
        if main_wid is None:
            return
        dialog_checks(d, main_wid, "tesk_pick_pdf_file", "Open PDF", False, None)
        dialog_checks(d, main_wid, "tesk_save_file", "Save PDF", True,
                      {"saved": False, "name": None, "handle": None, "version": None})
        d.stop()
        folder = tempfile.mkdtemp(prefix="tesk-dialog-")
        try:
            sample = os.path.join(folder, "handed.pdf")
            with open(sample, "wb") as f:
                f.write(b"%PDF-1.7\n% handed over at start\n%%EOF\n")
            d.start(binary, [sample])
            page_road_checks(d, sample)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    return driver_session(binary, sessions)


if __name__ == "__main__":
    sys.exit(main())
