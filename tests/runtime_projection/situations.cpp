/*
 * Fills the database with small threads, one situation per function, through the fixture's
 * helpers. Rows go in parents first: a conversation, then its runs, then the items, tool calls and
 * waits that name a run. Ids differ from one function to the next, so several can be seeded into
 * the same database. The golden output depends on these ids, texts and seconds, so a change here
 * changes the expected JSON.
 */
#include "situations.h"

namespace zarvo::runtime::projection::testing {

// The seconds form one timeline: question at 1, attempt from 2 to 4 with the answer at 3, run
// completed at 5. The initiating message id must equal the id of the user item.
void seed_plain_chat(ProjectionTest& t) {
  t.conversation("t-plain", "Plain chat", 5);
  t.run({.id = "r1", .thread = "t-plain", .initiating_message = "u1", .created = 1, .updated = 5, .completed = 5});
  t.item("u1", "r1", "user", "Hello", 1, 1, Json{{"clientToken", "tok1"}});
  t.item("a1", "r1", "assistant", Json::array({Json{{"type", "text"}, {"text", "Hi there"}}}), 3, 2);
  t.attempt("at1", "r1", 2, 4, 120, 30);
}

// An unfinished run with one tool call done and one held for approval. call-1 ties te1 to the
// toolCall block in a2, while call-2 appears in no block and is known only from its execution row.
// The wait points at te2 by execution id, not by call id.
void seed_tools(ProjectionTest& t) {
  t.conversation("t-tools", "Tools", 8);
  t.run({.id = "r2", .thread = "t-tools", .status = "running", .initiating_message = "u2", .created = 1,
         .updated = 8});
  t.item("u2", "r2", "user", "Read the file", 1, 1);
  t.item("a2", "r2", "assistant",
         Json::array({Json{{"type", "text"}, {"text", "Reading."}, {"__blockOrderCreatedAt", at(2)}},
                      Json{{"type", "toolCall"}, {"toolCallId", "call-1"}, {"toolName", "read_file"}}}),
         2, 2);
  t.tool("te1", "r2", "read_file", "completed", 3, "call-1", Json{{"path", "notes.txt"}}, Json("line one\nline two"));
  t.tool("te2", "r2", "write_file", "waiting", 4, "call-2", Json{{"path", "out.txt"}});
  t.wait("w-approve", "r2", "tool_approval", 5, "te2", std::nullopt, std::nullopt,
         Json{{"title", "Write out.txt?"}, {"message", "The tool wants to write a file."}});
}

// The tool's question and the wait's description differ in wording on purpose of comparison: the
// text in the output tells which of the two it came from.
void seed_reply_wait(ProjectionTest& t) {
  t.conversation("t-wait", "Waiting", 6);
  t.run({.id = "r3", .thread = "t-wait", .status = "waiting", .initiating_message = "u3", .created = 1,
         .updated = 6});
  t.item("u3", "r3", "user", "Plan my week", 1, 1);
  t.tool("te3", "r3", "request_user_input", "waiting", 3, "call-3", Json{{"question", "Which days?"}});
  t.wait("w-reply", "r3", "human_reply", 4, "te3", "Which days are free?");
}

// The link from parent to child is held twice, in the childRunId of the tool outcome and in the
// child's parent field, so both must name ch1. The child ends at 7, before the parent's answer at
// 8. Its result has spaces around the word, which makes any trimming visible.
void seed_children(ProjectionTest& t) {
  t.conversation("t-child", "Delegation", 9);
  t.run({.id = "p1", .thread = "t-child", .initiating_message = "u4", .created = 1, .updated = 9, .completed = 9});
  t.item("u4", "p1", "user", "Ask the researcher", 1, 1);
  t.item("a4", "p1", "assistant", Json::array({Json{{"type", "text"}, {"text", "Delegated."}}}), 8, 3);
  t.tool("te4", "p1", "spawn_agent", "completed", 2, "call-4", Json{{"assistantId", "researcher"}, {"task", "dig"}},
         Json{{"childRunId", "ch1"}});
  t.run({.id = "ch1", .thread = "t-child", .parent = "p1", .thread_id_set = false, .created = 3, .updated = 7,
         .completed = 7, .config = Json{{"assistantName", "Researcher"}}, .result = Json{{"result", " Done "}}});
}

// The state row and the observation record are written by raw SQL with at(4) spliced in, and the
// completion event follows at 5. The scope and thread id must be t-comp in all of them for the
// rows to belong together.
void seed_compression(ProjectionTest& t) {
  t.conversation("t-comp", "Compressed", 7);
  t.run({.id = "r5", .thread = "t-comp", .initiating_message = "u5", .created = 1, .updated = 6, .completed = 6,
         .config = Json{{"assistantName", "Analyst"}, {"contextWindow", 128000}}});
  t.item("u5", "r5", "user", "Summarise", 1, 1);
  t.item("a5", "r5", "assistant", "Summary.", 3, 2);
  t.exec(
      "INSERT INTO observational_memory_states (id, scope_kind, scope_ref, thread_id, last_observed_output_sequence, "
      "last_observed_output_item_id, generation, created_at, updated_at) VALUES ('oms1', 'thread', 't-comp', "
      "'t-comp', 1, 'u5', 1, '" + at(4) + "', '" + at(4) + "')");
  t.exec(
      "INSERT INTO compression_memory_records (id, kind, scope_kind, scope_ref, thread_id, content_json, generation, "
      "status, visibility, token_count, idempotency_key, created_at, updated_at) VALUES ('obs1', 'observation', "
      "'thread', 't-comp', 't-comp', '{\"observations\":[{\"text\":\" likes tea \"},{\"text\":\"lives in Oslo\"}],"
      "\"fromOutputSequence\":1,\"throughOutputSequence\":2}', 1, 'active', 'private', 40, 'k1', '" + at(4) +
      "', '" + at(4) + "')");
  t.event("r5", "memory.observation.completed", Json{{"scopeKind", "thread"}, {"scopeRef", "t-comp"}}, 5);
}

// No run exists here, so the thread consists of older messages alone. The first holds plain text
// and the second holds content blocks as JSON text, with an attached file.
void seed_legacy(ProjectionTest& t) {
  t.conversation("t-legacy", "Old chat", 2);
  t.legacy_message("m1", "t-legacy", "user", "Hello from before", 1);
  t.legacy_message("m2", "t-legacy", "assistant", R"([{"type":"text","text":"Old answer"}])", 2,
                   R"([{"id":"f1","name":"a.png","mimeType":"image/png","path":"/x/a.png","type":"image"}])");
}

// The older message at second 1 comes before the run's items at 2 and 3, so the order by time
// crosses from one table to the other.
void seed_mixed(ProjectionTest& t) {
  t.conversation("t-mixed", "Mixed", 4);
  t.legacy_message("m3", "t-mixed", "user", "Earlier question", 1);
  t.run({.id = "r6", .thread = "t-mixed", .initiating_message = "u6", .created = 2, .updated = 4, .completed = 4});
  t.item("u6", "r6", "user", "New question", 2, 1);
  t.item("a6", "r6", "assistant", "New answer", 3, 2);
}

// Two top-level runs in one thread, neither with an assistant item. The failure keeps its reason
// in error, the cancellation in result. The second starts at 4, after the first ended at 3.
void seed_failed_and_cancelled(ProjectionTest& t) {
  t.conversation("t-fail", "Failures", 3);
  t.run({.id = "rf", .thread = "t-fail", .status = "failed", .initiating_message = "u7", .created = 1, .updated = 3,
         .completed = 3, .error = Json{{"message", "Provider refused"}, {"code", "provider_error"}}});
  t.item("u7", "rf", "user", "First try", 1, 1, Json{{"clientToken", "tok7"}});
  t.run({.id = "rc", .thread = "t-fail", .status = "cancelled", .initiating_message = "u8", .created = 4,
         .updated = 6, .completed = 6, .result = Json{{"message", "USER_CANCELLED"}}});
  t.item("u8", "rc", "user", "Second try", 4, 1);
}

// Images arrive by three routes: a URL block in an older message, a file block in a user item, and
// the outcome of a tool call. The first URL has an upper-case extension followed by a query
// string, so a plain check for a lower-case ending would miss it.
void seed_images(ProjectionTest& t) {
  t.conversation("t-img", "Pictures", 3);
  t.legacy_message("m9", "t-img", "user",
                   R"([{"type":"image_url","image_url":{"url":"https://example.com/p/cat.JPG?size=2"}}])", 1);
  t.run({.id = "r9", .thread = "t-img", .initiating_message = "u9", .created = 2, .updated = 6, .completed = 6});
  t.item("u9", "r9", "user",
         Json::array({Json{{"type", "file"},
                           {"file", {{"id", "up1"}, {"name", "dog.webp"}, {"mimeType", "image/webp"},
                                     {"path", "https://files.example/dog.webp"}}}}}),
         2, 1);
  t.tool("te9", "r9", "zarvo_image_generate", "completed", 4, "call-9", Json{{"prompt", "a fox"}},
         Json{{"model", "gpt-image-1"}, {"provider", "openai"},
              {"images", Json::array({Json{{"path", "https://img.example/x.webp"}}})}});
}

// The threads have distinct update seconds, from 2 for t-legacy to 9 for t-child, so sorting them
// by update time leaves no ties. seed_images is not in the list; its thread is updated at 3, the
// same second as t-fail.
void seed_all(ProjectionTest& t) {
  for (auto seed : {seed_plain_chat, seed_tools, seed_reply_wait, seed_children, seed_compression, seed_legacy,
                    seed_mixed, seed_failed_and_cancelled}) {
    seed(t);
  }
}

}  // namespace zarvo::runtime::projection::testing
