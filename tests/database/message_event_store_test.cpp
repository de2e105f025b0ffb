// The message event store: rows, ordering, replacement, trimming, skipped
// rows, the next-seq append, and the developer-log entries.
#include <gtest/gtest.h>

#include "database/sqlite.h"
#include "dev_logger/dev_log_test_support.h"
#include "storage/message_event_store.h"
#include "support/temp_dir.h"

namespace zarvo::storage {
namespace {

using namespace database;

// The store functions take no connection, so they depend on the application database that SetUp
// opens in a temporary folder. Googletest builds a new fixture for each test, which gives every
// test its own folder and log scope. Tests then compare events through their written JSON and look
// for expected titles in the developer log.
class EventStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(open_app_db(dir_.path()));
  }

  // Titles (and payloads) of the developer-log entries so far.
  std::vector<std::pair<std::string, std::optional<std::string>>> log() {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    // Entries are copied out inside the callback, so the result does not depend on the logger
    // afterwards. A null logger ends the loop at once and gives an empty list.
    dev_logger::read_dev_logger([&](const dev_logger::DevLogger* logger) {
      for (std::size_t i = 0; logger && i < logger->size(); ++i) {
        out.emplace_back(logger->at(i)->title, logger->at(i)->payload);
      }
    });
    return out;
  }

  // The fixed timestamp keeps the written form, and so the logged payload length, predictable.
  static MessageEvent text(std::uint64_t seq, std::string body) { return TextEvent{{seq, 1000}, std::move(body)}; }

  static std::string written(const std::vector<MessageEvent>& events) {
    std::string out;
    for (const auto& e : events) out += write_message_event(e) + "\n";
    return out;
  }

  testing::TempDir dir_;
  dev_logger::ScopedDevLog dev_log_;
};

TEST_F(EventStoreTest, AppendsOrdersBySeqAndReplacesTheSameSeq) {
  // A message without events is an empty list, not an error, and the load is still logged.
  auto empty = fetch_message_events("m");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(log().back().first, "[EventStore] Loading 0 events for message='m'");

  // Appended as 5, 1, 3 so that reading back 1, 3, 5 can only come from sorting.
  for (auto seq : {5, 1, 3}) ASSERT_TRUE(append_message_event("m", text(seq, "t" + std::to_string(seq))));
  // Taken before seq 1 is written again, to show below that the row was updated in place and not
  // deleted and inserted anew.
  auto first_id = select_message_event_rows("m")->front().id;
  ASSERT_TRUE(append_message_event("m", text(1, "again")));
  // The same seq under another message must neither replace nor be replaced, since a row is
  // identified by message and seq together.
  ASSERT_TRUE(append_message_event("other", text(1, "elsewhere")));

  auto events = fetch_message_events("m");
  ASSERT_TRUE(events);
  EXPECT_EQ(written(*events),
            "{\"type\":\"text\",\"seq\":1,\"timestamp\":1000,\"text\":\"again\"}\n"
            "{\"type\":\"text\",\"seq\":3,\"timestamp\":1000,\"text\":\"t3\"}\n"
            "{\"type\":\"text\",\"seq\":5,\"timestamp\":1000,\"text\":\"t5\"}\n");
  auto rows = select_message_event_rows("m");
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->front().id, first_id);  // the replaced row keeps its id
  EXPECT_EQ(rows->front().event_type, "text");
  auto titles = log();
  EXPECT_NE(std::find_if(titles.begin(), titles.end(),
                         [](auto& t) {
                           // The length is that of the whole written JSON, not of the text: 15 for
                           // the type part, 8 for seq, 17 for the timestamp and 15 for
                           // `"text":"again"}` make 55.
                           return t.first ==
                                  "[EventStore] Appending event type='text' seq=1 for message='m' (payload_len=55)";
                         }),
            titles.end());

  // The result is the number of rows removed, so a repeated delete gives 0 and is no failure. The
  // other message keeps its event.
  EXPECT_EQ(delete_message_event_rows("m"), 3u);
  EXPECT_EQ(delete_message_event_rows("m"), 0u);
  EXPECT_TRUE(fetch_message_events("m")->empty());
  EXPECT_EQ(fetch_message_events("other")->size(), 1u);
}

