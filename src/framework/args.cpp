/*
 * Builds the error text shared by ArgReader's failures and the bridge's too-deep arguments.
 */
#include "framework/args.h"

namespace zarvo::framework {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

}  // namespace zarvo::framework
