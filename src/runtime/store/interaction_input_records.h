#pragma once
// Small records inside the page's runtime command inputs: the interaction's
// target, the user's request, the workspace reference, the manual compression
// input, and the paths the user mentioned.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace zarvo::runtime::store {

enum class RuntimeTargetKind { Assistant, Agent };

struct RuntimeInteractionTarget {
  RuntimeTargetKind kind = RuntimeTargetKind::Assistant;
  std::optional<std::string> assistant_id;
  std::optional<std::string> revision_id;
};

struct RuntimeUserInput {
  std::string task;
  std::optional<std::string> text;     // also read from "inputText"
  std::optional<json::Json> content;   // also read from "inputContentJson"
};

struct RuntimeWorkspaceRef {
  std::optional<std::string> id;
  std::optional<std::string> ref;
};

struct RuntimeTriggerCompressionInput {
  std::string thread_id;
  std::string action;  // any text here; the compression itself refuses unknown actions
};

struct RuntimeMentionedPath {
  std::optional<std::string> type;
  std::optional<std::string> source;
  std::string path;
  std::string mount;
  bool writable = false;
  std::optional<std::string> title;

  bool operator==(const RuntimeMentionedPath&) const = default;
};

// All six keys, always, in ascending key order; none is written as null.
json::Json runtime_mentioned_path_to_json(const RuntimeMentionedPath& path);
json::Json runtime_mentioned_paths_to_json(const std::vector<RuntimeMentionedPath>& paths);

// The mentioned paths of an interaction's request data: "requestContext".
// "mentionedPaths", else the top-level "mentionedPaths". A missing or unreadable
// list is empty (never an error); entries with a blank path are dropped.
std::vector<RuntimeMentionedPath> mentioned_paths_from_request(const json::Json& request_data);

}  // namespace zarvo::runtime::store

template <>
struct zarvo::json::EnumNames<zarvo::runtime::store::RuntimeTargetKind> {
  static constexpr std::array<std::string_view, 2> names{"assistant", "agent"};
};

// A target kind is a string, or a one-key map whose key is the kind and whose
// value is null (the externally tagged form of a unit variant).
template <>
struct zarvo::json::Reader<zarvo::runtime::store::RuntimeTargetKind> {
  static Result<zarvo::runtime::store::RuntimeTargetKind> read(const Json& v);
};

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimeInteractionTarget> {
  using R = zarvo::runtime::store::RuntimeInteractionTarget;
  static constexpr auto layout =
      record<R>("RuntimeInteractionTarget", field("kind", &R::kind),
                field("assistantId", &R::assistant_id).defaulted(),
                field("revisionId", &R::revision_id).defaulted());
};

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimeUserInput> {
  using R = zarvo::runtime::store::RuntimeUserInput;
  static constexpr auto layout = record<R>("RuntimeUserInput", field("task", &R::task),
                                         field("text", &R::text).alias("inputText").defaulted(),
                                         field("content", &R::content).alias("inputContentJson").defaulted());
};

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimeWorkspaceRef> {
  using R = zarvo::runtime::store::RuntimeWorkspaceRef;
  static constexpr auto layout = record<R>("RuntimeWorkspaceRef", field("id", &R::id).defaulted(),
                                         field("ref", &R::ref).defaulted());
};

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimeTriggerCompressionInput> {
  using R = zarvo::runtime::store::RuntimeTriggerCompressionInput;
  static constexpr auto layout = record<R>("RuntimeTriggerCompressionInput", field("threadId", &R::thread_id),
                                         field("action", &R::action));
};

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimeMentionedPath> {
  using R = zarvo::runtime::store::RuntimeMentionedPath;
  static constexpr auto layout =
      record<R>("RuntimeMentionedPath", field("type", &R::type).defaulted(),
                field("source", &R::source).defaulted(), field("path", &R::path).defaulted(),
                field("mount", &R::mount).defaulted(), field("writable", &R::writable).defaulted(),
                field("title", &R::title).defaulted());
};
