// What a model call is built from: the stored history as provider messages,
// the call's settings and tools from the run's configuration, and the stream
// events as the runtime's streaming output takes them.
#include <gtest/gtest.h>

#include <fstream>

#include "claimed_job_fixture.h"
#include "runtime/compression/manual_compression.h"
#include "runtime/executor/prompt_injection.h"
#include "runtime/executor/provider_turn.h"
#include "runtime/executor/turn_history.h"
#include "runtime/scheduler/start_interaction.h"
#include "support/temp_dir.h"

namespace zarvo::runtime::executor {
namespace {

using json::Json;
using providers::ChatRole;

// Checks the stages that make up a model call: stored items become provider messages, the run's
// snapshot supplies settings and tools, the prompt assembly puts context around the history, and
// local images become data URLs. One test uses the claimed-job database and the image tests use
// temporary folders; the others work on hand-built records. Parts that are missing or hold no text
// come back from text_of as marker strings, so a table can expect "left out" in the same column as
// real text.
std::string text_of(const std::optional<providers::ContentPart>& part) {
  if (!part) return "<left out>";
  const auto* text = std::get_if<providers::TextPart>(&*part);
  return text ? text->text : "<not text>";
}

TEST(TurnHistoryTest, StoredPartsAsTheModelSeesThem) {
  struct Case {
    const char* name;
    Json part;
    ChatRole role;
    std::string expected;
  };
  // The audio case gives no name, so the last element of its path is used, and its transcript is
  // trimmed. The generated file has 1536 bytes, which is 1.5 KB and is shown as 2KB, so the size
  // is not simply cut to a whole number. Blank file content leaves the whole part out instead of
  // sending an empty frame.
  const Case cases[] = {
      {"plain text", {{"type", "text"}, {"text", "hi"}}, ChatRole::User, "hi"},
      {"excluded", {{"type", "text"}, {"text", "hi"}, {"providerExclude", true}}, ChatRole::User, "<left out>"},
      {"page only", {{"type", "tool_interaction"}, {"id", "x"}}, ChatRole::Assistant, "<left out>"},
      {"user file",
       {{"type", "file"}, {"file", {{"name", "a.txt"}, {"content", "body"}}}},
       ChatRole::User,
       "The user has attached a file named \"a.txt\". Its content is:\n\n---\nbody\n---"},
      {"blank file", {{"type", "file"}, {"file", {{"name", "a.txt"}, {"content", "  "}}}}, ChatRole::User, "<left out>"},
      {"audio named by its path",
       {{"type", "audio"}, {"audio", {{"hostPath", "/rec/memo.m4a"}, {"transcription", " hello "}}}},
       ChatRole::User,
       "The user has attached an audio file named \"memo.m4a\". Its transcript is:\n\n---\nhello\n---"},
      {"generated file",
       {{"type", "interpreter-attachment"}, {"file", {{"name", "out.csv"}, {"mimeType", "text/csv"}, {"size", 1536}}}},
       ChatRole::Assistant,
       "[Generated file \"out.csv\" (text/csv, 2KB) is available in your Python environment. Access it with: "
       "open(\"out.csv\", \"rb\")]"},
      {"unsigned thinking", {{"type", "thinking"}, {"thinking", "hmm"}}, ChatRole::Assistant, "<left out>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(describe_attachment_for_prompt(c.part, c.role)), c.expected) << c.name;
  }
}

TEST(TurnHistoryTest, OnlyMessagesWithSomethingToSayBecomeMessages) {
  store::RunRecord run;
  run.task = "the task";
  // With no stored items the run's task stands in as the only text, so a call does not start from
  // an empty conversation.
  EXPECT_EQ(text_of(history_items_to_provider_messages(run, {}).at(0).content.at(0)), "the task");

  auto item = [](std::string type, std::string role, Json content) {
    store::OutputItemRecord r;
    r.type = std::move(type);
    r.role = std::move(role);
    r.content = std::move(content);
    return r;
  };
  // Five items give two messages. The reasoning item falls out by its type, the plan part has
  // nothing to show the model, and "narrator" is not a role that is accepted. The remaining two
  // keep their order.
  const std::vector<store::OutputItemRecord> items{
      item("message", "user", Json::array({{{"type", "text"}, {"text", "question"}}})),
      item("reasoning", "assistant", Json::array({{{"type", "text"}, {"text", "hidden"}}})),
      item("message", "assistant", Json::array({{{"type", "plan"}}})),
      item("message", "narrator", Json::array({{{"type", "text"}, {"text", "who?"}}})),
      item("message", "assistant", Json::array({{{"type", "text"}, {"text", "answer"}}})),
  };
  auto messages = history_items_to_provider_messages(run, items);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, ChatRole::User);
  EXPECT_EQ(messages[1].role, ChatRole::Assistant);
  EXPECT_EQ(text_of(messages[1].content.at(0)), "answer");
}

class TurnHistoryStoreTest : public testing::ClaimedJobTest {};

// Runs whose thread id is blank are not one conversation.
TEST_F(TurnHistoryStoreTest, BlankThreadIdsDoNotShareHistory) {
  // A second run in another conversation supplies the text that must not leak into the first run's
  // history.
  scheduler::StartInteractionInput other;
  other.conversation_id = "other-conversation";
  other.task = "task";
  other.input_text = "someone else's secret";
  ASSERT_TRUE(scheduler::start_interaction(nullptr, other).has_value());
  // There is no WHERE clause, so both runs get the same blank thread id. A lookup that simply
  // matched equal thread ids would then return both inputs.
  exec("UPDATE runs SET thread_id = '  '");

  // Read only after the update, so the record handed to the loader carries the blank thread id.
  auto run = store::get_run(db_, job_.run_id);
  ASSERT_TRUE(run.has_value());
  auto history = compression::load_history_output_items(*run);
  ASSERT_TRUE(history.has_value()) << history.error();
  ASSERT_EQ(history->size(), 1u);
  // The text is taken from output_text when it is set and otherwise from the dumped content, so
  // the search covers whichever form the item was stored in.
  EXPECT_EQ(history->at(0).output_text.value_or(history->at(0).content->dump()).find("secret"), std::string::npos);
}

TEST(ProviderTurnTest, CallCarriesTheRunsConfiguration) {
  store::RunRecord run;
  run.id = "run_1";
  run.conversation_id = "conv";
  // The three tool definitions differ on purpose: one is complete with a server, one has only a
  // name, and one has no function at all. Only the last is dropped.
  run.config_snapshot = {
      {"model", "custom:m"},
      {"system", "Be brief."},
      {"apiKey", "k"},
      {"settings", {{"temperature", 0.5}, {"baseUrl", "http://127.0.0.1:1/v1"}, {"maxStepCount", 3}}},
      {"toolChoice", "auto"},
      {"tools", Json::array({{{"type", "function"},
                              {"function", {{"name", "t1"}, {"description", "d"}, {"parameters", Json::object()}}},
                              {"server_id", "srv"},
                              {"trusted", true}},
                             {{"type", "function"}, {"function", {{"name", "zarvo_fs_read"}}}},
                             {{"type", "function"}}})}};
  auto call = build_turn_call(run, "att_1", {}, true);
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->model, "custom:m");
  // The request id is the attempt's id and not the run's, so two attempts of one run can be told
  // apart.
  EXPECT_EQ(call->request_id, "att_1");
  EXPECT_EQ(call->system_prompt, "Be brief.");
  EXPECT_EQ(call->api_key, "k");
  EXPECT_EQ(call->stream, true);
  ASSERT_TRUE(call->options);
  EXPECT_EQ(call->options->base_url, "http://127.0.0.1:1/v1");
  EXPECT_EQ(call->options->max_step_count, 3u);
  ASSERT_TRUE(call->tools);
  ASSERT_EQ(call->tools->size(), 2u) << "a definition without a name is dropped";
  EXPECT_EQ((*call->tools)[0].server_id, "srv");
  // A tool without a server leaves the field unset, which is different from an empty server name.
  EXPECT_FALSE((*call->tools)[1].server_id);
  EXPECT_EQ(call->tool_choice, Json("auto"));

