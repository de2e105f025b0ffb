"""Where sandboxed code works, as the program runs it: as it is started (under
bubblewrap where it can make namespaces), and under our own launcher (the program started where it cannot make user
namespaces), with the data folder below a folder named like a user's home,
and once more with the data folder on another file system when there is one.
Nothing the code can learn of its own place names the data folder, in any
form it could hand back past the textual redaction; once the run is over its
files are in its run directory in the data folder, nothing of it is left
outside, and the change it made to a linked folder is applied on approval."""
import base64
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import uuid

from smoke_bridge import SANDBOX_POLICY, Bridge, check, smoke_home

CODE = r"""
const fs = require("node:fs");
const attempt = (f) => { try { return f(); } catch (e) { return "refused: " + (e.code || e.message); } };
const seen = {
  cwd: process.cwd(), url: import.meta.url, home: process.env.HOME,
  work: attempt(() => fs.realpathSync("/work")), output: attempt(() => fs.realpathSync("/output")),
  stack: new Error("here").stack,
  fds: attempt(() => fs.readdirSync("/proc/self/fd").map((n) => attempt(() => fs.readlinkSync("/proc/self/fd/" + n)))),
};
fs.writeFileSync("/output/seen.json", JSON.stringify(seen));
fs.writeFileSync("/mnt/docs/a.md", fs.readFileSync("/mnt/docs/a.md", "utf8") + "line two\n");
return { message: Buffer.from(JSON.stringify(seen)).toString("base64") };
"""

# Started in a user namespace that may make no further one, as a user without
# capabilities: the program's bubblewrap cannot start, and it falls back to
# its own launcher. Killing bubblewrap (when the program will not end) takes
# the program with it.
NO_NAMESPACES = ["bwrap", "--unshare-user", "--disable-userns", "--uid", "1000", "--gid", "1000",
                 "--die-with-parent", "--dev-bind", "/", "/", "--"]


def run_folders_of(token):
    """The run folders outside the data folder that hold the run whose code
    carries `token`: other programs' runs (a test binary's, at the same
    time) are theirs."""
    found = []
    for folder in glob.glob("/var/tmp/zarvo-run-*") + glob.glob("/tmp/zarvo-run-*"):
        try:
            with open(os.path.join(folder, "work", "main.mjs"), encoding="utf-8", errors="replace") as f:
                if token in f.read():
                    found.append(folder)
        except OSError:
            pass  # gone meanwhile, or not ours to read: not this run's
    return found


