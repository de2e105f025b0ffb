#!/usr/bin/env python3
"""A tool of the reference MCP server that works 130 s without a word
completes through the program users run, over stdio and over streamable HTTP
at once: silence longer than the 120 s stall limit does not cut a call, only
the call's own 15-minute limit would. Slow by nature, so not part of
`make smoke`:

    PYTHONPATH=scripts python3 scripts/mcp-long-tool-call.py build/release/src/lib/zarvo [seconds]
"""
import shutil
import sys

from mcp_peer import PageBridge, add_and_connect
from reference_mcp import reference_script, start_http_server, stop
from smoke_bridge import check, smoke_home


def main(program, seconds):
    home, env = smoke_home()
    server, url = start_http_server()
    bridge = PageBridge(program, env)
    try:
        add_and_connect(bridge, {"id": "local", "name": "local", "type": "stdio", "command": "node",
                                 "args": [reference_script(), "stdio"], "env": []})
        add_and_connect(bridge, {"id": "web", "name": "web", "type": "streamable-http", "url": url})
        # One step: the server says nothing until the end.
        calls = {server_id: bridge.send_mcp("call_tool", {"serverId": server_id, "toolName": "trigger-long-running-operation",
                                                      "parameters": {"duration": seconds, "steps": 1},
                                                      "callId": "long-" + server_id})
                 for server_id in ("local", "web")}
        for server_id, call in calls.items():
            result = bridge.answer(call, timeout=seconds + 120)
            ok = result.get("ok") or {}
            check(f"a {seconds} s silent tool call over {server_id} completes",
                  ok.get("isError") is False and "Long running operation completed" in str(ok), result)
    finally:
        bridge.close()
        stop(server)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 130)
