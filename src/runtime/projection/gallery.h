#pragma once
// Every image of the user's conversations in one list, newest first: images
// in older messages, in runtime output items and from the image tool, and,
// only when those hold none, the images the thread projections show.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/runtime/thread_command_results.h"

namespace zarvo::runtime::projection {

using commands::runtime::GalleryImage;

std::expected<std::vector<GalleryImage>, std::string> load_gallery_images(
    const std::optional<std::filesystem::path>& base_folder);

std::string guess_image_mime_type(std::string_view name);
std::string file_name_from_location(const std::optional<std::string>& location, std::string_view fallback);
std::optional<std::string> format_model_label(const std::optional<std::string>& model,
                                              const std::optional<std::string>& provider);
bool looks_like_local_path(std::string_view text);

}  // namespace zarvo::runtime::projection
