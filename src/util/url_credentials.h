#pragma once
// Credentials written into URLs ("https://user:pw@host/?api-key=..."), masked
// wherever a text that may hold a URL is logged or exported.
#include <string>
#include <string_view>

namespace zarvo::util {

inline constexpr std::string_view MASKED_URL_CREDENTIAL = "[REDACTED]";

// The name of a query parameter that carries a credential: "key" or a name
// ending in it ("api-key", "subscription_key"), one holding "token", "secret",
// "password", "passwd", "credential" or "authorization", and "auth", "sig", "pwd" or
// a name ending in "signature". Compared without "_", "-" and ASCII case.
bool is_secret_query_name(std::string_view name);

// Masks, in every URL of `text` (a scheme followed by "://"), the user info
// before the host and the values of the query and fragment parameters whose
// names carry credentials, in a URL within another's query or fragment too
// ("https://proxy/?u=https://user:pw@host/"); every other byte stays. A URL
// ends at white space, a control character, a quote, "<", ">", "`" or a
// backslash, so that a URL inside a JSON string or a sentence is read alone. False, with `text` as it
// was, when there was nothing to mask.
bool mask_url_credentials(std::string& text);

// The same on a copy.
std::string masked_url_credentials(std::string_view text);

}  // namespace zarvo::util
