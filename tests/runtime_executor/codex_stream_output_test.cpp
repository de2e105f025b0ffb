// The streaming message of a Codex turn: notifications into blocks, one
// write per change, approvals awaiting confirmation, restoring a resumed
// turn's blocks, and nothing after the turn closes it.
#include <gtest/gtest.h>

#include "runtime/executor/codex_stream_output.h"
#include "runtime/executor/turn_text_helpers.h"

namespace zarvo::runtime::executor {
namespace {

namespace st = zarvo::runtime::streaming;

// value() throws on text that does not parse, so a broken literal fails where it is written.
json::Json msg(const std::string& text) { return json::parse(text).value(); }

class CodexStreamOutputTest : public ::testing::Test {
 protected:
  // The writer stands in for the store: it records the item id and blocks it was given, and
  // returns the id of the stored item. The size of ids_seen_ is thus the number of writes. It
  // touches members declared after out_, which works because it is called only once the fixture is
  // built.
  CodexStreamOutput out_{[this](const std::optional<std::string>& id, const std::vector<st::StreamingBlock>& blocks)
                             -> std::expected<std::optional<std::string>, std::string> {
    ids_seen_.push_back(id);
    last_written_ = blocks;
    return std::optional<std::string>("item-1");
  }};
  // A failed ASSERT leaves only this helper, not the test, so the checks after a failed feed still
  // run and may fail as a result.
  void feed(const std::vector<std::string>& messages) {
    for (const auto& m : messages) ASSERT_TRUE(out_.handle_notification(msg(m))) << m;
  }
  // Returns copies in block order. A test has to call it again after feeding more messages, or it
  // looks at the old state.
  template <class B>
  std::vector<B> all() {
    std::vector<B> found;
    for (const auto& b : out_.blocks()) {
      if (auto* x = std::get_if<B>(&b)) found.push_back(*x);
    }
    return found;
  }
  std::vector<std::optional<std::string>> ids_seen_;
  std::vector<st::StreamingBlock> last_written_;
};

TEST(CodexStreamHelpersTest, CommandTexts) {
  struct Case {
    std::string params;
    std::optional<std::string> command;
  };
  // A list is joined with spaces, and a null command falls through to the item's commandLine. In
  // [1,"  "] no entry is usable text, so there is no command at all, while an object is kept as
  // its JSON.
  const Case cases[] = {
      {R"({"command":["git","status"]})", "git status"},
      {R"({"command":null,"item":{"commandLine":"make -j3"}})", "make -j3"},
      {R"({"cmd":[1,"  "]})", std::nullopt},
      {R"({"command_line":{"a":1}})", R"({"a":1})"},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_command_text(msg(c.params)), c.command) << c.params;
  // A cwd of 5 is not a string, so workingDirectory is used. A parsedCmd that is present but null
  // still hides parsed_cmd, and the key is left out; only without parsedCmd is parsed_cmd taken,
  // under the name parsedCmd.
  EXPECT_EQ(json::dump(codex_command_arguments(msg(R"({"cwd":5,"workingDirectory":"/w","parsedCmd":null,"parsed_cmd":[1]})"),
                                               "ls")),
            R"({"command":"ls","cwd":"/w"})");
  EXPECT_EQ(json::dump(codex_command_arguments(msg(R"({"parsed_cmd":[1]})"), "ls")), R"({"command":"ls","parsedCmd":[1]})");
}

TEST_F(CodexStreamOutputTest, AgentTextAndReasoning) {
  feed({R"({"method":"item/agentMessage/delta","params":{"delta":"Hel"}})",
        R"({"method":"item/agentMessage/delta","params":{"delta":"lo"}})",
        R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":"Hello there"}}})",
        R"({"method":"item/reasoning/summaryTextDelta","params":{"itemId":"r1","delta":"A"}})",
        R"({"method":"item/reasoning/summaryTextDelta","params":{"itemId":"r1","delta":"B"}})",
        R"({"method":"item/reasoning/summaryTextDelta","params":{"itemId":"r1","delta":"B"}})",
        R"({"method":"item/reasoning/textDelta","params":{"delta":"C"}})"});
  // The completed text replaces what the deltas built, so "Hello" becomes "Hello there" and not
  // "HelloHello there", and the block stops streaming.
  auto texts = all<st::TextBlock>();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "Hello there");
  EXPECT_FALSE(texts[0].streaming);
  auto thoughts = all<st::ThinkingBlock>();
  // Summary parts of r1 are joined by a line break, and the repeated "B" adds nothing to the text.
  // The delta without an item id goes to a block with a fixed id.
  ASSERT_EQ(thoughts.size(), 2u);
  EXPECT_EQ(thoughts[0].id, "r1");
  EXPECT_EQ(thoughts[0].thinking, "A\nB");
  EXPECT_EQ(thoughts[0].label, "Codex reasoning");
  EXPECT_EQ(thoughts[1].id, "codex-reasoning");
  // Every change is written, the first one creating the item.
  ASSERT_EQ(ids_seen_.size(), 7u);
  EXPECT_FALSE(ids_seen_[0]);
  EXPECT_EQ(ids_seen_[1], "item-1");

