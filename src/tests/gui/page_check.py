"""The shipped page as a user meets it, under Xvfb through WebKitWebDriver: the shell's menu
actions reach the page and do what they say, output made from another file never overwrites the
opened one, and the unsaved state lasts until a save (Ctrl+Q asks).

Usage: page_check.py BINARY SAMPLE_PDF   (run it under xvfb-run)
Prints one JSON line per check. Every wait is bounded; the exit code is 0 when the session ran.
"""
import base64
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dialog_check import find_dialog  # noqa: E402
from webdriver_check import driver_session, report, wait_for_page  # noqa: E402
from window_check import PAGE_ANSWER_SECONDS, find_window, window_gone, xdotool  # noqa: E402

WAIT_MS = 30000

# Replaces the page's question with a recorded answer.
ANSWER_CONFIRM = """
window.__asked = [];
window.confirm = text => { window.__asked.push(text); return arguments[0]; };
return true;"""

# Waits until the status line leaves "running" (or the deadline passes); gives its text and state.
WAIT_STATUS = """
const done = arguments[arguments.length - 1];
const before = arguments[0];
const deadline = Date.now() + arguments[1];
(function poll() {
  const s = document.getElementById("status");
  if ((s.textContent !== before && s.dataset.state !== "running") || Date.now() > deadline)
    return done({text: s.textContent, state: s.dataset.state || "", document: document.getElementById("document").textContent});
  setTimeout(poll, 20);
})();"""


def wait_global(d, name):
    """The page global `name` once it is set (a non-empty list for a list), or at the deadline."""
    return d.run_async("""
        const done = arguments[arguments.length - 1];
        const name = arguments[0];
        const deadline = Date.now() + arguments[1];
        (function poll() {
          const v = window[name];
          if ((v && (!Array.isArray(v) || v.length)) || Date.now() > deadline) return done(v);
          setTimeout(poll, 20);
        })();""", name, WAIT_MS)


def status(d):
    return d.run("return document.getElementById('status').textContent;")


def wait_status(d, before):
    return d.run_async(WAIT_STATUS, before, WAIT_MS)


def key_and_wait(d, wid, key):
    before = status(d)
    xdotool("windowfocus", "--sync", str(wid))
    xdotool("key", "--clearmodifiers", key)
    return before


def dialog_escaped(d, wid, key, title, name):
    """A menu key opens a modal dialog; Escape cancels it and the page says so."""
    before = key_and_wait(d, wid, key)
    dialog = find_dialog(title)
    report(name + "_shows_dialog", dialog is not None, title)
    if dialog is None:
        return
    xdotool("windowfocus", "--sync", str(dialog))
    xdotool("key", "--clearmodifiers", "Escape")
    return before


def wait_document(d, want):
    return d.run_async("""
        const done = arguments[arguments.length - 1];
        const want = arguments[0];
        const deadline = Date.now() + arguments[1];
        (function poll() {
          const line = document.getElementById("document").textContent;
          if (line.includes(want) || Date.now() > deadline) return done(line);
          setTimeout(poll, 20);
        })();""", want, WAIT_MS)


def menu_checks(d, wid, opened):
    # Ctrl+O: the file chooser; cancelling keeps the document.
    before = dialog_escaped(d, wid, "ctrl+o", "Open PDF", "ctrl_o")
    line = d.run("return document.getElementById('document').textContent;")
    report("ctrl_o_cancel_keeps_document", line.startswith(os.path.basename(opened)), line)
    # Ctrl+P: the system print dialog through tesk_print_pdf.
    before = dialog_escaped(d, wid, "ctrl+p", "Print", "ctrl_p")
    if before is not None:
        shown = wait_status(d, before)
        report("ctrl_p_cancel_answers", shown["text"] == "Not printed.", shown)
    # Ctrl+S (Save a Copy…): the save dialog.
    before = dialog_escaped(d, wid, "ctrl+s", "Save PDF", "ctrl_s")
    if before is not None:
        shown = wait_document(d, "not saved")
        report("ctrl_s_cancel_answers", "not saved" in shown, shown)
    # An item this page cannot do says so, by its label.
    before = status(d)
    d.run("window.__teskDispatchMenuAction('zoomIn'); return true;")
    shown = wait_status(d, before)["text"]
    report("unknown_action_not_available", shown == "\u201cZoom In\u201d is not available in this page.", shown)
    # Compress from the menu runs on the opened document and shows its reply.
    before = status(d)
    d.run("window.__teskDispatchMenuAction('compress'); return true;")
    shown = wait_status(d, before)
    reply = d.run("return JSON.parse(document.getElementById('reply').textContent || '{}');")
    report("compress_action_runs", shown["state"] == "done" and reply.get("job") == "compress"
           and shown["text"].startswith("Done in "), {"status": shown, "keys": sorted(reply)})


