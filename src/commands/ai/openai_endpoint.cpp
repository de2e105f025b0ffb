#include "commands/ai/openai_endpoint.h"

#include <mutex>

#include <fmt/format.h>

#include "net/http_client.h"

namespace zarvo::commands::ai {

namespace {
std::mutex base_mutex;
std::string base_url = "https://api.openai.com";
}  // namespace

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
