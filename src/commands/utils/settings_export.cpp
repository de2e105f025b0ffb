#include "commands/utils/settings_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "commands/files/base_folders.h"
#include "framework/app_handle.h"
#include "framework/blocking_command.h"
#include "framework/command_router.h"
#include "util/atomic_file.h"
#include "dev_logger/redaction.h"
#include "json/members.h"
#include "util/secret_names.h"
#include "util/time.h"
#include "util/url_credentials.h"

namespace zarvo::commands::utils {

namespace fs = std::filesystem;
using json::Json;

namespace {

// A settings store larger than this is no settings store.
constexpr std::size_t MAX_STORE_BYTES = std::size_t{512} << 20;

// The stores that hold provider keys, header values and the environment of
// the assistants' tool servers.
bool holds_stored_secrets(std::string_view name) {
  return name == "user.json" || name == "customConnections.json" || name == "assistants.json";
}

std::string errno_text(int code) { return std::strerror(code); }

enum class ReadOutcome { Read, Missing };

// Reads a regular file of the data folder without following a link.
std::expected<ReadOutcome, std::string> read_store(const fs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome::Missing;
    return std::unexpected(errno == ELOOP ? std::string("not a regular file") : errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return std::unexpected(errno_text(code));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(errno_text(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > MAX_STORE_BYTES) {
    ::close(fd);
    return std::unexpected(fmt::format("larger than {} bytes", MAX_STORE_BYTES));
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (true) {
    if (done == out.size()) {
      // The file may have grown since the fstat: read on, within the cap.
      if (out.size() >= MAX_STORE_BYTES) break;
      out.resize(std::min(MAX_STORE_BYTES, out.size() + 65536));
    }
    ssize_t got = ::read(fd, out.data() + done, out.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return std::unexpected(errno_text(code));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  out.resize(done);
  return ReadOutcome::Read;
}

bool is_header_list_name(std::string_view key) { return key == "headers" || key == "customHeaders"; }

// A member that holds a credential, by its name: the settings' own list,
// names that are a credential's ("pin", "bearer", "braveKey"), and names
// that end in one ("accessToken", "githubSecret"). Not every name that holds
// such a word: "tokenLimitPolicy" and "tokenizerMode" are settings, and a
// server's "oauth_env_access_token" names the variable its token is given in.
bool is_secret_member(std::string_view key) {
  if (util::is_secret_member_name(key)) return true;
  const std::string normal = util::normalized_key_name(key);
  static constexpr std::string_view kNames[] = {"bravekey",      "passphrase",  "bearer",     "pin",
                                                "token",         "secret",      "password",   "authorization",
                                                "credential",    "credentials", "privatekey", "clientsecret",
                                                "cookie"};
  for (auto name : kNames)
    if (normal == name) return true;
  if (normal.starts_with("oauthenv")) return false;
  for (std::string_view end : {"apikey", "token", "secret", "password", "passphrase", "privatekey", "credential", "credentials"})
    if (normal.ends_with(end)) return true;
  return false;
}

// A header whose value is a credential, by the header's name
// ("Authorization", "X-Api-Key", "Cookie"); "X-Team" is a setting.
bool is_secret_header(std::string_view name) {
  const std::string normal = util::normalized_key_name(name);
  for (std::string_view word : {"auth", "token", "key", "secret", "password", "cookie", "session", "signature"})
    if (normal.find(word) != std::string::npos) return true;
  return false;
}

// A secret kept in the system keyring: the store holds only this mark.
constexpr std::string_view KEYCHAIN_PLACEHOLDER = "@keychain";

// Where a value sits: the names and positions leading to it from the top,
// each written as its length, ":" and itself.
using ValuePath = std::string;
ValuePath child_path(const ValuePath& parent, std::string_view part) {
  return parent + std::to_string(part.size()) + ":" + std::string(part);
}

// The texts of a parsed store that hold secrets, by their place, with what
// each becomes (its JSON text): "" for a secret, the masked form of a URL or
// of a command argument that carries one.
class SecretPlaces {
 public:
  std::map<ValuePath, std::string> found;

  // `all_secret`: every text below is a secret ("apiKeys", an environment).
  void visit(const Json& value, const ValuePath& path, bool all_secret) {
    if (value.is_string()) {
      if (all_secret) return blank(value, path);
      std::string text = value.get_ref<const std::string&>();
      if (util::mask_url_credentials(text)) found[path] = json::dump(Json(text));
    } else if (value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i) visit(value[i], child_path(path, std::to_string(i)), all_secret);
    } else if (value.is_object()) {
      for (const auto& [key, member] : value.items()) member_of(key, member, child_path(path, key), all_secret);
    }
  }

 private:
  void blank(const Json& value, const ValuePath& path) {
    if (value.is_string() && value.get_ref<const std::string&>() != KEYCHAIN_PLACEHOLDER) found[path] = "\"\"";
  }

  void member_of(const std::string& key, const Json& member, const ValuePath& path, bool all_secret) {
    if (all_secret || key == "apiKeys") return visit(member, path, true);
    const bool env = key == "env";
    if ((env || is_header_list_name(key)) && (member.is_object() || member.is_array())) return entries(member, path, env);
    if (key == "args" && member.is_array()) return command_args(member, path);
    if (member.is_string() && is_secret_member(key)) return blank(member, path);
    visit(member, path, false);
  }

  // An environment or a header set, as a map of names to values or as a
  // list of {key (or name), value}: every value of an environment is a
  // secret, a header's value when its name says so.
  void entries(const Json& set, const ValuePath& path, bool env) {
    auto secret = [&](std::string_view name) { return env || is_secret_header(name); };
    if (set.is_object()) {
      for (const auto& [name, value] : set.items()) {
        if (secret(name)) blank(value, child_path(path, name));
        else visit(value, child_path(path, name), false);
      }
      return;
    }
    for (std::size_t i = 0; i < set.size(); ++i) {
      const Json& entry = set[i];
      const ValuePath at = child_path(path, std::to_string(i));
      if (!entry.is_object()) {
        visit(entry, at, false);
        continue;
      }
      const std::string name = json::find_string(entry, "key") ? json::string_or_empty(entry, "key")
                                                                : json::string_or_empty(entry, "name");
      for (const auto& [member_key, value] : entry.items()) {
        if (member_key == "value" && secret(name)) blank(value, child_path(at, member_key));
        else visit(value, child_path(at, member_key), false);
      }
    }
  }

  // A server's arguments masked as the developer log masks them ("--token
  // X", "--api-key=X"), the mask left empty.
  void command_args(const Json& args, const ValuePath& path) {
    std::vector<std::string> texts;
    for (const auto& arg : args) {
      if (!arg.is_string()) return visit(args, path, false);
      texts.push_back(arg.get<std::string>());
    }
    const auto masked = dev_logger::redact_command_args(texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (masked[i] == texts[i]) continue;
      std::string emptied = masked[i];
      for (auto at = emptied.find("[REDACTED]"); at != std::string::npos; at = emptied.find("[REDACTED]", at))
        emptied.erase(at, std::string_view("[REDACTED]").size());
      found[child_path(path, std::to_string(i))] = json::dump(Json(emptied));
    }
  }
};

// The end of the JSON string that begins at `at` (its opening quote), one
// past the closing quote.
std::size_t string_end(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return std::min(i + 1, text.size());
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

std::string zip_error_text(zip_t* archive) {
  const char* text = archive ? zip_strerror(archive) : nullptr;
  return text ? text : "unknown error";
}

// Builds the archive in memory: the finished bytes then reach the download
// folder through a private temporary file renamed into place, so no reader
// ever sees half an archive and a planted link at its name is replaced, not
// followed.
class ArchiveBuilder {
 public:
  std::expected<void, std::string> open() {
    zip_error_t error;
    zip_error_init(&error);
    buffer_.reset(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!buffer_) return fail(&error);
    // The archive and this handle both own the buffer source; the extra
    // reference keeps the written bytes readable after the archive closes.
    zip_source_keep(buffer_.get());
    archive_.reset(zip_open_from_source(buffer_.get(), ZIP_TRUNCATE, &error));
    if (!archive_) {
      zip_source_free(buffer_.get());  // the reference the archive did not take
      return fail(&error);
    }
    return {};
  }

  // The entry; `data` must live until `finish`.
  std::expected<void, std::string> add(std::string_view name, std::string_view data) {
    zip_source_t* source = zip_source_buffer(archive_.get(), data.data(), data.size(), 0);
    if (!source) return std::unexpected(zip_error_text(archive_.get()));
    zip_int64_t index = zip_file_add(archive_.get(), std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return std::unexpected(zip_error_text(archive_.get()));
    }
    // zip's usual level: libzip's own default (9) costs several times the
    // time for a few percent of size.
    if (zip_set_file_compression(archive_.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6) != 0) {
      return std::unexpected(zip_error_text(archive_.get()));
    }
    // Settings are data: readable, not executable.
    if (zip_file_set_external_attributes(archive_.get(), static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(S_IFREG | 0644) << 16) != 0) {
      return std::unexpected(zip_error_text(archive_.get()));
    }
    ++entries_;
    return {};
  }

  std::expected<std::string, std::string> finish() {
    if (entries_ == 0) {
      // libzip writes nothing for an archive without entries; a valid empty
      // archive is its end-of-central-directory record alone.
      return std::string("PK\x05\x06", 4) + std::string(18, '\0');
    }
    if (zip_close(archive_.get()) != 0) return std::unexpected(zip_error_text(archive_.get()));
    archive_.release();  // closed: the archive freed itself
    zip_source_t* source = buffer_.get();
    if (zip_source_open(source) != 0) return std::unexpected(source_error());
    std::string bytes;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(source, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) bytes.reserve(st.size);
    char chunk[1 << 16];
    while (true) {
      zip_int64_t got = zip_source_read(source, chunk, sizeof chunk);
      if (got < 0) {
        std::string error = source_error();
        zip_source_close(source);
        return std::unexpected(error);
      }
      if (got == 0) break;
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
    zip_source_close(source);
    return bytes;
  }

 private:
  static std::unexpected<std::string> fail(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return std::unexpected(text);
  }
  std::string source_error() { return zip_error_strerror(zip_source_error(buffer_.get())); }

  std::unique_ptr<zip_source_t, SourceFree> buffer_;
  std::unique_ptr<zip_t, ZipCloser> archive_;
  std::size_t entries_ = 0;
};

}  // namespace

std::string settings_archive_name(std::chrono::system_clock::time_point when) {
  return "zarvo-settings-" + util::local_time_text(when, "%Y-%m-%d_%H-%M-%S") + ".zip";
}

std::expected<std::string, std::string> blank_stored_secrets_in_text(std::string_view text) {
  // Parsed first (depth and size within the reader's bounds): the places of
  // the secrets are found on the value, where a member's siblings are known
  // (a header's name beside its value), and the walk below reads valid JSON.
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  SecretPlaces places;
  places.visit(*parsed, ValuePath(), false);
  if (places.found.empty()) return std::string(text);
  struct Frame {
    bool object;
    ValuePath path;         // of the container itself
    std::string key;        // the member being read (objects)
    std::size_t index = 0;  // the element being read (arrays)
    bool want_key = false;  // the next string is a member name
  };
  std::vector<Frame> frames;
  auto value_path = [&]() -> ValuePath {
    if (frames.empty()) return ValuePath();
    const Frame& f = frames.back();
    return child_path(f.path, f.object ? f.key : std::to_string(f.index));
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      const bool object = c == '{';
      frames.push_back({object, value_path(), {}, 0, object});
      out += c;
      ++i;
    } else if (c == '}' || c == ']') {
      frames.pop_back();
      out += c;
      ++i;
    } else if (c == ',') {
      if (!frames.empty()) {
        if (frames.back().object) frames.back().want_key = true;
        else ++frames.back().index;
      }
      out += c;
      ++i;
    } else if (c == '"') {
      const std::size_t end = string_end(text, i);
      const std::string_view token = text.substr(i, end - i);
      i = end;
      if (!frames.empty() && frames.back().want_key) {
        auto name = json::parse(token);
        frames.back().key = name && name->is_string() ? name->get<std::string>() : std::string();
        frames.back().want_key = false;
        out += token;
      } else if (auto it = places.found.find(value_path()); it != places.found.end()) {
        out += it->second;
      } else {
        out += token;
      }
    } else {
      // White space, ":" and the other values (numbers as written).
      out += c;
      ++i;
    }
  }
  return out;
}

std::expected<fs::path, std::string> export_user_settings(const fs::path& data_dir, const fs::path& download_dir,
                                                          std::chrono::system_clock::time_point when) {
  std::string name = settings_archive_name(when);
  std::error_code ec;
  fs::create_directories(download_dir, ec);
  if (ec) return std::unexpected("Could not find download directory");
  fs::path target = download_dir / name;

  ArchiveBuilder archive;
  if (auto opened = archive.open(); !opened) return std::unexpected("Failed to create zip file: " + opened.error());
  // Entries reference these until the archive is finished.
  std::vector<std::string> contents;
  contents.reserve(std::size(EXPORTED_SETTINGS_FILES));
  for (auto file : EXPORTED_SETTINGS_FILES) {
    std::string bytes;
    auto read = read_store(data_dir / file, bytes);
    if (!read) return std::unexpected(fmt::format("Failed to read {}: {}", file, read.error()));
    if (*read == ReadOutcome::Missing) continue;
    if (holds_stored_secrets(file)) {
      // Edited as text: numbers keep their digits and everything else its
      // bytes. A store that does not parse cannot have its secrets found, and
      // an archive without it would pass for a whole one.
      auto blanked = blank_stored_secrets_in_text(bytes);
      if (!blanked) {
        return std::unexpected(fmt::format("Failed to read {}: not valid JSON, so its secrets cannot be blanked ({})",
                                           file, blanked.error()));
      }
      bytes = std::move(*blanked);
    }
    contents.push_back(std::move(bytes));
    if (auto added = archive.add(file, contents.back()); !added) {
      return std::unexpected(fmt::format("Failed to add {} to archive: {}", file, added.error()));
    }
  }
  auto bytes = archive.finish();
  if (!bytes) return std::unexpected("Failed to finalize zip file: " + bytes.error());
  if (auto written = util::write_file_atomically(target, *bytes, 0600); !written) {
    return std::unexpected("Failed to create zip file: " + written.error());
  }
  return target;
}

void register_utils_commands(framework::CommandRouter& router) {
  router.set_handler("export_user_settings", [](framework::Invocation& call) -> framework::CommandResult {
    framework::AppHandle& app = *call.app;
    auto data_dir = app.app_data_dir();
    if (!data_dir) return framework::fail("Could not find app data directory: " + data_dir.error());
    auto when = std::chrono::system_clock::now();
    auto downloads = files::base_folder(files::DOWNLOADS_BASE, data_dir);
    if (!downloads) return framework::fail("Could not find download directory");
    return framework::answer(framework::run_blocking_job(app, [data_dir = *data_dir, downloads = *downloads, when] {
      auto archive = export_user_settings(data_dir, downloads, when);
      if (!archive) return std::expected<std::string, std::string>(std::unexpected(std::move(archive.error())));
      return std::expected<std::string, std::string>(archive->string());
    }));
  });
}

}  // namespace zarvo::commands::utils
