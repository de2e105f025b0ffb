// The storage steps behind acknowledgement, audio parts and new threads:
// whole or not at all, and answered once stored.
#include "run_control_fixture.h"

namespace zarvo::commands::runtime::run_control::testing {
namespace {

class ThreadStorageSteps : public RunControlTest {
 protected:
  // Another run of the thread whose stored configuration no longer parses:
  // every projection of the thread fails to build from here on.
  void break_thread_projection(const std::string& thread) {
    run(RunSeed{.id = "broken", .thread = thread, .created = 30});
    exec("UPDATE runs SET config_snapshot_json = '{not json' WHERE id = 'broken'");
  }
  std::string audio(const std::string& item) {
    return answer("runtime_append_audio_part_to_output_item",
                  Json{{"outputItemId", item}, {"audioId", "au1"}, {"source", "recording"}, {"hostPath", "/r.wav"},
                       {"mimeType", "audio/wav"}, {"size", 12}});
  }
};

TEST_F(ThreadStorageSteps, ANewThreadWhoseResourcesCannotBeStoredIsNotLeftBehind) {
  exec("CREATE TRIGGER refuse BEFORE UPDATE OF active_resources ON conversations "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(answer("runtime_create_thread",
                   Json{{"name", "N"}, {"assistantUuid", "a"}, {"activeResourcesJson", "[\"doc\"]"}}),
            "error: failed to persist runtime thread resources: refused");
  EXPECT_EQ(text("SELECT COUNT(*) FROM conversations"), "0");
  auto created = answer("runtime_create_thread", Json{{"name", "N"}, {"assistantUuid", "a"}});
  EXPECT_TRUE(created.starts_with("{")) << created;
  EXPECT_EQ(text("SELECT name || ' ' || IFNULL(active_resources, 'none') FROM conversations"), "N none");
}

TEST_F(ThreadStorageSteps, AnAudioPartJoinsContentThatWasNotAList) {
  seed_two_turns();
  exec(R"(UPDATE output_items SET content_json = '{"type":"image","url":"i"}' WHERE id = 'u1')");
  EXPECT_EQ(audio("u1"), "null");
  EXPECT_EQ(text("SELECT content_json FROM output_items WHERE id = 'u1'"),
            R"([{"type":"image","url":"i"},{"audio":{"duration":null,"hostPath":"/r.wav","id":"au1",)"
            R"("mimeType":"audio/wav","size":12,"source":"recording","transcription":null},"type":"audio"}])");
}

// Both changes are stored before the projection is built; an error answer
// would make the page send them again.
TEST_F(ThreadStorageSteps, AFailedProjectionAfterTheChangeStillAnswersTheChange) {
  seed_two_turns();
  break_thread_projection("t1");
  EXPECT_EQ(audio("u1"), "null");
  EXPECT_EQ(text("SELECT COUNT(*) FROM output_items WHERE id = 'u1' AND content_json LIKE '%au1%'"), "1");
  auto ack = answer("runtime_ack_thread_completion", Json{{"threadId", "t1"}});
  EXPECT_TRUE(ack.ends_with(R"("acknowledged":true})")) << ack;
  EXPECT_EQ(text("SELECT runtime_seen_completed_run_id FROM conversations WHERE uuid = 't1'"), "r2");
  EXPECT_EQ(answer("runtime_edit_user_message", Json{{"messageId", "u1"}, {"text", "E"}}),
            R"({"messageId":"u1","runId":"r1","threadId":"t1"})");
}

}  // namespace
}  // namespace zarvo::commands::runtime::run_control::testing
