"""Downloads and refused saves in the shipped page under Xvfb, through WebKitWebDriver: the page's
"Save the output document" link goes through the save dialog and lands only where the user
typed, Escape leaves no file anywhere, and a Save refused because the file changed on disk says
why and offers Save As.

Usage: save_check.py BINARY SAMPLE_PDF   (run it under xvfb-run)
Prints one JSON line per check. Every wait is bounded; the exit code is 0 when the session ran.
"""
import base64
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dialog_check import find_dialog  # noqa: E402
from page_check import ANSWER_CONFIRM, wait_document, wait_global, wait_status  # noqa: E402
from webdriver_check import driver_session, report, wait_for_page  # noqa: E402
from window_check import xdotool  # noqa: E402

FILE_SECONDS = 20
PRECIOUS = b"precious user file\n"

OUTPUT_BYTES = """
const b = window.teskPage.current.bytes;
let s = "";
for (let i = 0; i < b.length; i++) s += String.fromCharCode(b[i]);
return btoa(s);"""


def wait_file(path, seconds=FILE_SECONDS):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        time.sleep(0.05)  # polling the file system, bounded by the deadline
    return False


def listing(folder):
    out = []
    for root, dirs, files in os.walk(folder):
        out += [os.path.relpath(os.path.join(root, n), folder) for n in dirs + files]
    return sorted(out)


def home_pdfs(home):
    """The PDF files anywhere under the home folder, and everything in its Downloads folder."""
    return [p for p in listing(home) if p.endswith(".pdf")], listing(os.path.join(home, "Downloads"))


HOME_AS_IT_WAS = (["Downloads/output.pdf", "output.pdf"], ["output.pdf"])


def private_folders_gone(tmp, seconds=FILE_SECONDS):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not [n for n in os.listdir(tmp) if n.startswith("tesk-download-")]:
            return True
        time.sleep(0.05)  # polling the file system, bounded by the deadline
    return False


def click_download(d):
    d.run("document.getElementById('download').click(); return true;")
    return find_dialog("Save PDF")


def download_checks(d, home, tmp, folder):
    # A job's output, offered by the page's download link.
    d.run("""window.__job = null;
             window.teskPage.runJob("compress", window.teskPage.current.bytes, "{}")
               .then(r => { window.__job = {ok: r.ok}; }, e => { window.__job = {error: String(e)}; });
             return true;""")
    job = wait_global(d, "__job")
    shown = d.run("return !document.getElementById('download').hidden;")
    report("download_link_shown", job == {"ok": True} and shown, job)
    output = base64.b64decode(d.run(OUTPUT_BYTES))

    chosen = os.path.join(folder, "chosen.pdf")
    dialog = click_download(d)
    report("download_asks_where", dialog is not None, None)
    if dialog is None:
        return
    xdotool("windowfocus", "--sync", str(dialog))
    xdotool("key", "--clearmodifiers", "ctrl+a")
    xdotool("type", "--delay", "2", chosen)
    xdotool("key", "--clearmodifiers", "Return")
    written = wait_file(chosen) and private_folders_gone(tmp)
    data = open(chosen, "rb").read() if os.path.exists(chosen) else b""
    report("download_written_where_chosen", written and data == output, {"size": len(data), "want": len(output)})
    untouched = [open(p, "rb").read() == PRECIOUS for p in (os.path.join(home, "output.pdf"),
                                                            os.path.join(home, "Downloads", "output.pdf"))]
    report("download_writes_nowhere_else", untouched == [True, True]
           and home_pdfs(home) == HOME_AS_IT_WAS
           and listing(folder) == ["chosen.pdf", "opened.pdf"] and private_folders_gone(tmp),
           {"home": home_pdfs(home), "folder": listing(folder), "tmp": os.listdir(tmp)})

    # Escape: the download goes nowhere.
    dialog = click_download(d)
    if dialog is None:
        report("download_escape_writes_nothing", False, "no dialog")
        return
    xdotool("windowfocus", "--sync", str(dialog))
    xdotool("key", "--clearmodifiers", "Escape")
    gone = private_folders_gone(tmp)
    report("download_escape_writes_nothing", gone and listing(folder) == ["chosen.pdf", "opened.pdf"]
           and home_pdfs(home) == HOME_AS_IT_WAS
           and open(chosen, "rb").read() == output, {"home": home_pdfs(home), "folder": listing(folder)})


def conflict_checks(d, opened):
    # Another program changes the file after the page read it; Save must refuse, say why and
    # offer Save As (answered yes here: the save dialog opens; Escape closes it).
    with open(opened, "ab") as f:
        f.write(b"% changed by another program\n")
    changed = open(opened, "rb").read()
    d.run(ANSWER_CONFIRM.replace("arguments[0]", "true"))
    before = d.run("return document.getElementById('status').textContent;")
    d.run("""window.__saved = null;
             window.teskPage.save().then(v => { window.__saved = {value: v}; }, e => { window.__saved = {error: String(e)}; });
             return true;""")
    dialog = find_dialog("Save PDF")
    report("refused_save_offers_save_as", dialog is not None, d.run("return window.__asked;"))
    if dialog is not None:
        xdotool("windowfocus", "--sync", str(dialog))
        xdotool("key", "--clearmodifiers", "Escape")
    wait_global(d, "__saved")
    asked = d.run("return window.__asked;")
    status = wait_status(d, before)
    line = wait_document(d, "changed on disk")
    report("refused_save_says_why", len(asked) == 1 and "changed on disk" in asked[0]
           and status["state"] == "conflict" and "changed on disk" in status["text"] and "Save As" in status["text"]
           and "changed on disk" in line and open(opened, "rb").read() == changed,
           {"asked": asked, "status": status, "line": line})


def save_checks(d, opened, home, tmp, folder):
    href = wait_for_page(d)
    report("page_loaded", href == "tesk://localhost/index.html", href)
    line = wait_document(d, "on disk")
    report("opened_file_shown", "on disk" in line, line)
    download_checks(d, home, tmp, folder)
    conflict_checks(d, opened)


def main():
    binary, sample = sys.argv[1], sys.argv[2]
    os.environ["GTK_USE_PORTAL"] = "0"
    root = tempfile.mkdtemp(prefix="tesk-save-")
    try:
        home = os.path.join(root, "home")
        tmp = os.path.join(root, "tmp")
        folder = os.path.join(root, "docs")
        for f in (home, tmp, folder, os.path.join(home, "Downloads")):
            os.makedirs(f, exist_ok=True)
        # Where a toolkit would put a download of its own accord.
        for p in (os.path.join(home, "output.pdf"), os.path.join(home, "Downloads", "output.pdf")):
            with open(p, "wb") as f:
                f.write(PRECIOUS)
        os.environ["HOME"] = home
        os.environ["XDG_DOWNLOAD_DIR"] = os.path.join(home, "Downloads")
        os.environ["TMPDIR"] = tmp
        opened = os.path.join(folder, "opened.pdf")
        shutil.copyfile(sample, opened)
        return driver_session(binary, lambda d: save_checks(d, opened, home, tmp, folder), args=[opened])
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
