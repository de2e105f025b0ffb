#pragma once
// Where an attachment named in stored content may be read from: only the
// application data folder's "app", "uploads" and "artifacts" folders, so a
// crafted reference cannot send an arbitrary readable file to a provider or
// a webhook.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/paths.h"

namespace zarvo::runtime::executor {

using util::split_path_pieces;

// Resolves a stored attachment path ("uploads/a.png", or an absolute path that
// lies inside one of the three folders) against the data folder. Fails with
// "invalid attachment path: null byte detected", "invalid attachment path:
// path traversal not allowed" or "invalid attachment path: outside the
// attachment folders".
std::expected<std::filesystem::path, std::string> resolve_attachment_path(const std::filesystem::path& data_dir,
                                                                          std::string_view text);

}  // namespace zarvo::runtime::executor
