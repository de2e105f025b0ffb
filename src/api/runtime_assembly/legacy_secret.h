#pragma once
// Values that an older version stored in a scrambled form: hexadecimal digits,
// two per byte, each byte combined with a key of 36 characters. The key is a
// setting (the environment variable ZARVO_LEGACY_SECRET_KEY), never a constant
// of the program; without it nothing is unscrambled and values read as stored.
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::api {

inline constexpr std::string_view LEGACY_SECRET_KEY_ENV = "ZARVO_LEGACY_SECRET_KEY";

// The key in force: the setting when it holds exactly 36 characters.
std::optional<std::string> legacy_secret_key();

// The plain text of `stored` when it is in the scrambled form under `key` and
// unscrambles to a printable key (ASCII without blanks or control characters);
// nothing otherwise. A plain value that happens to be hexadecimal almost always
// unscrambles to bytes outside that range, so it is kept as it stands instead
// of being replaced by garbage.
std::optional<std::string> unscramble_legacy_secret(std::string_view stored, std::string_view key);

}  // namespace zarvo::api
