#pragma once
// The permission table: which app commands each window may call.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "framework/command_router.h"

namespace zarvo::framework {

class Acl {
 public:
  // Declares the "allow-"/"deny-" pair of a command.
  void define(std::string_view command);
  // Grants the allow permission of a defined command to a window label.
  void grant(std::string_view window, std::string_view command);
  bool allowed(std::string_view window, std::string_view command) const;
  bool defined(std::string_view command) const;
  std::size_t defined_count() const { return defined_.size(); }
  std::size_t granted_count(std::string_view window) const;

  // "allow-" + the command with each "_" written "-".
  static std::string allow_permission(std::string_view command);

 private:
  std::unordered_set<std::string, TransparentHash, std::equal_to<>> defined_;
  std::unordered_map<std::string, std::unordered_set<std::string, TransparentHash, std::equal_to<>>, TransparentHash,
                     std::equal_to<>>
      grants_;
};

}  // namespace zarvo::framework
