// The headless backend: one AES-256-GCM file of all entries, keyed from
// outside the program. Layout: the magic "ZSECRET1", one byte naming how the
// key is made (0 a raw key file, 1 scrypt of a passphrase), a 16-byte salt
// (zeros for a key file), then nonce || ciphertext || tag of a JSON object
// {service: {account: value}}. Rewritten whole through a temporary file.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "json/json.h"
#include "mcp/secret_backends.h"
#include "util/aes_gcm.h"
#include "util/atomic_file.h"
#include "util/file_access.h"

namespace zarvo::mcp {

namespace {

constexpr std::string_view kMagic = "ZSECRET1";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHeaderBytes = 8 + 1 + kSaltBytes;
constexpr std::size_t kKeyBytes = 32;
enum : char { kRawKey = 0, kScrypt = 1 };

using Entries = std::map<std::string, std::map<std::string, std::string>>;

class FileSecretBackend final : public SecretBackend {
 public:
  FileSecretBackend(std::filesystem::path file, FileBackendKey key) : file_(std::move(file)), key_(std::move(key)) {}

  std::string_view name() const override { return "file"; }

  SecretRead read(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto entries = load();
    if (!entries) return std::unexpected(entries.error());
    auto s = entries->find(std::string(service));
    if (s == entries->end()) return std::optional<std::string>();
    auto a = s->second.find(std::string(account));
    if (a == s->second.end()) return std::optional<std::string>();
    return std::optional<std::string>(a->second);
  }

  std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                         std::string_view value) override {
    std::lock_guard lock(mutex_);
    auto entries = load();
    if (!entries) return std::unexpected(entries.error());
    (*entries)[std::string(service)][std::string(account)] = std::string(value);
    return save(*entries);
  }

  std::expected<bool, std::string> erase(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto entries = load();
    if (!entries) return std::unexpected(entries.error());
    auto s = entries->find(std::string(service));
    if (s == entries->end() || s->second.erase(std::string(account)) == 0) return false;
    if (s->second.empty()) entries->erase(s);
    if (auto saved = save(*entries); !saved) return std::unexpected(saved.error());
    return true;
  }

 private:
  char mode() const { return key_.key_file ? kRawKey : kScrypt; }

  // The key for `salt`; a passphrase is stretched once per salt.
  std::expected<std::string, std::string> key_for(std::string_view salt) {
    if (key_.key_file) {
      // The user names this file, so a link there is theirs and is followed.
      // Its mode and size are judged on the file opened, and no more than a
      // key is read of it.
      const std::string shown = key_.key_file->string();
      auto opened = util::open_regular_file(*key_.key_file);
      if (!opened) {
        if (opened.error().missing()) return std::unexpected(fmt::format("cannot read the secret key file {}", shown));
        return std::unexpected(fmt::format("cannot read the secret key file {}: {}", shown, opened.error().text));
      }
      if (opened->info.st_mode & 077) {
        return std::unexpected(fmt::format("the secret key file {} can be read by group or others; allow its owner "
                                           "only (chmod 600)",
                                           shown));
      }
      if (static_cast<std::uint64_t>(opened->info.st_size) != kKeyBytes) {
        return std::unexpected(
            fmt::format("the secret key file {} must hold exactly {} bytes, not {}", shown, kKeyBytes,
                        opened->info.st_size));
      }
      bool more = false;
      auto bytes = util::read_up_to(opened->fd.get(), kKeyBytes, &more);
      if (!bytes) {
        return std::unexpected(fmt::format("cannot read the secret key file {}: {}", shown, bytes.error().text));
      }
      if (more || bytes->size() != kKeyBytes) {
        return std::unexpected(fmt::format("the secret key file {} changed while it was read", shown));
      }
      return *bytes;
    }
    if (!key_.passphrase) {
      return std::unexpected(std::string("the file secret backend needs ZARVO_SECRET_KEY_FILE or "
                                         "ZARVO_SECRET_PASSPHRASE"));
    }
    if (derived_salt_ == salt && !derived_.empty()) return derived_;
    std::string key(kKeyBytes, '\0');
    if (EVP_PBE_scrypt(key_.passphrase->data(), key_.passphrase->size(),
                       reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), 1u << 15, 8, 1,
                       64u * 1024 * 1024, reinterpret_cast<unsigned char*>(key.data()), key.size()) != 1) {
      return std::unexpected(std::string("cannot derive the key from the passphrase"));
    }
    derived_salt_ = std::string(salt);
    derived_ = key;
    return key;
  }

