#include "runtime/executor/python_tool_output.h"

#include <array>

#include "util/text.h"

namespace zarvo::runtime::executor {

namespace {

const std::string* non_blank_text(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  const auto& text = it->get_ref<const std::string&>();
  return util::trim_unicode(text).empty() ? nullptr : &text;
}

json::Json optional_text(const std::optional<std::string>& text) { return text ? json::Json(*text) : json::Json(); }

}  // namespace

std::string python_result_message(const PythonExecutionResult& result) {
  if (result.result && result.result->is_object()) {
    if (auto* message = non_blank_text(*result.result, "message")) return *message;
    if (auto* message = non_blank_text(*result.result, "_msg")) return *message;
  }
  if (result.stdout_text && !util::trim_unicode(*result.stdout_text).empty()) return *result.stdout_text;
  if (result.success) return std::string(PYTHON_SUCCESS_MESSAGE);
  if (result.error) return *result.error;
  return std::string(PYTHON_FAILURE_MESSAGE);
}

json::Json summarize_python_output_files(const std::vector<PythonOutputFile>& files) {
  json::Json out = json::Json::array();
  for (const auto& file : files) {
    json::Json summary = {{"name", file.name}, {"path", file.path}};
    if (file.mime_type) summary["mimeType"] = *file.mime_type;
    out.push_back(std::move(summary));
  }
  return out;
}

json::Json python_result_to_tool_output(const PythonExecutionResult& result) {
  json::Json files = summarize_python_output_files(result.output_files);
  json::Json value;
  if (result.result) {
    value = *result.result;
    if (value.is_object()) {
      // The page's own file objects may hold contents; the model gets the
      // same summaries as in "outputFiles".
      for (const char* key : std::array{"files", "outputFiles", "output_files"}) {
        if (value.contains(key)) value[key] = files;
      }
    }
  }
  json::Json out = json::Json::object();
  out["success"] = result.success;
  out["message"] = python_result_message(result);
  out["stdout"] = optional_text(result.stdout_text);
  out["stderr"] = optional_text(result.stderr_text);
  out["result"] = std::move(value);
  out["error"] = optional_text(result.error);
  out["outputFiles"] = std::move(files);
  out["duration"] = result.duration;
  return out;
}

}  // namespace zarvo::runtime::executor
