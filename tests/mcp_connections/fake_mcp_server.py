#!/usr/bin/env python3
# A small MCP server over stdio for the connection tests. Its behaviour is
# chosen by the tool called and by FAKE_MCP_* variables.
import json
import os
import signal
import sys
import threading
import time

lock = threading.Lock()

# FAKE_MCP_LINGER: a server that ignores SIGTERM and outlives its input.
if os.environ.get("FAKE_MCP_LINGER"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)


def send(message):
    with lock:
        sys.stdout.write(json.dumps(message) + "\n")
        sys.stdout.flush()


def text(t):
    return {"content": [{"type": "text", "text": t}]}


PAGES = {
    None: ({"tools": [{"name": "echo", "description": "Echoes", "inputSchema": {"type": "object"},
                       "_meta": {"origin": "tool"}}], "nextCursor": "p2"}),
    "p2": ({"tools": [{"name": "slow", "inputSchema": {}}, {"name": "crash", "description": "Dies"},
                      {"name": "get_env"}, {"name": "fail"}]}),
}
# FAKE_MCP_ENDLESS="<items>,<bytes>": every page of a listing holds that
# many items, each with a description of that many bytes, and a new cursor.
ENDLESS = os.environ.get("FAKE_MCP_ENDLESS")


def endless_page(method, cursor):
    count, size = (int(x) for x in ENDLESS.split(","))
    page = int(cursor or "0")
    key = method.split("/")[0]
    items = []
    for i in range(count):
        name = "%s-%d-%d" % (key, page, i)
        item = {"name": name, "description": "d" * size}
        if key == "resources":
            item["uri"] = "mem://" + name
        items.append(item)
    return {key: items, "nextCursor": str(page + 1)}


cancelled = set()
cancel_reasons = []  # the "reason" of each "notifications/cancelled", in order
listings = {}  # method -> requests received so far
slow_waits = {}
held = {}  # key -> the event that ends the "hold" calls of that key


