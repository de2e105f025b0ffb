// Through a real `zarvo --headless` process: a fresh data folder gets the full
// schema, a second start changes nothing, and the four event commands answer.
#include <gtest/gtest.h>

#include "database/sqlite.h"
#include "support/bridge_process.h"
#include "support/temp_dir.h"

namespace zarvo::database {
namespace {

using json::Json;
using testing::BridgeProcess;

// The tests open this file themselves, so the path must match where the process puts its database
// when started with this home folder.
std::filesystem::path db_file(const testing::TempDir& home) {
  return home.path() / "data" / "app.zarvo.desktop" / "db" / "app.db";
}

// Dumps the schema as one line per object: type, name and SQL text. Opening read-only means the
// check cannot alter the file it inspects, and sorting by name lets two dumps be compared as plain
// strings.
std::string schema_text(const std::filesystem::path& file) {
  auto c = Connection::open(file.string(), open_flags::READ_ONLY);
  EXPECT_TRUE(c) << c.error().text();
  std::string out;
  // SQLite stores a NULL sql for automatic indexes, and `||` with NULL gives NULL, so COALESCE
  // keeps the type and name of such rows.
  auto st = c->prepare("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
  while (st && st->step() == StepResult::Row) out += *st->get<std::string>(0) + "\n";
  return out;
}

// One raw answer line for a call, so the byte order of keys can be checked.
std::string raw_call(BridgeProcess& zarvo, int id, const std::string& cmd, const Json& args) {
  zarvo.send_line(json::dump(Json{{"id", id}, {"cmd", cmd}, {"args", args}}));
  while (auto line = zarvo.read_line()) {
    // Lines that do not answer this call are skipped. The comma after the id keeps id 1 from
    // matching an answer to id 10.
    if (line->starts_with("{\"id\":" + std::to_string(id) + ",")) return *line;
  }
  return "no answer";
}

TEST(EndToEnd, FreshStartSecondStartAndTheEventCommands) {
  testing::TempDir home;
  std::string first_schema;
  {
    BridgeProcess zarvo(home.path());
    // Seq 2 is logged before seq 1, so the later read proves ordering by seq rather than by
    // arrival. The unknown key `x` is accepted here and is absent when the event is read back.
    EXPECT_EQ(raw_call(zarvo, 1, "log_message_event",
                       {{"messageId", "m1"},
                        {"event", {{"timestamp", 7}, {"seq", 2}, {"type", "text"}, {"text", "hello"}, {"x", 1}}}}),
              R"({"id":1,"ok":null})");
    EXPECT_EQ(raw_call(zarvo, 2, "log_message_event",
                       {{"messageId", "m1"}, {"event", {{"type", "clear_text"}, {"seq", 1}, {"timestamp", 6}}}}),
              R"({"id":2,"ok":null})");
    EXPECT_EQ(raw_call(zarvo, 3, "get_message_events", {{"messageId", "m1"}}),
              R"({"id":3,"ok":[{"type":"clear_text","seq":1,"timestamp":6},)"
              R"({"type":"text","seq":2,"timestamp":7,"text":"hello"}]})");
    EXPECT_EQ(raw_call(zarvo, 4, "log_message_event", {{"messageId", "m1"}, {"event", {{"seq", 1}}}}),
              R"({"id":4,"error":"invalid args `event` for command `log_message_event`: missing field `type`"})");
    EXPECT_EQ(raw_call(zarvo, 5, "get_legacy_message_ids", {{"conversationUuid", "none"}}), R"({"id":5,"ok":[]})");
    EXPECT_EQ(raw_call(zarvo, 6, "delete_message_events", {{"messageId", "m1"}}), R"({"id":6,"ok":null})");
    EXPECT_EQ(raw_call(zarvo, 7, "get_message_events", {{"messageId", "m1"}}), R"({"id":7,"ok":[]})");
    EXPECT_EQ(raw_call(zarvo, 8, "delete_message_events", {{"messageId", "never"}}), R"({"id":8,"ok":null})");
    // Closing the input is what ends the process. The schema is read only after it has exited.
    zarvo.close_input();
    EXPECT_EQ(zarvo.wait_exit(), 0);
    first_schema = schema_text(db_file(home));
  }
  // The surrounding spaces match a whole name, so the `messages_fts` line's name cannot stand in
  // for `messages`.
  for (const char* table : {"memories", "conversations", "messages", "message_events", "documents", "artifacts",
                            "linked_folders", "messages_fts", "memories_au"}) {
    EXPECT_NE(first_schema.find(std::string(" ") + table + " "), std::string::npos) << table;
  }
  {
    BridgeProcess zarvo(home.path());
    EXPECT_EQ(zarvo.call("get_message_events", {{"messageId", "m1"}})["ok"], Json::array());
    zarvo.close_input();
    EXPECT_EQ(zarvo.wait_exit(), 0);
    EXPECT_EQ(zarvo.stderr_text().find("Dropping orphaned trigger"), std::string::npos);
  }
  // Compares the SQL text too, so a second start that recreated an object with different wording
  // would fail.
  EXPECT_EQ(schema_text(db_file(home)), first_schema);
}

}  // namespace
}  // namespace zarvo::database
