/*
 * Builds the in-memory histories, stored runs and scripted model replies that the compression
 * tests run on. Histories are plain records until store_items writes them to the database, so a
 * test can hand a pass a history that has no rows behind it. Runs do go through the store's own
 * insert. SetUp also installs an emitter that notes each thread id in emitted_threads_, and
 * TearDown takes it out again.
 */
#include "compression_fixture.h"

#include <fmt/format.h>

#include "database/app_database.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runtime_schema.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/streaming/streaming_output.h"

namespace zarvo::runtime::compression::testing {

// The run id is fixed to run_1 and no sequence is set here. store_items ignores that run id and
// writes the one it is given.
OutputItemRecord message_item(const std::string& id, const std::string& role, const std::string& text) {
  OutputItemRecord item;
  item.id = id;
  item.run_id = "run_1";
  item.type = "message";
  item.role = role;
  item.content = json::Json::array({{{"type", "text"}, {"text", text}}});
  return item;
}

// Ids and texts depend only on the position, so a longer history extends a shorter one: the first
// twelve items of conversation(30) equal conversation(12). A test can therefore let a thread grow
// between passes.
std::vector<OutputItemRecord> conversation(int count, const std::string& prefix) {
  std::vector<OutputItemRecord> items;
  for (int i = 1; i <= count; ++i) {
    items.push_back(message_item(fmt::format("{}_{}", prefix, i), i % 2 == 1 ? "user" : "assistant",
                                 fmt::format("message {} of the conversation", i)));
  }
  return items;
}

// The returned function holds a pointer to this object, which must outlive it; replies queued
// later are still seen. The call is recorded before the queue is looked at, so calls that fail for
// lack of a reply are counted too.
CompressionModel CannedModel::model() {
  return [this](const CompressionProviderCall& call, const framework::CancellationToken&)
             -> std::expected<providers::ProviderResponse, std::string> {
    calls.push_back(call);
    if (replies.empty()) return std::unexpected(std::string("provider execution failed: no canned reply left"));
    auto reply = std::move(replies.front());
    replies.pop_front();
    return reply;
  };
}

void CompressionTest::SetUp() {
  RuntimeDbTest::SetUp();
  // A fatal assertion in the base SetUp only returns from that function, so it has to be checked
  // for here before going on.
  if (HasFatalFailure()) return;
  // The lambda captures this fixture, which is why TearDown must replace the emitters before the
  // fixture is destroyed.
  streaming::set_projection_emitters({[this](const std::string& thread_id) -> std::optional<std::string> {
                                        emitted_threads_.push_back(thread_id);
                                        return std::nullopt;
                                      },
                                      {}});
}

void CompressionTest::TearDown() { streaming::set_projection_emitters({}); }

RunRecord CompressionTest::make_run(const std::string& id, const std::optional<std::string>& thread_id,
                                    std::string_view status, std::optional<std::string> parent, json::Json snapshot) {
  // The counter is shared by all tests in the process. Seconds wrap at 60, so the 59th run gets
  // :59 and the 60th :00.
  static int created = 0;
  store::NewRun run;
  run.id = id;
  // A child takes its parent's id as its root, and a run without a parent is its own root.
  run.root_run_id = parent.value_or(id);
  run.parent_run_id = parent;
  run.conversation_id = thread_id.value_or("conversation");
  run.thread_id = thread_id;
  run.target_kind = "assistant";
  run.config_snapshot = std::move(snapshot);
  run.status = std::string(status);
  run.task = "task of " + id;
  run.created_at = fmt::format("2026-01-01T00:00:{:02}+00:00", ++created % 60);
  run.updated_at = run.created_at;
  auto stored = store::insert_run(db_, run);
  EXPECT_TRUE(stored.has_value()) << stored.error().text();
  return stored.value_or(RunRecord{});
}

void CompressionTest::store_items(const std::string& run_id, const std::vector<OutputItemRecord>& items) {
  for (const auto& item : items) {
    // Asked for again before each insert, since the row just written moves the next free sequence
    // on.
    auto sequence = store::next_output_item_sequence(db_, run_id);
    ASSERT_TRUE(sequence.has_value());
    store::NewOutputItem row;
    row.id = item.id;
    row.run_id = run_id;
    row.sequence = *sequence;
    row.role = item.role.value_or("user");
    row.content = item.content.value_or(json::Json::array());
    row.created_at = "2026-01-01T00:00:00+00:00";
    auto inserted = store::insert_message_output_item(db_, row);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().text();
  }
}

std::vector<std::string> CompressionTest::event_types() {
  std::vector<std::string> types;
  // GROUP_CONCAT gives NULL when there are no events; COALESCE turns that into an empty string,
  // which yields an empty list below.
  auto joined = text("SELECT COALESCE(GROUP_CONCAT(type, ' '), '') FROM (SELECT type FROM runtime_events "
                     "ORDER BY event_no)");
  std::size_t start = 0;
  while (start < joined.size()) {
    auto end = joined.find(' ', start);
    if (end == std::string::npos) end = joined.size();
    types.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return types;
}

}  // namespace zarvo::runtime::compression::testing
