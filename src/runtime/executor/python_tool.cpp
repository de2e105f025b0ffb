/*
 * Runs the Python tool call of a model: it reads the loose JSON arguments, adds the conversation's
 * attachments as input files, and has a PythonExecutionHandler carry the request to the page. The
 * handler is the environment's shared one, or one built for this call from the context's ids. Bad
 * arguments fall back to defaults and attachment trouble is logged as a warning, so neither stops
 * the run. The handler's result becomes the tool output, with the error flag taken from its
 * success field.
 */
#include "runtime/executor/python_tool.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "framework/app_handle.h"
#include "framework/managed_state.h"
#include "runtime/executor/attachment_paths.h"
#include "runtime/executor/python_tool_output.h"
#include "util/base64.h"
#include "util/ids.h"
#include "util/text.h"

namespace zarvo::runtime::executor {

namespace {

void warn(std::string title) {
  dev_logger::push_dev_log_entry(dev_logger::new_dev_log_entry_owned(
      dev_logger::DevLogLevel::Warn, dev_logger::DevLogCategory::System, std::move(title),
      dev_logger::dev_log_elapsed_ms()));
}

// Text made only of whitespace counts as missing.
bool has_text(const std::optional<std::string>& text) { return text && !util::trim_unicode(*text).empty(); }

// Elements that are not strings are skipped one by one, so ["numpy", 3] yields just "numpy"; a
// missing key or a non-array gives an empty list.
std::vector<std::string> string_elements(const json::Json& args, const char* key) {
  std::vector<std::string> out;
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return bytes;
}

}  // namespace

// The lambdas hold app by reference, so the environment must not be used after app is gone.
PythonToolEnvironment python_tool_environment(const framework::AppHandle& app) {
  PythonToolEnvironment env;
  env.emit = [&app](std::string_view event, std::string_view payload) { return app.emit(event, payload); };
  env.app_data_dir = [&app] { return app.app_data_dir(); };
  env.cancellations = app.state().get<RuntimeCancellationManager>().get();
  return env;
}

// A field that is missing or has the wrong type keeps the default of PythonToolArguments, so
// reading never fails.
PythonToolArguments read_python_tool_arguments(const json::Json& args) {
  PythonToolArguments out;
  if (!args.is_object()) return out;
  if (auto it = args.find("code"); it != args.end() && it->is_string()) out.code = it->get<std::string>();
  out.packages = string_elements(args, "packages");
  if (auto it = args.find("files"); it != args.end() && it->is_array()) {
    // One unreadable element drops the whole list.
    if (auto files = json::Reader<std::vector<PythonInputFile>>::read(*it)) out.files = std::move(*files);
  }
  // Only an unsigned integer is taken; a time-out of -5, 2.5 or "30" leaves the default in place.
  if (auto it = args.find("timeout"); it != args.end() && it->is_number_unsigned()) {
    out.timeout_ms = it->get<std::uint64_t>();
  }
  out.return_files = string_elements(args, "returnFiles");
  return out;
}

// Fails only when the records or the data folder cannot be had; a single attachment that cannot be
// resolved or read is left out and the rest still go.
std::expected<std::vector<PythonInputFile>, std::string> collect_runtime_python_attachments(
    const PythonToolEnvironment& env, const PythonToolCallContext& context, const std::vector<PythonInputFile>& given) {
  std::vector<PythonInputFile> out;
  if (!env.attachments) return out;
  auto records = env.attachments(context);
  if (!records) return std::unexpected(records.error());
  // Starts as an error, so an environment without a folder lookup ends in the same failure as a
  // lookup that went wrong.
  std::expected<std::filesystem::path, std::string> data_dir = std::unexpected(std::string("no data folder"));
  if (env.app_data_dir) data_dir = env.app_data_dir();
  if (!data_dir) return std::unexpected(fmt::format("failed to resolve app data dir: {}", data_dir.error()));
  std::set<std::string> names;
  // Files the call itself supplied win over attachments of the same name. The set is not extended
  // in the loop, so two attachments sharing a name but not a path are both added.
  for (const auto& file : given) names.insert(file.name);
  std::set<std::string> seen;
  for (const auto& record : *records) {
    if (names.contains(record.name) || !record.host_path) continue;
    std::string text(util::trim_unicode(*record.host_path));
    // Inline data and web addresses are not files on disk, so they are passed over without a
    // warning.
    if (text.empty() || text.starts_with("data:") || text.starts_with("http")) continue;
    // The path is noted before it is resolved or read, so a repeated record is neither sent twice
    // nor warned about twice.
    if (!seen.insert(text).second) continue;
    // Only the attachment, upload and artifact folders may be read, so a
    // crafted attachment record cannot hand the page an arbitrary file.
    auto path = resolve_attachment_path(*data_dir, text);
    if (!path) {
      warn(fmt::format("[ADAPTER] Skipping Python attachment outside app dir: {}", text));
      continue;
    }
    auto bytes = read_whole_file(*path);
    if (!bytes) {
      warn(fmt::format("[ADAPTER] Failed to read Python attachment {}: {}", text, bytes.error()));
      continue;
    }
    // The payload to the page is JSON text, which cannot hold arbitrary bytes, hence the base64.
    out.push_back(PythonInputFile{record.name, util::base64_encode(*bytes)});
  }
  return out;
}

NativeToolResult execute_python_tool(const PythonToolEnvironment& env, const std::string& call_id,
                                     const std::string& tool_name, const json::Json& args,
                                     const PythonToolCallContext& context,
                                     const std::optional<framework::CancellationToken>& token) {
  std::shared_ptr<PythonExecutionHandler> handler = env.shared_handler;
  if (!handler) {
    // Only a handler built here needs the conversation id; a shared one already carries its own.
    if (!has_text(context.conversation_id)) {
      return tool_error_result(call_id, tool_name, "conversation_id required for Python execution");
    }
    // The first id present decides which message the events are stored under. With neither, call
    // id "c1" gives "runtime-python:c1".
    std::string message_id = context.tool_execution_id ? *context.tool_execution_id
                             : context.message_id      ? *context.message_id
                                                       : "runtime-python:" + call_id;
    handler = std::make_shared<PythonExecutionHandler>(env.emit, std::move(message_id), *context.conversation_id,
                                                       legacy_interaction_registry(),
                                                       std::make_shared<PythonEventSequence>(), env.append);
  }
  PythonToolArguments arguments = read_python_tool_arguments(args);
  // Each call gets a new execution id, since that id is the key under which the answer finds its
  // waiting request.
  PythonExecutionRequest request{"python-" + util::new_uuid_v4(), std::move(arguments.code),
                                 std::move(arguments.packages), std::move(arguments.files),
                                 std::move(arguments.return_files)};
  // Checked again because a shared handler gets this far without a conversation id in the context.
  if (has_text(context.conversation_id)) {
    auto attachments = collect_runtime_python_attachments(env, context, request.files);
    if (attachments) {
      std::move(attachments->begin(), attachments->end(), std::back_inserter(request.files));
    } else {
      warn(fmt::format("[ADAPTER] Failed to collect runtime Python attachments for {}: {}", *context.conversation_id,
                       attachments.error()));
    }
  }
  // The caller's token comes first; the run's key is looked up only without one. If both are
  // missing, the execution cannot be cancelled and ends by answer, time-out or a closed channel.
  std::optional<framework::CancellationToken> run_token = token;
  if (!run_token && context.run_cancellation_key && env.cancellations) {
    run_token = env.cancellations->get_or_create(*context.run_cancellation_key);
  }
  // arguments was partly moved from above, but timeout_ms is a plain number and still holds its
  // value.
  PythonExecutionResult result = handler->execute(request, arguments.timeout_ms, run_token);
  return NativeToolResult{call_id, tool_name, python_result_to_tool_output(result), !result.success};
}

}  // namespace zarvo::runtime::executor
