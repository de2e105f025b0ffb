"""Markdown past its bounds, through the bridge as the page sends it: a text
nesting far deeper than a page can build gives a block tree no deeper than
the bound with its text kept, an answer of highlighted code past the bound on
HTML keeps every line of its code, and a snapshot request of one value is read."""
import shutil
import sys

from smoke_bridge import Bridge, check, smoke_home

MAX_BLOCK_DEPTH = 256


def stream_tree(bridge, message_id, markdown):
    started = bridge.call("start_markdown_stream", {"request": {"message_id": message_id, "markdown": markdown}})
    check("stream session starts for " + message_id, "ok" in started, started)
    session = started["ok"]["session_id"]
    bridge.wait_event("markdown-stream", lambda p: p.get("sessionId") == session and p.get("type") == "stream_end",
                      timeout=300)
    depth, deepest, text = {"root": 1}, 1, ""
    for event in bridge.events:
        if event["event"] != "markdown-stream" or event["payload"].get("sessionId") != session:
            continue
        kind, payload = event["payload"]["type"], event["payload"]["payload"]
        if kind == "block_open" and payload["blockId"] != "root":
            depth[payload["blockId"]] = depth[payload["parentId"]] + 1
            deepest = max(deepest, depth[payload["blockId"]])
        elif kind == "stream_append":
            text += payload["html"]
    return deepest, text


def main(program):
    home, env = smoke_home()
    bridge = Bridge(program, env)
    try:
        for name, markdown, word in [("quotes", ">" * 100000 + " deepword", "deepword"),
                                     ("list", "- " * 3000 + "listword", "listword"),
                                     ("stars", "*" * 10000 + "starword" + "*" * 10000, "starword")]:
            deepest, text = stream_tree(bridge, "m-" + name, markdown)
            check(f"{name}: block tree at most {MAX_BLOCK_DEPTH} deep (got {deepest})", deepest <= MAX_BLOCK_DEPTH, deepest)
            check(f"{name}: the text past the bound is kept", word in text, text[-300:])
        deepest, text = stream_tree(bridge, "m-plain", "> a *quoted* word\n\n- one\n- two")
        check("ordinary nesting keeps every block", deepest == 4 and "quoted" in text, (deepest, text))

        # About 9.6 MB of C++, which highlights to several times the HTML bound.
        lines = [f"int value_{i} = compute({i}, \"label {i}\") + other_{i % 97};" for i in range(160000)]
        code = "```cpp\n" + "\n".join(lines) + "\n```\n\nThe end of the answer."
        answer = bridge.call("render_markdown", {"input": {"markdownText": code, "darkMode": False}}, timeout=600)
        html = answer.get("ok", "")
        check("a 9.6 MB code answer renders without an error", "ok" in answer and "Error" not in html[:200],
              str(answer)[:300])
        check("its first and last lines are there", "value_0" in html and "value_159999" in html and
              "The end of the answer." in html, html[-400:])
        # Highlighted up to the bound, the rest of the code plain.
        check(f"past the bound the code is plain ({len(html)} bytes)", len(html) > 64 * 1024 * 1024 and
              'int value_159999 = compute(159999, "label 159999") + other_' in html, html[-400:])

        snapshot = bridge.call("get_markdown_snapshot", {"request": ["m-plain"]})
        check("a snapshot request of one value is read", "ok" in snapshot, snapshot)
    finally:
        bridge.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1])
