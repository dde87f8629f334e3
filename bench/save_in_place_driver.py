"""Times one save in place of a document through `tesk --headless-stdio` (after a first save as
makes the handle) and `cp` + `sync` of the same bytes, best of three each; prints both and the ratio,
and the program's own CPU time for the save (steadier than wall time on a loaded machine).

Usage: save_in_place_driver.py TESK DOCUMENT WORK_DIR
"""
import base64
import json
import os
import subprocess
import sys
import time

ROUNDS = 3


def main():
    tesk, document, work = sys.argv[1:4]
    data = open(document, "rb").read()
    body = base64.b64encode(data).decode()
    target = os.path.join(work, "saved.pdf")
    for p in (target, target + ".cp"):
        if os.path.exists(p):
            os.remove(p)
    proc = subprocess.Popen([tesk, "--headless-stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send(line):
        if isinstance(line, bytes):  # ready-made, encoded text
            proc.stdin.buffer.write(line)
            proc.stdin.buffer.flush()
        else:
            proc.stdin.write(json.dumps(line) + "\n")
            proc.stdin.flush()

    def reply():
        for line in proc.stdout:
            v = json.loads(line)
            if v.get("type") == "reply":
                return v
        raise RuntimeError("tesk ended")

    send({"op": "dialog", "path": target})
    send({"op": "invoke", "id": 1, "cmd": "tesk_save_file", "body_b64": body})
    first = reply()["value"]
    # Best of ROUNDS each, alternating, so a burst of other disk traffic hits both sides alike.
    version = first["version"]
    ours = peer = cpu = None

    def cpu_seconds():  # user + system time of the program so far
        fields = open("/proc/%d/stat" % proc.pid).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    body_text = json.dumps(body)
    for round in range(ROUNDS):
        # The line is made before the clock starts: turning the body into JSON text is the
        # driver's work (about a second here), not the program's.
        headers = json.dumps({"x-tesk-handle": first["handle"], "x-tesk-expected-version": version})
        line = ('{"op": "invoke", "id": %d, "cmd": "tesk_save_in_place", "headers": %s, "body_b64": %s}\n' % (
            2 + round, headers, body_text)).encode()
        started = time.monotonic()
        used = cpu_seconds()
        send(line)
        second = reply()
        t = time.monotonic() - started
        used = cpu_seconds() - used
        cpu = used if cpu is None else min(cpu, used)
        assert second["value"]["saved"], second
        version = second["value"]["version"]
        ours = t if ours is None else min(ours, t)
        if os.path.exists(target + ".cp"):
            os.remove(target + ".cp")
        started = time.monotonic()
        subprocess.run(["cp", document, target + ".cp"], check=True)
        subprocess.run(["sync"], check=True)
        t = time.monotonic() - started
        peer = t if peer is None else min(peer, t)
    proc.stdin.close()
    proc.wait(timeout=60)
    print("save in place %.0f MB: ours %.2fs (CPU %.2fs), cp+sync %.2fs, ratio %.2f" % (
        len(data) / 1e6, ours, cpu, peer, ours / peer))


if __name__ == "__main__":
    main()
