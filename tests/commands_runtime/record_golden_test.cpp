/*
 * Runs projection records through JSON in both directions and compares the outcome with exact
 * text. Small JSON fragments are spliced into larger ones, so an edit to one literal carries into
 * the records that embed it. The two table tests pair an input with the reread instantiation for
 * its record type; one expects written text, the other the reader's message. Variants are cut from
 * the fragments by text replacement, which depends on their exact spelling. The last test inspects
 * members of the parsed record itself, which text comparison alone would not show.
 */
#include <gtest/gtest.h>

#include "commands/runtime/projection_stream_event.h"
#include "commands/runtime/thread_cursor.h"
#include "record_test_support.h"

namespace zarvo::commands::runtime {
namespace {

using testing::ErrorCase;
using testing::GoldenCase;
using testing::reread;

// Building blocks of the golden texts; every key present, in table order.
const std::string kUsage =
    R"({"inputTokens":1,"outputTokens":2,"uncachedInputTokens":3,"cacheCreationTokens":4,"cacheReadTokens":5,"cachedTokens":6})";
// Holds kUsage twice, as totals and as latestAttempt. Constants in one source file are initialised
// from top to bottom, so a fragment has to be defined above the ones that embed it; moved below,
// it would be spliced in before its text exists.
const std::string kRunUsage = R"({"totals":)" + kUsage +
                              R"(,"attemptCount":2,"latestFinishedAt":"2026-01-01T00:00:02Z","latestAttempt":)" + kUsage +
                              R"(,"latestCall":null})";
// The eleven members stand in the order that the array form relies on: totals first,
// latestRunAttemptCount last. The array-form case lists eleven bare values and expects this text,
// so a new or moved member has to be changed in both places, and in the message that names 11
// elements.
const std::string kThreadUsage = R"({"totals":)" + kUsage +
                                 R"(,"latestCompletedRunId":"r1","latestCompletedAt":"f","latestCompleted":)" + kUsage +
                                 R"(,"latestAttemptRunId":"r1","latestRunModelId":"m","latestAttemptAt":"f","latestAttempt":)" +
                                 kUsage + R"(,"latestCall":null,"latestRunTotals":)" + kUsage +
                                 R"(,"latestRunAttemptCount":1})";
// Several cases search for pieces of this text: "attempt":2 with its quotes, 1500 and
// rate_limited. The quoted key matters, since maxAttempts is a separate member. Changing one of
// these values means changing the search strings too.
const std::string kRetry =
    R"({"state":"scheduled","attempt":2,"maxAttempts":3,"classification":"rate_limited","nextAttemptAt":"n","delayMs":1500,"errorMessage":"429"})";
// The run summary with its seven nullable members set to null. The case with missing optional keys
// supplies just the other six and expects this text, which shows that an absent key and a null one
// read the same and are written as null.
const std::string kBareSummary =
    R"({"runId":"r1","rootRunId":"r1","parentRunId":null,"messageId":null,"assistantMessageId":null,"trigger":null,"snippet":null,"status":"running","phase":"generating","pendingWaitId":null,"childRunIds":[],"retry":null,"updatedAt":"u"})";
// Counterpart of the bare summary: the seven nullable members are filled, among them snippet and
// retry as nested objects. The phase assembling is replaced with resuming in one case and checked
// as an enum value in the last test, where this summary is the thread's first active run.
const std::string kFullSummary =
    R"({"runId":"r2","rootRunId":"r1","parentRunId":"r1","messageId":"m1","assistantMessageId":"m2","trigger":"user","snippet":{"id":"s1","name":"Skill"},"status":"waiting","phase":"assembling","pendingWaitId":"w1","childRunIds":["c1","c2"],"retry":)" +
    kRetry + R"(,"updatedAt":"u"})";
// The payloadSchema is an object with free content, so the action covers a fixed record that
// carries open JSON inside it. The label is cut out in one error case to show that a fault two
// levels down surfaces as the error of the whole wait.
const std::string kReplyAction =
    R"({"id":"reply","label":"Reply","action":"reply","style":"primary","payloadSchema":{"type":"object"}})";
// Nineteen members, with payload keys already sorted. Free JSON is written with sorted keys, so a
// payload spelled {"b":...,"a":...} here would not come back byte for byte; the shuffled case uses
// that spelling as input and expects this text.
const std::string kWait =
    R"({"id":"wait:w1","kind":"wait_projection","waitId":"w1","runId":"r1","rootRunId":"r1","threadId":"t1","targetRunId":null,"messageId":null,"version":-1,"waitKind":"human_reply","status":"pending","title":"Waiting: human_reply","message":"Run is waiting for external input.","actions":[)" +
    kReplyAction +
    R"(],"payload":{"a":1,"b":[true,null]},"blocking":true,"createdAt":"c","updatedAt":"c","resolvedAt":null})";
// A message row with its nullable members null but its lists present, because attachments may be
// empty yet not null or absent. The sequence -5 is found by searching for the bare text -5, so
// nothing before it may contain that; the timestamp ahead of it has only -01.
const std::string kBareRow =
    R"({"id":"o1","uiKey":"row:o1","role":"assistant","clientToken":null,"status":"complete","createdAt":"2026-01-01T00:00:00Z","text":"hi","attachments":[],"blocks":[{"id":"b1","type":"text"}],"finishReason":null,"runId":null,"agentId":null,"agentName":null,"sequence":-5,"source":"native","messageId":null,"rootRunId":null,"updatedAt":"2026-01-01T00:00:00Z","waitingOn":null,"lineage":null,"actions":null})";
// The raw string keeps the backslashes, so they are JSON escapes and not C++ ones. The text
// decodes to a quote, a backslash, a newline and the byte 0x01 among plain characters; é and the
// slash are written unescaped. The sequence is the largest signed 64-bit value, and the null
// inside attachments shows that list elements are free JSON.
const std::string kFullRow =
    R"({"id":"o2","uiKey":"turn:k","role":"assistant","clientToken":"k","status":"paused","createdAt":"c","text":"a\"b\\c\n\u0001é/","attachments":[{"name":"f.png"},null],"blocks":[],"finishReason":"cancelled","runId":"r1","agentId":"a1","agentName":"Agent","sequence":9223372036854775807,"source":"legacy","messageId":"o2","rootRunId":"r1","updatedAt":"u","waitingOn":{"waitId":"w1","title":"Approve?","waitKind":"tool_approval"},"lineage":{"parentRunId":null,"sourceRunId":"r0"},"actions":{"branch":{"target":{"kind":"run","id":"r1"},"autoContinue":false},"regenerate":{"target":{"kind":"run","id":"r1"}},"delete":{"target":{"kind":"turn","id":"r1"}}}})";
