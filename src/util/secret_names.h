#pragma once
// The one list of member names that hold secrets, used wherever settings or
// snapshots are shown, logged or exported with their secrets blanked.
#include <string>
#include <string_view>

namespace zarvo::util {

// A member name in the form the lists compare: "_" and "-" removed, ASCII
// letters lowered ("openai_api-Key" gives "openaiapikey").
std::string normalized_key_name(std::string_view key);

// Members that store a credential in the settings and the run configuration,
// in compared form.
inline constexpr std::string_view SECRET_MEMBER_NAMES[] = {"apikey",    "openaiapikey", "aiplanapikey",
                                                           "imagegenerationapikey", "openaikey", "authtoken",
                                                           "sttkey"};
// Words that mark a member of free-form data (facts from the page, log
// metadata) as secret wherever they occur in its compared form.
inline constexpr std::string_view SECRET_NAME_WORDS[] = {"apikey", "token", "secret", "password", "authorization"};
// Further words that mark a member of the developer log's metadata as secret:
// the log masks wider than the run's facts, which the model reads.
inline constexpr std::string_view MORE_LOG_SECRET_NAME_WORDS[] = {"passwd", "credential", "privatekey"};

// The compared form of `key` is one of `SECRET_MEMBER_NAMES`.
bool is_secret_member_name(std::string_view key);
// The compared form of `key` contains one of `SECRET_NAME_WORDS`.
bool has_secret_name_word(std::string_view key);
// The same, or one of `MORE_LOG_SECRET_NAME_WORDS` (letters lowered as
// Unicode lowers them).
bool has_log_secret_name_word(std::string_view key);

}  // namespace zarvo::util
