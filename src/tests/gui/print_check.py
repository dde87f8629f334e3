"""The print dialog under Xvfb: it opens modal to the main window, Escape cancels the job, and
its file printer (the only printer when no print service runs) writes the document where the
dialog says.

Usage: print_check.py BINARY SAMPLE_PDF   (run it under xvfb-run)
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

DIALOG_SECONDS = 30
ANSWER_SECONDS = 30


def find_dialog(deadline_seconds):
    deadline = time.monotonic() + deadline_seconds
    while time.monotonic() < deadline:
        ids = xdotool("search", "--onlyvisible", "--name", "^Print$").stdout.split()
        if ids:
            return int(ids[0])
        time.sleep(0.05)  # polling the X server, bounded by the deadline
    return None


def xprop(wid, *names):
    return subprocess.run(["xprop", "-id", str(wid)] + list(names), capture_output=True, text=True,
                          timeout=DIALOG_SECONDS).stdout


def print_checks(d, sample):
    href = wait_for_page(d)
    report("page_loaded", href == "tesk://localhost/index.html", href)
    main = find_window()
    d.run("""
        window.__printed = null;
        window.__TESK_IPC__.invoke("tesk_print_pdf", new Uint8Array(arguments[0]))
          .then(v => { window.__printed = {value: v}; }, e => { window.__printed = {error: e}; });
        return true;""", list(sample))
    dialog = find_dialog(DIALOG_SECONDS)
    report("dialog_shown", dialog is not None, dialog)
    if dialog is None:
        return
    props = xprop(dialog, "WM_TRANSIENT_FOR", "_NET_WM_STATE")
    transient = "window id # 0x%x" % main in props if main else False
    report("dialog_modal_to_window", transient and "_NET_WM_STATE_MODAL" in props, props)
    xdotool("windowfocus", "--sync", str(dialog))
    xdotool("key", "--clearmodifiers", "Escape")
    answer = d.run_async("""
        const done = arguments[arguments.length - 1];
        const deadline = Date.now() + arguments[0] * 1000;
        (function poll() {
          if (window.__printed || Date.now() > deadline) return done(window.__printed);
          setTimeout(poll, 20);
        })();""", ANSWER_SECONDS)
    report("escape_cancels", answer == {"value": {"printed": False}}, answer)
    print_to_file(d, sample)


def wait_printed(d, seconds):
    return d.run_async("""
        const done = arguments[arguments.length - 1];
        const deadline = Date.now() + arguments[0] * 1000;
        (function poll() {
          if (window.__printed || Date.now() > deadline) return done(window.__printed);
          setTimeout(poll, 20);
        })();""", seconds)


def print_to_file(d, sample):
    d.run("""
        window.__printed = null;
        window.__TESK_IPC__.invoke("tesk_print_pdf", new Uint8Array(arguments[0]))
          .then(v => { window.__printed = {value: v}; }, e => { window.__printed = {error: e}; });
        return true;""", list(sample))
    dialog = find_dialog(DIALOG_SECONDS)
    if dialog is None:
        report("print_to_file_writes", False, "no dialog")
        return
    # Down picks the first printer of the list, Print to File; the list may fill in late, so
    # the keys are sent again until the dialog answers.
    answer = None
    deadline = time.monotonic() + ANSWER_SECONDS
    while answer is None and time.monotonic() < deadline:
        xdotool("windowfocus", "--sync", str(dialog))
        xdotool("key", "--clearmodifiers", "Down", "Return")
        answer = wait_printed(d, 1)
    target = os.path.join(os.environ["HOME"], "docs", "output.pdf")
    head = b""
    if os.path.exists(target):
        with open(target, "rb") as f:
            head = f.read(5)
    report("print_to_file_writes", answer == {"value": {"printed": True}} and head == b"%PDF-",
           {"answer": answer, "head": head.decode("latin-1")})


def main():
    binary, sample_path = sys.argv[1], sys.argv[2]
    with open(sample_path, "rb") as f:
        sample = f.read()
    home = tempfile.mkdtemp(prefix="tesk-print-home-")
    # No print service is reachable: the dialog must not find or touch a real printer.
    os.environ["CUPS_SERVER"] = "127.0.0.1:1"
    os.environ["HOME"] = home
    # The file printer proposes "output.pdf" in the documents folder.
    os.makedirs(os.path.join(home, ".config"))
    os.makedirs(os.path.join(home, "docs"))
    with open(os.path.join(home, ".config", "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOCUMENTS_DIR="$HOME/docs"\n')
    os.environ.pop("XDG_CONFIG_HOME", None)
    try:
        return driver_session(binary, lambda d: print_checks(d, sample))
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
