// Which sandbox results hold pending write-backs, and the review wait they ask for.
#include <gtest/gtest.h>

#include "runtime/executor/sandbox_write_back.h"

namespace zarvo::runtime::executor {
namespace {

json::Json msg(const std::string& text) { return json::parse(text).value(); }

TEST(SandboxWriteBackTest, PendingRequestsOfAResult) {
  struct Case {
    std::string result;
    std::string pending;  // "execution|id,id" or "none"
  };
  const Case cases[] = {
      {R"({"executionId":" ex1 ","writeBackRequests":[{"id":" r1 ","status":"pending"},{"id":"r2","status":"applied"},)"
       R"({"id":"r3","status":"Pending"}]})",
       "ex1|r1"},
      {R"({"executionId":"ex1","writeBackRequests":[{"id":"  ","status":"pending"},{"id":4,"status":"pending"}]})", "none"},
      {R"({"executionId":"   ","writeBackRequests":[{"id":"r1","status":"pending"}]})", "none"},
      {R"({"executionId":"ex1","writeBackRequests":{"id":"r1","status":"pending"}})", "none"},
      {R"({"writeBackRequests":[{"id":"r1","status":"pending"}]})", "none"},
      // A result that names its execution by the request's "id" only, and one with both.
      {R"({"id":" ex2 ","writeBackRequests":[{"id":"r1","status":"pending"}]})", "ex2|r1"},
      {R"({"executionId":"ex1","id":"ex2","writeBackRequests":[{"id":"r1","status":"pending"}]})", "ex1|r1"},
      {R"("text")", "none"},
  };
  for (const auto& c : cases) {
    auto pending = extract_write_back_requests(msg(c.result));
    std::string got = "none";
    if (pending) {
      got = pending->execution_id + "|";
      for (std::size_t i = 0; i < pending->request_ids.size(); ++i) got += (i ? "," : "") + pending->request_ids[i];
    }
    EXPECT_EQ(got, c.pending) << c.result;
  }
}

TEST(SandboxWriteBackTest, TheReviewWait) {
  const auto result = msg(R"({"executionId":"ex1","message":"old","writeBackRequests":[)"
                          R"({"id":"r1","status":"pending"},{"id":"r2","status":"applied"}]})");
  auto pending = extract_write_back_requests(result);
  ASSERT_TRUE(pending);
  auto wait = build_sandbox_write_back_wait(*pending, result, "zarvo_node_sandbox_execute", json::Json());
  EXPECT_EQ(wait.description, "Review 1 sandbox write-back request(s)");
  EXPECT_EQ(wait.target_ref, "ex1");
  EXPECT_EQ(wait.outcome["message"],
            "Sandbox finished. 1 write-back request(s) are waiting for user approval before linked-folder files are "
            "changed.");
  EXPECT_EQ(json::dump(wait.outcome["writeBackReview"]), R"({"pending":1,"status":"pending_user_approval"})");
  EXPECT_EQ(wait.outcome["writeBackRequests"].size(), 2u);
  EXPECT_EQ(json::dump(wait.request_payload),
            R"({"approvalType":"sandbox_write_back_review","args":{},"executionId":"ex1",)"
            R"("message":"The sandbox produced 1 linked-folder change(s). Approve to write them back to your files, )"
            R"(or reject to discard them.","requestIds":["r1"],"serverId":"zarvo",)"
            R"("title":"Review sandbox file changes","toolName":"zarvo_node_sandbox_execute",)"
            R"("writeBackRequests":[{"id":"r1","status":"pending"},{"id":"r2","status":"applied"}]})");
}

}  // namespace
}  // namespace zarvo::runtime::executor
