/*
 * Keeps the base URL for OpenAI requests in one process-wide string, read and replaced under a
 * mutex, and formats HTTP statuses for messages.
 */
#include "commands/ai/openai_endpoint.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "net/http_client.h"

namespace zarvo::commands::ai {

namespace {
std::mutex base_mutex;
// ZARVO_OPENAI_BASE_URL points the clients at a loopback server (tests, the
// headless bridge).
std::string initial_base() {
  const char* base = std::getenv("ZARVO_OPENAI_BASE_URL");
  // An empty variable counts as unset. Trailing slashes are cut below so that a path beginning
  // with "/" can be appended.
  std::string url = (base && *base) ? std::string(base) : std::string("https://api.openai.com");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}
std::string base_url = initial_base();
}  // namespace

// Returns a copy, so the caller's string is unaffected by a later set_openai_api_base.
std::string openai_api_base() {
  std::lock_guard lock(base_mutex);
  return base_url;
}

void set_openai_api_base(std::string base) {
  std::lock_guard lock(base_mutex);
  base_url = std::move(base);
}

std::string status_text(int status) {
  std::string_view reason = net::standard_reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

}  // namespace zarvo::commands::ai
