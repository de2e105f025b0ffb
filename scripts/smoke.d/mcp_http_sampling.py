#!/usr/bin/env python3
"""The reference MCP server over streamable HTTP, through the program users
run: a tool call makes the server ask for a completion, the page answers it
(respond_to_sampling_request), and the tool's result shows the answer the
server received.

    PYTHONPATH=scripts python3 scripts/smoke.d/mcp_http_sampling.py build/release/src/lib/zarvo
"""
import shutil
import sys

from mcp_peer import PageBridge, add_and_connect
from reference_mcp import start_http_server, stop
from smoke_bridge import check, smoke_home

PAGE_TEXT = "hi from the page over HTTP"


def main(program):
    home, env = smoke_home()
    server, url = start_http_server()
    bridge = PageBridge(program, env)
    try:
        add_and_connect(bridge, {"id": "web", "name": "web", "type": "streamable-http", "url": url})
        call = bridge.send_mcp("call_tool", {"serverId": "web", "toolName": "trigger-sampling-request",
                                         "parameters": {"prompt": "say hi", "maxTokens": 20}, "callId": "s"})
        asked = bridge.wait_event("mcp_sampling_request", lambda p: p["server_id"] == "web", timeout=60)
        check("the server's sampling request reaches the page", "say hi" in str(asked["messages"]), asked)
        reply = bridge.mcp("respond_to_sampling_request", {
            "requestId": asked["request_id"],
            "response": {"message": {"role": "assistant", "content": [{"type": "text", "text": PAGE_TEXT}]},
                         "model": "page-model"}})
        check("the server takes the page's answer", "error" not in reply and reply.get("ok") is None, reply)
        result = bridge.answer(call, timeout=60)
        ok = result.get("ok") or {}
        check("the tool's result shows the answer the server received",
              ok.get("isError") is False and PAGE_TEXT in str(ok), result)
    finally:
        bridge.close()
        stop(server)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1])
