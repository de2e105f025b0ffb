/*
 * Checks how streamed text, thinking, plans, searches and tool calls become one ordered list of
 * blocks, and how blocks turn into JSON and final message parts. The first four tests drive a
 * BlockList through free functions and read the blocks back with std::get; the last one passes
 * hand-made text blocks to the grouping function. A block's sequence is fixed when it is added, so
 * it can differ from the block's index once others are removed or skipped.
 */
#include "runtime/streaming/streaming_blocks.h"

#include <gtest/gtest.h>

namespace zarvo::runtime::streaming {
namespace {

TEST(StreamingBlocks, TextDeltasExtendResumeOrOpenANewBlock) {
  BlockList list;
  EXPECT_EQ(append_streaming_text_delta(list, "a").mode, "push_new");
  auto second = append_streaming_text_delta(list, "bc");
  EXPECT_EQ(second.mode, "extend");
  EXPECT_EQ(second.total_len, 3u);
  pause_active_streaming_text(list);  // a tool call preview
  EXPECT_EQ(append_streaming_text_delta(list, "d").mode, "resume");
  ASSERT_EQ(list.blocks.size(), 1u);
  EXPECT_EQ(std::get<TextBlock>(list.blocks[0]).text, "abcd");

  // Starting to think closes the open text block, so the next delta can neither extend nor resume
  // it. It opens a third block, whose sequence is 2 because counting starts at 0.
  start_streaming_thinking_block(list, "t1", std::nullopt);
  EXPECT_EQ(append_streaming_text_delta(list, "e").mode, "push_new");
  ASSERT_EQ(list.blocks.size(), 3u);
  EXPECT_EQ(std::get<TextBlock>(list.blocks[2]).order.sequence, 2);
  EXPECT_FALSE(std::get<TextBlock>(list.blocks[0]).streaming);
}

TEST(StreamingBlocks, ThinkingPlanAndSearchFollowTheirIds) {
  BlockList list;
  start_streaming_thinking_block(list, "t", std::string("Plan"));
  start_streaming_thinking_block(list, "t", std::nullopt);  // still open: no second block
  append_streaming_thinking_delta(list, "t", "x");
  end_streaming_thinking_block(list, "t");
  append_streaming_thinking_delta(list, "t", "y");  // ended: a new block without label
  ASSERT_EQ(list.blocks.size(), 2u);
  EXPECT_EQ(std::get<ThinkingBlock>(list.blocks[0]).label, "Plan");
  EXPECT_TRUE(std::get<ThinkingBlock>(list.blocks[0]).ended);
  EXPECT_EQ(std::get<ThinkingBlock>(list.blocks[1]).thinking, "y");
  EXPECT_EQ(std::get<ThinkingBlock>(list.blocks[1]).label, std::nullopt);

  replace_streaming_plan(list, {{"one", "high", "pending"}});
  // The second plan takes the place of the first instead of adding a block, so its sequence is
  // still 2, after thinking blocks 0 and 1.
  replace_streaming_plan(list, {{"two", "low", "completed"}});
  ASSERT_EQ(list.blocks.size(), 3u);
  EXPECT_EQ(std::get<PlanBlock>(list.blocks[2]).items[0].content, "two");
  EXPECT_EQ(std::get<PlanBlock>(list.blocks[2]).order.sequence, 2);

  // The results come before the start here. The start finds the block by its id, so the source
  // survives, and the blank query is stored as no query.
  set_streaming_web_search_results(list, "w", {{"https://a", std::nullopt}});
  start_streaming_web_search_block(list, "w", "   ");
  const auto& search = std::get<WebSearchBlock>(list.blocks[3]);
  EXPECT_EQ(search.status, "querying");
  EXPECT_EQ(search.query, std::nullopt);
  EXPECT_EQ(search.sources.size(), 1u);
}

TEST(StreamingBlocks, ClearTextAndToolBlocks) {
  BlockList list;
  append_streaming_text_delta(list, "a");
  update_streaming_tool_block(list, "c1", "read", "awaiting_confirmation", "native", std::string("{}"),
                              std::string("out"), std::nullopt);
  std::get<ToolBlock>(list.blocks[1]).confirmation = json::Json{{"ask", true}};
  append_streaming_text_delta(list, "b");
  // Both text blocks go, so the tool block moves from index 1 to 0 while its sequence stays 1.
  remove_streaming_text_blocks(list);
  ASSERT_EQ(list.blocks.size(), 1u);

  // An update with an unchanged status keeps the confirmation; the move to "running" below drops
  // it. Output passed as nullopt leaves the stored "out" in place.
  update_streaming_tool_block(list, "c1", "read", "awaiting_confirmation", "native", std::nullopt, std::nullopt,
                              std::nullopt);
  EXPECT_TRUE(std::get<ToolBlock>(list.blocks[0]).confirmation.has_value());
  update_streaming_tool_block(list, "c1", "read", "running", "native", std::nullopt, std::nullopt, std::nullopt);
  const auto& tool = std::get<ToolBlock>(list.blocks[0]);
  EXPECT_FALSE(tool.confirmation.has_value());
  EXPECT_EQ(tool.output, "out");
  EXPECT_EQ(tool.order.sequence, 1);
}

TEST(StreamingBlocks, JsonFormSkipsEmptyBlocksAndSortsKeys) {
  BlockList list;
  start_streaming_thinking_block(list, "t", std::nullopt);  // empty thinking
  replace_streaming_plan(list, {});                          // empty plan
  start_streaming_web_search_block(list, "w", "q");
  append_streaming_text_delta(list, "hi");
  auto array = streaming_blocks_to_json(list.blocks);
  ASSERT_EQ(array.size(), 2u);
  // The text is array[1] but list.blocks[3], since the empty thinking and plan blocks left no
  // entry. Its creation time differs per run, so the expected string takes it from the block.
  EXPECT_EQ(json::dump(array[1]),
            R"({"__blockOrderCreatedAt":")" + std::get<TextBlock>(list.blocks[3]).order.created_at +
                R"(","__blockOrderSequence":3,"streaming":true,"text":"hi","type":"text"})");
  EXPECT_EQ(array[0]["type"], "web_search");
  EXPECT_EQ(array[0]["resultCount"], 0);
  EXPECT_EQ(streaming_blocks_text(list.blocks), "hi");
}

TEST(StreamingBlocks, FinalPartsAreGroupedByTextBlocks) {
  TextBlock first{"a", {"t0", 4}, false};
  TextBlock second{"b", {"t1", 9}, false};
  json::Json parts = json::Json::array({json::Json{{"type", "text"}}, json::Json{{"type", "image"}},
                                        json::Json{{"type", "text"}}, json::Json{{"type", "text"}},
                                        json::Json{{"type", "toolCall"}}});
  // A text part moves on to the next text block while one is left, and other parts stay with the
  // current one. The five parts split into text, image and text, text, toolCall. Sequences count
  // up from the block's own: 4 + 1 = 5 for the image, 9 + 2 = 11 for the tool call.
  auto groups = assign_parts_to_text_blocks(parts, {&first, &second});
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_EQ(groups[0].size(), 2u);
  ASSERT_EQ(groups[1].size(), 3u);
  EXPECT_EQ(groups[0][1]["__blockOrderSequence"], 5);
  EXPECT_EQ(groups[1][0]["__blockOrderCreatedAt"], "t1");
  EXPECT_EQ(groups[1][2]["__blockOrderSequence"], 11);
  EXPECT_EQ(groups[1][2]["type"], "toolCall");
}

}  // namespace
}  // namespace zarvo::runtime::streaming
