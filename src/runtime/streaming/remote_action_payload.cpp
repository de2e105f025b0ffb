#include "runtime/streaming/remote_action_payload.h"

#include "util/text.h"

namespace zarvo::runtime::streaming {

namespace {

// `text` without every span from `open` to the nearest following `close`,
// left to right; an opening without its closing stays.
std::string remove_spans(std::string_view text, std::string_view open, std::string_view close) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    auto start = text.find(open, from);
    if (start == std::string_view::npos) break;
    auto end = text.find(close, start + open.size());
    if (end == std::string_view::npos) break;
    out += text.substr(from, start - from);
    from = end + close.size();
  }
  out += text.substr(from);
  return out;
}

}  // namespace

std::expected<json::Json, std::string> parse_remote_action_payload(std::string_view reply) {
  auto without_reasoning = remove_spans(reply, "<think>", "</think>");
  auto without_code = remove_spans(without_reasoning, "```", "```");
  auto rest = util::trim_unicode(without_code);
  if (rest.empty()) return std::unexpected(std::string("Remote action payload is empty."));
  // The model's reply: bounded in values as well as in depth.
  auto parsed = json::parse_peer_json(rest);
  if (!parsed) return std::unexpected("Invalid JSON payload: " + parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("Remote action payload must be a JSON object."));
  return std::move(*parsed);
}

}  // namespace zarvo::runtime::streaming
