#pragma once
#include <string>

namespace zarvo::util {

// A random version-4 UUID, lowercase and hyphenated.
std::string new_uuid_v4();

}  // namespace zarvo::util
