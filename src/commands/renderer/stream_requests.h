/*
 * Pairs plain data types with `Record` specialisations that fix the JSON key of each member and
 * how an absent value is treated. Request keys match the member names, while a block's are
 * camelCase, so renaming a member leaves the key as it is. A block holds its state as a nested
 * optional record with a layout of its own.
 */
#pragma once
// Requests of the markdown stream commands (the "request" argument, snake_case
// keys) and the block record of a rendered snapshot.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace zarvo::commands::renderer {

struct CancelStreamRequest {
  std::string session_id;
  std::optional<std::string> reason;
};

struct SnapshotRequest {
  std::string message_id;
  // Optional, so that a request that names no mode can be told from one that asks for false.
  std::optional<bool> dark_mode;
};

// The state of a rendered block; each key is left out when there is none.
struct MarkdownBlockState {
  std::optional<bool> collapsed;
  std::optional<bool> thinking;
  std::optional<json::Json> attributes;
};

struct MarkdownBlock {
  std::string block_id;
  std::optional<std::string> parent_id;
  std::optional<std::string> tag;
  std::vector<std::string> class_list;
  std::optional<json::Json> attributes;
  std::optional<std::string> html;
  std::optional<MarkdownBlockState> state;
  std::optional<std::uint64_t> sequence;
};

}  // namespace zarvo::commands::renderer

namespace zarvo::json {

// A specialisation has to be declared before anything makes the compiler instantiate `Record` for
// the type; keeping it in the struct's own header sees to that.
template <>
struct Record<commands::renderer::CancelStreamRequest> {
  using T = commands::renderer::CancelStreamRequest;
  static constexpr auto layout =
      record<T>("CancelStreamRequest", field("session_id", &T::session_id), field("reason", &T::reason));
};

template <>
struct Record<commands::renderer::SnapshotRequest> {
  using T = commands::renderer::SnapshotRequest;
  static constexpr auto layout =
      record<T>("SnapshotRequest", field("message_id", &T::message_id), field("dark_mode", &T::dark_mode).defaulted());
};

template <>
struct Record<commands::renderer::MarkdownBlockState> {
  using T = commands::renderer::MarkdownBlockState;
  static constexpr auto layout = record<T>("MarkdownBlockState", field("collapsed", &T::collapsed).omit_none(),
                                         field("thinking", &T::thinking).omit_none(),
                                         field("attributes", &T::attributes).omit_none());
};

template <>
struct Record<commands::renderer::MarkdownBlock> {
  using T = commands::renderer::MarkdownBlock;
  // A block with nothing but the id "b1" is written as {"blockId":"b1"}: an empty class list is
  // left out just as the empty optionals are.
  static constexpr auto layout = record<T>(
      "MarkdownBlock", field("blockId", &T::block_id), field("parentId", &T::parent_id).omit_none(),
      field("tag", &T::tag).omit_none(), field("classList", &T::class_list).defaulted().omit_if_empty(),
      field("attributes", &T::attributes).omit_none(), field("html", &T::html).omit_none(),
      field("state", &T::state).omit_none(), field("sequence", &T::sequence).omit_none());
};

}  // namespace zarvo::json
