// The markdown commands through a real `zarvo --headless` process: arguments,
// results, error paragraphs and the "markdown-stream" events.
#include <gtest/gtest.h>

#include "support/bridge_process.h"
#include "support/temp_dir.h"

namespace zarvo::commands::renderer {
namespace {

using json::Json;
using testing::BridgeProcess;

TEST(RendererCommands, ThroughTheRouter) {
  testing::TempDir home;
  BridgeProcess zarvo(home.path());

  // One-shot rendering and its argument errors.
  EXPECT_EQ(zarvo.call("render_markdown", {{"input", {{"markdownText", ""}, {"darkMode", false}}}})["ok"], "<p></p>");
  EXPECT_EQ(zarvo.call("render_markdown", {{"input", {{"markdown_text", "   "}, {"dark_mode", false}}}})["ok"],
            "<p></p>");
  EXPECT_EQ(zarvo.call("render_markdown", {{"input", {{"markdownText", "a <custom-tag attr=1> b"}, {"darkMode", false},
                                                      {"extra", 1}}}})["ok"],
            "<p>a &lt;custom-tag attr=1&gt; b</p>\n");
  EXPECT_EQ(zarvo.call("render_markdown", {{"input", Json::array({"*x*", true})}})["ok"], "<p><em>x</em></p>\n");
  std::string dark = zarvo.call("render_markdown", {{"input", {{"markdownText", "```zzz\nx\n```"}, {"darkMode", true}}}})["ok"];
  EXPECT_NE(dark.find("#2b303b"), std::string::npos) << dark;
  EXPECT_EQ(zarvo.call("render_markdown", {{"input", {{"darkMode", false}}}})["error"],
            "invalid args `input` for command `render_markdown`: missing field `markdownText`");

  EXPECT_EQ(zarvo.call("html_to_markdown", {{"input", {{"html", "<h2>T</h2><p>a <b>b</b></p>"}}}})["ok"],
            (Json{{"markdown", "## T\n\na **b**"}}));
  EXPECT_EQ(zarvo.call("html_to_markdown", {{"input", {{"html", ""}}}})["ok"], (Json{{"markdown", ""}}));
  EXPECT_TRUE(zarvo.call("html_to_markdown", {})["error"].get<std::string>().starts_with(
      "invalid args `input` for command `html_to_markdown`"));

  // Token streams: two streams keyed by id do not mix.
  EXPECT_EQ(zarvo.call("stream_md_html", {{"token", "first "}, {"streamId", "a"}})["ok"], "");
  EXPECT_EQ(zarvo.call("stream_md_html", {{"token", "second "}, {"streamId", "b"}})["ok"], "");
  EXPECT_EQ(zarvo.call("stream_md_html", {{"token", "answer\n\n"}, {"streamId", "a"}})["ok"], "<p>first answer</p>\n");
  EXPECT_EQ(zarvo.call("flush_thread_local", {{"streamId", "b"}})["ok"], "<p>second</p>\n");
  EXPECT_EQ(zarvo.call("flush_thread_local", {{"streamId", "b"}})["ok"], "");
  // Without an id the window's stream serves; a sequence puts pieces in order.
  EXPECT_EQ(zarvo.call("stream_md_html", {{"token", "Answer two"}})["ok"], "");
  EXPECT_EQ(zarvo.call("stream_md_html", {{"token", " continues.\n\n"}})["ok"], "<p>Answer two continues.</p>\n");
  EXPECT_EQ(zarvo.call("stream_md_html", {{"token", "world"}, {"streamId", "s"}, {"sequence", 1}})["ok"], "");
  EXPECT_EQ(zarvo.call("flush_thread_local", {{"streamId", "s"}, {"sequence", 2}})["ok"], "");
  EXPECT_EQ(zarvo.call("stream_md_html", {{"token", "hello "}, {"streamId", "s"}, {"sequence", 0}})["ok"],
            "<p>hello world</p>\n");
  EXPECT_EQ(zarvo.call("stream_md_html", {})["error"],
            "invalid args `token` for command `stream_md_html`: command stream_md_html missing required key token");

  // A stream session over an empty text, then its (now empty) snapshot.
  Json started = zarvo.call("start_markdown_stream", {{"request", {{"message_id", "m1"}, {"markdown", ""}}}});
  ASSERT_TRUE(started.contains("ok")) << started;
  ASSERT_EQ(started["ok"].size(), 1u);
  std::string session_id = started["ok"]["session_id"];
  EXPECT_EQ(session_id.size(), 36u);
  // Events that came before the answer were kept by `call`; the rest follow.
  std::vector<std::string> types;
  for (const auto& e : zarvo.events()) {
    if (e["event"] == "markdown-stream") types.push_back(e["payload"]["type"]);
  }
  while (types.empty() || types.back() != "stream_end") {
    auto line = zarvo.read_line();
    ASSERT_TRUE(line) << "no stream_end";
    Json e = Json::parse(*line);
    if (e.value("event", "") == "markdown-stream") {
      EXPECT_EQ(e["payload"]["sessionId"], session_id);
      types.push_back(e["payload"]["type"]);
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"stream_start", "block_open", "block_close", "stream_end"}));
  Json missing = zarvo.call("start_markdown_stream", {{"request", {{"markdown", ""}}}});
  EXPECT_NE(missing["error"].get<std::string>().find("missing field `message_id`"), std::string::npos) << missing;
  // The array form may leave out trailing values that have defaults.
  for (Json request : {Json::array({"m2", "x"}), Json::array({"m3", "x", true})}) {
    Json answer = zarvo.call("start_markdown_stream", {{"request", request}});
    EXPECT_TRUE(answer.contains("ok")) << request << answer;
  }
  EXPECT_EQ(zarvo.call("start_markdown_stream", {{"request", Json::array({"m4"})}})["error"],
            "invalid args `request` for command `start_markdown_stream`: invalid length 1, expected struct "
            "StartStreamRequest with 4 elements");
  EXPECT_EQ(zarvo.call("cancel_markdown_stream", {{"request", {{"session_id", "unknown"}}}})["ok"], nullptr);
  EXPECT_EQ(zarvo.call("get_markdown_snapshot", {{"request", {{"message_id", "nothing"}}}})["ok"],
            (Json{{"sequence", 0}, {"html", ""}, {"checksum", nullptr}}));
}

}  // namespace
}  // namespace zarvo::commands::renderer