def unsaved_checks(d, wid, opened, other):
    state = d.run("return {unsaved: window.teskPage.current.unsaved, line: document.getElementById('document').textContent};")
    report("changed_output_is_unsaved", state["unsaved"] is True and "changed, not saved" in state["line"], state)
    # A later reply without a document leaves the unsaved state alone.
    reply = d.run_async("""
        const done = arguments[arguments.length - 1];
        const p = window.teskPage;
        p.runJob("inspect", p.current.bytes, "{}")
          .then(r => done({ok: r.ok, unsaved: p.current.unsaved, line: document.getElementById("document").textContent}),
                e => done({error: String(e)}));""")
    report("reply_without_bytes_keeps_unsaved", reply.get("unsaved") is True and "changed, not saved" in reply.get("line", ""),
           reply)

    # Output made from another file: Save must not write it over the opened file.
    with open(opened, "rb") as f:
        before_bytes = f.read()
    other_b64 = base64.b64encode(open(other, "rb").read()).decode()
    out = d.run_async("""
        const done = arguments[arguments.length - 1];
        const bytes = Uint8Array.from(atob(arguments[0]), c => c.charCodeAt(0));
        const p = window.teskPage;
        p.runJob("compress", bytes, "{}", "other.pdf")
          .then(r => done({ok: r.ok, name: p.current.name, handle: p.current.handle, unsaved: p.current.unsaved}),
                e => done({error: String(e)}));""", other_b64)
    report("other_file_output_has_no_place", out.get("ok") is True and out.get("handle") is None
           and out.get("name") == "other-output.pdf" and out.get("unsaved") is True, out)
    d.run("""window.__saved = null;
             window.teskPage.save().then(v => { window.__saved = {value: v}; }, e => { window.__saved = {error: e}; });
             return true;""")
    dialog = find_dialog("Save PDF")
    report("save_of_other_output_asks_where", dialog is not None, None)
    if dialog is not None:
        xdotool("windowfocus", "--sync", str(dialog))
        xdotool("key", "--clearmodifiers", "Escape")
    saved = wait_global(d, "__saved")
    with open(opened, "rb") as f:
        after_bytes = f.read()
    report("opened_file_not_overwritten", after_bytes == before_bytes and isinstance(saved, dict)
           and saved.get("value", {}).get("saved") is False, saved)

    # Ctrl+Q with unsaved output asks; "no" keeps the window, "yes" quits.
    d.run(ANSWER_CONFIRM.replace("arguments[0]", "false"))
    xdotool("windowfocus", "--sync", str(wid))
    xdotool("key", "--clearmodifiers", "ctrl+q")
    asked = wait_global(d, "__asked")
    report("ctrl_q_asks_when_unsaved", len(asked) == 1 and not window_gone(PAGE_ANSWER_SECONDS // 2), asked)
    d.run(ANSWER_CONFIRM.replace("arguments[0]", "true"))
    xdotool("windowfocus", "--sync", str(wid))
    xdotool("key", "--clearmodifiers", "ctrl+q")
    report("ctrl_q_quits_after_yes", window_gone(20), None)


RUN_FORM = """
const done = arguments[arguments.length - 1];
const [kind, options] = [arguments[0], arguments[1]];
const before = document.getElementById("reply").textContent;
const status = document.getElementById("status");
status.textContent = "";
document.getElementById("job").value = kind;
document.getElementById("options").value = options;
document.getElementById("run").click();
const deadline = Date.now() + arguments[2];
(function poll() {
  const state = status.dataset.state || "";
  if ((status.textContent && state !== "running") || Date.now() > deadline) {
    const reply = document.getElementById("reply").textContent;
    return done({text: status.textContent, state, ran: reply !== before,
                 job: reply ? JSON.parse(reply).job : null,
                 warnings: Array.from(document.querySelectorAll("#warnings li"), li => li.textContent)});
  }
  setTimeout(poll, 20);
})();"""


def run_form(d, kind, options):
    return d.run_async(RUN_FORM, kind, options, WAIT_MS)


def job_form_checks(d, other):
    """The Run form: every kind with its example, options checked before they are sent, the
    ignored-option warnings, an explicit input with a way back, Protect's masked field."""
    listed = d.run_async("""
        const done = arguments[arguments.length - 1];
        window.teskPage.tablesReady.then(() => {
          const select = document.getElementById("job");
          const examples = {};
          for (const option of select.options) {
            select.value = option.value;
            select.dispatchEvent(new Event("change"));
            examples[option.value] = document.getElementById("options").value;
          }
          done(examples);
        }, e => done(String(e)));""")
    report("job_list_offers_every_kind", isinstance(listed, dict) and len(listed) == 18
           and all(v.startswith("{") for v in listed.values()), listed)
    bad = [run_form(d, "compress", text) for text in ("{", "[1]", '{"a":1} x')]
    report("bad_options_refused_before_run", all(b["state"] == "invalid" and not b["ran"] for b in bad)
           and bad[0]["text"].startswith("The options are not valid JSON")
           and bad[1]["text"] == "The options must be one JSON object, such as {}.", bad)
    warned = run_form(d, "compress", '{"bogus": 1, "limits": {"maxPagez": 3}}')
    report("ignored_options_named", warned["job"] == "compress" and warned["warnings"] == [
        'compress does not use the option "bogus"; it is ignored.',
        '"maxPagez" in "limits" is not a job limit; it is ignored.'] and "ignored" in warned["text"], warned)

    # Another file is the input only while chosen; choosing the opened document goes back.
    d.run("window.confirm = () => true; return true;")
    d.send_keys(d.element("#file"), other)
    chosen = d.run("return document.querySelector('input[name=input]:checked').value;")
    on_other = run_form(d, "inspect", "{}")
    d.run("document.querySelector('input[name=input][value=document]').click(); return true;")
    name = d.run("return window.teskPage.current.name;")
    back = run_form(d, "inspect", "{}")
    report("input_is_explicit_with_a_way_back", chosen == "file" and "other.pdf" in on_other.get("text", "")
           and back["job"] == "inspect" and name in back.get("text", "") and "other.pdf" not in back.get("text", ""),
           {"chosen": chosen, "other": on_other, "back": back})

    # Protect asks in a masked field; the password never shows as text.
    d.run("window.__teskDispatchMenuAction('protect'); return true;")
    field = d.run("""const f = document.getElementById("protect-password");
                     return {type: f.type, shown: !document.getElementById("protect-form").hidden,
                             focused: document.activeElement === f};""")
    before = status(d)
    d.run("""document.getElementById("protect-password").value = "s3cret";
             document.querySelector("#protect-form button[type=submit]").click(); return true;""")
    shown = wait_status(d, before)
    reply = d.run("return JSON.parse(document.getElementById('reply').textContent || '{}');")
    after = d.run("""return {hidden: document.getElementById("protect-form").hidden,
                             value: document.getElementById("protect-password").value};""")
    report("protect_password_is_masked", field == {"type": "password", "shown": True, "focused": True}
           and reply.get("job") == "protect" and reply.get("ok") is True and after == {"hidden": True, "value": ""}
           and "s3cret" not in d.run("return document.body.innerText;"),
           {"field": field, "status": shown, "after": after})


def page_checks(d, opened, other):
    href = wait_for_page(d)
    report("page_loaded", href == "tesk://localhost/index.html", href)
    line = wait_document(d, "on disk")
    report("opened_file_shown", line.startswith(os.path.basename(opened)) and "on disk" in line, line)
    wid = find_window()
    report("window_found", wid is not None, wid)
    if wid is None:
        return
    menu_checks(d, wid, opened)
    job_form_checks(d, other)
    unsaved_checks(d, wid, opened, other)


def main():
    binary, sample = sys.argv[1], sys.argv[2]
    os.environ["GTK_USE_PORTAL"] = "0"
    # No print service is reachable: the dialog must not find or touch a real printer.
    os.environ["CUPS_SERVER"] = "127.0.0.1:1"
    folder = tempfile.mkdtemp(prefix="tesk-page-")
    try:
        opened = os.path.join(folder, "opened.pdf")
        other = os.path.join(folder, "other.pdf")
        shutil.copyfile(sample, opened)
        shutil.copyfile(sample, other)
        return driver_session(binary, lambda d: page_checks(d, opened, other), args=[opened])
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
