/*
 * Builds the fake model's replies as scripted responses ready to be queued on the fake HTTP
 * server. Streams that end do so in the same order: content or a tool call, an empty delta
 * carrying the finish reason, then "[DONE]". Ids, model name and timestamps are fixed, so equal
 * inputs give equal bytes.
 */
#include "support/fake_model_replies.h"

namespace zarvo::testing {

using json::Json;

std::string completion_chunk(const Json& delta, const std::optional<std::string>& finish_reason) {
  // Without a finish reason the member is still written, as null, which marks the chunk as not the
  // last of its choice.
  Json choice{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason ? Json(*finish_reason) : Json()}};
  return Json{{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "fake-model"},
              {"choices", Json::array({choice})}}
      .dump();
}

ScriptedResponse streamed_answer(const std::vector<std::string>& pieces, std::chrono::milliseconds gap) {
  std::vector<std::string> events;
  for (const auto& piece : pieces) events.push_back(completion_chunk({{"role", "assistant"}, {"content", piece}}));
  events.push_back(completion_chunk(Json::object(), "stop"));
  // Usage comes after the "stop" chunk with an empty choices list, so a reader must neither quit
  // at "stop" nor index the first choice blindly to get the 11 + 4 = 15 tokens.
  events.push_back(R"({"id":"c1","object":"chat.completion.chunk","choices":[],)"
                   R"("usage":{"prompt_tokens":11,"completion_tokens":4,"total_tokens":15}})");
  events.push_back("[DONE]");
  return ScriptedResponse::sse(events, gap);
}

ScriptedResponse streamed_tool_call(const std::string& call_id, const std::string& tool_name, const Json& arguments) {
  // The arguments are dumped to text and embedded as a JSON string, so the object {"a":1} travels
  // as "{\"a\":1}". The whole call fits in one chunk.
  Json call{{"index", 0},
            {"id", call_id},
            {"type", "function"},
            {"function", {{"name", tool_name}, {"arguments", arguments.dump()}}}};
  return ScriptedResponse::sse({completion_chunk({{"role", "assistant"}, {"tool_calls", Json::array({call})}}),
                                completion_chunk(Json::object(), "tool_calls"), "[DONE]"});
}

ScriptedResponse stalled_answer(const std::string& text) {
  ScriptedResponse stalled;
  stalled.content_type = "text/event-stream";
  // One piece only: with no finish chunk and no "[DONE]", the reader cannot take the answer for
  // complete.
  stalled.pieces = std::vector<BodyPiece>{{std::chrono::milliseconds(0),
                                           sse_data(completion_chunk({{"role", "assistant"}, {"content", text}}))}};
  stalled.stall_after_pieces = true;
  return stalled;
}

ScriptedResponse whole_answer(const std::string& content) {
  Json message{{"role", "assistant"}, {"content", content}};
  return ScriptedResponse::json(
      200, Json{{"id", "c1"}, {"object", "chat.completion"}, {"created", 1}, {"model", "fake-model"},
                {"choices", Json::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})}}
               .dump());
}

}  // namespace zarvo::testing
