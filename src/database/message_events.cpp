/*
 * Reads and writes message events as JSON objects tagged by "type". On reading, the tag is looked
 * up in MESSAGE_EVENT_KINDS, and its index picks a reader from a table built at compile time, one
 * for each variant alternative. On writing, the variant's index gives the tag, and the kind's own
 * keys are spliced in after the common ones.
 */
#include "database/message_events.h"

#include <utility>

#include "json/errors.h"

namespace zarvo::database {

// Compiles only while each alternative has a member named `base`.
const BaseEvent& MessageEvent::base() const {
  return std::visit([](const auto& e) -> const BaseEvent& { return e.base; }, event);
}

BaseEvent& MessageEvent::base() {
  return std::visit([](auto& e) -> BaseEvent& { return e.base; }, event);
}

std::string write_message_event(const MessageEvent& event) {
  json::JsonWriter w(256);
  json::Writer<MessageEvent>::write(w, event);
  return std::move(w).str();
}

json::Result<MessageEvent> read_message_event(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return json::read<MessageEvent>(*parsed);
}

namespace {

using json::Json;

// Reads the kind's own keys, then `seq` and `timestamp` (so that faults of the
// kind's keys are reported before those of the common ones).
template <class E>
json::Result<MessageEvent> read_kind(const Json& object) {
  json::Result<E> event = E{};
  // A kind without keys of its own, such as ClearTextEvent, keeps the default E and goes straight
  // to the common keys.
  if constexpr (std::tuple_size_v<std::decay_t<decltype(json::Record<E>::layout.fields)>> > 0) {
    event = json::read<E>(object);
    if (!event) return std::unexpected(std::move(event.error()));
  }
  auto base = json::read<BaseEvent>(object);
  if (!base) return std::unexpected(std::move(base.error()));
  event->base = *base;
  return MessageEvent(std::move(*event));
}

using KindReader = json::Result<MessageEvent> (*)(const Json&);

template <std::size_t... I>
constexpr std::array<KindReader, sizeof...(I)> make_kind_readers(std::index_sequence<I...>) {
  return {&read_kind<std::variant_alternative_t<I, MessageEventVariant>>...};
}

// Entry i reads alternative i, so an index from kind_index is valid here as long as names and
// alternatives keep the same order.
constexpr auto KIND_READERS = make_kind_readers(std::make_index_sequence<MESSAGE_EVENT_KINDS.size()>{});

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> make_record_names(std::index_sequence<I...>) {
  return {json::Record<std::variant_alternative_t<I, MessageEventVariant>>::layout.name...};
}

constexpr auto RECORD_NAMES = make_record_names(std::make_index_sequence<MESSAGE_EVENT_KINDS.size()>{});

// The index of a kind name, or the reader's error for the tag value.
json::Result<std::size_t> kind_index(const Json& tag) {
  if (!tag.is_string()) return std::unexpected(json::invalid_type(tag, "variant identifier"));
  const auto& name = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < MESSAGE_EVENT_KINDS.size(); ++i) {
    if (MESSAGE_EVENT_KINDS[i] == name) return i;
  }
  return std::unexpected(json::unknown_variant(name, MESSAGE_EVENT_KINDS.data(), MESSAGE_EVENT_KINDS.size()));
}

}  // namespace

}  // namespace zarvo::database

namespace zarvo::json {

Result<db::MessageEvent> Reader<db::MessageEvent>::read(const Json& value) {
  if (value.is_array()) {
    // An array always fails, but the error depends on its first element: [] lacks the type, ["x"]
    // is an unknown variant, and ["text"] is an invalid type naming TextEvent's record.
    if (value.empty()) return std::unexpected(missing_field("type"));
    auto index = db::kind_index(value.front());
    if (!index) return std::unexpected(std::move(index.error()));
    // A kind's keys must come in an object.
    return std::unexpected(invalid_type(value, struct_expectation(db::RECORD_NAMES[*index])));
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, "internally tagged enum MessageEvent"));
  // Checked before the lookup, so a repeated tag is refused even if its value names a kind.
  if (value.contains(duplicate_marker("type"))) return std::unexpected(duplicate_field("type"));
  auto tag = value.find("type");
  if (tag == value.end()) return std::unexpected(missing_field("type"));
  auto index = db::kind_index(*tag);
  if (!index) return std::unexpected(std::move(index.error()));
  return db::KIND_READERS[*index](value);
}

void Writer<db::MessageEvent>::write(JsonWriter& w, const db::MessageEvent& event) {
  w.begin_object();
  w.key("type").value(event.kind_name());
  const auto& base = event.base();
  w.key("seq").value(base.seq);
  w.key("timestamp").value(base.timestamp);
  std::visit(
      [&](const auto& e) {
        // The kind's own members, spliced into this object after the common keys.
        auto body = write_text(e);
        // Strips the outer braces: {"text":"hi"} is 13 bytes, of which the middle 11 are kept. A
        // body of two bytes is {} and adds nothing.
        if (body.size() > 2) w.raw(std::string_view(body).substr(1, body.size() - 2));
      },
      event.event);
  w.end_object();
}

}  // namespace zarvo::json
