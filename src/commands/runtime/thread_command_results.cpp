/*
 * Classifies a thread's history from two presence flags; native without legacy gives Native, and
 * neither gives Empty.
 */
#include "commands/runtime/thread_command_results.h"

namespace zarvo::commands::runtime {

ThreadMessageSource thread_message_source(bool has_native_messages, bool has_legacy_messages) {
  if (has_native_messages) return has_legacy_messages ? ThreadMessageSource::Mixed : ThreadMessageSource::Native;
  return has_legacy_messages ? ThreadMessageSource::Legacy : ThreadMessageSource::Empty;
}

}  // namespace zarvo::commands::runtime
