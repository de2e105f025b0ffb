/*
 * Turns the page's answer into a bare result by moving its base part, and builds failed results on
 * the record's defaults.
 */
#include "runtime/executor/python_records.h"

namespace zarvo::runtime::executor {

PythonExecutionResult take_python_result(PythonExecutionResultArgs&& args) {
  return static_cast<PythonExecutionResult&&>(args);
}

PythonExecutionResult python_failure_result(std::string error, std::uint64_t duration) {
  // success stays at its default of false, which is what marks the result as failed.
  PythonExecutionResult out;
  out.error = std::move(error);
  out.duration = duration;
  return out;
}

}  // namespace zarvo::runtime::executor
