/*
 * Sets the stack size through pthread attributes, which std::thread does not offer, and returns
 * start failures as strerror text.
 */
#include "framework/big_stack_thread.h"

#include <pthread.h>

#include <cstring>

namespace zarvo::framework {

namespace {
struct ThreadStart {
  std::function<void()> fn;
  const char* name;
};

void* thread_main(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  pthread_setname_np(pthread_self(), start->name);
  start->fn();
  return nullptr;
}
}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, const char* name,
                                                          std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  // Can live on this stack frame because the join below outlasts the new thread's use of it.
  ThreadStart start{std::move(fn), name};
  pthread_t thread;
  // A refused size, such as one below PTHREAD_STACK_MIN, skips creation and keeps its error code.
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace zarvo::framework
