// The job runner's question: does this call wait for the user?
#include <gtest/gtest.h>

#include "runtime/executor/tool_approval.h"

namespace zarvo::runtime::executor {
namespace {

TEST(ToolApprovalTest, OnlyKnownServersWaitAndOnlyWhenNotAutoApproved) {
  const ToolServerLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "lookup") return "github";
    return std::nullopt;
  };
  EXPECT_EQ(resolve_tool_server_id(lookup, "lookup"), "github");
  EXPECT_EQ(resolve_tool_server_id(lookup, "made_up"), "unknown");
  EXPECT_EQ(resolve_tool_server_id(nullptr, "lookup"), "unknown");
  // A tool no server owns is answered at once with the deferred-tool hint.
  EXPECT_FALSE(tool_call_needs_approval("unknown", false));
  EXPECT_TRUE(tool_call_needs_approval("github", false));
  EXPECT_FALSE(tool_call_needs_approval("github", true));
  EXPECT_TRUE(tool_call_needs_approval("zarvo", false));
}

}  // namespace
}  // namespace zarvo::runtime::executor