const std::string kActivity =
    R"({"status":"compressing","label":"Observing","startedAt":"s","completedAt":null,"error":null})";
// The negative tokenCount shows that counts are signed and not clamped at zero. It is also the
// first -5 in the text, which the fraction case replaces with 2.5.
const std::string kObservation =
    R"({"id":"m1:1","kind":"observation","text":"x","tokenCount":-5,"generation":1,"fromOutputSequence":1,"throughOutputSequence":4,"createdAt":null,"updatedAt":null})";
// Unknown counters stay null here and are not turned into 0, unlike the absent cache counters of a
// token usage. activeObservationCount is a plain number that must be present, even when the
// observation list is empty.
const std::string kBareCompression =
    R"({"id":"compression:thread:t1","version":1000,"status":"idle","scopeKind":"thread","scopeRef":"t1","latestSummaryId":null,"latestReflectionId":null,"lastObservedOutputSequence":null,"lastObservedOutputItemId":null,"activeObservations":[],"activeReflection":null,"activeObservationCount":0,"activeObservationTokenCount":null,"activeReflectionGeneration":null,"activeReflectionTokenCount":null,"summaryTokensBefore":null,"summaryTokensAfter":null,"memoryTokenCount":null,"liveTailItemCount":null,"liveTailMessageCount":null,"nextObservationTokenThreshold":null,"nextReflectionTokenThreshold":null,"sourceRunId":null,"ownerRunId":null,"rootRunId":null,"parentRunId":null,"updatedAt":"1970-01-01T00:00:01Z","activity":null})";
// Fills both nested kinds of memory, one observation in the list and one reflection, and ends with
// an activity object. Some members, such as summaryTokensBefore and parentRunId, stay null, so
// filled and null members are mixed in one record.
const std::string kFullCompression =
    R"({"id":"compression:thread:t1","version":5,"status":"compressing","scopeKind":"thread","scopeRef":"t1","latestSummaryId":"cs","latestReflectionId":"rf","lastObservedOutputSequence":4,"lastObservedOutputItemId":"o4","activeObservations":[)" +
    kObservation +
    R"(],"activeReflection":{"id":"rf","kind":"reflection","text":"y","tokenCount":3,"generation":2,"fromOutputSequence":null,"throughOutputSequence":null,"createdAt":"c","updatedAt":"u"},"activeObservationCount":1,"activeObservationTokenCount":7,"activeReflectionGeneration":2,"activeReflectionTokenCount":3,"summaryTokensBefore":null,"summaryTokensAfter":null,"memoryTokenCount":10,"liveTailItemCount":2,"liveTailMessageCount":1,"nextObservationTokenThreshold":3,"nextReflectionTokenThreshold":6,"sourceRunId":"r1","ownerRunId":"r1","rootRunId":"r1","parentRunId":null,"updatedAt":"u","activity":)" +
    kActivity + "}";
// Eighteen members, eight of them nullable. The source comes last, so the case that removes it has
// to cut the comma in front of it; cutting a trailing comma, as the other removals do, would find
// no match.
const std::string kThreadSummary =
    R"({"id":"thread_summary:t1","kind":"thread_summary","threadId":"t1","conversationId":"t1","version":-5,"messageCount":2,"latestMessageAt":null,"latestMessagePreview":null,"activeRunCount":0,"pendingWaitCount":0,"activityState":null,"activityLabel":null,"latestCompletedRunId":null,"latestCompletedAt":null,"seenCompletedRunId":null,"seenCompletedAt":null,"updatedAt":"u","source":"native"})";
