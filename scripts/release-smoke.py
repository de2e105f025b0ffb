#!/usr/bin/env python3
"""Drives the program `make run` builds, headless, as the page would, once:
code in the sandbox, a markdown render, and one agent run against a loopback
model that calls a tool and then answers. Exits non-zero on the first answer
that is not what a user would get.

    scripts/release-smoke.py build/release/src/lib/zarvo
"""
import http.server
import json
import os
import shutil
import sys
import threading

from smoke_bridge import SANDBOX_POLICY, Bridge, check, smoke_home

FACT = "The smoke test's fact is forty-two."


def chunk(delta, finish=None):
    return json.dumps({"id": "c1", "object": "chat.completion.chunk", "created": 1, "model": "fake-model",
                       "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]})


class FakeModel(http.server.BaseHTTPRequestHandler):
    """An OpenAI-compatible chat-completions endpoint: the first call of a
    conversation asks for the file, the next one answers from the tool's result."""
    requests = []

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length) or b"{}")
        FakeModel.requests.append(body)
        if self.path != "/v1/chat/completions":
            return self.reply_json(404, {"error": {"message": "no such path"}})
        messages = body.get("messages", [])
        results = [m for m in messages if m.get("role") == "tool"]
        if not results:
            call = {"index": 0, "id": "call_1", "type": "function",
                    "function": {"name": "zarvo_fs_read", "arguments": json.dumps({"path": "notes/facts.md"})}}
            events = [chunk({"role": "assistant", "tool_calls": [call]}), chunk({}, "tool_calls")]
        else:
            if not any(FACT in json.dumps(m.get("content")) and m.get("tool_call_id") == "call_1" for m in results):
                return self.reply_json(400, {"error": {"message": "the tool's result does not hold the file"}})
            events = [chunk({"role": "assistant", "content": "The fact: "}), chunk({"content": "forty-two."}),
                      chunk({}, "stop")]
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        for event in events + ["[DONE]"]:
            self.wfile.write(f"data: {event}\n\n".encode())
            self.wfile.flush()

    def reply_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    program = os.path.abspath(sys.argv[1])
    home, env = smoke_home()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeModel)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base_url = f"http://127.0.0.1:{server.server_address[1]}/v1"
    bridge = None
    try:
        data = os.path.join(home, "data", "app.zarvo.desktop")
        notes = os.path.join(home, "notes")
        os.makedirs(notes)
        with open(os.path.join(notes, "facts.md"), "w") as f:
            f.write(FACT + "\n")
        with open(os.path.join(data, "customConnections.json"), "w") as f:
            json.dump({"state": [{"id": "conn-local", "name": "Local", "url": base_url,
                                  "headers": [{"key": "Authorization", "value": "Bearer smoke"}],
                                  "models": [{"value": "fake-model"}], "isStreaming": True}]}, f)
        with open(os.path.join(data, "assistants.json"), "w") as f:
            json.dump({"state": {"a1": {"uuid": "a1", "name": "A", "model": "m", "prompt": "p"}}}, f)
        bridge = Bridge(program, env)

        ran = bridge.call("sandbox_execute", {"input": {"assistantId": "a1", "policy": SANDBOX_POLICY,
                                                        "code": "return { message: 'node ' + process.versions.node"
                                                                ".split('.')[0] + ' says ' + (6 * 7) };"}})
        result = ran.get("ok") or {}
        check("sandbox_execute runs a line of JavaScript",
              isinstance(result, dict) and result.get("ok") is True and result.get("exitCode") == 0
              and " says 42" in result.get("message", ""), ran)

        rendered = bridge.call("render_markdown", {"input": {"markdownText": "# Hi\n\n*x* and `y`\n\n```js\nconst a = 1;\n```\n",
                                                             "darkMode": False}})
        html = rendered.get("ok", "")
        check("render_markdown renders headings, emphasis, code and a highlighted fence",
              isinstance(html, str) and "<h1>Hi</h1>" in html and "<em>x</em>" in html and "<code>y</code>" in html
              and "<pre" in html and "style=" in html and "const" in html, rendered)

        linked = bridge.call("linked_folder_create", {"id": "n1", "name": "notes", "rootPath": notes,
                                                      "folderType": "custom", "allowWrite": False, "extensions": [],
                                                      "ignoreGlobs": [], "maxFileSize": 1000000})
        check("linked_folder_create", "ok" in linked, linked)
        indexed = bridge.call("linked_folder_index", {"folderId": "n1"})
        check("linked_folder_index", "ok" in indexed, indexed)
        read_tool = {"type": "function", "server_id": "zarvo", "trusted": False,
                     "function": {"name": "zarvo_fs_read", "description": "Read a file",
                                  "parameters": {"type": "object", "properties": {"path": {"type": "string"}}}}}
        snapshot = {"model": "custom:fake-model", "providerKind": "custom", "system": "You are a terse assistant.",
                    "settings": {"temperature": 0.2, "baseUrl": base_url, "connectionId": "conn-local",
                                 "customHeaders": [{"key": "Authorization", "value": ""}]},
                    "tools": [read_tool], "assistantName": "Helper"}
        started = bridge.call("runtime_start_interaction", {"input": {
            "conversationId": "smoke-thread", "threadId": "smoke-thread", "task": "What is the fact?",
            "inputText": "What is the fact?", "configSnapshot": snapshot}})
        ok = started.get("ok")
        ok = json.loads(ok) if isinstance(ok, str) else ok
        run_id = ok.get("runId") if isinstance(ok, dict) else None
        check("runtime_start_interaction starts a run", bool(run_id), started)
        ended = bridge.wait_event("runtime-run-projection:" + run_id,
                                  lambda p: p.get("projection", {}).get("status") in ("completed", "failed",
                                                                                      "cancelled", "waiting"))
        projection = ended["projection"]
        check("the run calls its tool and completes", projection.get("status") == "completed",
              json.dumps(projection)[:2000] + "\n" + "".join(bridge.stderr[-30:]))
        check("the model was called twice, the second time with the file's text",
              len(FakeModel.requests) == 2, [json.dumps(r)[:600] for r in FakeModel.requests])
        check("the run's answer is the model's", "The fact: forty-two." in json.dumps(projection), projection)
        tool_rows = bridge.call("runtime_get_thread_projection", {"threadId": "smoke-thread"})
        check("the thread shows the tool call and the answer",
              "zarvo_fs_read" in json.dumps(tool_rows) and "The fact: forty-two." in json.dumps(tool_rows),
              json.dumps(tool_rows)[:2000])
        print("release smoke: all answers as expected")
    finally:
        if bridge:
            bridge.close()
        server.shutdown()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
