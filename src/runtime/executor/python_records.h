#pragma once
// The records of a Python run that the page executes: the page's answer to
// `resolve_python_execution` and the result as it travels inside the back
// end. Input and output files are the message-event records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/message_events.h"
#include "json/record.h"

namespace zarvo::runtime::executor {

using database::PythonInputFile;
using database::PythonOutputFile;

struct InterpreterAttachmentInfo {
  std::string name;
  std::string path;
  std::string mime_type;
  std::uint64_t size = 0;
};

// The page's result without its execution id, which travels beside it as
// the key of the waiting request.
struct PythonExecutionResult {
  bool success = false;
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
  std::optional<json::Json> result;
  std::optional<std::string> error;
  std::vector<PythonOutputFile> output_files;
  std::vector<InterpreterAttachmentInfo> interpreter_attachments;
  std::uint64_t duration = 0;
};

// What the page sends: the result and the id of the request it answers.
struct PythonExecutionResultArgs : PythonExecutionResult {
  std::string execution_id;
};

// Moves every field but the execution id out of `args`.
PythonExecutionResult take_python_result(PythonExecutionResultArgs&& args);

// A failed result with `error`, no output and the given duration.
PythonExecutionResult python_failure_result(std::string error, std::uint64_t duration = 0);

}  // namespace zarvo::runtime::executor

template <>
struct zarvo::json::Record<zarvo::runtime::executor::InterpreterAttachmentInfo> {
  using R = zarvo::runtime::executor::InterpreterAttachmentInfo;
  static constexpr auto layout = record<R>("InterpreterAttachmentInfo", field("name", &R::name),
                                           field("path", &R::path), field("mimeType", &R::mime_type),
                                           field("size", &R::size));
};

template <>
struct zarvo::json::Record<zarvo::runtime::executor::PythonExecutionResultArgs> {
  using R = zarvo::runtime::executor::PythonExecutionResultArgs;
  static constexpr auto layout =
      record<R>("PythonExecutionResultArgs", field("executionId", &R::execution_id), field("success", &R::success),
                field("stdout", &R::stdout_text), field("stderr", &R::stderr_text), field("result", &R::result),
                field("error", &R::error), field("outputFiles", &R::output_files),
                field("interpreterAttachments", &R::interpreter_attachments).defaulted(),
                field("duration", &R::duration));
};
