/*
 * Pins the exact JSON text that the thread command records read and write, so a changed key name,
 * key order, default or error message fails a test. Input records go through reread: the text is
 * parsed, read into the record type and written out again, and either that text or the reader's
 * error is compared with a table row. Result records are built in memory instead and passed
 * straight to the writer. The last test checks how two flags choose a message source. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "commands/runtime/thread_command_inputs.h"
#include "commands/runtime/thread_command_results.h"
#include "commands/runtime/thread_summary_projection.h"
#include "commands/runtime/thread_window.h"
#include "record_test_support.h"

namespace zarvo::commands::runtime {
namespace {

using testing::ErrorCase;
using testing::GoldenCase;
using testing::reread;

// Inputs are never written back by the system; writing them here only makes
// what was read visible in one comparable text.
TEST(ThreadCommandInputs, ReadByTheirTables) {
  // Absent optional keys come back as explicit nulls, so a row giving just threadId still lists
  // the whole record. Arrays fill fields by position: ["t1",null,20] becomes threadId,
  // beforeCursor and limit. Values are not judged here: a limit of -3 and an empty cursor pass
  // through unchanged. In the audio row, size 18446744073709551615 is 2^64-1 and must survive
  // without rounding, while duration 3 is read as floating point and so comes back as 3.0.
  const GoldenCase cases[] = {
      {"metadata with only threadId", reread<UpdateThreadMetadataInput>, R"({"threadId":"t1"})",
       R"({"threadId":"t1","name":null,"isFavorite":null,"excludeFromHistory":null,"assistantUuid":null,"activeResourcesJson":null})"},
      {"metadata, every key", reread<UpdateThreadMetadataInput>,
       R"({"threadId":"t1","name":"N","isFavorite":true,"excludeFromHistory":false,"assistantUuid":"a","activeResourcesJson":"[1]"})",
       ""},
      {"window as array", reread<GetThreadWindowInput>, R"(["t1",null,20])",
       R"({"threadId":"t1","beforeCursor":null,"limit":20})"},
      {"negative limit", reread<GetThreadWindowInput>, R"({"threadId":"t1","limit":-3})",
       R"({"threadId":"t1","beforeCursor":null,"limit":-3})"},
      {"any cursor text", reread<GetThreadWindowInput>, R"({"threadId":"t1","beforeCursor":""})",
       R"({"threadId":"t1","beforeCursor":"","limit":null})"},
      {"audio with integer duration", reread<AppendAudioPartInput>,
       R"({"outputItemId":"o","audioId":"a","source":"tts","hostPath":"../x.mp3","mimeType":"audio/mpeg","size":18446744073709551615,"duration":3})",
       R"({"outputItemId":"o","audioId":"a","source":"tts","hostPath":"../x.mp3","mimeType":"audio/mpeg","size":18446744073709551615,"duration":3.0,"transcription":null})"},
      {"delete as array", reread<DeleteThreadInput>, R"(["t1"])", R"({"threadId":"t1"})"},
      {"unknown keys skipped", reread<DeleteThreadInput>, R"({"threadId":"t1","thread_id":"t2","extra":[1,2]})",
       R"({"threadId":"t1"})"},
      {"create thread", reread<CreateThreadInput>, R"({"name":"n","assistantUuid":"a","activeResourcesJson":"null"})",
       R"({"name":"n","assistantUuid":"a","parentUuid":null,"activeResourcesJson":"null"})"},
  };
  for (const auto& c : cases) {
    auto out = c.reread(c.input);
    // ASSERT ends the whole test at the first row that fails to read, because the next line
    // dereferences the result, which is undefined when it holds an error. The error is streamed
    // just on failure, when there is one to show.
    ASSERT_TRUE(out) << c.what << ": " << out.error();
    // EXPECT lets later rows run after a mismatch, and c.what says which row it was.
    EXPECT_EQ(*out, c.output.empty() ? c.input : c.output) << c.what;
  }
}

TEST(ThreadCommandInputs, ReaderErrors) {
  // None of the expected texts starts with "parse: ", so each row must get through the parser and
  // fail in the record reader. The limit rows step across two boundaries: 9223372036854775808 is
  // 2^63, still an integer but too large for i64, so it is an invalid value; 18446744073709551616
  // is 2^64, which no longer fits u64 and arrives as floating point, so it is an invalid type. The
  // array form needs all three window elements, although the object form may leave out two.
  // Missing fields are reported after the present keys have been read.
  const ErrorCase cases[] = {
      {"favourite as text", reread<UpdateThreadMetadataInput>, R"({"threadId":"t1","isFavorite":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"null threadId", reread<AcknowledgeThreadCompletionInput>, R"({"threadId":null})",
       "invalid type: null, expected a string"},
      {"null threadId in subscribe", reread<SubscribeThreadProjectionInput>, R"({"threadId":null})",
       "invalid type: null, expected a string"},
      {"empty metadata", reread<UpdateThreadMetadataInput>, "{}", "missing field `threadId`"},
      {"empty window", reread<GetThreadWindowInput>, "{}", "missing field `threadId`"},
      {"empty delete", reread<DeleteThreadInput>, "{}", "missing field `threadId`"},
      {"empty unsubscribe", reread<UnsubscribeThreadProjectionInput>, "{}", "missing field `subscriptionId`"},
      {"empty heartbeat", reread<HeartbeatThreadProjectionInput>, "{}", "missing field `subscriptionId`"},
      {"empty create", reread<CreateThreadInput>, "{}", "missing field `name`"},
      {"create with only name", reread<CreateThreadInput>, R"({"name":"n"})", "missing field `assistantUuid`"},
      {"limit 20.5", reread<GetThreadWindowInput>, R"({"threadId":"t","limit":20.5})",
       "invalid type: floating point `20.5`, expected i64"},
      {"limit above i64", reread<GetThreadWindowInput>, R"({"threadId":"t","limit":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"limit beyond u64", reread<GetThreadWindowInput>, R"({"threadId":"t","limit":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected i64"},
      {"size -1", reread<AppendAudioPartInput>,
       R"({"outputItemId":"o","audioId":"a","source":"s","hostPath":"p","mimeType":"m","size":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"size null", reread<AppendAudioPartInput>,
       R"({"outputItemId":"o","audioId":"a","source":"s","hostPath":"p","mimeType":"m","size":null})",
       "invalid type: null, expected u64"},
      {"duration as text", reread<AppendAudioPartInput>,
       R"({"outputItemId":"o","audioId":"a","source":"s","hostPath":"p","mimeType":"m","size":1,"duration":"3"})",
       R"(invalid type: string "3", expected f64)"},
      {"window of one element", reread<GetThreadWindowInput>, R"(["t1"])",
       "invalid length 1, expected struct GetThreadWindowInput with 3 elements"},
      {"window of four elements", reread<GetThreadWindowInput>, R"(["t1",null,20,0])",
       "invalid length 4, expected fewer elements in array"},
      {"delete from text", reread<DeleteThreadInput>, R"("t1")",
       R"(invalid type: string "t1", expected struct DeleteThreadInput)"},
      // Keys are visited in sorted order: "isFavorite" sorts before "threadId".
      {"first bad key in key order", reread<UpdateThreadMetadataInput>, R"({"threadId":5,"isFavorite":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"type error before missing key", reread<CreateThreadInput>, R"({"parentUuid":1})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto out = c.reread(c.input);
    // The dereference is evaluated just when the assertion fails, which is when a record was read
    // and there is text to print.
    ASSERT_FALSE(out) << c.what << " read as " << *out;
    EXPECT_EQ(out.error(), c.error) << c.what;
  }
}

// Whole strings are compared, so key order and the nulls written for unset optionals are part of
// what is fixed here.
TEST(WrittenOnlyRecords, GoldenTexts) {
  ThreadListEntry entry;
  entry.id = "thread_list_entry:t1";
  entry.kind = std::string(kThreadListEntryKind);
  entry.thread_id = entry.conversation_id = "t1";
  // The inner quotes check escaping: the name Plans "Q1" must come out with a backslash before
  // each quote.
  entry.name = "Plans \"Q1\"";
  entry.assistant_uuid = "a1";
  entry.created_at = "c";
  entry.updated_at = "u";
  entry.message_count = 3;
  entry.activity_state = ThreadActivityState::Paused;
  entry.activity_label = "Paused after restart";
  // Kept in a variable because the page check below embeds the same text. Fields not assigned
  // above show the record's defaults, including source, which comes out as "legacy".
  const std::string entry_text =
      R"({"id":"thread_list_entry:t1","kind":"thread_list_entry","threadId":"t1","conversationId":"t1","name":"Plans \"Q1\"","assistantUuid":"a1","parentUuid":null,"createdAt":"c","updatedAt":"u","isFavorite":false,"favoriteOrder":null,"excludeFromHistory":false,"messageCount":3,"latestMessagePreview":null,"activeRunCount":0,"pendingWaitCount":0,"activityState":"paused","activityLabel":"Paused after restart","latestCompletedRunId":null,"latestCompletedAt":null,"seenCompletedRunId":null,"seenCompletedAt":null,"source":"legacy"})";
  EXPECT_EQ(json::write_text(entry), entry_text);
  // The initializer is positional: page 2, pageSize 25, hasMore true. These are written as stored
  // and not derived from the single entry.
  EXPECT_EQ(json::write_text(ThreadListPage{{entry}, 2, 25, true}),
            R"({"entries":[)" + entry_text + R"(],"page":2,"pageSize":25,"hasMore":true})");
  // A default page writes an empty array for entries, not null.
  EXPECT_EQ(json::write_text(ThreadListPage{}), R"({"entries":[],"page":0,"pageSize":0,"hasMore":false})");

  EXPECT_EQ(json::write_text(ThreadProjectionSubscription{"projsub_x", "t1", 2}),
            R"({"subscriptionId":"projsub_x","threadId":"t1","subscriberCount":2})");
  // The three empty optionals stay in the text as nulls; their keys are not dropped.
  EXPECT_EQ(json::write_text(ThreadCompletionAck{"t1", std::nullopt, std::nullopt, std::nullopt, false}),
            R"({"threadId":"t1","conversationId":null,"completedRunId":null,"completedAt":null,"acknowledged":false})");
  // 4294967295 is 2^32-1, so this would fail if the count passed through a signed 32-bit value on
  // its way out.
  EXPECT_EQ(json::write_text(DeleteThreadResult{"t1", 0, 4294967295u}),
            R"({"threadId":"t1","deletedRunCount":0,"deletedAttachmentCount":4294967295})");

  GalleryImage image;
  image.id = "g1";
  image.name = "image.png";
  image.source = "upload";
  image.conversation_name = "Untitled";
  // The writer copies this text as it is and does not work out createdAtMs from it, which stays at
  // its default of 0.
  image.created_at = "not a time";
  EXPECT_EQ(json::write_text(std::vector<GalleryImage>{image}),
            R"([{"id":"g1","rawId":null,"url":null,"hostPath":null,"name":"image.png","mimeType":null,"source":"upload","model":null,"provider":null,"modelLabel":null,"conversationUuid":null,"conversationName":"Untitled","messageUuid":null,"messageRole":null,"assistantUuid":null,"assistantName":null,"createdAt":"not a time","createdAtMs":0}])");
  EXPECT_EQ(json::write_text(std::vector<GalleryImage>{}), "[]");

  ThreadSnapshotMessage message;
  message.uuid = "m1";
  message.conversation_uuid = "t1";
  message.role = "user";
  // Content is held as parsed JSON, and its object keys come out sorted: type precedes text here,
  // but text precedes type in the expected output.
  message.content = json::Json::parse(R"([{"type":"text","text":"hi"}])");
  message.assistant_uuid = "a1";
  message.created_at = "c";
  message.updated_at = "u";
  message.token_count = -1;
  // Message keys are written in snake case, unlike the camel case of the other records, so the two
  // styles must not be unified. The source is stored by the caller: one message with Mixed still
  // writes "mixed".
  EXPECT_EQ(json::write_text(ThreadMessageSnapshot{{message}, ThreadMessageSource::Mixed}),
            R"({"messages":[{"uuid":"m1","conversation_uuid":"t1","role":"user","content":[{"text":"hi","type":"text"}],"assistant_uuid":"a1","created_at":"c","updated_at":"u","provider":null,"snippet_uuid":null,"files":null,"token_count":-1,"model_id":null,"status":null}],"source":"mixed"})");
  EXPECT_EQ(json::write_text(ThreadLatestMessageId{std::nullopt, ThreadMessageSource::Empty}),
            R"({"messageId":null,"source":"empty"})");
  EXPECT_EQ(json::write_text(ThreadContinuationSeed{std::nullopt, "a1", ThreadMessageSource::Legacy}),
            R"({"task":null,"assistantUuid":"a1","source":"legacy"})");
}

// The four calls cover each combination of the two flags. The first flag alone gives Native and
// the second alone gives Legacy; since both are plain booleans, swapped arguments would still
// compile, and the first and third checks would catch that.
TEST(WrittenOnlyRecords, MessageSourceFollowsTheTwoLists) {
  EXPECT_EQ(thread_message_source(true, false), ThreadMessageSource::Native);
  EXPECT_EQ(thread_message_source(true, true), ThreadMessageSource::Mixed);
  EXPECT_EQ(thread_message_source(false, true), ThreadMessageSource::Legacy);
  EXPECT_EQ(thread_message_source(false, false), ThreadMessageSource::Empty);
}

}  // namespace
}  // namespace zarvo::commands::runtime
