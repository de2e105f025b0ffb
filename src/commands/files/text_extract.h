#pragma once
// A stored file as text: UTF-8 files below the application data folder and
// the text of a PDF, page by page.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/files/app_paths.h"
#include "commands/files/pdf_reader.h"

namespace zarvo::commands::files {

// The whole UTF-8 text of app-data-relative `file_path`.
TextResult<std::string> get_text_file_content(const TextResult<std::filesystem::path>& app_data,
                                              std::string_view file_path);

// For the agent's tools: the same, but only below "app/" (the folder of
// uploads and attachments), never the settings beside it.
TextResult<std::string> agent_get_text_file_content(const TextResult<std::filesystem::path>& app_data,
                                                    std::string_view file_path);

// Whether the agent's tools may touch app-data-relative `file_path`: only
// below "app/", links included.
TextResult<void> agent_app_file_check(const TextResult<std::filesystem::path>& app_data, std::string_view file_path);

// The same file cut to at most `max_length` bytes (and at most the bound of
// a whole text) on a character boundary, followed by "..." when anything was
// cut. Only the bytes shown and the character after them are read.
TextResult<std::string> get_text_file_preview(const TextResult<std::filesystem::path>& app_data,
                                              std::string_view file_path, std::uint64_t max_length);

// Each page's text followed by a line feed; pages the reader cannot give
// are skipped; fails when no page gave text. Read in a child process within
// `options`' deadline and cancel.
TextResult<std::string> extract_pdf_text_at(const std::filesystem::path& path, const PdfReadOptions& options = {});

// For the agent's tools: the text of an app-data-relative PDF below "app/",
// read without following links and only up to `PDF_MAX_BYTES`.
TextResult<std::string> agent_extract_pdf_text(const TextResult<std::filesystem::path>& app_data,
                                               std::string_view file_path, const PdfReadOptions& options = {});

}  // namespace zarvo::commands::files
