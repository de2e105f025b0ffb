#pragma once
// Compact JSON text built directly, keys in the order the caller writes them.
// Records with a declared key order are written through this, so their bytes
// do not depend on how a JSON library orders object members.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

namespace zarvo::json {

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::size_t reserve) { out_.reserve(reserve); }

  JsonWriter& begin_object() { sep(); out_.push_back('{'); first_ = true; return *this; }
  JsonWriter& end_object() { out_.push_back('}'); first_ = false; return *this; }
  JsonWriter& begin_array() { sep(); out_.push_back('['); first_ = true; return *this; }
  JsonWriter& end_array() { out_.push_back(']'); first_ = false; return *this; }

  // The key of the next member; the value written next belongs to it.
  JsonWriter& key(std::string_view k) {
    append_key(out_, k, !first_);
    first_ = true;  // the value that follows takes no comma
    return *this;
  }

  JsonWriter& null() { sep(); out_.append("null", 4); return *this; }
  JsonWriter& value(bool v) { sep(); out_ += v ? "true" : "false"; return *this; }
  JsonWriter& value(std::string_view v) { sep(); append_quoted(out_, v); return *this; }
  JsonWriter& value(const char* v) { return value(std::string_view(v)); }
  JsonWriter& value(const std::string& v) { return value(std::string_view(v)); }
  JsonWriter& value(std::int64_t v) { sep(); out_ += std::to_string(v); return *this; }
  JsonWriter& value(std::uint64_t v) { sep(); out_ += std::to_string(v); return *this; }
  JsonWriter& value(int v) { return value(static_cast<std::int64_t>(v)); }
  JsonWriter& value(unsigned v) { return value(static_cast<std::uint64_t>(v)); }
  JsonWriter& value(long long v) { return value(static_cast<std::int64_t>(v)); }
  JsonWriter& value(unsigned long long v) { return value(static_cast<std::uint64_t>(v)); }
  // JSON has no NaN or infinity: they are written as null.
  JsonWriter& value(double v) {
    if (!std::isfinite(v)) return null();
    sep();
    out_ += format_f64(v);
    return *this;
  }
  JsonWriter& value(float v) {
    if (!std::isfinite(v)) return null();
    sep();
    out_ += format_f32(v);
    return *this;
  }
  // A free JSON value: objects inside it come out in ascending key order.
  JsonWriter& value(const Json& v) { sep(); append_dump(out_, v); return *this; }
  // Text that is already JSON, spliced in as it stands.
  JsonWriter& raw(std::string_view json_text) { sep(); out_ += json_text; return *this; }

  // Room for `bytes` in all, so that a long text is not copied as it grows.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  // Starts over, keeping the buffer's capacity for the next text.
  void clear() {
    out_.clear();
    first_ = true;
  }

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }

 private:
  void sep() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }

  std::string out_;
  bool first_ = true;
};

}  // namespace zarvo::json
