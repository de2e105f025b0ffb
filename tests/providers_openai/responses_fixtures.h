#pragma once
// Shared helpers of the Responses adapter tests: call records, a collecting
// callback and stream-event constructors.
#include <string>
#include <vector>

#include "commands/agent/providers/model_provider.h"
#include "json/json.h"

namespace zarvo::providers::openai_responses {

inline ChatMessage message(ChatRole role, std::vector<ContentPart> parts) { return ChatMessage{role, std::move(parts)}; }
inline ContentPart text(std::string t) { return TextPart{std::move(t), std::nullopt}; }
inline ContentPart tool_call(std::string id, std::string name, json::Json input) {
  return ToolCallPart{std::move(id), std::move(name), std::move(input), std::nullopt};
}
inline ContentPart tool_result(std::string id, std::string name, json::Json output) {
  return ToolResultPart{std::move(id), std::move(name), std::move(output), false, std::nullopt};
}

struct Collected {
  std::vector<ProviderStreamEvent> events;
  StreamEventCallback callback = make_stream_callback([this](const ProviderStreamEvent& e) { events.push_back(e); });
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
  }
  // The variant index of every event, in order: a compact picture of the order.
  std::vector<std::size_t> kinds() const {
    std::vector<std::size_t> out;
    for (const auto& e : events) out.push_back(e.index());
    return out;
  }
};

// One "data:" payload of a Responses stream.
inline std::string event(const char* type, const char* rest = "") {
  std::string out = std::string(R"({"type":")") + type + "\"";
  if (*rest) out += std::string(",") + rest;
  return out + "}";
}

}  // namespace zarvo::providers::openai_responses
