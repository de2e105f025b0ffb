#pragma once
// Files that earlier Python runs of a conversation left behind go back into
// the next run as input files. They are found in the run's (or the thread's)
// output items and read only from inside the application data folder: a
// stored path is history the model could have shaped, never a licence to
// read any file of the machine.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/agent/python/python_execution.h"
#include "runtime/store/output_items.h"

namespace zarvo::commands::agent::python {

// The output items in which earlier attachments are sought: those of the
// thread of the call's run (or of the run alone) when the call has a tool
// execution, else those of the thread named by the call's conversation, else
// by `fallback_conversation_id`.
std::expected<std::vector<runtime::store::OutputItemRecord>, std::string> load_attachment_output_items(
    const PythonToolContext& context, const std::optional<std::string>& fallback_conversation_id);

// One interpreter attachment of the history: its name and its stored path.
struct InterpreterAttachmentRef {
  std::string name;
  std::string host_path;
};

// The "interpreter-attachment" parts of the items, in order, each id once.
std::vector<InterpreterAttachmentRef> collect_interpreter_attachments(
    const std::vector<runtime::store::OutputItemRecord>& items);

// The most bytes of earlier attachments one call hands over, all files
// together: each goes to the page as base64 inside one event, and a
// conversation's uploads may be gigabytes.
inline constexpr std::uint64_t MAX_PYTHON_ATTACHMENT_BYTES = 128ull << 20;

// The earlier attachments as input files, skipping names the call already
// supplies, URLs, repeats, paths that do not resolve inside `app_data`, and
// files past what is left of `max_bytes`.
std::vector<PythonInputFile> read_interpreter_attachments(const std::vector<InterpreterAttachmentRef>& refs,
                                                          const std::set<std::string>& names_given,
                                                          const std::filesystem::path& app_data,
                                                          std::uint64_t max_bytes = MAX_PYTHON_ATTACHMENT_BYTES);

// The attachment step of a Python call: lookup, collection and reading.
std::expected<std::vector<PythonInputFile>, std::string> collect_runtime_python_attachments(
    const framework::AppHandle& app, const PythonToolContext& context,
    const std::vector<PythonInputFile>& files_given);

}  // namespace zarvo::commands::agent::python
