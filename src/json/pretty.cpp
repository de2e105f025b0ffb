#include "json/pretty.h"

namespace zarvo::json {

namespace {

void new_line(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

}  // namespace

void append_pretty(std::string& out, std::string_view compact, int indent, int depth) {
  out.reserve(out.size() + compact.size() + compact.size() / 4);
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
        } else {
          new_line(out, indent, ++depth);
        }
        break;
      case '}':
      case ']':
        new_line(out, indent, --depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        new_line(out, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string pretty(std::string_view compact, int indent) {
  std::string out;
  append_pretty(out, compact, indent, 0);
  return out;
}

}  // namespace zarvo::json
