#pragma once
// Small records that travel inside larger ones of other areas (sampling
// replies, journal events, MCP server records, sandbox policies), and the
// fixed names of image providers.
//
// The web-search source already has its record beside the message events
// (the journal and the message events carry the same object); it is reused
// here rather than described twice.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "database/message_events.h"
#include "json/record.h"

namespace zarvo::commands::ai {

// One part of a sampling message: {"type":"text","text":..} or
// {"type":"image_url","image_url":..}.
struct SamplingTextPart {
  std::string text;
  bool operator==(const SamplingTextPart&) const = default;
};
struct SamplingImageUrlPart {
  std::string image_url;
  bool operator==(const SamplingImageUrlPart&) const = default;
};
using SamplingContentPart = std::variant<SamplingTextPart, SamplingImageUrlPart>;

using WebSearchSource = database::WebSearchSource;

// A plan step of the streaming journal; the same value sets as the message
// events' plan entries.
using PlanPriority = database::PlanEntryPriority;
using PlanStatus = database::PlanEntryStatus;
struct PlanEntry {
  std::string content;
  PlanPriority priority = PlanPriority::High;
  PlanStatus status = PlanStatus::Pending;
  bool operator==(const PlanEntry&) const = default;
};

// An environment variable or header of an MCP server.
struct KeyValuePair {
  std::string key;
  std::string value;
  bool operator==(const KeyValuePair&) const = default;
};

enum class SandboxMountMode { ReadOnly, ReadWrite };

// Written whole, always; as an in-memory value (`json::record_value`) its keys
// are sorted: folderId, mode, mountName.
struct SandboxFolderMountPolicy {
  std::string folder_id;
  std::string mount_name;
  SandboxMountMode mode = SandboxMountMode::ReadOnly;
  bool operator==(const SandboxFolderMountPolicy&) const = default;
};

// In the order of the image request's provider values.
enum class ImageProvider : std::uint8_t {
  OpenAI,
  Replicate,
  Gemini,
  Anthropic,
  XAI,
  DeepSeek,
  Groq,
  Perplexity,
  Meta,
  Custom,
  Unknown
};
std::string_view image_provider_name(ImageProvider provider);

}  // namespace zarvo::commands::ai

namespace zarvo::json {

template <>
struct EnumNames<commands::ai::SandboxMountMode> {
  static constexpr std::array<std::string_view, 2> names{"read_only", "read_write"};
};

template <>
struct Record<commands::ai::PlanEntry> {
  using T = commands::ai::PlanEntry;
  static constexpr auto layout = record<T>("PlanEntry", field("content", &T::content), field("priority", &T::priority),
                                         field("status", &T::status));
};

template <>
struct Record<commands::ai::KeyValuePair> {
  using T = commands::ai::KeyValuePair;
  static constexpr auto layout = record<T>("KeyValuePair", field("key", &T::key), field("value", &T::value));
};

template <>
struct Record<commands::ai::SandboxFolderMountPolicy> {
  using T = commands::ai::SandboxFolderMountPolicy;
  static constexpr auto layout = record<T>("SandboxFolderMountPolicy", field("folderId", &T::folder_id),
                                         field("mountName", &T::mount_name), field("mode", &T::mode));
};

// Internally tagged by "type"; the array form is the tag, then the variant's value.
template <>
struct Reader<commands::ai::SamplingContentPart> {
  static Result<commands::ai::SamplingContentPart> read(const Json& value);
};

}  // namespace zarvo::json