def handle(msg):
    method = msg.get("method")
    mid = msg.get("id")
    params = msg.get("params") or {}
    if method in ("tools/list", "prompts/list"):
        listings[method] = listings.get(method, 0) + 1
    if method == "initialize":
        if os.environ.get("FAKE_MCP_NO_INIT"):
            return
        # FAKE_MCP_INIT_DELAY=S: the handshake's answer comes after S seconds.
        time.sleep(float(os.environ.get("FAKE_MCP_INIT_DELAY", "0")))
        send({"jsonrpc": "2.0", "id": mid, "result": {
            "protocolVersion": params.get("protocolVersion"), "capabilities": {"tools": {}},
            "serverInfo": {"name": "fake", "version": "1.2.3"}, "instructions": "Be kind"}})
    elif method is None:
        return  # our answer to a request of ours: nothing to do
    elif method == "notifications/initialized":
        # FAKE_MCP_BURST=N: a flood of requests without reading the answers.
        for i in range(int(os.environ.get("FAKE_MCP_BURST", "0"))):
            send({"jsonrpc": "2.0", "id": "burst-" + str(i), "method": "roots/list"})
    elif method == "notifications/cancelled":
        rid = params.get("requestId")
        cancelled.add(rid)
        cancel_reasons.append(params.get("reason"))
        ev = slow_waits.get(rid)
        if ev:
            ev.set()
    elif ENDLESS and method in ("tools/list", "prompts/list", "resources/list"):
        send({"jsonrpc": "2.0", "id": mid, "result": endless_page(method, params.get("cursor"))})
    elif method == "tools/list":
        cursor = params.get("cursor")
        if os.environ.get("FAKE_MCP_CURSOR_LOOP"):
            send({"jsonrpc": "2.0", "id": mid, "result": {"tools": [{"name": "t"}], "nextCursor": "same"}})
            return
        send({"jsonrpc": "2.0", "id": mid, "result": PAGES.get(cursor, {"tools": []})})
    elif method == "tools/call":
        name = params.get("name")
        args = params.get("arguments") or {}
        if name == "echo":
            send({"jsonrpc": "2.0", "id": mid, "result": text(args.get("message", ""))})
        elif name == "get_env":
            send({"jsonrpc": "2.0", "id": mid, "result": text(os.environ.get(args.get("name", ""), "<unset>"))})
        elif name == "announce":
            # A burst of "the list changed" notifications, then the answer.
            for _ in range(int(args.get("count", 0))):
                send({"jsonrpc": "2.0", "method": "notifications/" + args.get("list", "tools") + "/list_changed"})
            send({"jsonrpc": "2.0", "id": mid, "result": text("announced")})
        elif name == "listings":
            send({"jsonrpc": "2.0", "id": mid, "result": text(str(listings.get(args.get("method"), 0)))})
        elif name == "cancel_reasons":
            send({"jsonrpc": "2.0", "id": mid, "result": text(json.dumps(cancel_reasons))})
        elif name == "fds":
            fds = [int(f) for f in os.listdir("/proc/self/fd") if int(f) > 2]
            send({"jsonrpc": "2.0", "id": mid, "result": text(str(len(fds)))})
        elif name == "huge":
            # One answer line past the client's 32 MB limit.
            send({"jsonrpc": "2.0", "id": mid, "result": text("x" * (33 << 20))})
        elif name == "blocks":
            send({"jsonrpc": "2.0", "id": mid, "result": {
                "content": [{"type": "text", "text": str(i)} for i in range(int(args.get("count", 0)))]}})
        elif name == "deep":
            # An answer nested deeper than any reader takes.
            nested = "[" * 200 + "]" * 200
            with lock:
                sys.stdout.write('{"jsonrpc": "2.0", "id": %s, "result": {"content": %s}}\n' % (json.dumps(mid), nested))
                sys.stdout.flush()
        elif name == "flood":
            # Notifications as fast as they can be written, then the answer.
            big = "y" * int(args.get("bytes", 10))
            for i in range(int(args.get("count", 0))):
                kind = i % 3
                if kind == 0:
                    send({"jsonrpc": "2.0", "method": "notifications/progress",
                          "params": {"progressToken": 1, "progress": i, "message": big}})
                elif kind == 1:
                    send({"jsonrpc": "2.0", "method": "notifications/message",
                          "params": {"level": "info", "data": {"text": big}}})
                else:
                    send({"jsonrpc": "2.0", "method": "notifications/custom", "params": {"n": i, "text": big}})
            send({"jsonrpc": "2.0", "id": mid, "result": text("flooded")})
        elif name == "verbatim":
            # The result given, as it is: answers a real server may get wrong.
            send({"jsonrpc": "2.0", "id": mid, "result": args.get("result")})
        elif name == "fail":
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": "bad input"}],
                                                          "isError": True}})
        elif name == "stop_reading":
            # A server that hangs without reading its input any more: our
            # writes to it fill the pipe and then block.
            time.sleep(3600)
        elif name == "crash":
            sys.stderr.flush()
            if args.get("pid_file"):
                # A child in a session of its own keeps our output open after we exit.
                child = os.fork()
                if child == 0:
                    os.setsid()
                    time.sleep(60)
                    os._exit(0)
                with open(args["pid_file"], "w") as f:
                    f.write(str(child))
            os._exit(3)
        elif name == "hold":
            # Answers once a "release" call of the same key came.
            ev = held.setdefault(args.get("key", ""), threading.Event())

            def wait_release():
                ev.wait(60)
                send({"jsonrpc": "2.0", "id": mid, "result": text("released")})
            threading.Thread(target=wait_release, daemon=True).start()
        elif name == "release":
            held.setdefault(args.get("key", ""), threading.Event()).set()
            send({"jsonrpc": "2.0", "id": mid, "result": text("ok")})
        elif name == "slow":
            ev = threading.Event()
            slow_waits[mid] = ev

            def wait():
                if not ev.wait(30):
                    send({"jsonrpc": "2.0", "id": mid, "result": text("done")})
            threading.Thread(target=wait, daemon=True).start()
        else:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "Unknown tool: " + str(name)}})
    elif mid is not None:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})


for line in sys.stdin:
    line = line.strip()
    if line:
        handle(json.loads(line))
if os.environ.get("FAKE_MCP_LINGER"):
    time.sleep(3600)
