/*
 * Keeps the local HTTP API's settings on disk and makes its keys. The settings are split in two: a
 * small JSON file says whether the server is on and on which port, while the key sits in the
 * secret store under one fixed entry. Loading checks the file first and asks the store only when
 * the file carries no key; saving goes to the store first and the file second. Failures come back
 * as text that names the file or the store step.
 */
#include "api/api_server_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "mcp/secret_store.h"
#include "util/aes_gcm.h"
#include "util/atomic_file.h"
#include "util/utf8.h"

namespace zarvo::api {

namespace {

// Both halves name the entry that load, save and erase share; with either one changed, keys
// already stored are no longer found.
constexpr std::string_view KEY_SERVICE = "zarvo-local-api";
constexpr std::string_view KEY_ACCOUNT = "api-key";

constexpr std::size_t MAX_CONFIG_BYTES = 64 * 1024;

// The settings file: never through a link, only a regular file, and small.
// None when there is no file.
std::expected<std::optional<std::string>, std::string> read_config_file(const std::filesystem::path& path) {
  // O_NOFOLLOW fails the open when the last path component is a link. O_NONBLOCK keeps it from
  // hanging on a FIFO without a writer, which the regular-file test below then refuses.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(std::string(std::strerror(errno)));
  }
  std::string out;
  struct stat info {};
  std::string error;
  if (::fstat(fd, &info) != 0) {
    error = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error = "not a regular file";
  } else {
    char buffer[4096];
    for (;;) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error = std::strerror(errno);
        break;
      }
      if (got == 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
      // Tested after each append: a file of exactly 65536 bytes passes, and at most one buffer
      // more is held before the read gives up.
      if (out.size() > MAX_CONFIG_BYTES) {
        error = "file too large";
        break;
      }
    }
  }
  ::close(fd);
  if (!error.empty()) return std::unexpected(std::move(error));
  return std::optional<std::string>(std::move(out));
}

std::string store_error(std::string_view what, const std::string& cause) {
  return fmt::format("failed to {} the API key in the credential store: {}", what, cause);
}

}  // namespace

std::expected<std::optional<ApiServerConfig>, std::string> load_api_server_config(const std::filesystem::path& dir) {
  auto path = dir / API_SERVER_CONFIG_FILE;
  auto text = read_config_file(path);
  if (!text) return std::unexpected(fmt::format("failed to read {}: {}", path.string(), text.error()));
  if (!*text) return std::optional<ApiServerConfig>{};
  if (!util::is_valid_utf8(**text)) {
    return std::unexpected(fmt::format("failed to read {}: stream did not contain valid UTF-8", path.string()));
  }
  auto parsed = json::parse_strict(**text);
  auto config = parsed ? json::read<ApiServerConfig>(*parsed) : std::unexpected(parsed.error());
  if (!config) return std::unexpected(fmt::format("failed to parse {}: {}", path.string(), config.error()));
  // The file that save writes has a null key, so it takes this branch.
  if (!config->api_key) {
    auto stored = mcp::SecretStore::instance().read(KEY_SERVICE, KEY_ACCOUNT);
    if (!stored) return std::unexpected(store_error("read", stored.error()));
    config->api_key = std::move(*stored);
  }
  return std::optional<ApiServerConfig>(std::move(*config));
}

std::expected<void, std::string> save_api_server_config(const std::filesystem::path& dir,
                                                        const ApiServerConfig& config) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("failed to create app data dir: {}", ec.message()));
  auto& store = mcp::SecretStore::instance();
  // The store comes before the file: when this step fails, the function returns with the file as
  // it was.
  if (config.api_key) {
    if (auto written = store.write(KEY_SERVICE, KEY_ACCOUNT, *config.api_key); !written) {
      return std::unexpected(store_error("store", written.error()));
    }
  } else if (auto erased = store.erase(KEY_SERVICE, KEY_ACCOUNT); !erased) {
    return std::unexpected(store_error("remove", erased.error()));
  }
  // The key never reaches the file; written whole so that a crash mid-save
  // leaves the old settings rather than a file the next start cannot read.
  std::string text = fmt::format("{{\n  \"enabled\": {},\n  \"port\": {},\n  \"apiKey\": null\n}}",
                                 config.enabled ? "true" : "false", config.port);
  auto path = dir / API_SERVER_CONFIG_FILE;
  if (auto written = util::write_file_atomically(path, text, 0600, /*sync=*/true); !written) {
    return std::unexpected(fmt::format("failed to write {}: {}", path.string(), written.error()));
  }
  return {};
}

// Only the presence of a key is tested, so an empty one is masked too. With a key the text reads
// {"enabled":true,"port":21137,"apiKey":"********"}; without one the apiKey member is absent.
std::string masked_config_json(const ApiServerConfig& config) {
  std::string out = fmt::format(R"({{"enabled":{},"port":{})", config.enabled ? "true" : "false", config.port);
  if (config.api_key) out += fmt::format(R"(,"apiKey":"{}")", API_KEY_MASK);
  out += "}";
  return out;
}

std::string generate_api_key() {
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string key;
  while (key.size() < 32) {
    // About 62 of 64 bytes pass the test below, so one round nearly always fills the key; a short
    // round keeps its characters and draws again. Byte 61 gives '9', 62 wraps to 'A' and 247 gives
    // '9'.
    auto bytes = util::random_bytes(64);
    if (!bytes) continue;  // the generator only fails when the system has no entropy source at all
    for (unsigned char b : *bytes) {
      // 248 = 4 * 62: dropping the bytes above it keeps every character equally likely.
      if (b < 248 && key.size() < 32) key.push_back(ALPHABET[b % 62]);
    }
  }
  return key;
}

}  // namespace zarvo::api
