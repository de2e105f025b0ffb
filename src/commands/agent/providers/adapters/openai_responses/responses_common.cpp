#include "commands/agent/providers/adapters/openai_responses/responses_common.h"

#include <fmt/format.h>

#include "commands/agent/providers/provider_log.h"
#include "dev_logger/dev_log_store.h"
#include "json/errors.h"
#include "util/text.h"

namespace zarvo::providers::openai_responses {

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string string_or_empty(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return (m && m->is_string()) ? m->get<std::string>() : std::string();
}

std::optional<std::string> string_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

void for_each_url_citation(const Json& message_item,
                           const std::function<void(const std::string& url, std::optional<std::string> title)>& fn) {
  const Json* content = member(message_item, "content");
  if (!content || !content->is_array()) return;
  for (const auto& element : *content) {
    const Json* annotations = member(element, "annotations");
    if (!annotations || !annotations->is_array()) continue;
    for (const auto& a : *annotations) {
      auto url = string_member(a, "url");
      if (string_or_empty(a, "type") == "url_citation" && url) fn(*url, string_member(a, "title"));
    }
  }
}

std::optional<std::uint64_t> non_negative_integer(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> non_negative_member(const Json& value, std::string_view key) {
  return non_negative_integer(member(value, key));
}

std::string cut_chars(std::string_view text, std::size_t count) {
  return std::string(util::utf8_char_slice(text, 0, count));
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += json::debug_quoted(items[i]);
  }
  out += "]";
  return out;
}

std::string pretty_json(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return "";
  }
}

std::string compact_json(const Json& value) {
  try {
    return json::dump(value);
  } catch (...) {
    return "";
  }
}

Json invalid_tool_args_marker(std::string_view parse_error) {
  Json marker = Json::object();
  marker[std::string(invalid_tool_args_key)] = true;
  marker[std::string(invalid_tool_args_error_key)] = std::string(parse_error);
  return marker;
}

Json parse_tool_arguments(std::string_view arguments) {
  auto parsed = json::parse(arguments);
  if (!parsed) return invalid_tool_args_marker(parsed.error());
  return std::move(*parsed);
}

void log(dev_logger::DevLogLevel level, std::string title) { log_provider(level, std::move(title)); }

bool dev_log_running() {
  bool running = false;
  dev_logger::read_dev_logger([&](const dev_logger::DevLogger* logger) { running = logger != nullptr; });
  return running;
}

std::uint32_t low_32(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

std::uint64_t millis_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::unexpected<ProviderFailure> fail(ProviderFailure failure) { return std::unexpected(std::move(failure)); }

std::unexpected<ProviderFailure> fail_reported(const StreamEmitter& emitter, ProviderError error, std::string text) {
  if (auto sent = emitter.emit_stream_error(error); !sent) return fail(ProviderFailure(sent.error()));
  ProviderFailure failure;
  failure.message = std::move(text);
  failure.error = std::move(error);
  return fail(std::move(failure));
}

void send_event(const StreamEventCallback& on_event, ProviderStreamEvent event) {
  if (on_event) (*on_event)(event);
}

bool is_normal_stream_end(const net::SseError& failure, const ProviderError& error) {
  const auto& m = error.message;
  return failure.kind == net::SseErrorKind::StreamEnded || m.find("Stream ended") != std::string::npos ||
         m.find("EOF") != std::string::npos || m.find("end of stream") != std::string::npos;
}

}  // namespace zarvo::providers::openai_responses
