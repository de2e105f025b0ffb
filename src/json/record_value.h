#pragma once
// A record as an in-memory JSON value: the same members as its text form,
// held (and later written) in ascending key order like every `Json` object.
#include "json/record.h"

namespace zarvo::json {

template <class T>
Json record_value(const T& value) {
  // Our own compact text always parses; the fallback only keeps this total.
  auto parsed = parse(write_text(value));
  return parsed ? std::move(*parsed) : Json();
}

}  // namespace zarvo::json
