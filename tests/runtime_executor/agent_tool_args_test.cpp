// The arguments of the delegation tools as the model writes them: accepted
// spellings, defaults, array form, and the exact refusal texts the model
// reads back.
#include <gtest/gtest.h>

#include "runtime/executor/agent_tool_args.h"
#include "runtime/executor/tool_wait.h"

namespace zarvo::runtime::executor {
namespace {

using json::Json;

// An absent optional prints as null while an empty string prints as "", so the two stay apart in
// the expected texts.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// Each record as one JSON value, so a table row can name what it expects.
Json summary(const SpawnAgentToolArgs& a) {
  // Starting from an explicit empty array makes a call without attachments print "refs":[] and not
  // null.
  Json refs = Json::array();
  for (const auto& r : a.attachment_refs) refs.push_back(r.id);
  // The expected texts list the keys alphabetically (assistant, context, refs, task), because
  // dump() sorts them whatever order they are written in here.
  return Json{{"assistant", a.assistant}, {"task", a.task}, {"context", text_or_null(a.context)}, {"refs", refs}};
}
Json summary(const ManageAgentToolArgs& a) { return Json{{"action", a.action}, {"agentId", text_or_null(a.agent_id)}}; }
Json summary(const AgentMessageToolArgs& a) {
  return Json{{"type", a.type}, {"message", a.message}, {"data", a.data.value_or(Json("<none>"))}};
}
Json summary(const RespondToAgentToolArgs& a) {
  return Json{{"agentId", a.agent_id}, {"response", a.response}, {"continue", a.continue_agent}};
}
Json summary(const RequestUserInputToolArgs& a) {
  // An absent reason and a null reason both print as null, so rows cannot tell them apart, while
  // missing data has its own marker.
  return Json{{"question", a.question}, {"reason", text_or_null(a.reason)}, {"data", a.data.value_or(Json("<none>"))}};
}

// The summary overloads must stay above this template. They sit in the unnamed namespace, where
// argument-dependent lookup does not find them, so only those declared before this point are seen.
template <class R>
std::string outcome(const std::expected<R, std::string>& parsed) {
  // Accepted and refused calls share one string form: a record starts with "{", a refusal with
  // "error: " followed by the parser's exact words.
  return parsed ? summary(*parsed).dump() : "error: " + parsed.error();
}

// Without args the record keeps its default args value, which is how a row tests a call that
// carried no arguments at all.
std::string parse(const std::string& tool, const std::optional<std::string>& args) {
  store::ToolExecutionRecord execution;
  // The refusal texts quote this id ("for tool execution tool_7"), so changing it means changing
  // each expected error that names it.
  execution.id = "tool_7";
  execution.tool_name = tool;
  if (args) {
    auto value = json::parse(*args);
    // EXPECT is needed here because ASSERT only compiles in functions that return void. A row with
    // broken JSON is reported and then goes on with null arguments.
    EXPECT_TRUE(value.has_value()) << *args;
    execution.args = value.value_or(Json());
  }
  if (tool == "spawn_agent") return outcome(parse_spawn_agent_args(execution));
  if (tool == "manage_agent") return outcome(parse_manage_agent_args(execution));
  if (tool == "agent_message") return outcome(parse_agent_message_args(execution));
  if (tool == "respond_to_agent") return outcome(parse_respond_to_agent_args(execution));
  // A name not matched above lands here, so rows for a further tool need a branch of their own or
  // they would be read by the wrong parser.
  return outcome(parse_request_user_input_args(execution));
}

// One table row: the tool, its arguments as raw JSON text (nullopt for none), and the complete
// outcome string, compared character for character.
struct Case {
  std::string tool;
  std::optional<std::string> args;
  std::string expected;
};

TEST(AgentToolArgs, ReadsEveryAcceptedFormAndWordsEveryRefusal) {
  // Two spellings of one field count as duplicates even when their values agree: assistant "a1"
  // with assistantId "a1" is refused. In array form values go by position and trailing optional
  // ones may be left out: of the 4 places of spawn_agent, ["a1", "t"] is accepted, ["a1"] lacks
  // the task, and 5 values are too many. The refusal for a short array names the full size, not
  // the least accepted one. Null is accepted for optional text such as context, but not for
  // attachmentRefs, action or continueAgent, where leaving the field out gives the default.
  const std::vector<Case> cases = {
      // spawn_agent
      {"spawn_agent", R"({"assistantId": "a1", "task": "Summarise"})",
       R"({"assistant":"a1","context":null,"refs":[],"task":"Summarise"})"},
      {"spawn_agent", R"({"assistant": "a1", "assistant_id": "a2", "task": "t"})",
       "error: failed to parse spawn_agent args for tool execution tool_7: duplicate field `assistant`"},
      {"spawn_agent", R"({"assistant": "a1", "assistantId": "a1", "task": "t"})",
       "error: failed to parse spawn_agent args for tool execution tool_7: duplicate field `assistant`"},
      {"spawn_agent", R"({"assistant": "a1", "task": "t", "attachments": ["img_1", {"id": "img_2", "x": 1}]})",
       R"({"assistant":"a1","context":null,"refs":["img_1","img_2"],"task":"t"})"},
      {"spawn_agent", R"({"assistant": "a1", "task": "t", "attachment_refs": [{"attachmentId": "f"}], "context": "c"})",
       R"({"assistant":"a1","context":"c","refs":["f"],"task":"t"})"},
      {"spawn_agent", R"({"assistant": "a1", "task": "t", "attachmentRefs": null})",
       "error: failed to parse spawn_agent args for tool execution tool_7: invalid type: null, expected a sequence"},
      {"spawn_agent", R"({"assistant": "a1", "task": "t", "attachmentRefs": [7]})",
       "error: failed to parse spawn_agent args for tool execution tool_7: data did not match any variant of untagged "
       "enum AttachmentRefArg"},
      {"spawn_agent", R"({"assistant": "a1", "task": "t", "attachmentRefs": [{"name": "x"}]})",
       "error: failed to parse spawn_agent args for tool execution tool_7: data did not match any variant of untagged "
       "enum AttachmentRefArg"},
      {"spawn_agent", R"({"assistant": "a1", "task": "t", "context": null})",
       R"({"assistant":"a1","context":null,"refs":[],"task":"t"})"},
      {"spawn_agent", std::nullopt,
       "error: failed to parse spawn_agent args for tool execution tool_7: missing field `assistant`"},
      {"spawn_agent", R"({"assistant": "a1"})",
       "error: failed to parse spawn_agent args for tool execution tool_7: missing field `task`"},
      {"spawn_agent", R"({"assistant": 5, "task": "t"})",
       "error: failed to parse spawn_agent args for tool execution tool_7: invalid type: integer `5`, expected a string"},
      {"spawn_agent", R"(["a1", "t"])", R"({"assistant":"a1","context":null,"refs":[],"task":"t"})"},
      {"spawn_agent", R"(["a1"])",
       "error: failed to parse spawn_agent args for tool execution tool_7: invalid length 1, expected struct "
       "SpawnAgentToolArgs with 4 elements"},
      {"spawn_agent", R"(["a1", "t", null, [], "extra"])",
       "error: failed to parse spawn_agent args for tool execution tool_7: invalid length 5, expected fewer elements "
       "in array"},
      // manage_agent
      {"manage_agent", std::nullopt, R"({"action":"list","agentId":null})"},
      {"manage_agent", R"({"action": "check", "agent_id": "run_9"})", R"({"action":"check","agentId":"run_9"})"},
      {"manage_agent", R"({"agentId": null})", R"({"action":"list","agentId":null})"},
      {"manage_agent", R"({"action": null})",
       "error: failed to parse manage_agent args for tool execution tool_7: invalid type: null, expected a string"},
      {"manage_agent", R"("list")",
       "error: failed to parse manage_agent args for tool execution tool_7: invalid type: string \"list\", expected "
       "struct ManageAgentToolArgs"},
      // agent_message
      {"agent_message", R"({"messageType": "progress", "content": "half done"})",
       R"({"data":"<none>","message":"half done","type":"progress"})"},
      {"agent_message", R"({"message_type": "question", "message": "Which file?", "data": {"n": 1}})",
       R"({"data":{"n":1},"message":"Which file?","type":"question"})"},
      {"agent_message", R"({"type": "result", "message": "m", "content": "m"})",
       "error: failed to parse agent_message args for tool execution tool_7: duplicate field `message`"},
      {"agent_message", R"({"message": "m"})",
       "error: failed to parse agent_message args for tool execution tool_7: missing field `type`"},
      // respond_to_agent
      {"respond_to_agent", R"({"childRunId": "run_2", "response": "Use the blue one."})",
       R"({"agentId":"run_2","continue":true,"response":"Use the blue one."})"},
      {"respond_to_agent", R"({"child_run_id": "run_2", "response": "r", "continueAgent": false})",
       R"({"agentId":"run_2","continue":false,"response":"r"})"},
      {"respond_to_agent", R"({"agentId": "run_2", "agent_id": "run_3", "response": "r"})",
       "error: failed to parse respond_to_agent args for tool execution tool_7: duplicate field `agentId`"},
      {"respond_to_agent", R"({"agentId": "run_2", "response": "r", "continueAgent": null})",
       "error: failed to parse respond_to_agent args for tool execution tool_7: invalid type: null, expected a "
       "boolean"},
      {"respond_to_agent", R"(["run_2"])",
       "error: failed to parse respond_to_agent args for tool execution tool_7: invalid length 1, expected struct "
       "RespondToAgentToolArgs with 3 elements"},
      // request_user_input
      {"request_user_input", R"({"question": "Which city?", "reason": null})",
       R"({"data":"<none>","question":"Which city?","reason":null})"},
      {"request_user_input", R"(["Which city?"])", R"({"data":"<none>","question":"Which city?","reason":null})"},
      {"request_user_input", R"([])",
       "error: failed to parse request_user_input args for tool execution tool_7: invalid length 0, expected struct "
       "RequestUserInputToolArgs with 3 elements"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all the rows that differ.
  for (const auto& c : cases) {
    // The streamed tool name and arguments identify the failing row; "<no arguments>" appears only
    // in that message and never reaches a parser.
    EXPECT_EQ(parse(c.tool, c.args), c.expected) << c.tool << " " << c.args.value_or("<no arguments>");
  }
}

}  // namespace
}  // namespace zarvo::runtime::executor