  // A setting of the wrong type refuses the whole call; it is not replaced by a default. Only the
  // start of the error is compared, which leaves the detail after the run id free to change.
  run.config_snapshot["settings"] = {{"temperature", "hot"}};
  auto refused = build_turn_call(run, "att_1", {}, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("invalid model settings of run run_1")) << refused.error();
}

TEST(ProviderTurnTest, WhenTheAnswerStreams) {
  struct Case {
    const char* name;
    Json snapshot;
    bool adapter_streams;
    bool expected;
  };
  // Streaming is on by default but needs an adapter that can do it. Either a false setting or a
  // webhook turns it off, and a webhook made only of spaces counts as none.
  const Case cases[] = {
      {"defaults", Json::object(), true, true},
      {"adapter cannot", Json::object(), false, false},
      {"settings say no", {{"settings", {{"streamingEnabled", false}}}}, true, false},
      {"settings say yes", {{"settings", {{"streamingEnabled", true}}}}, true, true},
      {"webhook", {{"remoteAction", {{"webhook", "https://hook.example/x"}}}}, true, false},
      {"blank webhook", {{"remoteAction", {{"webhook", "   "}}}}, true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(turn_streams(c.snapshot, c.adapter_streams), c.expected) << c.name;
}

TEST(ProviderTurnTest, StreamEventsKeepTheirMeaning) {
  // The three values are positional, and the last one, "srv", must arrive as the tool's source.
  auto pending = runtime_stream_event(providers::stream_event::ToolCallPending{"c1", "lookup", "srv"});
  ASSERT_TRUE(std::holds_alternative<streaming::event::ToolCallPending>(pending));
  EXPECT_EQ(std::get<streaming::event::ToolCallPending>(pending).tool_source, "srv");

  auto thinking = runtime_stream_event(providers::stream_event::ThinkingStart{"t1", ""});
  ASSERT_TRUE(std::holds_alternative<streaming::event::ThoughtStart>(thinking));
  EXPECT_FALSE(std::get<streaming::event::ThoughtStart>(thinking).label) << "no label, not an empty one";

  // The finish reason goes in as an enum value and comes out as the text "length", with the token
  // usage carried along.
  providers::stream_event::Completion done;
  done.usage.output_tokens = 7;
  done.finish_reason = providers::FinishReason::Length;
  auto complete = runtime_stream_event(done);
  ASSERT_TRUE(std::holds_alternative<streaming::event::Complete>(complete));
  EXPECT_EQ(std::get<streaming::event::Complete>(complete).finish_reason, "length");
  EXPECT_EQ(std::get<streaming::event::Complete>(complete).usage.output_tokens, 7u);
}

}  // namespace
}  // namespace zarvo::runtime::executor

namespace zarvo::runtime::executor {
namespace {

using json::Json;

// Throws when the message has no parts or its first part is not text, so a wrong shape ends the
// test instead of comparing as an empty string.
std::string only_text(const providers::ChatMessage& m) {
  return std::get<providers::TextPart>(m.content.at(0)).text;
}

// The assembly around the history: stable context first, the catalogs just
// before the last user message, the assembly's system text.
TEST(PromptInjectionTest, AssemblyFramesTheHistory) {
  store::RunRecord run;
  run.id = "run_1";
  // Both system texts are set so the test can tell which one wins. The documents are listed as b
  // before a to show that they get sorted, and the empty artifact list must leave no catalog
  // behind.
  run.config_snapshot = {
      {"model", "gpt-4o"},
      {"system", "snapshot system"},
      {"promptAssembly",
       {{"staticSystem", "assembly system"},
        {"stableContextParts", Json::array({{{"kind", "a\"b"}, {"title", " T "}, {"content", " facts "}},
                                            {{"kind", "empty"}, {"content", "  "}}})},
        {"developerNotes", Json::array({{{"name", "n"}, {"content", "note"}}})},
        {"currentUserPrefixParts", Json::array({{{"kind", "a\"b"}, {"content", "now"}}})},
        {"documents", Json::array({{{"id", "d2"}, {"name", "b"}}, {{"id", "d1"}, {"name", "a"}, {"aiDescription", "x"}}})},
        {"linkedFolders", Json::array({{{"id", "f"}, {"name", "F"}, {"folderType", "local"}, {"indexedCount", 0},
                                        {"allowWrite", true}}})},
        {"artifacts", Json::array()}}}};
  std::vector<providers::ChatMessage> history{
      {providers::ChatRole::User, {providers::TextPart{"first", std::nullopt}}},
      {providers::ChatRole::Assistant, {providers::TextPart{"reply", std::nullopt}}},
      {providers::ChatRole::User, {providers::TextPart{"second", std::nullopt}}}};
  auto call = build_turn_call(run, "att", history, false);
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->system_prompt, "assembly system");
  // Three history messages plus two of context make five: stable context at 0, "first" and "reply"
  // at 1 and 2, the catalog at 3, and the last user message at 4.
  ASSERT_EQ(call->messages.size(), 5u);
  EXPECT_EQ(call->messages[0].role, providers::ChatRole::RuntimeContext);
  // The quote in the kind is escaped to keep the attribute whole, and title and content are
  // trimmed. The second part is blank, so it adds no element.
  EXPECT_EQ(only_text(call->messages[0]),
            "<stable_thread_context kind=\"a&quot;b\" title=\"T\">\nfacts\n</stable_thread_context>");
  EXPECT_EQ(only_text(call->messages[2]), "reply");
  EXPECT_EQ(call->messages[3].role, providers::ChatRole::RuntimeContext);
  const auto catalog = only_text(call->messages[3]);
  // Within the one catalog message the order is fixed: developer notes, then documents, then
  // folders, and the current user context at the very end, right before the user's own message.
  EXPECT_TRUE(catalog.starts_with("<runtime_note name=\"n\">\nnote\n</runtime_note>\n\n<document_catalog>")) << catalog;
  EXPECT_LT(catalog.find("<name>a</name>"), catalog.find("<name>b</name>")) << "documents sorted by name";
  EXPECT_NE(catalog.find("<description>No description available</description>"), std::string::npos);
  EXPECT_NE(catalog.find("- **F** (ID: `f`, local) [writable]\n</available_folders>"), std::string::npos) << catalog;
  EXPECT_EQ(catalog.find("artifact_catalog"), std::string::npos);
  EXPECT_TRUE(catalog.ends_with("<current_user_context kind=\"a\"b\">\nnow\n</current_user_context>")) << catalog;
  EXPECT_EQ(only_text(call->messages[4]), "second");

