#pragma once
// Small helpers for the JSON values the store writes.
#include <optional>
#include <string>

#include "json/json.h"

namespace zarvo::runtime::store {

// A none is written as null.
inline json::Json optional_text_json(const std::optional<std::string>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

}  // namespace zarvo::runtime::store
