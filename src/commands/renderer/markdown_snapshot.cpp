/*
 * Replays the events a session has buffered, oldest to newest, to work out how each block stands
 * now. Every event is folded into a map keyed by block id, so a later event builds on what earlier
 * ones left there, and the order of the walk decides the result. Payload members of the wrong type
 * are passed over instead of failing the snapshot. The session's locks are held while its buffer
 * and counter are read.
 */
#include "commands/renderer/markdown_snapshot.h"

#include "commands/renderer/stream_registry.h"
#include "commands/renderer/stream_session.h"
#include "util/utf8.h"

namespace zarvo::commands::renderer {

namespace {

// Empty strings, null, arrays and objects give no value, so a repeated `block_open` lacking a
// usable parent or tag keeps the one already stored.
std::optional<std::string> text_of(const json::Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  if (value.is_boolean() || value.is_number()) return json::dump(value);
  return std::nullopt;
}

void set_block_html(MarkdownBlock& block, std::string_view html) {
  block.html = std::string(util::utf8_prefix_within(html, MAX_BLOCK_HTML_BYTES));
}

void apply_event(std::map<std::string, MarkdownBlock>& blocks, const MarkdownStreamEvent& event) {
  const json::Json& payload = event.payload;
  if (!payload.is_object()) return;
  auto id_it = payload.find("blockId");
  if (id_it == payload.end() || !id_it->is_string()) return;
  const std::string& id = id_it->get_ref<const std::string&>();
  const std::string& type = event.type;
  bool touched = false;
  // Makes the block's entry on first use only, so an event rejected before this call adds no empty
  // block to the map.
  auto block = [&]() -> MarkdownBlock& {
    auto [it, inserted] = blocks.try_emplace(id);
    if (inserted) it->second.block_id = id;
    touched = true;
    return it->second;
  };
  if (type == "stream_append" || type == "stream_replace") {
    auto html_it = payload.find("html");
    if (html_it == payload.end() || !html_it->is_string()) return;
    const std::string& html = html_it->get_ref<const std::string&>();
    MarkdownBlock& b = block();
    if (type == "stream_replace") {
      set_block_html(b, html);
    } else if (!html.empty()) {
      // A later piece is added whole or not at all: with 1048570 bytes held, 6 more just fit,
      // while 10 more are dropped.
      if (!b.html) b.html = html;
      else if (b.html->size() + html.size() <= MAX_BLOCK_HTML_BYTES) *b.html += html;
    }
  } else if (type == "block_open") {
    MarkdownBlock& b = block();
    if (auto parent = text_of(payload.value("parentId", json::Json()))) b.parent_id = parent;
    if (auto tag = text_of(payload.value("tag", json::Json()))) b.tag = tag;
    auto classes = payload.find("classList");
    if (classes != payload.end() && classes->is_array()) {
      std::vector<std::string> list;
      for (const auto& c : *classes) {
        if (c.is_string()) list.push_back(c.get<std::string>());
      }
      if (!list.empty()) b.class_list = std::move(list);
    }
    json::Json attributes = attribute_map_from_json(payload.value("attributes", json::Json()));
    if (!attributes.empty()) b.attributes = std::move(attributes);
  } else if (type == "block_close") {
    // Closing removes nothing: the block stays in the snapshot, and only its sequence moves on.
    block();
  } else if (type == "block_state") {
    MarkdownBlock& b = block();
    // Starts from the state already known, so an event carrying only `collapsed` leaves `thinking`
    // and the attributes as they were.
    MarkdownBlockState state = b.state.value_or(MarkdownBlockState{});
    auto collapsed = payload.find("collapsed");
    if (collapsed != payload.end() && collapsed->is_boolean()) state.collapsed = collapsed->get<bool>();
    auto thinking = payload.find("thinking");
    if (thinking != payload.end() && thinking->is_boolean()) state.thinking = thinking->get<bool>();
    json::Json attributes = attribute_map_from_json(payload.value("attributes", json::Json()));
    if (!attributes.empty()) state.attributes = std::move(attributes);
    b.state = std::move(state);
  }
  // Events of other types leave `touched` false; without this test, `blocks[id]` would create an
  // entry for them.
  if (touched) blocks[id].sequence = event.sequence;
}

}  // namespace

json::Json attribute_map_from_json(const json::Json& value) {
  json::Json out = json::Json::object();
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::string text;
    const json::Json& v = it.value();
    if (v.is_string()) text = v.get<std::string>();
    else if (v.is_null()) text = "";
    else text = json::dump(v);
    // For example, {"a": null, "b": 3, "c": false} becomes {"b": "3", "c": "false"}.
    if (!text.empty()) out[it.key()] = std::move(text);
  }
  return out;
}

// An unknown message gives an empty snapshot with sequence 0.
MarkdownSnapshot get_markdown_snapshot(StreamRegistry& registry, const std::string& message_id) {
  MarkdownSnapshot snapshot;
  auto session = registry.find_by_message(message_id);
  if (!session) return snapshot;
  std::lock_guard buffer_lock(session->replay_mutex);
  for (const auto& event : session->replay_buffer) {
    if (event.type == "stream_append" || event.type == "stream_replace") {
      auto html = event.payload.find("html");
      if (html != event.payload.end() && html->is_string()) snapshot.html += html->get_ref<const std::string&>();
    }
    apply_event(snapshot.blocks, event);
  }
  snapshot.checksum = read_stream_checksum(*session);
  // Taken while `replay_mutex` is still held; code needing both locks must take them in this
  // order, or the two can deadlock.
  std::lock_guard sequence_lock(session->sequence_mutex);
  snapshot.sequence = session->next_sequence;
  return snapshot;
}

}  // namespace zarvo::commands::renderer