  // The remembered text is one more message at index 0, which moves the stable context to index 1
  // and brings the total to six.
  auto remembered = build_turn_call(run, "att", history, false, std::string("Observation 1: likes tea"));
  ASSERT_TRUE(remembered.has_value());
  ASSERT_EQ(remembered->messages.size(), 6u);
  EXPECT_EQ(only_text(remembered->messages[0]), "Observation 1: likes tea") << "memory comes before the stable context";
  EXPECT_EQ(remembered->messages[1].role, providers::ChatRole::RuntimeContext);

  // The snapshot still holds "snapshot system" here. Once an assembly gives a system text, even a
  // blank one, there is no falling back to it.
  run.config_snapshot["promptAssembly"]["staticSystem"] = "  ";
  EXPECT_FALSE(build_turn_call(run, "att", history, false)->system_prompt) << "a blank assembly text wins";
}

// The model names attachments for a child and images for an edit by the ids
// it is given: the lists go into the context message, for the tools that
// take them, newest first and bounded.
TEST(PromptInjectionTest, ReferenceListsReachTheModelForToolsThatTakeIds) {
  std::vector<store::OutputItemRecord> history;
  for (int i = 0; i < 14; ++i) {
    store::OutputItemRecord item;
    item.id = "out" + std::to_string(i);
    item.role = "user";
    // As text "t9" sorts after "t13", so the expected order with a13 first cannot come from
    // comparing these strings; it follows the position in the list.
    item.created_at = "t" + std::to_string(i);
    const auto id = "a" + std::to_string(i);
    // Even ones are photos, odd ones notes.
    const auto path = "/u/" + id + (i % 2 ? ".txt" : ".png");
    item.content = Json::array({{{"type", "file"}, {"file", {{"id", id}, {"path", path}}}}});
    history.push_back(std::move(item));
  }
  const auto tool = [](const char* name) {
    return Json{{"type", "function"}, {"function", {{"name", name}, {"parameters", Json::object()}}}};
  };
  struct Case {
    const char* name;
    Json tools;
    bool assembly;
    std::size_t attachment_lines;  // 0: no attachment list
    std::size_t image_lines;
  };
  // Fourteen attachments are cut to the newest 12, a13 down to a2. The images are a0, a2 and so on
  // up to a12, which makes seven. Since a0 is among them although it is past the attachment limit,
  // images are picked from the whole history and not from the 12 already listed.
  const Case cases[] = {
      {"delegation", Json::array({tool("spawn_agent")}), true, 12, 0},
      {"image tool", Json::array({tool("zarvo_image_generate")}), true, 12, 7},
      {"other tools", Json::array({tool("lookup")}), true, 0, 0},
      {"no tools", Json::array(), true, 0, 0},
      {"no assembly", Json::array({tool("zarvo_image_generate")}), false, 0, 0},
  };
  const std::vector<providers::ChatMessage> messages{
      {providers::ChatRole::User, {providers::TextPart{"now", std::nullopt}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::RunRecord run;
    run.id = "run_r";
    run.config_snapshot = {{"model", "gpt-4o"}, {"tools", c.tools}};
    if (c.assembly) run.config_snapshot["promptAssembly"] = {{"staticSystem", "s"}};
    // The stored history is passed beside the messages, because the reference lists are built from
    // the stored items while the messages here hold only "now".
    auto call = build_turn_call(run, "att", messages, false, std::nullopt, &history);
    ASSERT_TRUE(call.has_value()) << call.error();
    // With neither list to show, no context message is added at all, so the user's message stays
    // alone.
    if (c.attachment_lines == 0 && c.image_lines == 0) {
      EXPECT_EQ(call->messages.size(), 1u);
      continue;
    }
    ASSERT_EQ(call->messages.size(), 2u);
    EXPECT_EQ(call->messages[0].role, providers::ChatRole::RuntimeContext);
    const auto context = only_text(call->messages[0]);
    // Counts the entries between a heading and the sentence that closes its list. If either text
    // is missing the answer is zero, which is how the delegation case finds no image list.
    const auto count_lines = [&](const std::string& from, const std::string& until) {
      auto begin = context.find(from);
      auto end = context.find(until, begin);
      if (begin == std::string::npos || end == std::string::npos) return std::size_t{0};
      const auto block = context.substr(begin, end - begin);
      std::size_t lines = 0;
      // Each entry begins on a new line, so the newline is part of the search text and an id
      // inside a line is not counted.
      for (auto at = block.find("\n- id="); at != std::string::npos; at = block.find("\n- id=", at + 1)) ++lines;
      return lines;
    };
    EXPECT_EQ(count_lines("Available attachment references:", "When delegating"), c.attachment_lines) << context;
    EXPECT_EQ(count_lines("Available image references for editing:", "Use these ids"), c.image_lines) << context;
    EXPECT_TRUE(context.starts_with("Available attachment references:\n"
                                    "- id=a13 kind=file name=\"a13.txt\" mime=text/plain source=a13.txt (attached file)\n"
                                    "- id=a12 kind=image name=\"a12.png\" mime=image/png source=a12.png (attached file)\n"))
        << context;
    // The space after the id matters: without it the search would also find a10 to a13, which do
    // belong in the list.
    EXPECT_EQ(context.find("id=a1 "), std::string::npos) << "past the limit of 12";
    if (c.image_lines) {
      // In the image list a10 comes directly after a12, since a11 is a text note. The image list
      // follows the attachment list after a blank line.
      EXPECT_NE(context.find("attachment ids onward the same way.\n\nAvailable image references for editing:\n"
                             "- id=a12 a12.png (attached file)\n- id=a10 a10.png (attached file)\n"),
                std::string::npos)
          << context;
    }
  }
}

TEST(PromptInjectionTest, CatalogWithoutAUserMessageGoesLast) {
  store::RuntimePromptAssembly assembly;
  assembly.injected_files = " files ";
  // The only message is from the assistant, so there is no user message to put the context in
  // front of, and it is appended.
  std::vector<providers::ChatMessage> messages{{providers::ChatRole::Assistant, {providers::TextPart{"x", std::nullopt}}}};
  inject_prompt_assembly_context(messages, assembly, std::nullopt);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(only_text(messages[1]), "<injected_files>\nfiles\n</injected_files>");

  store::RuntimePromptAssembly empty;
  std::vector<providers::ChatMessage> untouched{{providers::ChatRole::User, {providers::TextPart{"x", std::nullopt}}}};
  // An assembly with nothing to say adds no message, not even an empty one.
  inject_prompt_assembly_context(untouched, empty, std::nullopt);
  EXPECT_EQ(untouched.size(), 1u);
}

}  // namespace
}  // namespace zarvo::runtime::executor


namespace zarvo::runtime::executor {
namespace {

TEST(ImageAttachmentTest, ImagesReachTheProviderInAFormItTakes) {
  zarvo::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "uploads");
  std::ofstream(dir.path() / "uploads" / "cat.jpg") << "JPEG";
  std::ofstream(dir.path() / "secret.png") << "SECRET";
  using commands::ai::ProviderKind;
  auto image = [](std::string url, std::string type = "image/webp") {
    return providers::ChatMessage{providers::ChatRole::User,
                                  {providers::ImagePart{std::move(url), std::move(type), std::nullopt}}};
  };
  auto url_of = [](const providers::ChatMessage& m) { return std::get<providers::ImagePart>(m.content[0]).image_url; };

