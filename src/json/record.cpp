/*
 * Marker test and expectation wording for the record templates.
 */
#include "json/record.h"

namespace zarvo::json {

// The explicit length keeps the leading NUL from ending the literal as empty.
bool is_duplicate_marker(std::string_view key) { return key.size() >= 5 && key.substr(0, 5) == std::string_view("\0dup\0", 5); }

std::string struct_expectation(std::string_view name) { return fmt::format("struct {}", name); }

std::string struct_length_expectation(std::string_view name, std::size_t field_count) {
  return fmt::format("struct {} with {} element{}", name, field_count, field_count == 1 ? "" : "s");
}

}  // namespace zarvo::json
