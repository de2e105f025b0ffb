#pragma once
// The built-in Python tool of a run: the code goes to the page through a
// `PythonExecutionHandler`, with the files that earlier Python runs of the
// conversation left behind as extra input files, and the page's answer comes
// back as the call's tool result.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/cancellation.h"
#include "json/json.h"
#include "runtime/cancellation_managers.h"
#include "runtime/executor/native_tool_result.h"
#include "runtime/executor/python_execution_handler.h"

namespace zarvo::framework {
class AppHandle;
}

namespace zarvo::runtime::executor {

inline constexpr std::string_view PYTHON_TOOL_NAME = "zarvo_python_execute";
inline constexpr std::uint64_t PYTHON_DEFAULT_TIMEOUT_MS = 30'000;

// What the tool reads of its call's context.
struct PythonToolCallContext {
  std::optional<std::string> conversation_id;
  std::optional<std::string> run_cancellation_key;
  std::optional<std::string> tool_execution_id;
  std::optional<std::string> message_id;  // in a run: the message that started it
};

// An interpreter attachment found in the run's earlier output.
struct PythonAttachmentRecord {
  std::string name;
  std::optional<std::string> host_path;
};
using PythonAttachmentLookup =
    std::function<std::expected<std::vector<PythonAttachmentRecord>, std::string>(const PythonToolCallContext&)>;

struct PythonToolEnvironment {
  PythonEventEmitter emit;
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  // Earlier interpreter attachments of the call's thread; empty: none.
  PythonAttachmentLookup attachments;
  // Where a run's token is found by its cancellation key; may be null.
  RuntimeCancellationManager* cancellations = nullptr;
  // When set, every call goes through it (its own ids apply).
  std::shared_ptr<PythonExecutionHandler> shared_handler;
  PythonEventAppender append = message_store_appender();
};

// Events to the application's page, its data folder and its run tokens.
PythonToolEnvironment python_tool_environment(const framework::AppHandle& app);

// The arguments as the tool reads them: defaults for anything unusable.
struct PythonToolArguments {
  std::string code;
  std::vector<std::string> packages;
  std::vector<PythonInputFile> files;
  std::uint64_t timeout_ms = PYTHON_DEFAULT_TIMEOUT_MS;
  std::vector<std::string> return_files;
};
PythonToolArguments read_python_tool_arguments(const json::Json& args);

// Input files made from earlier interpreter attachments that lie in the data
// folder's attachment folders, skipping names already given.
std::expected<std::vector<PythonInputFile>, std::string> collect_runtime_python_attachments(
    const PythonToolEnvironment& env, const PythonToolCallContext& context, const std::vector<PythonInputFile>& given);

NativeToolResult execute_python_tool(const PythonToolEnvironment& env, const std::string& call_id,
                                     const std::string& tool_name, const json::Json& args,
                                     const PythonToolCallContext& context,
                                     const std::optional<framework::CancellationToken>& token);

}  // namespace zarvo::runtime::executor
