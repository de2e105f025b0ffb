#pragma once
// Replacing a file's content so that readers see the old bytes or the new,
// never a mix: a temporary file beside the target, flushed to disk, renamed
// over it. An existing file keeps its permission bits; a link is followed
// and its target replaced, so the link stays a link.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zarvo::commands::files {

// On failure the target is untouched and the text is the system's cause.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace zarvo::commands::files
