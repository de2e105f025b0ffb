/*
 * Sends reads, writes and erases of secrets to the one backend chosen from the environment. Each
 * operation takes the current State, compares the backend with the pin in the configuration
 * folder, and reaches the backend only if that check passes. A faulty configuration becomes a
 * backend that answers with its reason, so callers see an ordinary error. Setting the store up
 * again swaps in a new State, while operations under way finish on the one they hold.
 */
#include "mcp/secret_store.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "framework/app_handle.h"
#include "mcp/secret_backends.h"
#include "util/atomic_file.h"
#include "util/file_access.h"

namespace zarvo::mcp {

namespace {

constexpr std::string_view kMarkerFile = "secret-backend";

// Stands in when the settings cannot be used. Since configured() is false, check_pin lets it
// through without touching the marker, so callers get the stored reason and its name is never
// pinned.
class FailingBackend final : public SecretBackend {
 public:
  FailingBackend(std::string name, std::string reason) : name_(std::move(name)), reason_(std::move(reason)) {}
  std::string_view name() const override { return name_; }
  bool configured() const override { return false; }
  SecretRead read(std::string_view, std::string_view) override { return std::unexpected(reason_); }
  std::expected<void, std::string> write(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(reason_);
  }
  std::expected<bool, std::string> erase(std::string_view, std::string_view) override {
    return std::unexpected(reason_);
  }

 private:
  std::string name_;
  std::string reason_;
};

// Keeps unset apart from empty. The copy matters: the pointer from getenv must not be used once
// the variable is removed.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::unique_ptr<SecretBackend> make_failing_secret_backend(std::string name, std::string reason) {
  return std::make_unique<FailingBackend>(std::move(name), std::move(reason));
}

std::expected<std::filesystem::path, std::string> zarvo_config_dir() {
  auto resolved = framework::resolve_config_dir();
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const auto& dir = *resolved;
  std::error_code ec;
  // A folder that already exists keeps its permissions; only one created here is set to 0700. If
  // the test itself fails, creation is tried and reports the error.
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create zarvo data directory: {}", ec.message()));
    ::chmod(dir.c_str(), 0700);
  }
  return dir;
}

// The backend and the lock for its marker, shared by the operations that use them.
struct SecretStore::State {
  std::unique_ptr<SecretBackend> backend;
  std::mutex marker_mutex;

  // Fails when another backend was pinned; pins this one on the first write.
  std::expected<void, std::string> check_pin(bool writing) {
    if (!backend->configured()) return {};  // its own error says more
    auto dir = zarvo_config_dir();
    if (!dir) return std::unexpected(dir.error());
    auto marker = *dir / kMarkerFile;
    // Covers both the look at the marker and its writing, so two first writes through this State
    // cannot both find it missing.
    std::lock_guard lock(marker_mutex);
    // Anything may have been put in its place in that folder: a link is not
    // followed and a file larger than a name is not read. Either fails every
    // operation, as an unreadable pin does; only a pin that is not there at
    // all lets this backend be used and pinned.
    auto pinned = util::read_regular_file(marker, MAX_BACKEND_PIN_BYTES, /*follow_final_link=*/false);
    if (pinned) {
      // The marker is written with a line break, so "file\n" has to become "file" before the
      // comparison.
      std::string name = *pinned;
      while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
      if (name != backend->name()) {
        return std::unexpected(fmt::format(
            "secrets are kept by the {} backend, pinned at the first write; this run uses the {} backend "
            "(set ZARVO_SECRET_BACKEND to match, or move {} away to start over)",
            name, backend->name(), marker.string()));
      }
      return {};
    }
    if (!pinned.error().missing())
      return std::unexpected(fmt::format("cannot read {}: {}", marker.string(), pinned.error().text));
    // Reads and erases go ahead without a pin and leave none behind, so merely looking does not
    // commit to a backend.
    if (!writing) return {};
    // The pin is written before the secret. If the backend then refuses the value, the pin stays.
    auto written = util::write_file_atomically(marker, std::string(backend->name()) + "\n", 0600);
    if (!written) return std::unexpected(fmt::format("cannot write {}: {}", marker.string(), written.error()));
    return {};
  }
};

namespace {

// Unset and empty both mean the Secret Service. Other names must match exactly: "File" gives the
// failing backend, not the file one.
std::unique_ptr<SecretBackend> backend_from_environment() {
  auto choice = env("ZARVO_SECRET_BACKEND");
  if (!choice || choice->empty() || *choice == "secret-service") return make_secret_service_backend();
  if (*choice != "file") {
    return make_failing_secret_backend(*choice, fmt::format("unknown secret backend \"{}\" in ZARVO_SECRET_BACKEND "
                                                            "(use \"secret-service\" or \"file\")",
                                                            *choice));
  }
  FileBackendKey key;
  // An empty key file setting counts as unset, while an empty passphrase is handed on as given.
  // With both set, both go to the backend.
  if (auto file = env("ZARVO_SECRET_KEY_FILE"); file && !file->empty()) key.key_file = std::filesystem::path(*file);
  if (auto pass = env("ZARVO_SECRET_PASSPHRASE")) {
    key.passphrase = *pass;
    // No child process may inherit it.
    ::unsetenv("ZARVO_SECRET_PASSPHRASE");
  }
  // Comes after the passphrase was taken out, so that is gone from the environment even when the
  // folder cannot be used.
  auto dir = zarvo_config_dir();
  if (!dir) return make_failing_secret_backend("file", dir.error());
  return make_file_secret_backend(*dir / "secrets.enc", std::move(key));
}

}  // namespace

SecretStore& SecretStore::instance() {
  static SecretStore store;
  return store;
}

// Builds the new State before locking, so others wait only for the swap. A file store that uses a
// passphrase needs the variable set anew before each call, as the set-up removes it.
void SecretStore::configure_from_environment() {
  auto state = std::make_shared<State>();
  state->backend = backend_from_environment();
  auto& store = instance();
  std::lock_guard lock(store.mutex_);
  store.state_ = std::move(state);
}

std::shared_ptr<SecretStore::State> SecretStore::state() const {
  {
    // The lock must end with this block: configure_from_environment takes the same mutex and would
    // deadlock. It always installs a State, so the second look does not return null.
    std::lock_guard lock(mutex_);
    if (state_) return state_;
  }
  configure_from_environment();
  std::lock_guard lock(mutex_);
  return state_;
}

// The view may point into the backend itself, so copy the name if it has to outlast a new set-up.
std::string_view SecretStore::backend_name() const { return state()->backend->name(); }

SecretRead SecretStore::read(std::string_view service, std::string_view account) {
  // This local reference keeps the backend alive through the call, even if the store is set up
  // again meanwhile.
  auto s = state();
  if (auto pin = s->check_pin(false); !pin) return std::unexpected(pin.error());
  return s->backend->read(service, account);
}

std::expected<void, std::string> SecretStore::write(std::string_view service, std::string_view account,
                                                    std::string_view value) {
  auto s = state();
  // True lets the check create a missing pin; read and erase pass false.
  if (auto pin = s->check_pin(true); !pin) return std::unexpected(pin.error());
  return s->backend->write(service, account, value);
}

std::expected<bool, std::string> SecretStore::erase(std::string_view service, std::string_view account) {
  auto s = state();
  if (auto pin = s->check_pin(false); !pin) return std::unexpected(pin.error());
  return s->backend->erase(service, account);
}

}  // namespace zarvo::mcp
