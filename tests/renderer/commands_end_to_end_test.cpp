// The markdown commands through a real `zarvo --headless` process: arguments,
// results, error paragraphs and the "markdown-stream" events.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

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
  // The snapshot's dark-mode flag has a default: the array form may leave it out.
  for (Json request : {Json{{"message_id", "nothing"}}, Json::array({"nothing"}), Json::array({"nothing", true})})
    EXPECT_EQ(zarvo.call("get_markdown_snapshot", {{"request", request}})["ok"],
              (Json{{"sequence", 0}, {"html", ""}, {"checksum", nullptr}}))
        << request;
}

// The page sends each piece as it comes, without waiting for the answer to
// the one before: pieces without a place of their own keep the order they
// arrived in, and a flush ends only the pieces that came before it, so the
// next answer on the same stream starts afresh. A flush without a place
// waits for the pieces that came before it, not for a piece never sent.
TEST(RendererCommands, PipelinedPiecesKeepTheirArrivalOrder) {
  testing::TempDir home;
  BridgeProcess zarvo(home.path());
  enum class Mode { Window, StreamId, SequencedPieces, AGapInTheSequence };
  for (Mode mode : {Mode::Window, Mode::StreamId, Mode::SequencedPieces, Mode::AGapInTheSequence}) {
    constexpr int answers = 20;
    std::vector<std::vector<long>> ids(answers);
    long next_id = 1000 * (static_cast<int>(mode) + 1);
    auto send = [&](int answer, const std::string& cmd, Json args) {
      if (mode != Mode::Window) args["streamId"] = "pipelined";
      ids[answer].push_back(next_id);
      zarvo.send_line(Json{{"id", next_id++}, {"cmd", cmd}, {"args", args}}.dump());
    };
    for (int n = 0; n < answers; ++n) {
      const std::vector<std::string> pieces = {"Answer " + std::to_string(n) + " ", "goes ", "on.\n\n"};
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (mode == Mode::AGapInTheSequence && i == 1) continue;
        Json args{{"token", pieces[i]}};
        if (mode == Mode::SequencedPieces || mode == Mode::AGapInTheSequence) args["sequence"] = i;
        send(n, "stream_md_html", args);
      }
      send(n, "flush_thread_local", Json::object());
    }
    std::map<long, std::string> html;
    const int calls = answers * (mode == Mode::AGapInTheSequence ? 3 : 4);
    for (int i = 0; i < calls; ++i) {
      auto answer = zarvo.next_answer();
      ASSERT_TRUE(answer) << "answer " << i << " of mode " << static_cast<int>(mode) << " never came";
      ASSERT_TRUE((*answer).contains("ok")) << *answer;
      html[(*answer)["id"].get<long>()] = (*answer)["ok"].get<std::string>();
    }
    for (int n = 0; n < answers; ++n) {
      std::string got;
      for (long id : ids[n]) got += html[id];
      const std::string said = mode == Mode::AGapInTheSequence ? " on." : " goes on.";
      EXPECT_EQ(got, "<p>Answer " + std::to_string(n) + said + "</p>\n") << "mode " << static_cast<int>(mode);
    }
  }
}

// Many pieces of one stream sent at once take one worker between them: a
// quick command sent after them is answered while they are still being
// rendered, not once most of them are done. They come back as the same
// pieces sent one by one do.
TEST(RendererCommands, PipelinedPiecesOfOneStreamLeaveTheWorkersToOthers) {
  testing::TempDir home;
  BridgeProcess zarvo(home.path());
  constexpr int lines = 60;
  std::vector<std::string> pieces = {"```cpp\n"};
  for (int i = 0; i < lines; ++i) {
    std::string line = "auto v" + std::to_string(i) + " = std::vector<int>{";
    while (line.size() < 900) line += "f(\"s\", 0x1f) * g<int>(x, y), ";
    pieces.push_back(line + "0};  // note\n");
  }
  pieces.push_back("```\n");
  // One by one first: the reference, and the grammar read before the timing.
  std::string expected;
  for (const auto& piece : pieces) {
    expected += zarvo.call("stream_md_html", {{"token", piece}, {"streamId", "one-by-one"}})["ok"].get<std::string>();
  }
  expected += zarvo.call("flush_thread_local", {{"streamId", "one-by-one"}})["ok"].get<std::string>();
  ASSERT_NE(expected.find("<span"), std::string::npos) << expected.substr(0, 300);

  long id = 100000;
  for (const auto& piece : pieces) {
    zarvo.send_line(Json{{"id", id++}, {"cmd", "stream_md_html"}, {"args", {{"token", piece}, {"streamId", "burst"}}}}.dump());
  }
  const long flush_id = id++, quick_id = id++;
  zarvo.send_line(Json{{"id", flush_id}, {"cmd", "flush_thread_local"}, {"args", {{"streamId", "burst"}}}}.dump());
  zarvo.send_line(Json{{"id", quick_id}, {"cmd", "render_markdown"},
                       {"args", {{"input", {{"markdownText", "*quick*"}, {"darkMode", false}}}}}}.dump());
  std::map<long, std::string> html;
  std::size_t pieces_before_quick = 0;
  while (html.size() < pieces.size() + 2) {
    auto answer = zarvo.next_answer();
    ASSERT_TRUE(answer) << html.size() << " answers came";
    ASSERT_TRUE(answer->contains("ok")) << *answer;
    long got = (*answer)["id"];
    if (got == quick_id) {
      EXPECT_EQ((*answer)["ok"], "<p><em>quick</em></p>\n");
      pieces_before_quick = html.size();
    }
    html[got] = (*answer)["ok"].get<std::string>();
  }
  EXPECT_LT(pieces_before_quick, pieces.size() / 4) << "the quick command waited for the stream's pieces";
  std::string streamed;
  for (long i = 100000; i <= flush_id; ++i) streamed += html[i];
  EXPECT_EQ(streamed, expected);
}

}  // namespace
}  // namespace zarvo::commands::renderer
