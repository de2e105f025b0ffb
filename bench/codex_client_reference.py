# The reference beside our Codex client in bench/codex_client.cpp: a minimal
# Python client of the same app-server, measuring the same three things.
# Prints one JSON line: spawn to handshake, model/list p50 and p99 one at a
# time, and 100 model/list requests sent at once (all in milliseconds).
# With --echo SCRIPT ROUNDS: the same client against the echo child, one
# request at a time; prints {"round_trips_per_s": ...}.
import json, os, subprocess, sys, threading, time

echo = sys.argv[1] == "--echo"
if echo:
    command, rounds = ["/usr/bin/node", sys.argv[2]], int(sys.argv[3])
    env = {}
else:
    binary, home, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    command = [binary, "app-server", "--stdio"]
    env = {"HOME": os.environ.get("HOME", ""), "PATH": "/usr/bin:/bin", "CODEX_HOME": home}

class Client:
    def __init__(self):
        self.p = subprocess.Popen(command, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.next = 1
        self.lock = threading.Lock()
        self.waiting = {}
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.p.stdout:
            m = json.loads(line)
            if "id" in m and ("result" in m or "error" in m):
                with self.lock:
                    ev = self.waiting.pop(m["id"], None)
                if ev:
                    ev[1] = m
                    ev[0].set()

    def send(self, method, params):
        with self.lock:
            i = self.next
            self.next += 1
            ev = [threading.Event(), None]
            self.waiting[i] = ev
            self.p.stdin.write((json.dumps({"id": i, "method": method, "params": params}) + "\n").encode())
            self.p.stdin.flush()
        return ev

    def request(self, method, params):
        ev = self.send(method, params)
        ev[0].wait(60)
        return ev[1]

if echo:
    c = Client()
    for _ in range(1000):
        c.request("echo", None)
    t = time.perf_counter()
    for _ in range(rounds):
        c.request("echo", None)
    print(json.dumps({"round_trips_per_s": rounds / (time.perf_counter() - t)}))
    c.p.stdin.close()
    c.p.wait(10)
    sys.exit(0)

init = {"clientInfo": {"name": "zarvo", "title": "Zarvo", "version": "0.0.0"}, "capabilities": {"experimentalApi": True}}
t = time.perf_counter()
c = Client()
c.request("initialize", init)
c.p.stdin.write(b'{"method":"initialized"}\n')
c.p.stdin.flush()
spawn_ms = (time.perf_counter() - t) * 1000
listing = {"includeHidden": False, "limit": 100}
times = []
for _ in range(rounds):
    t = time.perf_counter()
    c.request("model/list", listing)
    times.append((time.perf_counter() - t) * 1000)
times.sort()
t = time.perf_counter()
events = [c.send("model/list", listing) for _ in range(100)]
for ev in events:
    ev[0].wait(60)
concurrent_ms = (time.perf_counter() - t) * 1000
c.p.stdin.close()
c.p.wait(10)
print(json.dumps({"spawn_ms": spawn_ms, "p50_ms": times[len(times) // 2],
                  "p99_ms": times[min(len(times) - 1, len(times) * 99 // 100)], "concurrent_ms": concurrent_ms}))
