/*
 * Runs a helper program with the URL as its argument, waits for it, and turns a failed start, a
 * timeout and a non-zero exit each into its own error text.
 */
#include "mcp/url_opener.h"

#include <cstdlib>

#include <fmt/format.h>

#include "util/child_process.h"

namespace zarvo::mcp {

std::expected<void, std::string> open_url(std::string_view url) {
  const char* custom = std::getenv("ZARVO_URL_OPENER");
  // A variable set to the empty string counts as unset.
  std::string opener = custom && *custom ? custom : "xdg-open";
  util::ChildOptions options;
  options.argv = {opener, std::string(url)};
  options.timeout = std::chrono::seconds(10);
  auto run = util::run_child(options);
  if (!run) return std::unexpected(fmt::format("cannot start {}: {}", opener, run.error()));
  if (run->timed_out) return std::unexpected(fmt::format("{} did not finish within 10 seconds", opener));
  if (run->exit_code != 0) return std::unexpected(fmt::format("{} exited with status {}", opener, run->exit_code));
  return {};
}

}  // namespace zarvo::mcp
