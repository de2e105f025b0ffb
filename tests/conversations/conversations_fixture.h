#pragma once
// A fresh application database in a temporary folder, with helpers that write
// rows directly so that each test sets up exactly the state it needs.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "database/sqlite.h"
#include "support/temp_dir.h"

namespace zarvo::commands::conversations {

class ConversationsDb : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = database::open_app_db(dir.path());
    ASSERT_TRUE(opened) << opened.error().text();
    auto connection = database::open_app_db_connection();
    ASSERT_TRUE(connection) << connection.error().text();
    db = std::move(*connection);
  }

  void exec(const std::string& sql) {
    auto done = db.exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }

  void add_conversation(const std::string& uuid, const std::string& name = "Chat",
                        const std::string& updated_at = "2025-01-01T00:00:00+00:00", int is_favorite = 0,
                        std::optional<std::int64_t> favorite_order = std::nullopt,
                        std::optional<std::string> parent = std::nullopt, int exclude = 0) {
    auto done = db.execute(
        "INSERT INTO conversations (uuid, name, assistant_uuid, parent_uuid, created_at, updated_at, is_favorite, "
        "favorite_order, exclude_from_history) VALUES (?1, ?2, 'asst', ?3, ?4, ?4, ?5, ?6, ?7)",
        uuid, name, parent, updated_at, is_favorite, favorite_order, exclude);
    ASSERT_TRUE(done) << done.error().text();
  }

  // Leaves the conversation's updated_at as it was (the insert trigger moves
  // it to the message's created_at).
  void add_message(const std::string& uuid, const std::string& conversation,
                   const std::string& created_at = "2025-01-01T00:00:00+00:00", const std::string& plain = "",
                   const std::string& role = "user", std::optional<std::string> files = std::nullopt) {
    auto before = text("SELECT updated_at FROM conversations WHERE uuid = '" + conversation + "'");
    auto done = db.execute(
        "INSERT INTO messages (uuid, conversation_uuid, role, content, plain_text_content, assistant_uuid, "
        "created_at, updated_at, files) VALUES (?1, ?2, ?3, ?4, ?4, 'asst', ?5, ?5, ?6)",
        uuid, conversation, role, plain, created_at, files);
    ASSERT_TRUE(done) << done.error().text();
    db.execute("UPDATE conversations SET updated_at = ?1 WHERE uuid = ?2", before, conversation);
  }

  // The first column of the first row as text ("NULL" for NULL).
  std::string text(const std::string& sql) {
    auto value = db.query_row(sql, [](const database::Statement& s) -> database::DbResult<std::string> {
      if (s.column_is_null(0)) return std::string("NULL");
      if (s.column_type(0) == database::ColumnType::Integer) return std::to_string(*s.get<std::int64_t>(0));
      return s.get<std::string>(0);
    });
    return value ? *value : "error: " + value.error().text();
  }

  std::int64_t count(const std::string& sql) { return std::stoll(text(sql)); }

  // Message ids whose full-text entry matches `expression`.
  std::string fts_ids(const std::string& expression) {
    return text("SELECT COALESCE(GROUP_CONCAT(uuid), '') FROM (SELECT m.uuid FROM messages_fts f JOIN messages m "
                "ON m.rowid = f.rowid WHERE messages_fts MATCH '" + expression + "' ORDER BY m.uuid)");
  }

  testing::TempDir dir;
  database::Connection db;
};

}  // namespace zarvo::commands::conversations
