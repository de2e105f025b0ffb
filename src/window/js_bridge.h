#pragma once
// The page's side of the app: a script injected at document start that gives
// the page `window.__ZARVO__` = { invoke(cmd, args) -> Promise, listen(event,
// handler) -> unlisten function, emit(event, payload) }, and the host's side
// of the messages it sends. Messages travel as JSON text:
//   {"kind":"invoke","id":<n>,"cmd":"<name>","args":{...}}
//   {"kind":"listen","event":"<name>"}
//   {"kind":"emit","event":"<name>","payload":<any>}
// Answers and events go back as calls of `window.__ZARVO_IPC__`, with every
// value handed over as a JSON string that the page parses, so no text from the
// back end is ever run as script.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/command.h"
#include "json/json.h"

namespace zarvo::window {

// The name of the script message channel.
inline constexpr std::string_view kMessageChannel = "zarvo";

std::string_view ipc_script();

enum class PageMessageKind { Invoke, Listen, Emit };

struct PageMessage {
  PageMessageKind kind = PageMessageKind::Invoke;
  std::int64_t id = 0;  // invoke
  std::string name;     // invoke: the command; listen and emit: the event
  json::Json value;     // invoke: the arguments object; emit: the payload
};

struct PageMessageError {
  std::optional<std::int64_t> id;  // set when the message was an invoke whose id could be read
  std::string message;
};

std::expected<PageMessage, PageMessageError> parse_page_message(std::string_view text);

// Event names the page may use: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

// The script that settles the page's promise `id` with `result`.
std::string answer_script(std::int64_t id, const framework::CommandResult& result);
// The script that hands an event to the page's listeners.
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace zarvo::window