  // The first two are already in forms a provider can take. The plain http address stays as it is
  // for OpenAI, and the last is a path relative to the data folder, with spaces to trim.
  std::vector<providers::ChatMessage> messages{image("https://x/a.png"), image("data:image/png;base64,AA=="),
                                               image("http://x/a.png"), image(" uploads/cat.jpg ")};
  ASSERT_TRUE(prepare_image_attachments_for_provider(dir.path(), ProviderKind::OpenAI, messages).has_value());
  EXPECT_EQ(url_of(messages[2]), "http://x/a.png");
  // The image was declared as webp, but the .jpg ending makes it image/jpeg. The rest is the
  // base64 of the four bytes "JPEG".
  EXPECT_EQ(url_of(messages[3]), "data:image/jpeg;base64,SlBFRw==") << "the extension decides the type";

  struct Refusal {
    const char* name;
    std::string url;
    ProviderKind kind;
    std::string error;
  };
  // The file secret.png really exists, so the two path cases are refused because of where they
  // point and not because nothing is there.
  const Refusal refusals[] = {
      {"plain http for Anthropic", "http://x/a.png", ProviderKind::Anthropic,
       "Anthropic image attachments must use HTTPS URLs or local persisted files"},
      {"blob", "blob:abc", ProviderKind::OpenAI,
       "image attachment still points at a temporary blob URL without a durable hostPath"},
      {"outside the attachment folders", (dir.path() / "secret.png").string(), ProviderKind::OpenAI,
       "failed to prepare image attachment for provider: invalid attachment path: outside the attachment folders"},
      {"climbing out", "uploads/../secret.png", ProviderKind::OpenAI,
       "failed to prepare image attachment for provider: invalid attachment path: path traversal not allowed"},
  };
  for (const auto& r : refusals) {
    // Each image is sent as the only message, which makes it the current turn's image. An earlier
    // one could be replaced by a note instead of failing.
    std::vector<providers::ChatMessage> one{image(r.url)};
    auto prepared = prepare_image_attachments_for_provider(dir.path(), r.kind, one);
    ASSERT_FALSE(prepared.has_value()) << r.name;
    EXPECT_EQ(prepared.error(), r.error) << r.name;
  }
  // The .bin ending says nothing about an image, so the declared type is used, trimmed.
  EXPECT_EQ(image_attachment_media_type("a.bin", " image/gif "), "image/gif");
}

// The user deleted the file of an image sent turns ago: the model is told it
// is gone, and the thread goes on. Only the turn's own image fails its turn.
TEST(ImageAttachmentTest, AnUnreadableEarlierImageIsANoteNotAFailure) {
  zarvo::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "uploads");
  std::ofstream(dir.path() / "uploads" / "cat.jpg") << "JPEG";
  const auto user_image = [](std::string url) {
    return providers::ChatMessage{providers::ChatRole::User,
                                  {providers::TextPart{"look", std::nullopt},
                                   providers::ImagePart{std::move(url), "image/png", std::nullopt}}};
  };
  const providers::ChatMessage reply{providers::ChatRole::Assistant, {providers::TextPart{"nice", std::nullopt}}};

