// Deleting, favouriting and appending audio through the commands: what is
// written, what is refused, and what concurrent calls leave behind.
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "commands/runtime/projection/thread_operations.h"
#include "runtime/store/row_reader.h"
#include "situations.h"
#include "support/temp_dir.h"

namespace zarvo::runtime::projection::testing {
namespace {

namespace fs = std::filesystem;

// Makes the missing parent folders first, since an ofstream creates only the file itself. The
// stream is a temporary, so the file is written and closed by the time this returns.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

class ThreadCommands : public ProjectionTest {
 protected:
  fs::path data() { return *app_->handle().app_data_dir(); }
};

// Attachments lie under two areas, app/attachments and app/message, each as day/thread id. Files
// go into both, and t-plain shares a day folder with t-tools, so removing the whole day instead of
// the thread's folder in it would fail the test.
TEST_F(ThreadCommands, DeletionRemovesRowsThenTheThreadsOwnAttachmentFolders) {
  seed_tools(*this);
  seed_plain_chat(*this);
  touch(data() / "app/attachments/2026-01-01/t-tools/a.png");
  touch(data() / "app/message/2026-01-02/t-tools/sub/b.txt");
  touch(data() / "app/attachments/2026-01-01/t-plain/keep.png");

  // The expected count takes in files and subfolders inside the thread's folders but not those
  // folders themselves: 1 under attachments plus 2 under message gives 3.
  auto got = call("runtime_delete_thread", Json{{"input", {{"threadId", "t-tools"}}}});
  ASSERT_TRUE(got) << got.error();
  // a.png, sub and sub/b.txt.
  EXPECT_EQ(got->text, R"({"threadId":"t-tools","deletedRunCount":1,"deletedAttachmentCount":3})");
  EXPECT_FALSE(fs::exists(data() / "app/attachments/2026-01-01/t-tools"));
  EXPECT_FALSE(fs::exists(data() / "app/message/2026-01-02/t-tools"));
  EXPECT_TRUE(fs::exists(data() / "app/attachments/2026-01-01/t-plain/keep.png"));
  EXPECT_EQ(text("SELECT COUNT(*) FROM runs WHERE thread_id = 't-tools'"), "0");
  EXPECT_EQ(call("runtime_get_thread_list_entry", Json{{"threadId", "t-tools"}})->text, "null");
}

// A link planted where an attachment area or a day folder stands is not
// followed: the thread's folder of the same name behind it is neither counted
// nor removed, and the real ones beside it still go.
TEST_F(ThreadCommands, DeletionFollowsNoLinkOutOfTheDataFolder) {
  seed_tools(*this);
  zarvo::testing::TempDir outside;
  // Each outside tree copies the layout below the link that will lead to it. The area link
  // replaces app/message, so a day folder comes next; the day link replaces a day, so the thread's
  // folder comes at once.
  touch(outside.path() / "area/2026-01-03/t-tools/kept-by-area.txt");
  touch(outside.path() / "day/t-tools/kept-by-day.txt");
  // Making a symlink does not create its parent, so app must exist first. Likewise the touch of
  // a.png below creates app/attachments before the day link is put there.
  fs::create_directories(data() / "app");
  fs::create_directory_symlink(outside.path() / "area", data() / "app/message");
  touch(data() / "app/attachments/2026-01-01/t-tools/a.png");
  fs::create_directory_symlink(outside.path() / "day", data() / "app/attachments/2026-01-02");

  auto got = call("runtime_delete_thread", Json{{"input", {{"threadId", "t-tools"}}}});
  ASSERT_TRUE(got) << got.error();
  // Only a.png counts. Following one of the links would raise the count to 2, following both to 3.
  EXPECT_EQ(got->text, R"({"threadId":"t-tools","deletedRunCount":1,"deletedAttachmentCount":1})");
  EXPECT_FALSE(fs::exists(data() / "app/attachments/2026-01-01/t-tools"));
  EXPECT_TRUE(fs::exists(outside.path() / "area/2026-01-03/t-tools/kept-by-area.txt"));
  EXPECT_TRUE(fs::exists(outside.path() / "day/t-tools/kept-by-day.txt"));
}

// Deleting a thread, through the runtime's command or the conversations'
// one, leaves neither its view stamp nor the version kept with it, though the
// deletes of its rows (its older messages' last) each draw it a stamp again;
// another thread's stay.
struct ThreadDelete {
  const char* command;
  // JSON text rather than a Json value, because the two commands take different shapes: one wants
  // threadId inside input, the other a top-level uuid.
  const char* args;  // of the thread "t-tools"
};

// GoogleTest finds this by argument lookup and prints the command's name in failures; without it
// the parameter would show as raw bytes, which here are pointers.
void PrintTo(const ThreadDelete& d, std::ostream* out) { *out << d.command; }

class ThreadDeletion : public ThreadCommands, public ::testing::WithParamInterface<ThreadDelete> {};

TEST_P(ThreadDeletion, LeavesNoViewStampNorKeptVersionOfTheThread) {
  seed_tools(*this);
  seed_plain_chat(*this);
  legacy_message("m-old", "t-tools", "user", "Before", 0);
  for (const char* thread : {"t-tools", "t-plain"}) {
    ASSERT_TRUE(call("runtime_get_thread_window", Json{{"input", {{"threadId", thread}}}}));
  }
  auto rows = [&](const char* table, const char* thread) {
    return text(fmt::format("SELECT COUNT(*) FROM {} WHERE thread_id = '{}'", table, thread));
  };
  const char* tables[] = {"thread_view_stamps", "thread_view_versions"};
  // Checks that both rows exist before the delete. Without this the zero counts afterwards would
  // also pass for a thread that never had a stamp or a kept version.
  for (const char* table : tables) EXPECT_EQ(rows(table, "t-tools"), "1") << table;
  auto deleted = call(GetParam().command, Json::parse(GetParam().args));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(text("SELECT COUNT(*) FROM messages WHERE conversation_uuid = 't-tools'"), "0");
  for (const char* table : tables) {
    EXPECT_EQ(rows(table, "t-tools"), "0") << table;
    EXPECT_EQ(rows(table, "t-plain"), "1") << table;
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, ThreadDeletion,
                         ::testing::Values(ThreadDelete{"runtime_delete_thread", R"({"input":{"threadId":"t-tools"}})"},
                                           ThreadDelete{"delete_conversation", R"({"uuid":"t-tools"})"}),
                         [](const auto& info) { return std::string(info.param.command); });

// A long answer read once is kept parsed by its text; deleting its thread
// must not leave that text in memory.
TEST_F(ThreadCommands, DeletionDropsTheThreadsTextsKeptParsed) {
  seed_plain_chat(*this);
  run({.id = "r-long", .thread = "t-plain", .initiating_message = "u1", .created = 6, .updated = 7, .completed = 7});
  // 96 * 1024 is 98,304 characters. The kept parse is looked up by the column's text, so the
  // checks dump this same value again to get the stored text.
  const Json answer = Json::array({Json{{"type", "text"}, {"text", std::string(96 * 1024, 'z')}}});
  item("a-long", "r-long", "assistant", answer, 7, 1);
  ASSERT_TRUE(call("runtime_get_thread_projection", Json{{"threadId", "t-plain"}}));
  // Must hold before the delete, or the final check would pass without the delete having dropped
  // anything.
  ASSERT_TRUE(store::parsed_column_text_kept(json::dump(answer))) << "the projection's read keeps the long text";

  ASSERT_TRUE(call("runtime_delete_thread", Json{{"input", {{"threadId", "t-plain"}}}}));
  EXPECT_FALSE(store::parsed_column_text_kept(json::dump(answer)));
}

TEST_F(ThreadCommands, DeletionRefusesIdsThatAreNotPlainAndTouchesNothing) {
  seed_plain_chat(*this);
  touch(data() / "app/attachments/2026-01-01/t-plain/keep.png");
  // Joined to a day folder, an empty id or "." would name that whole day and ".." the whole area.
  // Both kinds of slash are refused, wherever the test runs.
  for (const char* id : {"", "..", ".", "../t-plain", "a/b", "a\\b", "2026-01-01/t-plain"}) {
    auto got = call("runtime_delete_thread", Json{{"input", {{"threadId", id}}}});
    ASSERT_FALSE(got) << id;
    // The {:?} format quotes and escapes the id, so the id a\b appears in the message as "a\\b"
    // and the empty one as "".
    EXPECT_EQ(got.error(), fmt::format("invalid thread id for attachment deletion: {:?}", std::string(id)));
  }
  EXPECT_TRUE(fs::exists(data() / "app/attachments/2026-01-01/t-plain/keep.png"));
  EXPECT_TRUE(fs::exists(data() / "app/attachments"));
  // The conversation row is still there, so a refused id stops the command before its rows are
  // deleted too, not just before the folders.
  EXPECT_EQ(text("SELECT COUNT(*) FROM conversations"), "1");
}

// Here the thread's own folder is the link, not a folder above it. The deletion still succeeds and
// removes the run, but counts nothing, and the link's target keeps its file.
TEST_F(ThreadCommands, AFolderThatLeadsOutsideTheRootIsNeverRemoved) {
  seed_plain_chat(*this);
  zarvo::testing::TempDir outside;
  touch(outside.path() / "precious.txt");
  fs::create_directories(data() / "app/attachments/2026-01-01");
  fs::create_directory_symlink(outside.path(), data() / "app/attachments/2026-01-01/t-plain");

  auto got = call("runtime_delete_thread", Json{{"input", {{"threadId", "t-plain"}}}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->text, R"({"threadId":"t-plain","deletedRunCount":1,"deletedAttachmentCount":0})");
  EXPECT_TRUE(fs::exists(outside.path() / "precious.txt"));
}

TEST_F(ThreadCommands, AFailedDeletionKeepsTheAttachmentFiles) {
  seed_plain_chat(*this);
  touch(data() / "app/attachments/2026-01-01/t-plain/a.png");
  // In SQLite, ABORT undoes only the failing statement and leaves the transaction open, so deletes
  // made earlier in it come back only if the command rolls back. The trigger's text is also the
  // error the command returns.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON conversations BEGIN SELECT RAISE(ABORT, 'refused'); END");

  auto got = call("runtime_delete_thread", Json{{"input", {{"threadId", "t-plain"}}}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "refused");
  // The rows are rolled back and the files, which go only after the commit, stay.
  EXPECT_EQ(text("SELECT COUNT(*) FROM runs WHERE thread_id = 't-plain'"), "1");
  EXPECT_TRUE(fs::exists(data() / "app/attachments/2026-01-01/t-plain/a.png"));
}

TEST_F(ThreadCommands, FavouriteOrdersAreNeverSharedNorReused) {
  for (int i = 0; i < 8; ++i) conversation(fmt::format("c{}", i), "n", i);
  // ASSERT_TRUE needs a function returning void and leaves only this lambda, so a failed call does
  // not stop the test itself.
  auto favourite = [&](const std::string& id, bool on) {
    auto got = call("runtime_update_thread_metadata", Json{{"input", {{"threadId", id}, {"isFavorite", on}}}});
    ASSERT_TRUE(got) << got.error();
  };
  favourite("c0", true);
  favourite("c1", true);
  favourite("c0", false);
  favourite("c2", true);
  // c0 took 0 and c1 took 1. With c0 off again, c2 gets 2, one above the highest. Numbering by the
  // count of favourites would give c2 the 1 that c1 holds.
  EXPECT_EQ(text("SELECT group_concat(uuid || '=' || IFNULL(favorite_order, '-'), ' ') FROM "
                 "(SELECT * FROM conversations WHERE uuid IN ('c0', 'c1', 'c2') ORDER BY uuid)"),
            "c0=- c1=1 c2=2");

  // Five threads favoured at once get five different orders.
  std::vector<std::thread> threads;
  // i is captured by value because the loop goes on changing it while the threads run.
  for (int i = 3; i < 8; ++i) threads.emplace_back([&, i] { favourite(fmt::format("c{}", i), true); });
  for (auto& t : threads) t.join();
  // c1 to c7 are favourites now, c0 is not. Seven distinct orders with a maximum of 7 means
  // exactly 1 to 7, so no concurrent call shared or skipped a number.
  EXPECT_EQ(text("SELECT COUNT(DISTINCT favorite_order) FROM conversations WHERE is_favorite = 1"), "7");
  EXPECT_EQ(text("SELECT MAX(favorite_order) FROM conversations"), "7");
}

TEST_F(ThreadCommands, ConcurrentAudioAppendsKeepEveryPart) {
  seed_plain_chat(*this);
  constexpr int kPerThread = 10;
  // Both threads append to the one output item a1, so an append that read the parts before the
  // other's write and stored them after it would lose a clip. The prefix keeps the audio ids
  // apart: a0 to a9 and b0 to b9.
  auto append = [&](const std::string& prefix) {
    for (int i = 0; i < kPerThread; ++i) {
      Json input{{"outputItemId", "a1"}, {"audioId", fmt::format("{}{}", prefix, i)}, {"source", "recording"},
                 {"hostPath", "/r.wav"}, {"mimeType", "audio/wav"}, {"size", 1}};
      auto got = call("runtime_append_audio_part_to_output_item", Json{{"input", input}});
      ASSERT_TRUE(got) << got.error();
    }
  };
  std::thread a(append, "a"), b(append, "b");
  a.join();
  b.join();
  // The answer's text part and every clip: no append overwrote another.
  EXPECT_EQ(text("SELECT json_array_length(content_json) FROM output_items WHERE id = 'a1'"),
            std::to_string(1 + 2 * kPerThread));
}

// A bare string has no list to append to, so it must first become a text part, with the audio part
// after it. The comparison is of the exact stored text, including its alphabetical key order.
TEST_F(ThreadCommands, AudioOnABareTextAnswerKeepsItsText) {
  seed_compression(*this);  // the answer "Summary." is stored as a bare text
  Json input{{"outputItemId", "a5"}, {"audioId", "au"}, {"source", "tts"}, {"hostPath", "/t.wav"},
             {"mimeType", "audio/wav"}, {"size", 3}, {"duration", 1.4}, {"transcription", "Summary."}};
  ASSERT_TRUE(call("runtime_append_audio_part_to_output_item", Json{{"input", input}}));
  EXPECT_EQ(text("SELECT content_json FROM output_items WHERE id = 'a5'"),
            R"([{"text":"Summary.","type":"text"},{"audio":{"duration":1.4,"hostPath":"/t.wav","id":"au",)"
            R"("mimeType":"audio/wav","size":3,"source":"tts","transcription":"Summary."},"type":"audio"}])");
  // Duration and transcription are left out here, as in the appends above that succeed, so the
  // error concerns the unknown item and not the input.
  auto missing = call("runtime_append_audio_part_to_output_item",
                      Json{{"input", Json{{"outputItemId", "nope"}, {"audioId", "au"}, {"source", "tts"},
                                          {"hostPath", "/t.wav"}, {"mimeType", "audio/wav"}, {"size", 3}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "output item not found: Query returned no rows");
}

}  // namespace
}  // namespace zarvo::runtime::projection::testing
