#pragma once
// The shape of a command whose work blocks (database, files): the work runs
// as one job on the blocking pool, the command waits for it and answers with
// its result.
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "framework/app_handle.h"
#include "framework/args.h"
#include "framework/async_runtime.h"
#include "framework/command.h"

namespace zarvo::framework {

// Runs `fn`, which returns a std::expected with a text error, on the blocking
// pool and waits for it. A job that throws, or that the pool drops, ends as
// `failure_prefix` followed by the failure's own text.
template <class F>
auto run_blocking_job(AppHandle& app, F fn, std::string_view failure_prefix = "Task error: ")
    -> std::invoke_result_t<F> {
  try {
    return app.runtime().spawn_blocking(std::move(fn)).get();
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(failure_prefix) + ex.what());
  }
}

// A result as the command's answer: the value written as JSON (null when
// there is none), or the error text.
template <class T>
CommandResult answer(std::expected<T, std::string>&& result) {
  if (!result) return fail(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return ok_null();
  } else {
    return ok_value(*result);
  }
}

// Both: `fn` as one job on the blocking pool, its result as the answer.
template <class F>
CommandResult answer_blocking(Invocation& call, F fn, std::string_view failure_prefix = "Task error: ") {
  return answer(run_blocking_job(*call.app, std::move(fn), failure_prefix));
}

// The whole of a command with one argument: reads `key` as an `Input` (a
// record or a plain value), then answers with `fn(input)` run as one job on
// the blocking pool.
template <class Input, class F>
CommandResult answer_blocking_with(Invocation& call, std::string_view key, F fn,
                                   std::string_view failure_prefix = "Task error: ") {
  ArgReader a(call);
  auto input = a.required<Input>(key);
  if (!a) return a.failure();
  return answer_blocking(
      call, [fn = std::move(fn), input = std::move(input)]() mutable { return fn(input); }, failure_prefix);
}

}  // namespace zarvo::framework
