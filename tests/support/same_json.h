#pragma once
// Same value and same kinds all the way down: the library's `==` takes 1 and
// 1u (and 1.0) for equal, which two readers of one text must not make apart.
// The quick reader's tests and its fuzz target both check it against the
// library's own reader with this.
#include <cstddef>

#include "json/json.h"

namespace zarvo::testing {

inline bool same_json(const json::Json& a, const json::Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
      if (it.key() != jt.key() || !same_json(*it, *jt)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace zarvo::testing
