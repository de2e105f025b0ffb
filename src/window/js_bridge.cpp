/*
 * Carries calls and events between the page and the native side as text. The injected script posts
 * JSON messages, which are parsed here into one checked form; answers and events travel back as
 * small scripts that call the page's internal object. A call is tied to its answer by the id the
 * page chose, so errors keep that id wherever it could be read. Nothing is stored on this side;
 * the waiting promises and the listeners live in the page.
 */
#include "window/js_bridge.h"

#include <fmt/format.h>

#include "framework/args.h"

namespace zarvo::window {

// Running the script again in the same page does nothing, since the first run leaves its object on
// the window. An answer removes its promise before settling it, so a second answer with the same
// id is ignored. Events go to a copy of the handler set, so handlers may add or remove others
// meanwhile, and one that throws does not stop the rest. Removing a handler is local to the page:
// no message is posted for it.
std::string_view ipc_script() {
  static constexpr std::string_view script = R"JS((() => {
  if (window.__ZARVO__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zarvo;
  if (!channel) return;
  const post = (message) => channel.postMessage(JSON.stringify(message));
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const internals = {
    answer(id, ok, text) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (!ok) { call.reject(text); return; }
      try { call.resolve(JSON.parse(text)); } catch (e) { call.reject(String(e)); }
    },
    event(name, text) {
      const handlers = listeners.get(name);
      if (!handlers) return;
      let payload;
      try { payload = JSON.parse(text); } catch (e) { return; }
      for (const handler of [...handlers]) {
        try { handler({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  const api = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        post({ kind: "invoke", id, cmd: String(cmd), args: args === undefined ? {} : args });
      });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      post({ kind: "listen", event: name });
      return () => { const handlers = listeners.get(name); if (handlers) handlers.delete(handler); };
    },
    emit(event, payload) {
      post({ kind: "emit", event: String(event), payload: payload === undefined ? null : payload });
    },
  };
  Object.defineProperty(window, "__ZARVO_IPC__", { value: Object.freeze(internals) });
  Object.defineProperty(window, "__ZARVO__", { value: Object.freeze(api) });
})();
)JS";
  return script;
}

// Plain ASCII ranges keep the result independent of the locale. "chat/new-1" passes, while a
// space, a dot or a byte of 0x80 and above is refused.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<PageMessage, PageMessageError> parse_page_message(std::string_view text) {
  auto parsed = json::parse_message(text);
  if (!parsed || !parsed->value.is_object()) {
    return std::unexpected(PageMessageError{std::nullopt, "not a JSON object"});
  }
  json::Json& m = parsed->value;
  auto kind = m.find("kind");
  if (kind == m.end() || !kind->is_string()) return std::unexpected(PageMessageError{std::nullopt, "missing \"kind\""});
  if (parsed->too_deep) {
    // Arguments nested too deep are the call's argument error, answered to
    // its promise; any other part nested so is an unreadable message.
    const auto& deep = *parsed->too_deep;
    auto id = m.find("id");
    auto cmd = m.find("cmd");
    // Without a usable id there is no promise to answer, so the message falls through to the
    // general error below.
    if (*kind == "invoke" && id != m.end() && id->is_number_integer()) {
      std::string message = "invalid JSON: " + deep.error;
      // The second path element is the argument's own name: a fault under args, file, x is
      // reported for "file" of the command. A shorter path or a missing command name keeps the
      // general text.
      if (deep.path.size() >= 2 && deep.path[0] == "args" && cmd != m.end() && cmd->is_string()) {
        message = framework::invalid_args(deep.path[1], cmd->get_ref<const std::string&>(), deep.error);
      }
      return std::unexpected(PageMessageError{id->get<std::int64_t>(), std::move(message)});
    }
    return std::unexpected(PageMessageError{std::nullopt, "invalid JSON: " + deep.error});
  }

  PageMessage out;
  if (*kind == "invoke") {
    out.kind = PageMessageKind::Invoke;
    auto id = m.find("id");
    if (id == m.end() || !id->is_number_integer()) {
      return std::unexpected(PageMessageError{std::nullopt, "missing \"id\""});
    }
    // Set before the remaining checks so that their errors carry the id and can reject the page's
    // promise instead of leaving it pending.
    out.id = id->get<std::int64_t>();
    auto cmd = m.find("cmd");
    if (cmd == m.end() || !cmd->is_string()) return std::unexpected(PageMessageError{out.id, "missing \"cmd\""});
    out.name = cmd->get<std::string>();
    // Missing or null arguments become an empty object, so an accepted call has an object here in
    // every case.
    out.value = json::Json::object();
    if (auto args = m.find("args"); args != m.end() && !args->is_null()) {
      if (!args->is_object()) return std::unexpected(PageMessageError{out.id, "\"args\" must be a JSON object"});
      // Repeated keys stay marked: the argument reader answers "duplicate field".
      out.value = std::move(*args);
    }
    return out;
  }
  if (*kind == "listen" || *kind == "emit") {
    out.kind = *kind == "listen" ? PageMessageKind::Listen : PageMessageKind::Emit;
    auto event = m.find("event");
    if (event == m.end() || !event->is_string() || !valid_event_name(event->get_ref<const std::string&>())) {
      return std::unexpected(PageMessageError{std::nullopt, "invalid event name"});
    }
    out.name = event->get<std::string>();
    if (out.kind == PageMessageKind::Emit) {
      auto payload = m.find("payload");
      // A missing payload becomes JSON null, the same value the page's script sends for undefined.
      out.value = payload == m.end() ? json::Json(nullptr) : std::move(*payload);
      json::strip_duplicate_markers(out.value);
    }
    return out;
  }
  return std::unexpected(PageMessageError{std::nullopt, "unknown \"kind\""});
}

std::string answer_script(std::int64_t id, const framework::CommandResult& result) {
  // The text goes in as a quoted string, which the page then parses as JSON: the text [1,2]
  // arrives as a string and resolves to an array. It must therefore be JSON, or the promise is
  // rejected with the parse error. An error text is passed on unparsed.
  if (result) return fmt::format("window.__ZARVO_IPC__.answer({}, true, {});", id, json::quoted(result->text));
  return fmt::format("window.__ZARVO_IPC__.answer({}, false, {});", id, json::quoted(result.error()));
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The payload too is a string that the page parses. An empty one is sent as null because
  // JSON.parse fails on an empty string, and the page would then drop the event without calling
  // its handlers.
  return fmt::format("window.__ZARVO_IPC__.event({}, {});", json::quoted(event),
                     json::quoted(payload_json.empty() ? std::string_view("null") : payload_json));
}

}  // namespace zarvo::window
