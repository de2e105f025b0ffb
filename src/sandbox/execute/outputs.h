#pragma once
// The files that sandboxed code hands back in its output folder: listed
// (metadata only, links refused, the total held to the policy's limit) and,
// for an execution that belongs to a conversation, copied into that
// conversation's attachments.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/execute/layout.h"
#include "sandbox/sandbox_records.h"

namespace zarvo::sandbox {

// The MIME type of a file name by its extension; "application/octet-stream"
// when there is none, it is unknown or not UTF-8.
std::string mime_type_for_name(std::string_view name);

// The most files, folders and other entries the output folder may hold: each
// file is listed to the model and the page and copied into the conversation,
// and empty ones count nothing toward the bound on their bytes.
inline constexpr std::size_t MAX_OUTPUT_ENTRIES = 10000;

// Without `skipped`, the first link, the entry past the count or the file
// past the bytes fails the listing. With it, the run's own outputs are not
// lost to one of them: each such entry is left out, "{sandbox path}: {why}"
// added to `skipped`, and the listing goes on (past the count it stops).
std::expected<std::vector<SandboxOutputFile>, std::string> collect_sandbox_outputs(
    const SandboxExecutionLayout& layout, std::uint64_t max_output_bytes, std::vector<std::string>* skipped = nullptr);

// "/output/a/b.txt" -> "a/b.txt".
std::expected<std::filesystem::path, std::string> parse_sandbox_output_path(std::string_view sandbox_path);

// Nothing when `conversation_id` can name the conversation's folder of
// attachments (one ordinary component), else "Invalid conversation id for
// sandbox output attachments". The run checks it before any code runs.
std::expected<void, std::string> check_attachment_conversation_id(std::string_view conversation_id);

// Copies each output into app/attachments/<local date>/<conversation>/ and
// sets its `path`. Files are streamed, never held whole in memory, and read
// from the output folder without following a link. With `skipped`, an output
// that cannot be copied (its name, its file) is dropped from `outputs` with
// "{sandbox path}: {why}" added there, instead of failing the rest.
std::expected<void, std::string> save_output_attachments(const std::filesystem::path& data_dir,
                                                         const SandboxExecutionLayout& layout,
                                                         std::string_view conversation_id,
                                                         std::vector<SandboxOutputFile>& outputs,
                                                         std::vector<std::string>* skipped = nullptr);

}  // namespace zarvo::sandbox
