"""What the MCP smoke scripts share: a bridge that can have several calls
in flight (a tool call waits while the page answers the server's request),
and the page's steps of adding and connecting a server."""
import json
import time

from smoke_bridge import Bridge, check


class PageBridge(Bridge):
    """A bridge whose calls may overlap: `send` returns the call's id, and
    `answer` waits for that id's answer, keeping the others it meets. The
    MCP plugin's commands go by their plain names (`mcp("call_tool", ...)`)."""

    def __init__(self, program, env):
        super().__init__(program, env)
        self.answers = {}

    def send(self, cmd, args):
        self.next_id += 1
        self.process.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args}) + "\n")
        self.process.stdin.flush()
        return self.next_id

    def _next(self, deadline):
        # Answers met while waiting for an event (or another answer) are kept.
        message = super()._next(deadline)
        if "id" in message and "event" not in message:
            self.answers[message["id"]] = message
        return message

    def answer(self, call_id, timeout=120):
        deadline = time.monotonic() + timeout
        while call_id not in self.answers:
            self._next(deadline)
        return self.answers.pop(call_id)

    def call(self, cmd, args, timeout=120):
        return self.answer(self.send(cmd, args), timeout)

    def send_mcp(self, cmd, args):
        return self.send("plugin:mcp|" + cmd, args)

    def mcp(self, cmd, args, timeout=120):
        return self.call("plugin:mcp|" + cmd, args, timeout)


def add_and_connect(bridge, server):
    """Adds the server record and connects it, as the page does; the state
    the connection ended in."""
    added = bridge.mcp("add_mcp_server", {"server": dict({"enabled": True, "connected": False, "version": ""}, **server)})
    check("the server " + server["id"] + " is added", "error" not in added, added)
    connecting = bridge.mcp("connect_server", {"serverId": server["id"]})
    check("connecting " + server["id"] + " starts", "error" not in connecting, connecting)
    deadline = time.monotonic() + 60
    while True:
        state = bridge.mcp("get_server_states", {}).get("ok", {}).get(server["id"], {})
        if not state.get("connecting") or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    check("the server " + server["id"] + " is connected", state.get("connected") is True, state)
    return state