  std::expected<Entries, std::string> load() {
    // A link or anything but a regular file in its place is refused, not
    // read; so is a file past any real size. Every write loads first, so a
    // refused file is never replaced by one that lost its entries.
    auto data = util::read_regular_file(file_, MAX_SECRET_FILE_BYTES, /*follow_final_link=*/false);
    if (!data) {
      if (!data.error().missing()) {
        return std::unexpected(fmt::format("cannot read {}: {}", file_.string(), data.error().text));
      }
      // Nothing stored yet; the key setting must still be usable, so that a
      // bad one shows at once and not only at the first write.
      if (key_.key_file || !key_.passphrase) {
        if (auto key = key_for(std::string(kSaltBytes, '\0')); !key) return std::unexpected(key.error());
      }
      return Entries{};
    }
    if (data->size() < kHeaderBytes || std::string_view(*data).substr(0, 8) != kMagic) {
      return std::unexpected(fmt::format("{} is not a secret file of this program", file_.string()));
    }
    if ((*data)[8] != mode()) {
      return std::unexpected(fmt::format("{} was sealed with a {}; set that one", file_.string(),
                                         (*data)[8] == kRawKey ? "key file (ZARVO_SECRET_KEY_FILE)"
                                                               : "passphrase (ZARVO_SECRET_PASSPHRASE)"));
    }
    auto salt = std::string_view(*data).substr(9, kSaltBytes);
    auto key = key_for(salt);
    if (!key) return std::unexpected(key.error());
    auto plain = util::aes256_gcm_open(*key, std::string_view(*data).substr(kHeaderBytes));
    if (!plain) return std::unexpected(fmt::format("cannot open {} with this key: {}", file_.string(), plain.error()));
    auto parsed = json::parse(*plain);
    if (!parsed || !parsed->is_object()) return std::unexpected(fmt::format("{} is damaged", file_.string()));
    Entries entries;
    for (const auto& [service, accounts] : parsed->items()) {
      if (!accounts.is_object()) continue;
      for (const auto& [account, value] : accounts.items()) {
        if (value.is_string()) entries[service][account] = value.get<std::string>();
      }
    }
    salt_ = std::string(salt);
    return entries;
  }

  std::expected<void, std::string> save(const Entries& entries) {
    if (salt_.empty()) {
      if (key_.key_file) {
        salt_ = std::string(kSaltBytes, '\0');
      } else {
        auto fresh = util::random_bytes(kSaltBytes);
        if (!fresh) return std::unexpected(fresh.error());
        salt_ = *fresh;
      }
    }
    auto key = key_for(salt_);
    if (!key) return std::unexpected(key.error());
    json::Json object = json::Json::object();
    for (const auto& [service, accounts] : entries) {
      for (const auto& [account, value] : accounts) object[service][account] = value;
    }
    auto sealed = util::aes256_gcm_seal(*key, json::dump(object));
    if (!sealed) return std::unexpected(sealed.error());
    std::string content(kMagic);
    content.push_back(mode());
    content += salt_;
    content += *sealed;
    auto written = util::write_file_atomically(file_, content, 0600);
    if (!written) return std::unexpected(fmt::format("cannot write {}: {}", file_.string(), written.error()));
    return {};
  }

  std::filesystem::path file_;
  FileBackendKey key_;
  std::mutex mutex_;
  std::string salt_;
  std::string derived_salt_;
  std::string derived_;
};

}  // namespace

std::unique_ptr<SecretBackend> make_file_secret_backend(std::filesystem::path file, FileBackendKey key) {
  return std::make_unique<FileSecretBackend>(std::move(file), std::move(key));
}

}  // namespace zarvo::mcp
