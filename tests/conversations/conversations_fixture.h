#pragma once
// A fresh application database in a temporary folder, with helpers that write
// rows directly so that each test sets up exactly the state it needs.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/app_db_fixture.h"

namespace zarvo::commands::conversations {

class ConversationsDb : public testing::AppDbTest {
 public:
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

  // Message ids whose full-text entry matches `expression`.
  std::string fts_ids(const std::string& expression) {
    return text("SELECT COALESCE(GROUP_CONCAT(uuid), '') FROM (SELECT m.uuid FROM messages_fts f JOIN messages m "
                "ON m.rowid = f.rowid WHERE messages_fts MATCH '" + expression + "' ORDER BY m.uuid)");
  }

};

}  // namespace zarvo::commands::conversations
