#pragma once
// The routing table of app commands: exact names, each with its handler and
// whether it runs on the event-loop thread (sync) or as a task (async).
#include <string>
#include <string_view>
#include <unordered_map>

#include "framework/command.h"

namespace zarvo::framework {

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class CommandRouter {
 public:
  struct Row {
    CommandKind kind;
    Handler handler;
  };

  // Adds or replaces the row of `name`.
  void route(std::string_view name, CommandKind kind, Handler handler);
  // Replaces the handler of an existing row, keeping its kind; false when the
  // name has no row.
  bool set_handler(std::string_view name, Handler handler);

  // The row of exactly `name`, or null. Matching allocates nothing.
  const Row* find(std::string_view name) const;
  std::size_t size() const { return rows_.size(); }

 private:
  std::unordered_map<std::string, Row, TransparentHash, std::equal_to<>> rows_;
};

}  // namespace zarvo::framework
