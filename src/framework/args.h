#pragma once
// Reading a command's arguments from its JSON object, key by key in the order
// of the command's parameters. The first failing key stops the reading and
// becomes the command's answer:
//   invalid args `<key>` for command `<command>`: <cause>
//
//   ArgReader a(call);
//   auto text = a.required<std::string>("conversationId");
//   auto limit = a.optional<std::uint32_t>("limit");
//   if (!a) return a.failure();
#include <optional>
#include <string>
#include <string_view>

#include "framework/command.h"
#include "json/record.h"

namespace zarvo::framework {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause);

class ArgReader {
 public:
  explicit ArgReader(const Invocation& call) : call_(call) {}

  // A key that must be present. JSON null reaches the type's reader, which
  // accepts it only for free JSON values.
  template <class T>
  T required(std::string_view key) {
    if (!error_.empty()) return T{};
    if (call_.bytes_payload) return fail_bytes<T>(key);
    const json::Json* value = find(key);
    if (repeated(key)) return T{};
    if (!value) {
      set_error(key, fmt::format("command {} missing required key {}", call_.command, key));
      return T{};
    }
    auto read = json::Reader<T>::read(*value);
    if (!read) {
      set_error(key, read.error());
      return T{};
    }
    return std::move(*read);
  }

  // A key that may be absent or null (both give none).
  template <class T>
  std::optional<T> optional(std::string_view key) {
    if (!error_.empty()) return std::nullopt;
    if (call_.bytes_payload) return fail_bytes<std::optional<T>>(key);
    const json::Json* value = find(key);
    if (repeated(key)) return std::nullopt;
    if (!value || value->is_null()) return std::nullopt;
    auto read = json::Reader<T>::read(*value);
    if (!read) {
      set_error(key, read.error());
      return std::nullopt;
    }
    return std::move(*read);
  }

  explicit operator bool() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  CommandResult failure() const { return std::unexpected(error_); }

 private:
  const json::Json* find(std::string_view key) const {
    if (!call_.args.is_object()) return nullptr;
    auto it = call_.args.find(key);
    return it == call_.args.end() ? nullptr : &*it;
  }
  // A key given twice in the call (the bridge and the page parse strictly and
  // mark it) is that key's failure.
  bool repeated(std::string_view key) {
    if (!call_.args.is_object() || !call_.args.contains(json::duplicate_marker(key))) return false;
    set_error(key, json::duplicate_field(key));
    return true;
  }
  void set_error(std::string_view key, std::string_view cause) { error_ = invalid_args(key, call_.command, cause); }
  template <class T>
  T fail_bytes(std::string_view key) {
    set_error(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                               call_.command, key));
    return T{};
  }

  const Invocation& call_;
  std::string error_;
};

}  // namespace zarvo::framework