  feed({R"({"method":"item/completed","params":{"item":{"type":"plan","text":"- read\n- write"}}})",
        R"({"method":"item/completed","params":{"item":{"type":"plan","text":"- ship"}}})"});
  // A turn keeps one plan: the second replaces the first instead of adding to it. The list mark is
  // removed, and priority and status, which the text does not give, are filled in as medium and
  // pending.
  auto plans = all<st::PlanBlock>();
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].items, (std::vector<st::PlanEntry>{{"ship", "medium", "pending"}}));
}

// The app-server names the item of each delta. A stream the agent retried
// sends the item again from its start, and the completed item carries its
// whole text: each item keeps one block, and its text once.
TEST_F(CodexStreamOutputTest, AgentTextIsKeptOncePerItem) {
  // These builders insert id and text directly into the JSON, so neither may hold characters that
  // need escaping.
  const auto started = [](const std::string& id) {
    return R"({"method":"item/started","params":{"item":{"type":"agentMessage","id":")" + id + R"(","text":""}}})";
  };
  const auto delta = [](const std::string& id, const std::string& text) {
    return R"({"method":"item/agentMessage/delta","params":{"threadId":"th","turnId":"tu","itemId":")" + id +
           R"(","delta":")" + text + R"("}})";
  };
  const auto completed = [](const std::string& id, const std::string& text) {
    return R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":")" + id + R"(","text":")" +
           text + R"("}}})";
  };
  // The second start uses a known id, so it reuses the block of msg_1 and does not open another.
  // Seven messages leave one block that holds "Hello world" once.
  feed({started("msg_1"), delta("msg_1", "Hello "), delta("msg_1", "world"),
        // the stream is cut; the agent sends the item again
        started("msg_1"), delta("msg_1", "Hello "), delta("msg_1", "world"), completed("msg_1", "Hello world")});
  auto texts = all<st::TextBlock>();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "Hello world");
  EXPECT_FALSE(texts[0].streaming);

  // A later item has a block of its own, after the command between them;
  // its completion sets its text, whatever its deltas said.
  feed({R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c1","command":"ls"}}})",
        delta("msg_2", "Don"), completed("msg_2", "Done."), completed("msg_1", "Hello world")});
  // For msg_2 the completion turns "Don" into "Done." and does not append to it. The repeated
  // completion of msg_1 finds its earlier block by id, so there are two texts and not three, and
  // the first keeps its place.
  texts = all<st::TextBlock>();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].text, "Hello world");
  EXPECT_EQ(texts[1].text, "Done.");
  EXPECT_GT(texts[1].order.sequence, texts[0].order.sequence);
}

