#pragma once
// The routing table of app commands: exact names, each with its handler and
// whether it runs on the event-loop thread (sync) or as a task (async).
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
    // Set for a command that answers later; then `handler` is unused.
    DeferredHandler deferred;
    // The handler waits on an outsider (a model provider, a remote service):
    // it runs on the runtime's threads for such work, not the shared workers.
    bool outsider = false;
  };

  // Adds or replaces the row of `name`.
  void route(std::string_view name, CommandKind kind, Handler handler);
  // Adds or replaces the row of a command that answers later.
  void route_deferred(std::string_view name, DeferredHandler handler);
  // Replaces the handler of an existing row, keeping its kind. A name with no
  // row (a misspelling) is kept in `unrouted_handlers` so that start-up can
  // refuse to run with it, and false is returned.
  bool set_handler(std::string_view name, Handler handler);
  // The same for a handler that waits on an outsider (see `Row::outsider`).
  bool set_outsider_handler(std::string_view name, Handler handler);
  const std::vector<std::string>& unrouted_handlers() const { return unrouted_handlers_; }
  // Fails naming every such handler.
  std::expected<void, std::string> check_handlers() const;

  // The row of exactly `name`, or null. Matching allocates nothing.
  const Row* find(std::string_view name) const;
  std::size_t size() const { return rows_.size(); }

 private:
  std::unordered_map<std::string, Row, TransparentHash, std::equal_to<>> rows_;
  std::vector<std::string> unrouted_handlers_;
};

}  // namespace zarvo::framework
