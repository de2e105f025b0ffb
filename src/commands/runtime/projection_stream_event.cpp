/*
 * Builds, writes and reads the JSON payloads of projection events. On the way out an event's
 * variant index gives its "type" tag, and the members of the alternative it holds follow in the
 * same object; the overloads returning a string run the ones that fill a writer. On the way in the
 * parsed value is checked for a tag, and the tag's enum value picks the alternative that reads the
 * remaining fields. Both directions rely on the enum and the variant listing their entries in the
 * same order.
 */
#include "commands/runtime/projection_stream_event.h"

#include "commands/runtime/projection_version.h"

namespace zarvo::commands::runtime {

std::string thread_projection_channel(std::string_view thread_id) {
  return std::string(kThreadProjectionChannelPrefix) + std::string(thread_id);
}
std::string run_projection_channel(std::string_view run_id) {
  return std::string(kRunProjectionChannelPrefix) + std::string(run_id);
}
std::string wait_projection_channel(std::string_view wait_id) {
  return std::string(kWaitProjectionChannelPrefix) + std::string(wait_id);
}

// The cast works by position: an event holding RunProjectionUpdated has index 4, the value of the
// fifth enumerator, written as "run_projection.updated". Reordering one list without the other
// would mislabel events.
ProjectionStreamEventType event_type(const ProjectionStreamEvent& event) {
  return static_cast<ProjectionStreamEventType>(event.index());
}

ThreadSummaryUpdated thread_summary_updated(ThreadSummaryProjection projection) {
  // Copied, not moved out: the projection goes into the event whole and must keep its own id
  // beside the event's.
  std::string id = projection.thread_id;
  std::int64_t version = projection.version;
  return ThreadSummaryUpdated{std::move(id), version, std::move(projection)};
}

ThreadProjectionUpdated thread_projection_updated(ThreadProjection projection) {
  std::string id = projection.thread_id;
  std::int64_t version = projection.version;
  return ThreadProjectionUpdated{std::move(id), version, std::move(projection)};
}

RunProjectionUpdated run_projection_updated(RunProjection projection) {
  std::string id = projection.run_id;
  std::int64_t version = projection.version;
  return RunProjectionUpdated{std::move(id), version, std::move(projection)};
}

WaitProjectionUpdated wait_projection_updated(WaitProjection projection) {
  std::string id = projection.wait_id;
  std::int64_t version = projection.version;
  return WaitProjectionUpdated{std::move(id), version, std::move(projection)};
}

std::string write_projection_event_payload(const ProjectionStreamEvent& event) {
  json::JsonWriter writer(1024);
  write_projection_event_payload(writer, event);
  return std::move(writer).str();
}

void write_projection_event_payload(json::JsonWriter& writer, const ProjectionStreamEvent& event) {
  writer.clear();
  writer.begin_object();
  writer.key("type").value(json::enum_name(event_type(event)));
  std::visit(
      [&](const auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        // Adds the fields to the object opened above, so they sit beside the tag: "type", "runId",
        // "version", "projection" for a run update.
        json::Writer<V>::write_members(writer, variant);
      },
      event);
  writer.end_object();
}

std::string write_thread_projection_updated_payload(std::string_view thread_id, const ThreadProjection& projection,
                                                    std::string_view members) {
  json::JsonWriter writer;
  write_thread_projection_updated_payload(writer, thread_id, projection, members);
  return std::move(writer).str();
}

void write_thread_projection_updated_payload(json::JsonWriter& writer, std::string_view thread_id,
                                             const ThreadProjection& projection, std::string_view members) {
  writer.clear();
  writer.reserve(members.size() + 4096);
  writer.begin_object();
  writer.key("type").value(json::enum_name(ProjectionStreamEventType::ThreadProjectionUpdated));
  // These keys repeat by hand the record layout of ThreadProjectionUpdated, so a change there is
  // needed here too. The bytes match the general writer's only when `thread_id` equals the
  // projection's own thread id.
  writer.key("threadId").value(thread_id);
  writer.key("version").value(projection.version);
  writer.key("projection");
  write_thread_projection_around(writer, projection, projection.id, projection.kind, projection.version, members);
  // Closes the projection's object, which the call above leaves open; the second call closes the
  // event.
  writer.end_object();
  writer.end_object();
}

std::expected<ProjectionEventMessage, std::string> write_projection_event(std::string_view channel,
                                                                          const ProjectionStreamEvent& event) {
  return ProjectionEventMessage{std::string(channel), write_projection_event_payload(event)};
}

namespace {

constexpr std::string_view kTypeKey = "type";

using TypeResult = std::expected<ProjectionStreamEventType, std::string>;

// Reads the variant's fields from `fields` (the object without regard to
// "type", which its records do not know, or the array after the tag).
template <std::size_t I = 0>
std::expected<ProjectionStreamEvent, std::string> read_variant(ProjectionStreamEventType type,
                                                               const json::Json& fields) {
  if constexpr (I < std::variant_size_v<ProjectionStreamEvent>) {
    if (static_cast<std::size_t>(type) == I) {
      using V = std::variant_alternative_t<I, ProjectionStreamEvent>;
      auto variant = json::read<V>(fields);
      if (!variant) return std::unexpected(std::move(variant.error()));
      return ProjectionStreamEvent(std::in_place_index<I>, std::move(*variant));
    }
    return read_variant<I + 1>(type, fields);
  } else {
    // Reached only by an enum value that has no alternative at its position.
    return std::unexpected(std::string("unknown projection stream event"));
  }
}

}  // namespace

std::expected<ProjectionStreamEvent, std::string> read_projection_event_value(json::Json value) {
  const json::Json* tag = nullptr;
  if (value.is_object()) {
    auto it = value.find(kTypeKey);
    if (it == value.end()) return std::unexpected(json::missing_field(kTypeKey));
    // A repeated tag is refused instead of one being chosen.
    if (value.contains(json::duplicate_marker(kTypeKey))) return std::unexpected(json::duplicate_field(kTypeKey));
    tag = &*it;
  } else if (value.is_array()) {
    if (value.empty()) return std::unexpected(json::missing_field(kTypeKey));
    tag = &value.front();
  } else {
    return std::unexpected(json::invalid_type(value, "internally tagged enum ProjectionStreamEvent"));
  }
  // Must come before the erase below, since `tag` points into `value`.
  auto type = json::read<ProjectionStreamEventType>(*tag);
  if (!type) return std::unexpected(std::move(type.error()));
  // For example ["run_projection.updated", "r1", 7, {...}] becomes ["r1", 7, {...}], in line with
  // runId, version and projection.
  if (value.is_array()) {
    // The elements after the tag are the variant's fields in order.
    value.erase(value.begin());
  }
  return read_variant(*type, value);
}

std::expected<ProjectionStreamEvent, std::string> read_projection_event(std::string_view payload) {
  auto value = json::parse_strict(payload);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_projection_event_value(std::move(*value));
}

}  // namespace zarvo::commands::runtime
