#pragma once
// curl as a same-run reference for reading a stream from a loopback fake.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace zarvo::bench {

// curl's own transfer time of a POST to `url` (its "-w %{time_total}"), in
// seconds; nothing when curl cannot run.
inline std::optional<double> curl_transfer_seconds(const std::string& url) {
  std::string command = "curl -sN -d '' -o /dev/null -w '%{time_total}' " + url;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  char buffer[64] = {0};
  std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  if (::pclose(pipe) != 0 || n == 0) return std::nullopt;
  return std::strtod(buffer, nullptr);
}

}  // namespace zarvo::bench