// The version is the largest signed 64-bit value. One case raises its last digit from 7 to 8,
// which is one past the range, and expects an invalid value error instead of a wrapped or rounded
// number.
const std::string kRunProjection =
    R"({"id":"run:r1","kind":"run_projection","runId":"r1","rootRunId":"r1","parentRunId":null,"threadId":"t1","messageId":null,"assistantMessageId":null,"trigger":null,"snippet":null,"version":9223372036854775807,"target":{"kind":"agent","agentId":null,"agentName":null},"status":"running","phase":"executing_tools","currentTurn":2,"latestBlockIds":[],"latestTextPreview":null,"pendingWaitId":null,"childRunIds":[],"startedAt":null,"completedAt":null,"updatedAt":"u","error":null,"retry":null,"usage":null})";
// The kind is the unusual text other, which must come back unchanged: the reader keeps this member
// as plain text and does not hold it to run_projection. It also carries a negative currentTurn,
// and the retry and usage fragments in nested form.
const std::string kFullRunProjection =
    R"({"id":"run:r2","kind":"other","runId":"r2","rootRunId":"r1","parentRunId":"r1","threadId":"t1","messageId":"m1","assistantMessageId":"m2","trigger":"user","snippet":{"id":"s","name":"s"},"version":0,"target":{"kind":"assistant","agentId":"a1","agentName":"Ann"},"status":"failed","phase":"failed","currentTurn":-1,"latestBlockIds":["tool_interaction:x"],"latestTextPreview":"p","pendingWaitId":"w1","childRunIds":["c1"],"startedAt":"s","completedAt":"d","updatedAt":"u","error":{"message":"boom","errorType":"runtime_error"},"retry":)" +
    kRetry + R"(,"usage":)" + kRunUsage + "}";
// The largest golden text, with rows, a run summary, a wait, usage and compression nested in one
// record. The bare row comes before the full one, and the last test depends on that by looking at
// rows[1]. The source mixed is allowed for a thread but not for a row, whose set is native and
// legacy.
const std::string kThreadProjection =
    R"({"id":"thread:t1","kind":"thread_projection","threadId":"t1","conversationId":"c1","version":3,"status":"updating","rows":[)" +
    kBareRow + "," + kFullRow + R"(],"activeRuns":[)" + kFullSummary + R"(],"pendingWaits":[)" + kWait +
    R"(],"usage":)" + kThreadUsage + R"(,"compression":)" + kFullCompression +
    R"(,"updatedAt":"u","source":"mixed","warnings":["Showing mixed native runtime and legacy compatibility history."]})";
// Base for thread variants. The usage and compression keys are neighbours, so one replacement
// removes both. The warnings list may also be null, and null is written back as null, not as an
// empty list.
const std::string kEmptyThreadProjection =
    R"({"id":"thread:t1","kind":"thread_projection","threadId":"t1","conversationId":"t1","version":1,"status":"hydrating","rows":[],"activeRuns":[],"pendingWaits":[],"usage":null,"compression":null,"updatedAt":"u","source":"native","warnings":["Thread has no native runtime state yet."]})";

