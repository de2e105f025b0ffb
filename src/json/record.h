#pragma once
// The record layer: typed readers and writers for the JSON records that cross
// the page boundary and the stores.
//
// Reading follows one set of rules everywhere:
//   - an object is read by key: keys matched exactly, unknown keys ignored, a
//     known key given twice (as `parse_strict` marks it) is "duplicate field",
//     an optional key missing or null is none, a required one missing is
//     "missing field `k`" (the first in declared order, after type errors);
//   - an array is read by position in declared order;
//   - anything else is "invalid type: ..., expected struct <Name>".
// Writing puts keys in declared order; free JSON values come out sorted.
//
// A record is described once:
//
//   struct RetryRunInput { std::string run_id; std::optional<std::string> mode; };
//   template <> struct zarvo::json::Record<RetryRunInput> {
//     static constexpr auto layout = record<RetryRunInput>("RetryRunInput",
//         field("runId", &RetryRunInput::run_id),
//         field("mode", &RetryRunInput::mode));
//   };
//
// and then read with `read<RetryRunInput>(json)` and written with `write_text`.
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "json/errors.h"
#include "json/json.h"
#include "json/writer.h"

namespace zarvo::json {

template <class T>
using Result = std::expected<T, std::string>;

// ---- value readers -------------------------------------------------------

template <class T, class Enable = void>
struct Reader;  // static Result<T> read(const Json&)

template <class T>
Result<T> read(const Json& value) {
  return Reader<T>::read(value);
}

template <>
struct Reader<std::string> {
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get_ref<const std::string&>();
  }
};

template <>
struct Reader<bool> {
  static Result<bool> read(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <class T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> read(const Json& v) {
    constexpr auto name = integer_name<T>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(invalid_value(v, name));
      }
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
          return std::unexpected(invalid_value(v, name));
        }
      } else {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
          return std::unexpected(invalid_value(v, name));
        }
      }
      return static_cast<T>(i);
    }
    return std::unexpected(invalid_type(v, name));
  }
};

template <class T>
struct Reader<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Result<T> read(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, std::is_same_v<T, float> ? "f32" : "f64"));
    return static_cast<T>(v.get<double>());
  }
};

// Free JSON: any value, held as given (without duplicate markers).
template <>
struct Reader<Json> {
  static Result<Json> read(const Json& v) {
    Json copy = v;
    strip_duplicate_markers(copy);
    return copy;
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Reader<T>::read(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto item = Reader<T>::read(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
};

bool is_duplicate_marker(std::string_view key);

template <class T>
struct Reader<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [k, element] : v.items()) {
      if (is_duplicate_marker(k)) continue;
      auto item = Reader<T>::read(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.emplace(k, std::move(*item));
    }
    return out;
  }
};

// ---- closed value sets ---------------------------------------------------

// Specialise with `static constexpr std::array<std::string_view, N> names`,
// listed in the enum's value order starting at 0.
template <class E>
struct EnumNames;

template <class E>
std::string_view enum_name(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

template <class E>
std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <class E>
struct Reader<E, std::enable_if_t<std::is_enum_v<E>>> {
  static Result<E> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "variant identifier"));
    const auto& text = v.get_ref<const std::string&>();
    if (auto e = enum_from_name<E>(text)) return *e;
    const auto& names = EnumNames<E>::names;
    return std::unexpected(unknown_variant(text, names.data(), names.size()));
  }
};

// ---- records ---------------------------------------------------------------

enum class Presence { Required, Optional, Defaulted };
enum class WhenNone { Null, Omit };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Presence presence;
  WhenNone when_none = WhenNone::Null;
  bool omit_empty = false;
  // Other spellings the reader accepts, empty slots unused.
  std::array<std::string_view, 3> alias_keys{};

  // Absent gives the member's default value (lists and flags with a default).
  constexpr Field defaulted() const { Field f = *this; f.presence = Presence::Defaulted; return f; }
  // An empty optional is written by leaving the key out rather than as null.
  constexpr Field omit_none() const { Field f = *this; f.when_none = WhenNone::Omit; return f; }
  // An empty list or map is written by leaving the key out.
  constexpr Field omit_if_empty() const { Field f = *this; f.omit_empty = true; return f; }
  // The reader also accepts `other` for this key (up to three spellings, one
  // call each); giving two of them is "duplicate field `key`".
  constexpr Field alias(std::string_view other) const {
    Field f = *this;
    for (auto& slot : f.alias_keys) {
      if (slot.empty()) {
        slot = other;
        return f;
      }
    }
    throw "a field takes at most three aliases";  // fails the constant evaluation
  }
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return Field<R, T>{key, member, is_optional<T>::value ? Presence::Optional : Presence::Required};
}

template <class R, class... Fs>
struct RecordLayout {
  std::string_view name;
  std::tuple<Fs...> fields;
  bool sorted_visit = false;

  // Object members are read in ascending byte order of their keys instead of
  // declared order, so that of several bad values the one whose key sorts
  // first is the one reported (argument objects arrive as a sorted map).
  constexpr RecordLayout visit_keys_sorted() const {
    RecordLayout s = *this;
    s.sorted_visit = true;
    return s;
  }
};

template <class R, class... Fs>
constexpr RecordLayout<R, Fs...> record(std::string_view name, Fs... fields) {
  return RecordLayout<R, Fs...>{name, std::tuple<Fs...>(fields...)};
}

// Specialise with `static constexpr auto layout = record<R>(...)`.
template <class R>
struct Record;

template <class R, class = void>
struct is_record : std::false_type {};
template <class R>
struct is_record<R, std::void_t<decltype(Record<R>::layout)>> : std::true_type {};

std::string struct_expectation(std::string_view name);
std::string struct_length_expectation(std::string_view name, std::size_t field_count);

