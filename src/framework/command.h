#pragma once
// One app command call as the framework delivers it, and its answer.
#include <expected>
#include <functional>
#include <string>

#include "json/json.h"
#include "json/record.h"

namespace zarvo::framework {

class AppHandle;

// An answer already in JSON text form: results keep their declared key order
// and are spliced into the reply without a second parse.
struct RawJson {
  std::string text;
};

using CommandResult = std::expected<RawJson, std::string>;

inline CommandResult ok_null() { return RawJson{"null"}; }
inline CommandResult ok_json(const json::Json& value) { return RawJson{json::dump(value)}; }
// Any value the record layer can write: records, lists, strings, numbers.
template <class T>
CommandResult ok_value(const T& value) {
  return RawJson{json::write_text(value)};
}
inline CommandResult fail(std::string message) { return std::unexpected(std::move(message)); }

enum class CommandKind { Sync, Async };

struct Invocation {
  std::string command;   // the name as called (for plugins, the plugin's own command name)
  json::Json args;       // the JSON object of arguments
  std::string window;    // label of the calling window
  bool bytes_payload = false;  // the call carried raw bytes, not a JSON object
  AppHandle* app = nullptr;
};

using Handler = std::function<CommandResult(Invocation&)>;
using Responder = std::function<void(CommandResult)>;
// A command that answers later, from wherever its work ends (a pool of the
// subsystem's own, a completion): it is called on the dispatching thread,
// must return at once, and calls the responder exactly once.
using DeferredHandler = std::function<void(Invocation&, Responder)>;

}  // namespace zarvo::framework