// Replaces the first occurrence of `from` in `text`.
std::string with(std::string text, std::string_view from, std::string_view to) {
  // The first match is the one changed, so a search string needs enough context to hit the
  // intended member. In kUsage, ":1," finds inputTokens, and replacing it with ":-3," leaves the
  // other five counters alone.
  auto at = text.find(from);
  // A search string that no longer matches fails the running test and prints itself, so a case
  // cannot quietly run on unchanged text. EXPECT is needed here because ASSERT contains a bare
  // return, which does not compile in a function that returns a string.
  EXPECT_NE(at, std::string::npos) << from;
  // Calling replace with npos would throw std::out_of_range, so a missing match returns the text
  // as it came.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Covers inputs the reader accepts and the one spelling the writer gives them. Objects may have
// keys in a different order, unknown keys or absent optional keys, and records may also come as
// arrays of values in member order. The output has fixed member order, null for unset members and
// compact form.
TEST(ProjectionRecords, WriteBackByteForByte) {
  // The second entry of a row is the reread function for that record, stored here and called in
  // the loop below. Nested with calls work from the inside out: in the resuming case the phase is
  // replaced first, then attempt 2 becomes -1, then the delay 1500 becomes null. An empty lineage
  // object stays an object with two nulls and does not collapse to null, since presence itself is
  // kept.
  const GoldenCase cases[] = {
      // Usage: all six counters written; optional members written as null.
      {"token usage", reread<TokenUsageProjection>, kUsage, ""},
      {"negative counter", reread<TokenUsageProjection>, with(kUsage, ":1,", ":-3,"), ""},
      // The cache counters a provider did not report are shown as 0.
      {"cache counters absent", reread<TokenUsageProjection>, R"({"outputTokens":2,"inputTokens":1})",
       R"({"inputTokens":1,"outputTokens":2,"uncachedInputTokens":0,"cacheCreationTokens":0,"cacheReadTokens":0,"cachedTokens":0})"},
      {"run usage", reread<RunUsageProjection>, kRunUsage, ""},
      {"run usage, optional keys missing", reread<RunUsageProjection>,
       R"({"attemptCount":2,"totals":)" + kUsage + "}",
       R"({"totals":)" + kUsage + R"(,"attemptCount":2,"latestFinishedAt":null,"latestAttempt":null,"latestCall":null})"},
      {"thread usage", reread<ThreadUsageProjection>, kThreadUsage, ""},
      {"thread usage, array form", reread<ThreadUsageProjection>,
       "[" + kUsage + R"(,"r1","f",)" + kUsage + R"(,"r1","m","f",)" + kUsage + "," + "null," + kUsage + ",1]",
       kThreadUsage},
      // Run summaries.
      {"bare run summary", reread<RunProjectionSummary>, kBareSummary, ""},
      {"full run summary, assembling", reread<RunProjectionSummary>, kFullSummary, ""},
      {"resuming phase, negative attempt, null delay", reread<RunProjectionSummary>,
       with(with(with(kFullSummary, "assembling", "resuming"), R"("attempt":2)", R"("attempt":-1)"), "1500", "null"),
       ""},
      {"run summary, optional keys missing", reread<RunProjectionSummary>,
       R"({"updatedAt":"u","childRunIds":[],"phase":"generating","status":"running","rootRunId":"r1","runId":"r1"})",
       kBareSummary},
      {"run summary, array form", reread<RunProjectionSummary>,
       R"(["r1","r1",null,null,null,null,null,"running","generating",null,[],null,"u"])", kBareSummary},
      // Row actions.
      {"delete only", reread<UiMessageRowActions>,
       R"({"branch":null,"regenerate":null,"delete":{"target":{"kind":"run","id":"r1"}}})", ""},
      {"empty actions", reread<UiMessageRowActions>, "{}", R"({"branch":null,"regenerate":null,"delete":null})"},
      {"branch without autoContinue", reread<UiMessageRowActions>, R"({"branch":{"target":{"kind":"turn","id":"x"}}})",
       R"({"branch":{"target":{"kind":"turn","id":"x"},"autoContinue":null},"regenerate":null,"delete":null})"},
      {"target, array form", reread<UiMessageRowActionTarget>, R"(["run","r1"])", R"({"kind":"run","id":"r1"})"},
      // Waits: free JSON comes out with sorted keys; unknown keys dropped.
      {"wait", reread<WaitProjection>, kWait, ""},
      {"wait, keys shuffled, extra key, payload unsorted", reread<WaitProjection>,
       with(with(kWait, R"("payload":{"a":1,"b":[true,null]})", R"("payload":{"b":[true,null],"a":1},"extra":{"x":[1]})"),
            R"("id":"wait:w1","kind":"wait_projection",)", R"("kind":"wait_projection","id":"wait:w1",)"),
       kWait},
      {"wait, optional keys missing or null", reread<WaitProjection>,
       with(with(kWait, R"("targetRunId":null,"messageId":null,)", ""), R"(,"resolvedAt":null)", ""), kWait},
      {"wait, array form", reread<WaitProjection>,
       R"(["wait:w1","wait_projection","w1","r1","r1","t1",null,null,-1,"human_reply","pending","Waiting: human_reply","Run is waiting for external input.",[)" +
           kReplyAction + R"(],{"b":[true,null],"a":1},true,"c","c",null])",
       kWait},
      // Message rows: escaping, free JSON, nested records.
      {"bare row", reread<UiMessageRowProjection>, kBareRow, ""},
      {"full row with escapes", reread<UiMessageRowProjection>, kFullRow, ""},
      {"row block keys sorted", reread<UiMessageRowProjection>,
       with(kBareRow, R"({"id":"b1","type":"text"})", R"({"type":"text","id":"b1"})"), kBareRow},
      {"row escapes normalised", reread<UiMessageRowProjection>,
       with(kBareRow, R"("text":"hi")", R"("text":"\u0068\/\u00e9\u001F\b")"),
       with(kBareRow, R"("text":"hi")", "\"text\":\"h/\xC3\xA9\\u001f\\b\"")},
      {"empty lineage is a lineage", reread<UiMessageRowProjection>,
       with(kBareRow, R"("lineage":null)", R"("lineage":{})"),
       with(kBareRow, R"("lineage":null)", R"("lineage":{"parentRunId":null,"sourceRunId":null})")},
      {"row with unknown key", reread<UiMessageRowProjection>, with(kBareRow, R"("id":"o1",)", R"("extra":[{}],"id":"o1",)"),
       kBareRow},
      // Compression.
      {"bare compression summary", reread<ContextCompressionSummaryProjection>, kBareCompression, ""},
      {"full compression summary", reread<ContextCompressionSummaryProjection>, kFullCompression, ""},
      {"compression, unknown key and missing optional", reread<ContextCompressionSummaryProjection>,
       with(with(kBareCompression, R"("latestSummaryId":null,)", ""), R"("id":)", R"("foo":1,"id":)"), kBareCompression},
      {"activity, array form", reread<ContextCompressionActivityProjection>, R"(["idle",null,null,null,null])",
       R"({"status":"idle","label":null,"startedAt":null,"completedAt":null,"error":null})"},
      {"any compression status text", reread<ContextCompressionActivityProjection>,
       R"({"status":"whatever"})", R"({"status":"whatever","label":null,"startedAt":null,"completedAt":null,"error":null})"},
      // Thread and run projections.
      {"thread projection", reread<ThreadProjection>, kThreadProjection, ""},
      {"empty thread projection", reread<ThreadProjection>, kEmptyThreadProjection, ""},
      {"thread projection, optional keys missing or null", reread<ThreadProjection>,
       with(with(kEmptyThreadProjection, R"("usage":null,"compression":null,)", ""),
            R"(["Thread has no native runtime state yet."])", "null"),
       with(kEmptyThreadProjection, R"(["Thread has no native runtime state yet."])", "null")},
      {"run projection", reread<RunProjection>, kRunProjection, ""},
      {"full run projection", reread<RunProjection>, kFullRunProjection, ""},
      {"run projection, parent missing, error null", reread<RunProjection>,
       with(with(kRunProjection, R"("parentRunId":null,)", ""), R"("error":null)", R"("error":null,"x":{"y":2})"),
       kRunProjection},
      {"run target with kind only", reread<RunTargetProjection>, R"({"kind":"agent"})",
       R"({"kind":"agent","agentId":null,"agentName":null})"},
      // Thread summaries.
      {"thread summary", reread<ThreadSummaryProjection>, kThreadSummary, ""},
      {"thread summary, optional keys missing", reread<ThreadSummaryProjection>,
       R"({"id":"thread_summary:t1","kind":"thread_summary","threadId":"t1","conversationId":"t1","version":-5,"messageCount":2,"activeRunCount":0,"pendingWaitCount":0,"updatedAt":"u","source":"native","zzz":null})",
       kThreadSummary},
      {"thread summary, array form", reread<ThreadSummaryProjection>,
       R"(["thread_summary:t1","thread_summary","t1","t1",-5,2,null,null,0,0,null,null,null,null,null,null,"u","native"])",
       kThreadSummary},
      {"thread summary with activity", reread<ThreadSummaryProjection>,
       with(with(kThreadSummary, R"("activityState":null,"activityLabel":null)",
                 R"("activityState":"approval","activityLabel":"Waiting for approval")"),
            R"("source":"native")", R"("source":"legacy")"),
       ""},
  };
  for (const auto& c : cases) {
    auto out = c.reread(c.input);
    // Stops the test before the dereference below. The error text is read only when the check
    // fails, so the message is available exactly then.
    ASSERT_TRUE(out) << c.what << ": " << out.error();
    // An empty expected text stands for the input itself, which saves repeating long records that
    // come back unchanged.
    EXPECT_EQ(*out, c.output.empty() ? c.input : c.output) << c.what;
    // Written text reads back to the same text.
    auto again = c.reread(*out);
    // The second pass matters most where output and input differ. The actions input {} becomes an
    // object with three null members, and that longer text must be accepted and written again
    // without further change.
    ASSERT_TRUE(again) << c.what << ": " << again.error();
    EXPECT_EQ(*again, *out) << c.what;
  }
}

// Covers inputs the reader must refuse, with the full message compared. Numbers are not converted:
// 12.0 is refused for an integer member although it is whole, and so is a number in quotes. Keys
// and enum texts are matched with case, so UiKey counts as an unknown key and the error is that
// uiKey is missing.
TEST(ProjectionRecords, ReaderErrors) {
  // Twelve of the thirteen values, with the final updatedAt left out. The reader names the length
  // it found and the number it needs.
  const std::string summary_12 = R"(["r1","r1",null,null,null,null,null,"running","generating",null,[],null])";
  // All thirteen values and one more. An array that is too long gets a different message from one
  // that is too short, and it gives no member count.
  const std::string summary_14 = R"(["r1","r1",null,null,null,null,null,"running","generating",null,[],null,"u",1])";
  // An optional member may be absent from an object but not from an array: an activity of 4 values
  // lacks just the nullable error and is still refused. When several keys are missing, the first
  // in member order is named, so a target of {} reports kind and not id. In the delete action
  // built from two targets, the outer array is the action itself, whose single member is the first
  // pair, so the second pair makes length 2. Two allowed variants are joined with "or", longer
  // sets are introduced by "one of".
  const ErrorCase cases[] = {
      // Usage.
      {"fraction counter", reread<TokenUsageProjection>, with(kUsage, ":1,", ":12.0,"),
       "invalid type: floating point `12.0`, expected i64"},
      {"run usage without attemptCount", reread<RunUsageProjection>, R"({"totals":)" + kUsage + "}",
       "missing field `attemptCount`"},
      {"null totals", reread<RunUsageProjection>, R"({"totals":null,"attemptCount":1})",
       "invalid type: null, expected struct TokenUsageProjection"},
      {"thread usage with 10 values", reread<ThreadUsageProjection>,
       "[" + kUsage + ",null,null,null,null,null,null,null,null,null]",
       "invalid length 10, expected struct ThreadUsageProjection with 11 elements"},
      // Run summaries.
      {"summary without childRunIds", reread<RunProjectionSummary>, with(kBareSummary, R"("childRunIds":[],)", ""),
       "missing field `childRunIds`"},
      {"status cancelling", reread<RunProjectionSummary>, with(kBareSummary, R"("running")", R"("cancelling")"),
       "unknown variant `cancelling`, expected one of `queued`, `running`, `waiting`, `paused`, `completed`, "
       "`failed`, `cancelled`"},
      {"attempt 2.0", reread<RunRetryProjection>, with(kRetry, R"("attempt":2)", R"("attempt":2.0)"),
       "invalid type: floating point `2.0`, expected i64"},
      {"attempt as text", reread<RunRetryProjection>, with(kRetry, R"("attempt":2)", R"("attempt":"2")"),
       R"(invalid type: string "2", expected i64)"},
      {"classification terminal", reread<RunRetryProjection>, with(kRetry, "rate_limited", "terminal"),
       "unknown variant `terminal`, expected `transient` or `rate_limited`"},
      {"snippet without name", reread<RunProjectionSnippet>, R"({"id":"s1"})", "missing field `name`"},
      {"summary of 12 values", reread<RunProjectionSummary>, summary_12,
       "invalid length 12, expected struct RunProjectionSummary with 13 elements"},
      {"summary of 14 values", reread<RunProjectionSummary>, summary_14,
       "invalid length 14, expected fewer elements in array"},
      {"runId twice, same value", reread<RunProjectionSummary>, with(kBareSummary, R"("runId":"r1",)", R"("runId":"r1","runId":"r1",)"),
       "duplicate field `runId`"},
      // Actions.
      {"autoContinue as text", reread<UiMessageRowBranchAction>,
       R"({"target":{"kind":"run","id":"r"},"autoContinue":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {"delete without target", reread<UiMessageRowDeleteAction>, "{}", "missing field `target`"},
      {"target without kind or id", reread<UiMessageRowActionTarget>, "{}", "missing field `kind`"},
      {"kind message", reread<UiMessageRowActionTarget>, R"({"kind":"message","id":"m"})",
       "unknown variant `message`, expected one of `output_item`, `run`, `turn`"},
      {"target of one element", reread<UiMessageRowActionTarget>, R"(["run"])",
       "invalid length 1, expected struct UiMessageRowActionTarget with 2 elements"},
      {"delete action from two targets", reread<UiMessageRowDeleteAction>, R"([["run","a"],["run","b"]])",
       "invalid length 2, expected fewer elements in array"},
      // Waits.
      {"wait without actions", reread<WaitProjection>, with(kWait, R"("actions":[)" + kReplyAction + "],", ""),
       "missing field `actions`"},
      {"status with capital", reread<WaitProjection>, with(kWait, R"("status":"pending")", R"("status":"Pending")"),
       "unknown variant `Pending`, expected one of `pending`, `resolved`, `expired`, `cancelled`"},
      {"wait kind outside the set", reread<WaitingOnProjection>, R"({"waitId":"w","title":"t","waitKind":"other"})",
       "unknown variant `other`, expected one of `tool_approval`, `memory_approval`, `human_reply`, `child_run`, "
       "`unsupported`"},
      {"version 2.0", reread<WaitProjection>, with(kWait, R"("version":-1)", R"("version":2.0)"),
       "invalid type: floating point `2.0`, expected i64"},
      {"version as text", reread<WaitProjection>, with(kWait, R"("version":-1)", R"("version":"1")"),
       R"(invalid type: string "1", expected i64)"},
      {"blocking as text", reread<WaitProjection>, with(kWait, R"("blocking":true)", R"("blocking":"yes")"),
       R"(invalid type: string "yes", expected a boolean)"},
      {"wait of 18 values", reread<WaitProjection>,
       R"(["wait:w1","wait_projection","w1","r1","r1","t1",null,null,-1,"human_reply","pending","t","m",[],null,true,"c","c"])",
       "invalid length 18, expected struct WaitProjection with 19 elements"},
      {"wait as text", reread<WaitProjection>, R"("w1")", R"(invalid type: string "w1", expected struct WaitProjection)"},
      {"fault inside an action", reread<WaitProjection>, with(kWait, R"("label":"Reply",)", ""),
       "missing field `label`"},
      // Rows.
      {"row without attachments", reread<UiMessageRowProjection>, with(kBareRow, R"("attachments":[],)", ""),
       "missing field `attachments`"},
      {"null attachments", reread<UiMessageRowProjection>, with(kBareRow, R"("attachments":[])", R"("attachments":null)"),
       "invalid type: null, expected a sequence"},
      {"object attachments", reread<UiMessageRowProjection>, with(kBareRow, R"("attachments":[])", R"("attachments":{})"),
       "invalid type: map, expected a sequence"},
      {"empty waitingOn", reread<UiMessageRowProjection>, with(kBareRow, R"("waitingOn":null)", R"("waitingOn":{})"),
       "missing field `waitId`"},
      {"sequence 2.5", reread<UiMessageRowProjection>, with(kBareRow, "-5", "2.5"),
       "invalid type: floating point `2.5`, expected i64"},
      {"sequence as text", reread<UiMessageRowProjection>, with(kBareRow, "-5", R"("7")"),
       R"(invalid type: string "7", expected i64)"},
      {"sequence above i64", reread<UiMessageRowProjection>, with(kBareRow, "-5", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"uiKey with capital", reread<UiMessageRowProjection>, with(kBareRow, R"("uiKey")", R"("UiKey")"),
       "missing field `uiKey`"},
      {"text as number", reread<UiMessageRowProjection>, with(kBareRow, R"("text":"hi")", R"("text":5)"),
       "invalid type: integer `5`, expected a string"},
      {"null id", reread<UiMessageRowProjection>, with(kBareRow, R"("id":"o1")", R"("id":null)"),
       "invalid type: null, expected a string"},
      {"source outside the set", reread<UiMessageRowProjection>, with(kBareRow, R"("source":"native")", R"("source":"mixed")"),
       "unknown variant `mixed`, expected `native` or `legacy`"},
      {"row of 20 values", reread<UiMessageRowProjection>,
       R"(["o1","k","user",null,"complete","c","t",[],[],null,null,null,null,1,"native",null,null,"u",null,null])",
       "invalid length 20, expected struct UiMessageRowProjection with 21 elements"},
      {"row of 22 values", reread<UiMessageRowProjection>,
       R"(["o1","k","user",null,"complete","c","t",[],[],null,null,null,null,1,"native",null,null,"u",null,null,null,0])",
       "invalid length 22, expected fewer elements in array"},
      // Compression.
      {"without activeObservationCount", reread<ContextCompressionSummaryProjection>,
       with(kBareCompression, R"("activeObservationCount":0,)", ""), "missing field `activeObservationCount`"},
      {"version twice", reread<ContextCompressionSummaryProjection>,
       with(kBareCompression, R"("version":1000,)", R"("version":1000,"version":2,)"), "duplicate field `version`"},
      {"activity of 4 values", reread<ContextCompressionActivityProjection>, R"(["idle",null,null,null])",
       "invalid length 4, expected struct ContextCompressionActivityProjection with 5 elements"},
      {"activity of 6 values", reread<ContextCompressionActivityProjection>, R"(["idle",null,null,null,null,null])",
       "invalid length 6, expected fewer elements in array"},
      {"tokenCount 2.5", reread<ContextCompressionMemoryProjection>, with(kObservation, "-5", "2.5"),
       "invalid type: floating point `2.5`, expected i64"},
      {"compression as number", reread<ContextCompressionSummaryProjection>, "7",
       "invalid type: integer `7`, expected struct ContextCompressionSummaryProjection"},
      // Thread projection.
      {"thread projection without source", reread<ThreadProjection>,
       with(kEmptyThreadProjection, R"("source":"native",)", ""), "missing field `source`"},
      {"status Ready", reread<ThreadProjection>, with(kEmptyThreadProjection, "hydrating", "Ready"),
       "unknown variant `Ready`, expected one of `hydrating`, `ready`, `updating`, `error`"},
      {"source legacy", reread<ThreadProjection>, with(kEmptyThreadProjection, R"("source":"native")", R"("source":"legacy")"),
       "unknown variant `legacy`, expected one of `native`, `mixed`, `legacy_only`"},
      {"null rows", reread<ThreadProjection>, with(kEmptyThreadProjection, R"("rows":[])", R"("rows":null)"),
       "invalid type: null, expected a sequence"},
      {"a bad row fails the projection", reread<ThreadProjection>,
       with(kThreadProjection, R"("uiKey":"row:o1",)", ""), "missing field `uiKey`"},
      {"a bad nested usage fails the projection", reread<ThreadProjection>,
       with(kThreadProjection, R"("latestRunAttemptCount":1)", R"("latestRunAttemptCount":1.5)"),
       "invalid type: floating point `1.5`, expected i64"},
      // Run projection.
      {"run projection without childRunIds", reread<RunProjection>,
       with(kRunProjection, R"("childRunIds":[],)", ""), "missing field `childRunIds`"},
      {"run projection without id and kind", reread<RunProjection>,
       with(kRunProjection, R"("id":"run:r1","kind":"run_projection",)", ""), "missing field `id`"},
      {"version above i64", reread<RunProjection>, with(kRunProjection, "9223372036854775807", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"version 3.5", reread<RunProjection>, with(kRunProjection, "9223372036854775807", "3.5"),
       "invalid type: floating point `3.5`, expected i64"},
      {"version 3.0", reread<RunProjection>, with(kRunProjection, "9223372036854775807", "3.0"),
       "invalid type: floating point `3.0`, expected i64"},
      {"null target", reread<RunProjection>,
       with(kRunProjection, R"({"kind":"agent","agentId":null,"agentName":null})", "null"),
       "invalid type: null, expected struct RunTargetProjection"},
      {"error without errorType", reread<RunProjectionError>, R"({"message":"x"})", "missing field `errorType`"},
      {"block ids not texts", reread<RunProjection>, with(kRunProjection, R"("latestBlockIds":[])", R"("latestBlockIds":[1])"),
       "invalid type: integer `1`, expected a string"},
      // Thread summaries.
      {"summary without source", reread<ThreadSummaryProjection>, with(kThreadSummary, R"(,"source":"native")", ""),
       "missing field `source`"},
      {"summary source mixed", reread<ThreadSummaryProjection>, with(kThreadSummary, R"("source":"native")", R"("source":"mixed")"),
       "unknown variant `mixed`, expected `native` or `legacy`"},
      {"activity outside the set", reread<ThreadSummaryProjection>,
       with(kThreadSummary, R"("activityState":null)", R"("activityState":"idle")"),
       "unknown variant `idle`, expected one of `pending`, `running`, `waiting`, `approval`, `paused`, `failed`"},
      {"messageCount 3.5", reread<ThreadSummaryProjection>, with(kThreadSummary, R"("messageCount":2)", R"("messageCount":3.5)"),
       "invalid type: floating point `3.5`, expected i64"},
      {"activeRunCount as text", reread<ThreadSummaryProjection>,
       with(kThreadSummary, R"("activeRunCount":0)", R"("activeRunCount":"0")"), R"(invalid type: string "0", expected i64)"},
      {"summary of 17 values", reread<ThreadSummaryProjection>,
       R"(["thread_summary:t1","thread_summary","t1","t1",-5,2,null,null,0,0,null,null,null,null,null,null,"u"])",
       "invalid length 17, expected struct ThreadSummaryProjection with 18 elements"},
  };
  for (const auto& c : cases) {
    auto out = c.reread(c.input);
    // An input that is accepted by mistake prints what it was read as. The test must end here,
    // since error() may not be called on a result that holds a value.
    ASSERT_FALSE(out) << c.what << " read as " << *out;
    // The whole message is compared, including the number as it was spelled in the input, so 2.0
    // has to appear as 2.0 and not as 2.
    EXPECT_EQ(out.error(), c.error) << c.what;
  }
}

// Records travel inside larger ones by value; a reader result equals the
// record the writer was given.
TEST(ProjectionRecords, ReadGivesTheRecordThatWasWritten) {
  // Parsing and record reading are done as two separate steps here, because the test needs the
  // typed record and reread hands back only text.
  auto value = json::parse_strict(kThreadProjection);
  ASSERT_TRUE(value);
  auto projection = json::read<ThreadProjection>(*value);
  ASSERT_TRUE(projection) << projection.error();
  // Must hold before rows[1] is used, since indexing past the end of a vector is undefined.
  ASSERT_EQ(projection->rows.size(), 2u);
  // Compares decoded bytes: the escapes of kFullRow are gone, é is the two UTF-8 bytes C3 A9, and
  // 0x01 is a real control byte.
  EXPECT_EQ(projection->rows[1].text, "a\"b\\c\n\x01\xC3\xA9/");
  // This value would not survive a detour through double, which rounds it up to 2 to the power 63,
  // so equality shows that the integer was kept exact.
  EXPECT_EQ(projection->rows[1].sequence, INT64_MAX);
  // Both optional levels are checked before the next line goes through them. The member for the
  // JSON key delete is called del because delete is a C++ keyword.
  ASSERT_TRUE(projection->rows[1].actions && projection->rows[1].actions->del);
  EXPECT_EQ(projection->rows[1].actions->del->target.kind, UiMessageRowActionTargetKind::Turn);
  // The first active run is kFullSummary, so its text assembling must have become the matching
  // enum value.
  EXPECT_EQ(projection->active_runs[0].phase, RunProjectionPhase::Assembling);
  // The payload is kept as a JSON value, not as text, and is therefore compared with a parsed
  // value.
  EXPECT_EQ(projection->pending_waits[0].payload, json::Json::parse(R"({"a":1,"b":[true,null]})"));
  // Reaches through two optional records; kFullCompression embeds kActivity, so both are filled in
  // this text.
  EXPECT_EQ(projection->compression->activity->label, "Observing");
  // Writing the same record back covers the members that were not looked at one by one above: a
  // value lost or changed in reading would alter the text.
  EXPECT_EQ(json::write_text(*projection), kThreadProjection);
}

}  // namespace
}  // namespace zarvo::commands::runtime