TEST_F(CodexStreamOutputTest, FileChangesAndCommands) {
  feed({R"({"method":"item/started","params":{"item":{"type":"fileChange","id":"f1","changes":[{"path":"a.txt"}]}}})",
        R"({"method":"item/started","params":{"item":{"type":"fileChange","id":"f3","changes":[{},{},{}]}}})",
        R"({"method":"item/started","params":{"item":{"type":"fileChange","id":"f0"}}})",
        R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c1","command":"ls",)"
        R"("status":"declined","exitCode":1,"aggregatedOutput":"out"}}})",
        R"({"method":"item/commandExecution/outputDelta","params":{"itemId":"c2","delta":"x","command":"make"}})",
        R"({"method":"item/commandExecution/outputDelta","params":{"itemId":"c2","outputDelta":"ignored","delta":"y"}})",
        R"({"method":"turn/diff/updated","params":{"diff":"  "}})"});
  const auto writes_before_diff = ids_seen_.size();
  // Seven messages give six writes: the blank diff changes nothing, so it creates no block and
  // writes nothing.
  EXPECT_EQ(writes_before_diff, 6u);
  feed({R"({"method":"turn/diff/updated","params":{"diff":"--- a\n+++ b\n"}})"});
  auto tools = all<st::ToolBlock>();
  ASSERT_EQ(tools.size(), 6u);
  // One change is summarised by its path and several by their number. An item without changes has
  // no summary until the file changes are completed, when it gets a general one.
  EXPECT_EQ(tools[0].summary, "Changed a.txt");
  EXPECT_EQ(tools[1].summary, "Changed 3 files");
  EXPECT_FALSE(tools[2].summary);
  // The server's "declined" is stored as "cancelled", and the exit code is added to the command in
  // the summary.
  EXPECT_EQ(tools[3].status, "cancelled");
  EXPECT_EQ(tools[3].summary, "ls \u2014 exited with code 1");
  EXPECT_EQ(tools[3].output, "out");
  EXPECT_EQ(tools[4].name, "codex_command");
  // The second delta carries both fields and delta wins over outputDelta, so the output is "x" +
  // "y". It names no command, and the summary keeps "make" from the first.
  EXPECT_EQ(tools[4].output, "xy");
  EXPECT_EQ(tools[4].summary, "make");
  EXPECT_EQ(tools[5].id, "codex-turn-diff");
  EXPECT_EQ(tools[5].status, "running");
  // Completing file changes closes the three file items and the turn's diff, but not the command
  // c2, which has to be ended by its own item.
  ASSERT_TRUE(out_.complete_file_changes());
  tools = all<st::ToolBlock>();
  for (int i : {0, 1, 2, 5}) EXPECT_EQ(tools[i].status, "complete") << i;
  EXPECT_EQ(tools[2].summary, "Codex updated file changes.");
  EXPECT_EQ(tools[4].status, "running");
}

TEST_F(CodexStreamOutputTest, ApprovalsAwaitConfirmationUntilTheItemMovesOn) {
  ASSERT_TRUE(out_.show_approval("item/permissions/requestApproval", msg(R"({"reason":"net"})"), "w1", "p1",
                                 "Codex requests additional permissions"));
  ASSERT_TRUE(out_.show_approval("item/commandExecution/requestApproval",
                                 msg(R"({"command":["rm","x"],"cwd":"/w"})"), "w2", "c1",
                                 "Codex requests approval to run a command"));
  auto tools = all<st::ToolBlock>();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].status, "awaiting_confirmation");
  EXPECT_EQ(tools[0].tool_kind, "permission");
  // A permission request offers only a denial here, while the command approval below offers two
  // actions.
  EXPECT_EQ(json::dump(*tools[0].wait),
            R"({"actions":[{"action":"reject","id":"reject","label":"Deny","payloadSchema":null,"style":"danger"}],)"
            R"("waitId":"w1"})");
  EXPECT_EQ(tools[1].args, R"({"command":"rm x","cwd":"/w"})");
  EXPECT_EQ((*tools[1].wait)["actions"].size(), 2u);
  EXPECT_EQ(json::dump(*tools[1].confirmation),
            R"({"message":"Codex requests approval to run a command","title":"Permission required"})");
  // The completion has the item id c1 given to show_approval(), so it updates the same block. The
  // wait and confirmation have to go with the status, or the finished command would still ask for
  // a decision.
  feed({R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c1","command":"rm x"}}})"});
  tools = all<st::ToolBlock>();
  EXPECT_EQ(tools[1].status, "complete");
  EXPECT_FALSE(tools[1].wait);
  EXPECT_FALSE(tools[1].confirmation);
}

