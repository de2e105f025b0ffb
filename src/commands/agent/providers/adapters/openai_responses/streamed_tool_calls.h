#pragma once
// The function calls of one Responses stream, keyed by output item id and
// kept in the order they were announced: parallel calls go back to the model
// (and to the tool runner) in the order the model made them.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarvo::providers::openai_responses {

struct StreamedToolCall {
  std::string call_id;
  std::string name;
  std::string arguments;  // JSON text as received, possibly incomplete
};

class StreamedToolCalls {
 public:
  StreamedToolCall* find(std::string_view item_id);
  // Adds a call at the end; false (and nothing changed) when the id is known.
  bool insert(std::string item_id, StreamedToolCall call);
  // Adds a call at the end, or replaces a known one where it stands.
  void insert_or_replace(std::string item_id, StreamedToolCall call);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // (item id, call) in announcement order.
  const std::vector<std::pair<std::string, StreamedToolCall>>& entries() const { return entries_; }

 private:
  // Looked up by view: argument deltas arrive once per event.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::pair<std::string, StreamedToolCall>> entries_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

}  // namespace zarvo::providers::openai_responses
