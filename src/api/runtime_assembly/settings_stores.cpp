#include "api/runtime_assembly/settings_stores.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "api/runtime_assembly/legacy_secret.h"
#include "framework/store_plugin.h"
#include "util/file_access.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::api {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

template <class State>
std::expected<StateWrapper<State>, std::string> parse_store_text(std::string_view text) {
  // The parser would skip a byte-order mark; the stores never carry one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  bool blank = true;
  for (char c : text) blank = blank && is_ascii_space(c);
  if (blank) return std::unexpected(std::string("EOF while parsing a value at line 1 column 0"));
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::read<StateWrapper<State>>(*value);
}

template <class State>
std::expected<std::optional<StateWrapper<State>>, std::string> read_optional_json_file(
    const std::filesystem::path& folder, std::string_view file_name) {
  auto path = folder / file_name;
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // A file that cannot be inspected counts as missing.
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  auto read_error = [&](std::string_view cause) {
    return std::unexpected(fmt::format("failed to read {}: {}", path.string(), cause));
  };
  if (std::filesystem::is_directory(status)) return read_error("Is a directory (os error 21)");
  // A run's assembly would wait on a pipe in the file's place.
  auto bytes = read_store_file(path);
  if (!bytes) return read_error(bytes.error());
  std::string text = std::move(*bytes);
  if (!util::is_valid_utf8(text)) return read_error("stream did not contain valid UTF-8");

  auto record = parse_store_text<State>(text);
  if (!record) return std::unexpected(fmt::format("failed to parse {}: {}", path.string(), record.error()));
  return std::optional<StateWrapper<State>>(std::move(*record));
}

template std::expected<StateWrapper<AssistantStore>, std::string> parse_store_text<AssistantStore>(std::string_view);
template std::expected<StateWrapper<SnippetStore>, std::string> parse_store_text<SnippetStore>(std::string_view);
template std::expected<StateWrapper<PersistedUser>, std::string> parse_store_text<PersistedUser>(std::string_view);
template std::expected<StateWrapper<CustomConnections>, std::string> parse_store_text<CustomConnections>(std::string_view);
template std::expected<std::optional<StateWrapper<AssistantStore>>, std::string>
read_optional_json_file<AssistantStore>(const std::filesystem::path&, std::string_view);
template std::expected<std::optional<StateWrapper<SnippetStore>>, std::string>
read_optional_json_file<SnippetStore>(const std::filesystem::path&, std::string_view);
template std::expected<std::optional<StateWrapper<PersistedUser>>, std::string>
read_optional_json_file<PersistedUser>(const std::filesystem::path&, std::string_view);
template std::expected<std::optional<StateWrapper<CustomConnections>>, std::string>
read_optional_json_file<CustomConnections>(const std::filesystem::path&, std::string_view);

std::expected<std::string, std::string> read_store_file(const std::filesystem::path& path) {
  auto bytes = util::read_regular_file(path, framework::STORE_FILE_LIMIT, false);
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  return std::move(*bytes);
}

std::expected<SettingsStores, std::string> load_settings_stores(const std::filesystem::path& data_dir) {
  SettingsStores stores;
  auto assistants = read_optional_json_file<AssistantStore>(data_dir, ASSISTANTS_STORE);
  if (!assistants) return std::unexpected(std::move(assistants.error()));
  if (*assistants) stores.assistants = std::move((*assistants)->state);
  auto snippets = read_optional_json_file<SnippetStore>(data_dir, SNIPPETS_STORE);
  if (!snippets) return std::unexpected(std::move(snippets.error()));
  if (*snippets) stores.snippets = std::move((*snippets)->state);
  auto user = read_optional_json_file<PersistedUser>(data_dir, USER_STORE);
  if (!user) return std::unexpected(std::move(user.error()));
  if (*user) stores.user = std::move((*user)->state);
  auto connections = read_optional_json_file<CustomConnections>(data_dir, CUSTOM_CONNECTIONS_STORE);
  if (!connections) return std::unexpected(std::move(connections.error()));
  if (*connections) stores.connections = std::move((*connections)->state);
  return stores;
}

std::optional<std::string> active_provider_api_key(const std::optional<PersistedUser>& user,
                                                   std::string_view provider) {
  if (!user || user->api_keys.empty()) return std::nullopt;
  auto it = user->api_keys.find(std::string(provider));
  if (it == user->api_keys.end() || !it->second.active) return std::nullopt;
  const std::string& key = it->second.key;
  if (util::trim_unicode(key).empty()) return std::nullopt;
  if (key.find('-') != std::string::npos) return key;
  if (auto secret_key = legacy_secret_key()) {
    if (auto plain = unscramble_legacy_secret(key, *secret_key)) return plain;
  }
  return key;
}

std::string slugify_connection_name(std::string_view name) {
  std::string out;
  bool pending = false;
  for (char raw : name) {
    char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending && !out.empty()) out.push_back('-');
      pending = false;
      out.push_back(c);
    } else if (c == ' ' || c == '-' || c == '_') {
      pending = true;
    }
  }
  return out;
}

std::string slugify_model_name(std::string_view name) {
  std::string out;
  bool pending = false;
  for (char raw : name) {
    char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '/' || c == ':') {
      if (pending && !out.empty()) out.push_back('-');
      pending = false;
      out.push_back(c);
    } else if (c == ' ' || c == '-') {
      pending = true;
    }
  }
  return out;
}

std::string custom_connection_model_id(const PersistedCustomConnection& connection, const PersistedCustomModel& model) {
  return fmt::format("custom-connection-{}-model-{}", slugify_connection_name(connection.name),
                     slugify_model_name(model.value));
}

std::expected<PersistedCustomConnection, std::string> resolve_custom_connection_for_model(
    const CustomConnections& connections, std::string_view model_id) {
  for (const auto& connection : connections) {
    if (!connection.is_enabled) continue;
    for (const auto& model : connection.models) {
      if (custom_connection_model_id(connection, model) == model_id) return connection;
    }
  }
  return std::unexpected(fmt::format("failed to resolve custom connection for model {}", model_id));
}

std::optional<std::string> custom_connection_model_value(const PersistedCustomConnection& connection,
                                                         std::string_view model_id) {
  for (const auto& model : connection.models) {
    if (custom_connection_model_id(connection, model) == model_id) return model.value;
  }
  return std::nullopt;
}

const PersistedCustomConnection* find_custom_connection_by_id(const CustomConnections& connections,
                                                              std::string_view id) {
  for (const auto& connection : connections) {
    if (connection.id == id) return &connection;
  }
  return nullptr;
}

std::expected<std::filesystem::path, std::string> codex_work_dir(const std::filesystem::path& data_dir) {
  auto dir = data_dir / "codex-work";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("failed to create {}: {}", dir.string(), ec.message()));
  // Owner only, also when the folder was left wider by an earlier run.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("failed to restrict {}: {}", dir.string(), std::strerror(errno)));
  }
  return dir;
}

}  // namespace zarvo::api
