/*
 * Keeps the set of defined commands and, per window label, the set of commands granted to it. A
 * grant counts only for a command defined beforehand, so definitions must come first.
 */
#include "framework/acl.h"

namespace zarvo::framework {

void Acl::define(std::string_view command) { defined_.emplace(command); }

void Acl::grant(std::string_view window, std::string_view command) {
  // An undefined command is dropped silently; defining it later does not revive the grant.
  if (!defined(command)) return;
  grants_[std::string(window)].emplace(command);
}

bool Acl::allowed(std::string_view window, std::string_view command) const {
  auto w = grants_.find(window);
  return w != grants_.end() && w->second.find(command) != w->second.end();
}

bool Acl::defined(std::string_view command) const { return defined_.find(command) != defined_.end(); }

std::size_t Acl::granted_count(std::string_view window) const {
  auto w = grants_.find(window);
  return w == grants_.end() ? 0 : w->second.size();
}

std::string Acl::allow_permission(std::string_view command) {
  std::string out = "allow-";
  // For example, "read_file" gives "allow-read-file".
  for (char c : command) out.push_back(c == '_' ? '-' : c);
  return out;
}

}  // namespace zarvo::framework
