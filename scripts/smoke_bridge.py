"""What the smoke scripts share: one `zarvo --headless` process driven as the
page drives it, a data folder of its own, and the check that stops at the
first answer a user would not get."""
import json
import os
import queue
import subprocess
import tempfile
import threading
import time


# A sandbox policy for one run of plain code: no mounts, no network.
SANDBOX_POLICY = {"enabled": True, "runtime": "node_sidecar", "osHardening": "best_effort",
                  "codeMode": {"enabled": True, "directMcpToolsHidden": True},
                  "filesystem": {"defaultAccess": "none", "mounts": [], "writeBacks": "disabled"},
                  "network": {"mode": "off", "allowedHosts": []}, "packages": {"enabled": False, "allowlist": []},
                  "commands": {"enabled": False, "allowlist": []},
                  "limits": {"timeoutMs": 60000, "maxStdoutBytes": 262144, "maxStderrBytes": 262144,
                             "maxOutputBytes": 52428800, "memoryMb": 512}}


class Bridge:
    """One `zarvo --headless` process (started through `wrapper`, when given):
    JSON-line calls out, answers and events in."""

    def __init__(self, program, env, wrapper=()):
        self.process = subprocess.Popen([*wrapper, program, "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.events = []
        self.stderr = []
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.stderr.extend(self.process.stderr), daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            try:
                self.lines.put(json.loads(line))
            except json.JSONDecodeError:
                self.lines.put({"unparsed": line})
        self.lines.put(None)

    def _next(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError
        message = self.lines.get(timeout=left)
        if message is None:
            raise RuntimeError("zarvo exited:\n" + "".join(self.stderr[-40:]))
        if "event" in message:
            self.events.append(message)
        return message

    def call(self, cmd, args, timeout=120):
        self.next_id += 1
        self.process.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args}) + "\n")
        self.process.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            message = self._next(deadline)
            if message.get("id") == self.next_id:
                return message

    def wait_event(self, name, test, timeout=120):
        for event in self.events:
            if event["event"] == name and test(event["payload"]):
                return event["payload"]
        deadline = time.monotonic() + timeout
        while True:
            message = self._next(deadline)
            if message.get("event") == name and test(message["payload"]):
                return message["payload"]

    def close(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=30)
        except Exception:
            self.process.kill()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                print(f"note  zarvo (pid {self.process.pid}) had not ended 30 s after it was killed")


def check(what, good, detail):
    print(("ok    " if good else "FAIL  ") + what)
    if not good:
        print("      " + str(detail)[:2000])
        raise SystemExit(1)


def smoke_home():
    """A fresh home with the data, configuration, cache and runtime folders the
    program uses, and the environment that points it there, with no display."""
    home = tempfile.mkdtemp(prefix="zarvo-smoke-")
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY" and k != "WAYLAND_DISPLAY"}
    env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
                "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
                "XDG_RUNTIME_DIR": os.path.join(home, "run"), "ZARVO_SECRET_BACKEND": "file",
                "ZARVO_SECRET_PASSPHRASE": "smoke"})
    os.makedirs(os.path.join(home, "data", "app.zarvo.desktop"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    return home, env
