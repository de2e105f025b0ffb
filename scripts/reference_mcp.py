"""The published reference MCP server for the smoke scripts: installed once
with npm (the version the tests pin) into the cache folder the tests use,
and started in its streamable HTTP mode on a free loopback port.

The install follows the tests' rules, so that either may fill the cache: one
process at a time (a lock beside the folder) installs into a temporary
folder, marks it complete and renames it into place."""
import fcntl
import os
import shutil
import socket
import subprocess
import tempfile
import time

PACKAGE = "@modelcontextprotocol/server-everything@2026.8.31"
CACHE = os.path.join(os.environ.get("HOME", "/tmp"), ".cache/zarvo-test-npm/server-everything-2026.8.31")
SCRIPT = os.path.join(CACHE, "node_modules/@modelcontextprotocol/server-everything/dist/index.js")
MARKER = ".zarvo-install-complete"


def reference_script():
    """The server's entry script, installed first when it is missing."""
    if os.path.isfile(os.path.join(CACHE, MARKER)):
        return SCRIPT
    parent, name = os.path.split(CACHE)
    os.makedirs(parent, exist_ok=True)
    with open(os.path.join(parent, name + ".lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isfile(os.path.join(CACHE, MARKER)):
            return SCRIPT
        for entry in os.listdir(parent):
            if entry.startswith("." + name + ".tmp-"):
                shutil.rmtree(os.path.join(parent, entry), ignore_errors=True)
        shutil.rmtree(CACHE, ignore_errors=True)
        temp = tempfile.mkdtemp(prefix="." + name + ".tmp-", dir=parent)
        try:
            subprocess.run(["npm", "install", "--prefix", temp, "--no-audit", "--no-fund", "--ignore-scripts", PACKAGE],
                           check=True, timeout=300, stdout=subprocess.DEVNULL)
            if not os.path.isfile(os.path.join(temp, os.path.relpath(SCRIPT, CACHE))):
                raise RuntimeError("the install of " + PACKAGE + " left no server script")
            with open(os.path.join(temp, MARKER), "w") as marker:
                marker.write("complete\n")
            os.rename(temp, CACHE)
        except BaseException:
            shutil.rmtree(temp, ignore_errors=True)
            raise
    return SCRIPT


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listening(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def start_http_server():
    """The server in its streamable HTTP mode: (process, URL of its endpoint).
    A free port can be taken by another program before the server binds it:
    the server then exits, and another port is tried."""
    script = reference_script()
    for _ in range(5):
        port = _free_port()
        server = subprocess.Popen(["node", script, "streamableHttp"], env=dict(os.environ, PORT=str(port)),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while server.poll() is None and not _listening(port) and time.monotonic() < deadline:
            time.sleep(0.05)
        if server.poll() is None and _listening(port):
            return server, f"http://127.0.0.1:{port}/mcp"
        server.kill()
        server.wait()
    raise RuntimeError("the reference server never listened")


def stop(server):
    server.terminate()
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
