"""Menu keys and closing the window under Xvfb, seen from the page through WebKitWebDriver.

Usage: window_check.py BINARY   (run it under xvfb-run)
Prints one JSON line per check. Every wait is bounded; the exit code is 0 when the session ran.
"""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver_check import driver_session, report, wait_for_page  # noqa: E402

TOOL_TIMEOUT = 30
SEEN_SECONDS = 20
# Below the close watchdog's limit: a window gone sooner was closed by the page's own answer.
PAGE_ANSWER_SECONDS = 6

HOOKS = """
window.__seen = {menu: [], close: []};
window.__teskDispatchMenuAction = id => window.__seen.menu.push(id);
window.__teskPrepareClose = id => window.__seen.close.push(id);
return true;"""


def wait_seen(d, key, want):
    return d.run_async("""
        const done = arguments[arguments.length - 1];
        const key = arguments[0], want = arguments[1], deadline = Date.now() + arguments[2] * 1000;
        (function poll() {
          const got = window.__seen ? window.__seen[key] : [];
          if (got.includes(want) || Date.now() > deadline) return done(got);
          setTimeout(poll, 20);
        })();""", key, want, SEEN_SECONDS)


def xdotool(*args):
    return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True, timeout=TOOL_TIMEOUT)


def find_window():
    ids = xdotool("search", "--sync", "--onlyvisible", "--name", "^Tesk$").stdout.split()
    return int(ids[0]) if ids else None


def window_gone(deadline_seconds):
    deadline = time.monotonic() + deadline_seconds
    while time.monotonic() < deadline:
        if not xdotool("search", "--onlyvisible", "--name", "^Tesk$").stdout.split():
            return True
        time.sleep(0.05)  # polling the X server, bounded by the deadline
    return False


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def ask_window_to_close(wid):
    """What a window manager sends when the user clicks the close button."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(None)
    if not dpy:
        return False
    ev = XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = wid
    ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ok = x.XSendEvent(dpy, wid, 0, 0, ctypes.byref(ev)) != 0
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)
    return ok


def invoke(d, command, args):
    return d.run_async("""
        const done = arguments[arguments.length - 1];
        window.__TESK_IPC__.invoke(arguments[0], arguments[1]).then(v => done({value: v}), e => done({error: e}));""",
                       command, args)


def install_fake_opener():
    """An xdg-open first on PATH that records its arguments; returns the record's path."""
    folder = tempfile.mkdtemp(prefix="tesk-opener-")
    record = os.path.join(folder, "opened")
    with open(os.path.join(folder, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\nprintf '%%s|%%s\\n' \"$#\" \"$*\" >> '%s'\n" % record)
    os.chmod(os.path.join(folder, "xdg-open"), 0o700)
    os.environ["PATH"] = folder + os.pathsep + os.environ.get("PATH", "")
    return record


def read_record(record, want_lines, seconds):
    deadline = time.monotonic() + seconds
    while True:
        text = open(record).read() if os.path.exists(record) else ""
        if text.count("\n") >= want_lines or time.monotonic() > deadline:
            return text
        time.sleep(0.05)  # polling the fake opener's record, bounded by the deadline


def navigation_checks(d, record):
    d.run("location.href = 'file:///etc/passwd'; return true;")
    d.run("location.href = 'https://example.com/tesk-nav-check?a=1'; return true;")
    opened = read_record(record, 1, SEEN_SECONDS)
    href = d.run("return location.href;")
    report("web_link_opened_outside", opened == "1|https://example.com/tesk-nav-check?a=1\n"
           and href == "tesk://localhost/index.html", {"opened": opened, "href": href})


def window_checks(d, record):
    href = wait_for_page(d)
    report("page_loaded", href == "tesk://localhost/index.html", href)
    d.run(HOOKS)
    navigation_checks(d, record)
    wid = find_window()
    report("window_found", wid is not None, wid)
    if wid is None:
        return
    xdotool("windowfocus", str(wid))
    xdotool("key", "--clearmodifiers", "ctrl+o")
    menu = wait_seen(d, "menu", "open")
    report("ctrl_o_reaches_page", "open" in menu, menu)
    xdotool("key", "--clearmodifiers", "ctrl+backslash")
    menu = wait_seen(d, "menu", "panel")
    report("ctrl_backslash_reaches_page", "panel" in menu, menu)

    ask_window_to_close(wid)
    closes = wait_seen(d, "close", 1)
    report("close_calls_prepare_hook", closes == [1], closes)
    ask_window_to_close(wid)  # a second close while the first is pending changes nothing
    still = d.run("return {close: window.__seen.close, title: document.title};")
    report("window_held_open", still == {"close": [1], "title": "Tesk"} and find_window() == wid, still)

    wrong = invoke(d, "tesk_close_ack", {"requestId": 2, "waitingForChoice": False})
    right = invoke(d, "tesk_close_ack", {"requestId": 1, "waitingForChoice": True})
    report("ack_answers", wrong == {"value": False} and right == {"value": True}, [wrong, right])
    try:
        invoke(d, "tesk_close_ready", {"requestId": 1})
    except Exception:
        pass  # the program may end before the answer travels back
    report("ready_ends_program", window_gone(20), None)


def quit_checks(d):
    """A fresh session with the page's own hooks: Ctrl+Q quits, and the page agrees at once."""
    href = wait_for_page(d)
    hook = d.run("return typeof window.__teskPrepareClose;")
    report("page_defines_close_hook", hook == "function", [href, hook])
    wid = find_window()
    if wid is None:
        report("ctrl_q_quits_at_once", False, "no window")
        return
    xdotool("windowfocus", str(wid))
    xdotool("key", "--clearmodifiers", "ctrl+q")
    report("ctrl_q_quits_at_once", window_gone(PAGE_ANSWER_SECONDS), None)


def main():
    binary = sys.argv[1]
    record = install_fake_opener()

    def sessions(d):
        window_checks(d, record)
        d.stop()
        d.start(binary)
        quit_checks(d)

    try:
        return driver_session(binary, sessions)
    finally:
        shutil.rmtree(os.path.dirname(record), ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