template <class R>
struct Reader<R, std::enable_if_t<is_record<R>::value>> {
  static Result<R> read(const Json& v) {
    const auto& layout = Record<R>::layout;
    constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(layout.fields)>>;
    R out{};
    std::string error;
    if (v.is_object()) {
      // Values first (wrong types, repeated keys), then missing keys.
      if constexpr (Record<R>::layout.sorted_visit) {
        for (auto it = v.begin(); it != v.end() && error.empty(); ++it) {
          const std::string& k = it.key();
          std::apply(
              [&](const auto&... f) {
                static_cast<void>(((f.key == k ? (static_cast<void>(read_present(v, f, out, error)), false) : true) && ...));
              },
              layout.fields);
        }
      } else {
        std::apply([&](const auto&... f) { (read_present(v, f, out, error) && ...); }, layout.fields);
      }
      if (!error.empty()) return std::unexpected(std::move(error));
      std::apply([&](const auto&... f) { (check_missing(v, f, error) && ...); }, layout.fields);
      if (!error.empty()) return std::unexpected(std::move(error));
      return out;
    }
    if (v.is_array()) {
      std::size_t index = 0;
      std::apply([&](const auto&... f) { (read_position(v, f, out, index, layout.name, count, error) && ...); },
                 layout.fields);
      if (!error.empty()) return std::unexpected(std::move(error));
      if (v.size() > count) return std::unexpected(invalid_length(v.size(), "fewer elements in array"));
      return out;
    }
    return std::unexpected(invalid_type(v, struct_expectation(layout.name)));
  }

 private:
  template <class F>
  static bool read_present(const Json& v, const F& f, R& out, std::string& error) {
    // The one spelling given; two spellings, or one repeated, is a duplicate.
    auto found = v.end();
    bool duplicate = false;
    auto look = [&](std::string_view key) {
      if (key.empty()) return;
      auto it = v.find(key);
      if (it == v.end()) return;
      duplicate = duplicate || found != v.end() || v.contains(duplicate_marker(key));
      found = it;
    };
    look(f.key);
    for (auto alias : f.alias_keys) look(alias);
    if (found == v.end()) return true;
    if (duplicate) {
      error = duplicate_field(f.key);
      return false;
    }
    auto it = found;
    using T = std::decay_t<decltype(out.*(f.member))>;
    if constexpr (is_optional<T>::value) {
      if (it->is_null()) return true;
    }
    auto value = Reader<T>::read(*it);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    out.*(f.member) = std::move(*value);
    return true;
  }

  template <class F>
  static bool check_missing(const Json& v, const F& f, std::string& error) {
    if (f.presence != Presence::Required || v.contains(f.key)) return true;
    for (auto alias : f.alias_keys) {
      if (!alias.empty() && v.contains(alias)) return true;
    }
    error = missing_field(f.key);
    return false;
  }

  template <class F>
  static bool read_position(const Json& v, const F& f, R& out, std::size_t& index, std::string_view name,
                            std::size_t count, std::string& error) {
    using T = std::decay_t<decltype(out.*(f.member))>;
    if (index >= v.size()) {
      if (f.presence == Presence::Defaulted) {
        ++index;
        return true;
      }
      // The length given, not the position reached past defaulted values.
      error = invalid_length(v.size(), struct_length_expectation(name, count));
      return false;
    }
    const Json& element = v[index++];
    if constexpr (is_optional<T>::value) {
      if (element.is_null()) return true;
    }
    auto value = Reader<T>::read(element);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    out.*(f.member) = std::move(*value);
    return true;
  }
};

// ---- writers ---------------------------------------------------------------

template <class T, class Enable = void>
struct Writer {
  static void write(JsonWriter& w, const T& v) { w.value(v); }
};

template <class T>
void write(JsonWriter& w, const T& v) {
  Writer<T>::write(w, v);
}

template <class T>
struct Writer<std::optional<T>> {
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) Writer<T>::write(w, *v);
    else w.null();
  }
};

template <class T>
struct Writer<std::vector<T>> {
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) Writer<T>::write(w, item);
    w.end_array();
  }
};

template <class T>
struct Writer<std::map<std::string, T>> {
  static void write(JsonWriter& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      Writer<T>::write(w, item);
    }
    w.end_object();
  }
};

template <class E>
struct Writer<E, std::enable_if_t<std::is_enum_v<E>>> {
  static void write(JsonWriter& w, E v) { w.value(enum_name(v)); }
};

template <class R>
struct Writer<R, std::enable_if_t<is_record<R>::value>> {
  static void write(JsonWriter& w, const R& r) {
    w.begin_object();
    write_members(w, r);
    w.end_object();
  }

  // The members alone, for writers that put something of their own into the
  // same object (a variant tag written first).
  static void write_members(JsonWriter& w, const R& r) {
    std::apply([&](const auto&... f) { (write_field(w, r, f), ...); }, Record<R>::layout.fields);
  }

 private:
  template <class F>
  static void write_field(JsonWriter& w, const R& r, const F& f) {
    const auto& value = r.*(f.member);
    using T = std::decay_t<decltype(value)>;
    if constexpr (is_optional<T>::value) {
      if (!value && f.when_none == WhenNone::Omit) return;
    }
    if constexpr (requires { value.empty(); } && !std::is_convertible_v<T, std::string_view>) {
      if (f.omit_empty && value.empty()) return;
    }
    w.key(f.key);
    Writer<T>::write(w, value);
  }
};

// The compact JSON text of any writable value.
template <class T>
std::string write_text(const T& value) {
  JsonWriter w;
  Writer<T>::write(w, value);
  return std::move(w).str();
}

}  // namespace zarvo::json
