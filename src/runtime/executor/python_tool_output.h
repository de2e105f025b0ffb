#pragma once
// The page's Python result as the model reads it: success, a one-line
// message, the streams, the result value, the error, where the output files
// lie (never their bytes) and the duration.
#include <string>
#include <vector>

#include "json/json.h"
#include "runtime/executor/python_records.h"

namespace zarvo::runtime::executor {

inline constexpr std::string_view PYTHON_SUCCESS_MESSAGE = "Python code executed successfully.";
inline constexpr std::string_view PYTHON_FAILURE_MESSAGE = "Execution failed.";

// First non-blank of result.message, result._msg and stdout (each as given),
// then the success text, the error, or "Execution failed.".
std::string python_result_message(const PythonExecutionResult& result);

// {"name", "path", "mimeType" when known} per file, in order.
json::Json summarize_python_output_files(const std::vector<PythonOutputFile>& files);

json::Json python_result_to_tool_output(const PythonExecutionResult& result);

}  // namespace zarvo::runtime::executor