TEST_F(EventStoreTest, RowsThatNoLongerReadAreSkippedUnlessNoneReads) {
  ASSERT_TRUE(append_message_event("m", text(0, "ok")));
  // The payload is 625 bytes long, enough to pass the 500 bytes that the log entry keeps.
  std::string long_payload = R"({"type":"bogus","pad":")" + std::string(600, 'x') + "\"}";
  // Written as a raw row, because an event of an unknown kind cannot be built as a MessageEvent.
  ASSERT_TRUE(upsert_message_event_row("m", 1, "bogus", 1, long_payload));
  auto some = fetch_message_events("m");
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 1u);
  auto entries = log();
  auto parse_error = std::find_if(entries.begin(), entries.end(),
                                  [](auto& e) { return e.first.starts_with("[EventStore] PARSE ERROR"); });
  ASSERT_NE(parse_error, entries.end());
  EXPECT_TRUE(parse_error->first.starts_with("[EventStore] PARSE ERROR for message='m' event #1: unknown variant `bogus`"));
  EXPECT_EQ(parse_error->second, long_payload.substr(0, 500) + "...[truncated]");
  // The summary comes after the entries for single rows, so it is the last one in the log.
  EXPECT_EQ(entries.back().first, "[EventStore] 1 events failed to parse for message='m'. Successfully loaded: 1");

  // With no readable row left the fetch fails instead of returning an empty list, so a caller can
  // tell damaged data from no data. This payload lacks `timestamp` as well, but the kind's own
  // field `text` is the one reported.
  ASSERT_TRUE(upsert_message_event_row("only", 0, "text", 1, R"({"type":"text","seq":0})"));
  auto none = fetch_message_events("only");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Failed to parse 1 event(s): Event #0: missing field `text`");
}

TEST_F(EventStoreTest, TrimsLongTextsAndEncodedDataBeforeStoring) {
  auto marker = [](std::size_t n) { return omitted_marker(n); };
  std::string big(32769, 'a');
  std::string accented(32769, 'a');
  // The two-byte é makes this 32770 bytes. The marker expected below says 32769, which shows that
  // lengths are counted in characters.
  accented.replace(0, 1, "\xc3\xa9");  // still 32769 characters, one more byte
  // Each entry tries one rule. `base64` and `BlobUrl` are replaced however short they are,
  // `Content` is cut at 5000 characters while 4096 still fit, and other strings are cut at 32769.
  // The capitalised keys show that spelling in another case is matched too, and the nested array
  // that trimming goes into children.
  json::Json input = {{"base64", "abc"},
                      {"Content", std::string(5000, 'c')},
                      {"content", std::string(4096, 'c')},
                      {"nested", json::Json::array({json::Json{{"BlobUrl", "blob:x"}}, big})},
                      {"text", accented},
                      {"n", 5}};
  MessageEvent call = ToolCallEvent{{1, 2}, "id", "tool", "srv", input, 0, std::nullopt, std::nullopt};
  auto trimmed = trim_event_for_storage(call);
  const auto& got = std::get<ToolCallEvent>(trimmed.event).input;
  EXPECT_EQ(got["base64"], marker(3));
  EXPECT_EQ(got["Content"], marker(5000));
  EXPECT_EQ(got["content"], std::string(4096, 'c'));
  EXPECT_EQ(got["nested"][0]["BlobUrl"], marker(6));
  EXPECT_EQ(got["nested"][1], marker(32769));
  EXPECT_EQ(got["text"], marker(32769));
  EXPECT_EQ(got["n"], 5);
  // The argument is unchanged; a top-level string only has the length limit.
  EXPECT_EQ(std::get<ToolCallEvent>(call.event).input["base64"], "abc");
  // At 4097 characters this string is far below the general limit. With no key above it, the
  // stricter `content` rule does not apply.
  MessageEvent plain = ToolCallEvent{{1, 2}, "id", "tool", "srv", std::string(4097, 'x'), 0, {}, {}};
  EXPECT_EQ(std::get<ToolCallEvent>(trim_event_for_storage(plain).event).input, std::string(4097, 'x'));

  // Goes through append and fetch, which shows that append trims by itself. An empty file content
  // stays empty and does not become a marker for 0 characters.
  MessageEvent request = PythonExecutionRequestEvent{
      {1, 2}, "p", "m", "c", "code", {}, {{"a.bin", std::string(1000, 'Q')}, {"empty", ""}}, 0, {}};
  ASSERT_TRUE(append_message_event("m", request));
  auto stored = fetch_message_events("m");
  const auto& files = std::get<PythonExecutionRequestEvent>(stored->front().event).files;
  EXPECT_EQ(files[0].base64_content, marker(1000));
  EXPECT_EQ(files[1].base64_content, "");

  // Output files are treated differently from input files: their content and blob URL are left out
  // altogether, while name, path and MIME type stay. Inside `result`, even the one-character
  // `data` becomes a marker.
  MessageEvent response = PythonExecutionResponseEvent{
      {2, 3}, "p", true, big, "short", json::Json{{"data", "x"}}, std::nullopt,
      {PythonOutputFile{"f", "/p", "Y29udGVudA==", "text/plain", "blob:1"}}, 9};
  EXPECT_EQ(write_message_event(trim_event_for_storage(response)),
            R"({"type":"python_execution_response","seq":2,"timestamp":3,"id":"p","success":true,"stdout":")" +
                marker(32769) + R"(","stderr":"short","result":{"data":")" + marker(1) +
                R"("},"outputFiles":[{"name":"f","path":"/p","mimeType":"text/plain"}],"duration":9})");

  // The free-form error context follows the same key rules, so ten characters under `data` are
  // replaced.
  MessageEvent error = ErrorEvent{{1, 2}, "m", std::nullopt, false, json::Json{{"data", "secret-ish"}}};
  EXPECT_EQ(std::get<ErrorEvent>(trim_event_for_storage(error).event).context.value()["data"], marker(10));
}