def drive(program, label, data_parent, wrapper, mechanism):
    home, env = smoke_home()
    data_root = vault = None
    try:
        data_root = tempfile.mkdtemp(prefix="zarvo-smoke-", dir=data_parent)
        data_home = os.path.join(data_root, "home-of-alice", "data")
        os.makedirs(os.path.join(data_home, "app.zarvo.desktop"))
        with open(os.path.join(data_home, "app.zarvo.desktop", "assistants.json"), "w") as f:
            json.dump({"state": {"a1": {"uuid": "a1", "name": "A", "model": "m", "prompt": "p"}}}, f)
        env["XDG_DATA_HOME"] = data_home
        vault = tempfile.mkdtemp(prefix="zarvo-smoke-vault-")
        with open(os.path.join(vault, "a.md"), "w") as f:
            f.write("line one\n")
        policy = json.loads(json.dumps(SANDBOX_POLICY))
        policy["filesystem"].update({"mounts": [{"folderId": "v1", "mountName": "docs", "mode": "read_write"}],
                                     "writeBacks": "approval_required"})
        token = "smoke-run-" + uuid.uuid4().hex
        code = f"// {token}\n{CODE}"
        bridge = Bridge(program, env, wrapper)
        try:
            linked = bridge.call("linked_folder_create", {"id": "v1", "name": "Vault", "rootPath": vault,
                                                          "folderType": "custom", "allowWrite": True, "extensions": [],
                                                          "ignoreGlobs": [], "maxFileSize": 1000000})
            check(f"{label}: a folder is linked", "ok" in linked, linked)
            ran = bridge.call("sandbox_execute", {"input": {"assistantId": "a1", "policy": policy, "code": code}})
            result = ran.get("ok") or {}
            requests = result.get("writeBackRequests") or [{}]
            check(f"{label}: the change to the mount waits for review",
                  requests[0].get("status") == "pending" and requests[0].get("sandboxPath") == "/mnt/docs/a.md", ran)
            applied = bridge.call("sandbox_apply_write_back_requests_command",
                                  {"input": {"executionId": result.get("executionId"),
                                             "requestIds": [requests[0].get("id")]}})
            check(f"{label}: the approved change is applied", (applied.get("ok") or {}).get("requests", [{}])[0]
                  .get("status") == "applied", applied)
            with open(os.path.join(vault, "a.md")) as f:
                check(f"{label}: the linked folder has the change", f.read() == "line one\nline two\n", vault)
        finally:
            bridge.close()
        check(f"{label}: the code ran", isinstance(result, dict) and result.get("ok") is True, ran)
        got = (result.get("hardening") or {}).get("mechanism")
        check(f"{label}: confined by {got}", got == mechanism if mechanism else
              got in ("linux_bubblewrap_no_network", "linux_landlock_seccomp"), result.get("hardening"))
        seen_text = base64.b64decode(json.loads(result["stdout"])["message"]).decode()
        seen = json.loads(seen_text)
        for name in (data_root, os.path.basename(data_root), "home-of-alice", "sandbox/executions",
                     result["executionId"], os.path.basename(vault)):
            check(f"{label}: what the code saw of itself holds no {name!r}", name not in seen_text, seen_text)
        run_dir = os.path.join(data_home, "app.zarvo.desktop", "sandbox", "executions", result["executionId"])
        with open(os.path.join(run_dir, "output", "seen.json")) as f:
            check(f"{label}: the run's output is in its run directory", json.load(f) == seen, run_dir)
        kept_main = os.path.join(run_dir, "work", "main.mjs")
        check(f"{label}: the run directory keeps its scripts", os.path.isfile(kept_main), run_dir)
        with open(kept_main, encoding="utf-8", errors="replace") as f:
            check(f"{label}: the kept scripts are the run's own", token in f.read(), kept_main)
        left = run_folders_of(token)
        check(f"{label}: nothing of the run is left outside the data folder", not left, left)
        if seen["cwd"].startswith("/var/tmp/") or seen["cwd"].startswith("/tmp/"):
            check(f"{label}: the folder the code worked in is gone", not os.path.exists(seen["cwd"]), seen["cwd"])
    finally:
        shutil.rmtree(home, ignore_errors=True)
        for folder in (data_root, vault):
            if folder:
                shutil.rmtree(folder, ignore_errors=True)


def main(program):
    drive(program, "as started", None, (), None)
    try:
        probe = subprocess.run(NO_NAMESPACES + ["/usr/bin/true"], capture_output=True, timeout=30)
    except subprocess.TimeoutExpired as stalled:
        check("launcher: the probe for a user namespace without further ones ends", False, stalled)
    if probe.returncode == 0:
        drive(program, "launcher", None, NO_NAMESPACES, "linux_landlock_seccomp")
    else:
        print("skip  launcher: a user namespace without further ones cannot be made here: "
              + probe.stderr.decode(errors="replace").strip())
    # The data folder on another file system than the run's folder: the run is
    # copied into it, not moved.
    if os.path.isdir("/dev/shm") and os.stat("/dev/shm").st_dev != os.stat("/var/tmp").st_dev:
        drive(program, "copied from another file system", "/dev/shm", (), None)
        if probe.returncode == 0:
            drive(program, "launcher, copied", "/dev/shm", NO_NAMESPACES, "linux_landlock_seccomp")
    else:
        print("skip  copied from another file system: /dev/shm is on the same one as /var/tmp")


if __name__ == "__main__":
    main(sys.argv[1])