  // Messages 0 and 1 stand before the assistant's reply and so count as earlier turns; message 3
  // belongs to the current one. The first note can name its file, while a blob address has no file
  // name to give.
  std::vector<providers::ChatMessage> later{user_image("uploads/gone.png"), user_image("blob:abc"), reply,
                                            user_image("uploads/cat.jpg")};
  auto prepared = prepare_image_attachments_for_provider(dir.path(), commands::ai::ProviderKind::OpenAI, later);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(std::get<providers::TextPart>(later[0].content[1]).text,
            "[An earlier image (gone.png) could not be read any more and is left out.]");
  EXPECT_EQ(std::get<providers::TextPart>(later[1].content[1]).text,
            "[An earlier image could not be read any more and is left out.]");
  EXPECT_EQ(std::get<providers::ImagePart>(later[3].content[1]).image_url, "data:image/jpeg;base64,SlBFRw==");

  // The same missing file now stands after the reply, so it belongs to the current turn and the
  // call is refused.
  std::vector<providers::ChatMessage> now{user_image("uploads/cat.jpg"), reply, user_image("uploads/gone.png")};
  prepared = prepare_image_attachments_for_provider(dir.path(), commands::ai::ProviderKind::OpenAI, now);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), "failed to prepare image attachment for provider: failed to read attachment " +
                                  (dir.path() / "uploads/gone.png").string() + ": No such file or directory");
}