// A second Python run in the same message must not overwrite the first run's
// events nor the page's events at low seq numbers.
TEST_F(EventStoreTest, NextSeqAppendNeverReplacesStoredEvents) {
  ASSERT_TRUE(append_message_event("m", text(0, "page 0")));
  ASSERT_TRUE(append_message_event("m", text(1, "page 1")));
  for (int run = 0; run < 2; ++run) {
    // Built with seq 0 on purpose: stored under that number it would replace "page 0".
    MessageEvent request = PythonExecutionRequestEvent{{0, 2}, "p", "m", "c", "code", {}, {}, 0, {}};
    auto request_seq = append_message_event_with_next_seq("m", request);
    ASSERT_TRUE(request_seq) << request_seq.error();
    // The chosen seq is also written into the caller's event, so the event in memory agrees with
    // the stored row.
    EXPECT_EQ(request.base().seq, *request_seq);
    MessageEvent response = PythonExecutionResponseEvent{{0, 3}, "p", true, {}, {}, {}, {}, {}, 1};
    auto response_seq = append_message_event_with_next_seq("m", response);
    ASSERT_TRUE(response_seq);
    EXPECT_GT(*response_seq, *request_seq);
  }
  auto events = fetch_message_events("m");
  ASSERT_EQ(events->size(), 6u);
  std::vector<std::uint64_t> seqs;
  for (auto& e : *events) seqs.push_back(e.base().seq);
  // The page holds 0 and 1, the first run takes 2 and 3, and the second takes 4 and 5.
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(std::get<TextEvent>((*events)[0].event).text, "page 0");
  MessageEvent first = PythonExecutionRequestEvent{{0, 2}, "p", "fresh", "c", "", {}, {}, 0, {}};
  // Without stored events the numbering starts at 0.
  EXPECT_EQ(append_message_event_with_next_seq("fresh", first), 0u);
}

TEST_F(EventStoreTest, LegacyIdsAreTheConversationsMessagesWithEventsByCreation) {
  auto c = open_app_db_connection();
  // `tie-b` and `tie-a` share a creation time and are inserted against alphabetical order, so the
  // expected result shows that ties are not sorted by uuid.
  ASSERT_TRUE(c->exec(R"(
    INSERT INTO conversations (uuid, name, assistant_uuid, created_at, updated_at) VALUES ('c', 'n', 'a', 't', 't');
    INSERT INTO messages (uuid, conversation_uuid, role, content, assistant_uuid, created_at, updated_at) VALUES
      ('late', 'c', 'assistant', '"x"', 'a', '2026-01-02', 't'),
      ('tie-b', 'c', 'assistant', '"x"', 'a', '2026-01-01', 't'),
      ('tie-a', 'c', 'assistant', '"x"', 'a', '2026-01-01', 't'),
      ('quiet', 'c', 'assistant', '"x"', 'a', '2026-01-01', 't');
  )"));
  // `quiet` gets no events and `orphan` has no message row, so neither may be listed. Two events
  // per message check that each id comes back once.
  for (const char* id : {"late", "tie-a", "tie-b", "orphan"}) {
    ASSERT_TRUE(append_message_event(id, text(0, "a")));
    ASSERT_TRUE(append_message_event(id, text(1, "b")));
  }
  EXPECT_EQ(list_message_ids_with_events("c"), (std::vector<std::string>{"tie-b", "tie-a", "late"}));
  EXPECT_EQ(list_message_ids_with_events("none"), std::vector<std::string>{});
  // Deleting a message leaves its events; the store's delete removes them.
  ASSERT_TRUE(c->exec("DELETE FROM messages WHERE uuid = 'late'"));
  // Both events outlive their message, so code that deletes a message has to clear its events
  // separately.
  EXPECT_EQ(select_message_event_rows("late")->size(), 2u);
}

}  // namespace
}  // namespace zarvo::storage