TEST_F(CodexStreamOutputTest, NothingChangesForNoOpsOrAfterClosing) {
  // None of these has content to show: blank plan, empty text, blank reasoning, no item, unknown
  // method. Each is accepted without an error, but makes no block and no write.
  feed({R"({"method":"item/completed","params":{"item":{"type":"plan","text":" \n  \t\n"}}})",
        R"({"method":"item/started","params":{"item":{"type":"agentMessage","text":""}}})",
        R"({"method":"item/started","params":{"item":{"type":"reasoning","summary":[" "],"content":[]}}})",
        R"({"method":"item/started","params":{}})", R"({"method":"something/else"})"});
  EXPECT_TRUE(ids_seen_.empty());
  EXPECT_TRUE(out_.blocks().empty());
  const auto writes = ids_seen_.size();
  out_.close();
  // A late notification after close() is ignored and still reports success, as does completing
  // file changes, so stragglers cannot fail a turn that has ended.
  feed({R"({"method":"item/agentMessage/delta","params":{"delta":"late"}})"});
  ASSERT_TRUE(out_.complete_file_changes());
  EXPECT_EQ(ids_seen_.size(), writes);
  EXPECT_TRUE(all<st::TextBlock>().empty());
}

TEST_F(CodexStreamOutputTest, HydrationRestoresTheResumedTurnsBlocks) {
  out_.hydrate("item-9", msg(R"([
      {"type":"text","text":"Hi","streaming":"yes","__blockOrderSequence":3},
      {"type":"plan","entries":[],"__blockOrderSequence":12},
      {"type":"tool_interaction","id":"c1","args":{"a":1},"wait":null,"confirmation":{"t":1},"__blockOrderSequence":7},
      {"type":"thinking","content":5},
      {"type":"text","text":4}])"));
  EXPECT_EQ(out_.item_id(), "item-9");
  // The next number is the highest kept one plus one: 3, 7 and 3 give 8. The plan without entries
  // is dropped, and its 12 does not count.
  EXPECT_EQ(out_.next_block_sequence(), 8);
  auto blocks = out_.blocks();
  // Of five stored blocks three remain, as the text whose value is 4 is dropped too. Wrong types
  // in lesser fields fall back instead: "yes" is not a boolean and reads as not streaming, a
  // missing name becomes "Tool", and a null wait is no wait.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_FALSE(std::get<st::TextBlock>(blocks[0]).streaming);
  const auto& tool = std::get<st::ToolBlock>(blocks[1]);
  EXPECT_EQ(tool.args, R"({"a":1})");
  EXPECT_EQ(tool.name, "Tool");
  EXPECT_FALSE(tool.wait);
  EXPECT_TRUE(tool.confirmation);
  const auto& thinking = std::get<st::ThinkingBlock>(blocks[2]);
  EXPECT_EQ(thinking.id, "codex-reasoning");
  EXPECT_EQ(thinking.thinking, "");
  EXPECT_EQ(thinking.order.sequence, 3);  // its place in the array
  // After restoring, writes go to the stored item item-9, so the resumed turn continues its
  // message and does not create a second one.
  feed({R"({"method":"item/agentMessage/delta","params":{"delta":"!"}})"});
  EXPECT_EQ(ids_seen_.back(), "item-9");
}

}  // namespace
}  // namespace zarvo::runtime::executor
