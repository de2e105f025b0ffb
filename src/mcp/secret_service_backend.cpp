// The Secret Service backend: entries are items of the default collection
// with the attributes "service" and "account". Every call works on items it
// found without unlocking anything: an item or a collection that is locked is
// a failure, since asking for an unlock would need a prompt the program
// cannot show, and answering "not found" would hide data that exists.
// The path-level calls ask the daemon each time; the object-level ones read
// cached properties that go stale without a main loop.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "mcp/secret_backends.h"

namespace zarvo::mcp {

namespace {

// The attribute list ends at the null name. With SECRET_SCHEMA_NONE libsecret also matches the
// schema name in a search, so changing that name would hide the items already stored.
const SecretSchema* schema() {
  static const SecretSchema s = {"org.zarvo.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. Null is
// accepted, for calls that fail without setting one.
std::string take_error(GError* error, std::string_view what) {
  std::string text = fmt::format("{}: {}", what, error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
}

// The lookup attributes in the form libsecret wants. The table only borrows the characters of the
// two strings beside it, so an object has to stay where it was built, and alive, for as long as a
// call uses the table.
struct Attributes {
  GHashTable* table;
  std::string service, account;
  Attributes(std::string_view s, std::string_view a) : service(s), account(a) {
    // Made without destroy functions: dropping the table frees neither the literals nor the string
    // members.
    table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("account"), account.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
};

// Owns the two null-terminated path arrays of a search. The move constructor empties its source,
// so each array is freed once when a result is passed out through std::expected; g_strfreev
// accepts null.
struct Paths {
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  Paths() = default;
  Paths(Paths&& o) noexcept : unlocked(o.unlocked), locked(o.locked) { o.unlocked = o.locked = nullptr; }
  Paths& operator=(Paths&&) = delete;
  ~Paths() {
    g_strfreev(unlocked);
    g_strfreev(locked);
  }
  // An array may be absent or present with no entries; both count as nothing locked.
  bool any_locked() const { return locked && locked[0]; }
  const char* first() const { return unlocked ? unlocked[0] : nullptr; }
};

// Read, write and erase each hold mutex_ from start to end. The private helpers rely on that lock
// and do not take it themselves, since it is not recursive.
class SecretServiceBackend final : public SecretBackend {
 public:
  std::string_view name() const override { return "secret-service"; }

  SecretRead read(std::string_view service_name, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto found = search(service_name, account);
    if (!found) return std::unexpected(found.error());
    // No error and no path means that the entry does not exist, which is the empty optional and
    // not a failure.
    if (!found->first()) return std::optional<std::string>();
    GError* error = nullptr;
    // service_ is set by now, because search only succeeds after connect has. If several items
    // match, the first one is read.
    SecretValue* value = secret_service_get_secret_for_dbus_path_sync(service_, found->first(), nullptr, &error);
    if (error || !value) {
      if (value) secret_value_unref(value);
      return std::unexpected(take_error(error, "cannot read the secret"));
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Built with the explicit length, so a value that contains zero bytes comes back whole.
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(text));
  }

  std::expected<void, std::string> write(std::string_view service_name, std::string_view account,
                                         std::string_view value) override {
    std::lock_guard lock(mutex_);
    // The connection has to come first: collection_locked uses service_ without a check.
    auto svc = connect();
    if (!svc) return std::unexpected(svc.error());
    GError* error = nullptr;
    gchar* collection = secret_service_read_alias_dbus_path_sync(*svc, "default", nullptr, &error);
    if (error) return std::unexpected(take_error(error, "cannot open the default keyring"));
    if (!collection) return std::unexpected(std::string("the Secret Service has no default keyring"));
    // Frees the path on every return below. It has to live until the store call, which still uses
    // it.
    std::unique_ptr<gchar, decltype(&g_free)> hold(collection, &g_free);
    auto locked = collection_locked(collection);
    if (!locked) return std::unexpected(locked.error());
    if (*locked) return std::unexpected(std::string("the keyring is locked"));
    // A locked item of the same name would be left beside the new one.
    auto found = search(service_name, account);
    // Only the failure matters here; the paths found are not used. An unlocked item with the same
    // attributes is updated by the store call.
    if (!found) return std::unexpected(found.error());
    Attributes attributes(service_name, account);
    // The label is what keyring tools display, for example "account.service"; lookups go by the
    // attributes.
    std::string label = fmt::format("{}.{}", account, service_name);
    // The length is passed because a string_view need not end in a zero byte.
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    gboolean ok = secret_service_store_sync(*svc, schema(), attributes.table, collection, label.c_str(), secret, nullptr,
                                            &error);
    // Released before the result is looked at, so success and failure both drop the reference.
    secret_value_unref(secret);
    if (!ok || error) return std::unexpected(take_error(error, "cannot store the secret"));
    return {};
  }

  std::expected<bool, std::string> erase(std::string_view service_name, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto found = search(service_name, account);
    if (!found) return std::unexpected(found.error());
    if (!found->first()) return false;
    // Deletes each match and not just the first, or a duplicate would turn up in the next read. A
    // failure stops the loop with the earlier items already gone; calling again goes on with the
    // rest.
    for (gchar** path = found->unlocked; *path; ++path) {
      GError* error = nullptr;
      if (!secret_service_delete_item_dbus_path_sync(service_, *path, nullptr, &error) || error) {
        return std::unexpected(take_error(error, "cannot delete the secret"));
      }
    }
    return true;
  }

 private:
  // Connects on first use. A failure is not remembered, so a daemon that starts later is reached
  // by the next operation.
  std::expected<SecretService*, std::string> connect() {
    if (service_) return service_;
    GError* error = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!svc || error) {
      if (svc) g_object_unref(svc);
      return std::unexpected(take_error(error, "cannot reach the Secret Service"));
    }
    service_ = svc;  // kept for the life of the process
    return service_;
  }

  std::expected<bool, std::string> collection_locked(const gchar* path) {
    GError* error = nullptr;
    // Reads the Locked property straight from the daemon over the service's own connection; the
    // timeout of -1 means the D-Bus default.
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service_)), g_dbus_proxy_get_name(G_DBUS_PROXY(service_)), path,
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply || error) return std::unexpected(take_error(error, "cannot query the keyring"));
    GVariant* inner = nullptr;
    // Unpacking "(v)" hands out a new reference to the inner value, so both it and the reply are
    // released below.
    g_variant_get(reply, "(v)", &inner);
    bool locked = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
    if (inner) g_variant_unref(inner);
    g_variant_unref(reply);
    return locked;
  }

  // Items of the entry; a locked one makes the entry unreadable, not absent.
  std::expected<Paths, std::string> search(std::string_view service_name, std::string_view account) {
    auto svc = connect();
    if (!svc) return std::unexpected(svc.error());
    Attributes attributes(service_name, account);
    GError* error = nullptr;
    // Owns whatever the search fills in, so the arrays are freed on the error returns as well.
    Paths paths;
    if (!secret_service_search_for_dbus_paths_sync(*svc, schema(), attributes.table, nullptr, &paths.unlocked,
                                                   &paths.locked, &error) ||
        error) {
      return std::unexpected(take_error(error, "cannot search the keyring"));
    }
    // One locked match is enough to fail, even beside unlocked ones, since the locked item may
    // hold the value that is wanted.
    if (paths.any_locked()) return std::unexpected(std::string("the keyring is locked"));
    return paths;
  }

  std::mutex mutex_;
  SecretService* service_ = nullptr;
};

}  // namespace

// Does not contact the daemon; a missing one shows up as the error of the first operation.
std::unique_ptr<SecretBackend> make_secret_service_backend() { return std::make_unique<SecretServiceBackend>(); }

}  // namespace zarvo::mcp
