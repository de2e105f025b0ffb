#pragma once
// Files and folders the user named in a message, as the page sends them in the
// run's seed, and the compared form of a virtual path.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace zarvo::api {

struct RuntimeMentionedPath {
  std::optional<std::string> type;
  std::optional<std::string> source;
  std::string path;
  std::string mount;
  bool writable = false;
  std::optional<std::string> title;
};

// The mentioned paths of a seed ("requestContext.mentionedPaths", else
// "mentionedPaths"); any fault gives the empty list.
std::vector<RuntimeMentionedPath> read_request_context(const json::Json& seed);
json::Json write_mentioned_paths(const std::vector<RuntimeMentionedPath>& paths);

// Trimmed, backslashes as slashes, no leading slashes, runs of slashes as one.
std::string normalize_virtual_path(std::string_view text);
// The same without trailing slashes.
std::string normalize_folder_path(std::string_view text);

}  // namespace zarvo::api

template <>
struct zarvo::json::Record<zarvo::api::RuntimeMentionedPath> {
  using T = zarvo::api::RuntimeMentionedPath;
  static constexpr auto layout =
      record<T>("RuntimeMentionedPath", field("type", &T::type), field("source", &T::source),
                field("path", &T::path).defaulted(), field("mount", &T::mount).defaulted(),
                field("writable", &T::writable).defaulted(), field("title", &T::title));
};
