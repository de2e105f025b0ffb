/*
 * Keeps a table from exact command names to rows, where adding a row replaces an earlier one and
 * setting a handler needs an existing row. Names that miss are collected for one combined error.
 */
#include "framework/command_router.h"

namespace zarvo::framework {

void CommandRouter::route(std::string_view name, CommandKind kind, Handler handler) {
  rows_.insert_or_assign(std::string(name), Row{kind, std::move(handler), {}, false});
}

void CommandRouter::route_deferred(std::string_view name, DeferredHandler handler) {
  rows_.insert_or_assign(std::string(name), Row{CommandKind::Async, {}, std::move(handler), false});
}

bool CommandRouter::set_handler(std::string_view name, Handler handler) {
  auto it = rows_.find(name);
  if (it == rows_.end()) {
    // The miss stays recorded even if the name is routed later, so rows must be added before their
    // handlers are set.
    unrouted_handlers_.emplace_back(name);
    return false;
  }
  it->second.handler = std::move(handler);
  // A row answers one way only, so the deferred handler goes.
  it->second.deferred = nullptr;
  it->second.outsider = false;
  return true;
}

bool CommandRouter::set_outsider_handler(std::string_view name, Handler handler) {
  if (!set_handler(name, std::move(handler))) return false;
  // Must follow `set_handler`, which clears this flag.
  rows_.find(name)->second.outsider = true;
  return true;
}

std::expected<void, std::string> CommandRouter::check_handlers() const {
  if (unrouted_handlers_.empty()) return {};
  std::string names;
  for (const auto& name : unrouted_handlers_) {
    if (!names.empty()) names += ", ";
    names += "`" + name + "`";
  }
  return std::unexpected("handlers set for commands missing from the routing table: " + names);
}

const CommandRouter::Row* CommandRouter::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

}  // namespace zarvo::framework
