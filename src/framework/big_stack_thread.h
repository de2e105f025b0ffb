#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace zarvo::framework {

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it.
// Fails when the thread cannot be created.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, const char* name,
                                                          std::function<void()> fn);

}  // namespace zarvo::framework
