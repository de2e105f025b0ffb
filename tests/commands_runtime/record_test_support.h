#pragma once
// Read a record from JSON text (duplicate keys marked) and write it back, so
// tables can compare the bytes that come out, or the reader's error.
#include <expected>
#include <string>
#include <string_view>

#include "json/record.h"

namespace zarvo::commands::runtime::testing {

using Reread = std::expected<std::string, std::string> (*)(std::string_view);

template <class T>
std::expected<std::string, std::string> reread(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected("parse: " + value.error());
  auto record = json::read<T>(*value);
  if (!record) return std::unexpected(std::move(record.error()));
  return json::write_text(*record);
}

struct GoldenCase {
  const char* what;
  Reread reread;
  std::string input;
  std::string output;  // empty: the input itself is the golden text
};

struct ErrorCase {
  const char* what;
  Reread reread;
  std::string input;
  std::string error;
};

}  // namespace zarvo::commands::runtime::testing