// A stored attachment is read from the data folder without following a link
// planted on the way, and never past its bound.
TEST(ImageAttachmentTest, AttachmentsAreReadWithoutFollowingLinksAndWithinTheirBound) {
  zarvo::testing::TempDir dir, outside;
  // The file is really there behind the link, so the error must come from refusing to follow the
  // link and not from a missing file.
  std::ofstream(outside.path() / "cat.jpg") << "SECRET";
  std::filesystem::create_directory_symlink(outside.path(), dir.path() / "uploads");
  std::filesystem::create_directories(dir.path() / "artifacts");
  {
    // Creates an empty file and closes it at the end of the block, before it is resized by path.
    std::ofstream big(dir.path() / "artifacts" / "big.png");
  }
  // 50 * 1024 * 1024 is 52428800, so the file is just one byte over the bound.
  std::filesystem::resize_file(dir.path() / "artifacts" / "big.png", 50ull * 1024 * 1024 + 1);  // sparse
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"through a linked folder", "uploads/cat.jpg",
       "failed to read attachment " + (dir.path() / "uploads/cat.jpg").string() + ": Too many levels of symbolic links"},
      {"by the path the link points to", (outside.path() / "cat.jpg").string(),
       "invalid attachment path: outside the attachment folders"},
      {"past the bound", "artifacts/big.png",
       "attachment " + (dir.path() / "artifacts/big.png").string() + " is larger than 52428800 bytes"},
  };
  for (const auto& c : cases) {
    auto read = read_attachment_as_data_url(dir.path(), c.path, "image/png");
    // If the read succeeded by mistake, the value could be a data URL of many megabytes, so only
    // its start is printed.
    ASSERT_FALSE(read.has_value()) << c.name << ": " << read->substr(0, 60);
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
  // A data folder reached through a link of the user's own is still read when
  // the path spells it as it resolves.
  std::ofstream(dir.path() / "artifacts" / "small.png") << "PNG";
  std::filesystem::create_directory_symlink(dir.path(), outside.path() / "data");
  // Here the data folder itself is the link and the path uses the folder it resolves to. Both name
  // the same place, so the file is read, while a link below the data folder is refused.
  EXPECT_EQ(read_attachment_as_data_url(outside.path() / "data", (dir.path() / "artifacts/small.png").string(),
                                        "image/png"),
            "data:image/png;base64,UE5H");
  // Neither the ending nor the declared type names an image, so the result falls back to
  // image/png.
  EXPECT_EQ(image_attachment_media_type("a.bin", "text/plain"), "image/png");
}

}  // namespace
}  // namespace zarvo::runtime::executor
