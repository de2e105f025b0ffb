/*
 * Converts the configured-server record between JSON and its struct, and separately checks a
 * record against the rules for its transport. One constant table of fields drives the work:
 * reading walks it to find the reader for a key or an array position, and the text writer walks it
 * for the order of members. The readers hand back error text, and the first failure travels up
 * unchanged and ends the read. Reading checks shape only, so a blank id or an unknown transport
 * still parses and is refused only by validate_mcp_server.
 */
#include "mcp/mcp_server.h"

#include <array>

#include <fmt/format.h>

#include "mcp/credential_store.h"
#include "net/url.h"
#include "util/text.h"

namespace zarvo::mcp {

namespace {

using json::Json;

// Names the value that was found, for the error text. Scalars show their content while containers
// show only their kind, so a number 5 where text belongs becomes "invalid type: integer `5`,
// expected a string".
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return fmt::format("string \"{}\"", v.get<std::string>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", json::dump(v));
    case Json::value_t::number_float: return fmt::format("floating point `{}`", json::dump(v));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

using Result = std::expected<void, std::string>;

// Strict on purpose of type: a number or null is an error and is not converted. On failure `out`
// keeps what it had.
Result read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid(v, "a string"));
  out = v.get<std::string>();
  return {};
}
// Null empties the optional, which is also how it stays when the key is absent, because then no
// reader runs. An empty string is different: it is kept as a present value.
Result read_opt_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) { out.reset(); return {}; }
  std::string s;
  if (auto r = read_text(v, s); !r) return r;
  out = std::move(s);
  return {};
}
Result read_flag(const Json& v, bool& out) {
  if (!v.is_boolean()) return std::unexpected(invalid(v, "a boolean"));
  out = v.get<bool>();
  return {};
}
Result read_opt_flag(const Json& v, std::optional<bool>& out) {
  if (v.is_null()) { out.reset(); return {}; }
  bool b = false;
  if (auto r = read_flag(v, b); !r) return r;
  out = b;
  return {};
}
// Null and an empty array stay distinct: null gives no list, [] gives a list with no elements.
// Elements go through read_text, so a null inside the list fails the whole field, and `out` is
// replaced only once every element has been read.
Result read_opt_texts(const Json& v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) { out.reset(); return {}; }
  if (!v.is_array()) return std::unexpected(invalid(v, "a sequence"));
  std::vector<std::string> list;
  for (const auto& e : v) {
    std::string s;
    if (auto r = read_text(e, s); !r) return r;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}
// Takes a pair as a two-element array, key first, or as an object whose other members are ignored.
// A failure on the value can leave `out.key` already filled, so callers must drop the pair on
// error, as read_opt_pairs does.
Result read_pair(const Json& v, KeyValuePair& out) {
  if (v.is_array()) {
    if (v.size() != 2) return std::unexpected(fmt::format("invalid length {}, expected struct KeyValuePair with 2 elements", v.size()));
    if (auto r = read_text(v[0], out.key); !r) return r;
    return read_text(v[1], out.value);
  }
  if (!v.is_object()) return std::unexpected(invalid(v, "struct KeyValuePair"));
  // Both presence checks must come before the lookups below: indexing a const Json object with a
  // key it lacks is undefined.
  if (!v.contains("key")) return std::unexpected("missing field `key`");
  if (!v.contains("value")) return std::unexpected("missing field `value`");
  if (auto r = read_text(v["key"], out.key); !r) return r;
  return read_text(v["value"], out.value);
}
// Pairs stay a list in input order, so two entries with the same key both survive the read.
Result read_opt_pairs(const Json& v, std::optional<std::vector<KeyValuePair>>& out) {
  if (v.is_null()) { out.reset(); return {}; }
  if (!v.is_array()) return std::unexpected(invalid(v, "a sequence"));
  std::vector<KeyValuePair> list;
  for (const auto& e : v) {
    KeyValuePair p;
    if (auto r = read_pair(e, p); !r) return r;
    list.push_back(std::move(p));
  }
  out = std::move(list);
  return {};
}

// One reader per field, in declared order; `required` marks the fields whose
// absence fails the read.
struct Field {
  const char* key;
  bool required;
  // A plain function pointer, which the table's lambdas convert to only because they capture
  // nothing.
  Result (*read)(const Json&, MCPServer&);
};

// The position in this table is part of the format: it is the index in array-shaped input (0 is
// the id, 3 the type, 14 the version) and the place in the written text. Moving or inserting a row
// changes what such arrays mean. A new row also needs its key in mcp_server_to_json, and the array
// size and the 22 in the length errors must follow.
const std::array<Field, 22>& fields() {
  static const std::array<Field, 22> table = {{
      {"id", true, [](const Json& v, MCPServer& s) { return read_text(v, s.id); }},
      {"name", true, [](const Json& v, MCPServer& s) { return read_text(v, s.name); }},
      {"url", false, [](const Json& v, MCPServer& s) { return read_opt_text(v, s.url); }},
      {"type", true, [](const Json& v, MCPServer& s) { return read_text(v, s.type); }},
      {"command", false, [](const Json& v, MCPServer& s) { return read_opt_text(v, s.command); }},
      {"script_path", false, [](const Json& v, MCPServer& s) { return read_opt_text(v, s.script_path); }},
      {"cwd", false, [](const Json& v, MCPServer& s) { return read_opt_text(v, s.cwd); }},
      {"args", false, [](const Json& v, MCPServer& s) { return read_opt_texts(v, s.args); }},
      {"env", false, [](const Json& v, MCPServer& s) { return read_opt_pairs(v, s.env); }},
      {"headers", false, [](const Json& v, MCPServer& s) { return read_opt_pairs(v, s.headers); }},
      {"connected", true, [](const Json& v, MCPServer& s) { return read_flag(v, s.connected); }},
      {"enabled", true, [](const Json& v, MCPServer& s) { return read_flag(v, s.enabled); }},
      {"error", false, [](const Json& v, MCPServer& s) { return read_opt_text(v, s.error); }},
      {"instructions", false, [](const Json& v, MCPServer& s) { return read_opt_text(v, s.instructions); }},
      {"version", true, [](const Json& v, MCPServer& s) { return read_text(v, s.version); }},
      {"use_oauth", false, [](const Json& v, MCPServer& s) { return read_opt_flag(v, s.use_oauth); }},
      {"oauth_scopes", false, [](const Json& v, MCPServer& s) { return read_opt_texts(v, s.oauth_scopes); }},
      {"oauth_redirect_uri", false, [](const Json& v, MCPServer& s) { return read_opt_text(v, s.oauth_redirect_uri); }},
      {"oauth_env_access_token", false, [](const Json& v, MCPServer& s) { return read_opt_text(v, s.oauth_env_access_token); }},
      {"oauth_env_refresh_token", false, [](const Json& v, MCPServer& s) { return read_opt_text(v, s.oauth_env_refresh_token); }},
      {"oauth_env_client_id", false, [](const Json& v, MCPServer& s) { return read_opt_text(v, s.oauth_env_client_id); }},
      {"oauth_env_expires_in", false, [](const Json& v, MCPServer& s) { return read_opt_text(v, s.oauth_env_expires_in); }},
  }};
  return table;
}

// An absent value is written as null instead of being left out, so the object always carries the
// key that mcp_server_to_json_text looks up.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json pairs_json(const std::optional<std::vector<KeyValuePair>>& pairs) {
  if (!pairs) return nullptr;
  Json out = Json::array();
  for (const auto& p : *pairs) out.push_back(Json{{"key", p.key}, {"value", p.value}});
  return out;
}

// Going through Json gives the text its quotes and escapes.
void append_string(std::string& out, const std::string& s) { json::append_dump(out, Json(s)); }

}  // namespace

// Fills a fresh record, so a failure halfway returns only the error and never a partly read
// server.
std::expected<MCPServer, std::string> mcp_server_from_json(const Json& value) {
  MCPServer server;
  const auto& table = fields();
  if (value.is_array()) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      // A short array is accepted if just optional fields are cut off. With 15 elements the last
      // one is the version, the last required field, and the seven after it stay empty; with 14
      // the loop fails at index 14 with "invalid length 14".
      if (i >= value.size()) {
        if (!table[i].required) continue;
        return std::unexpected(fmt::format("invalid length {}, expected struct MCPServer with 22 elements", value.size()));
      }
      if (auto r = table[i].read(value[i], server); !r) return std::unexpected(r.error());
    }
    // Checked after the elements, so a wrong type among the first 22 is reported ahead of the
    // excess length.
    if (value.size() > table.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct MCPServer with 22 elements", value.size()));
    return server;
  }
  if (!value.is_object()) return std::unexpected(invalid(value, "struct MCPServer"));
  std::array<bool, 22> seen{};
  // Walks the input's members, not the table, so a key that matches no row simply falls through.
  // With several bad members, the one reported is the first in the object's own order.
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (it.key() != table[i].key) continue;
      if (auto r = table[i].read(it.value(), server); !r) return std::unexpected(r.error());
      seen[i] = true;
    }
  }
  // Runs last, so a wrong type is reported before a missing field. A required field given as null
  // was already refused by its reader; an empty object fails here with "missing field `id`".
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].required && !seen[i]) return std::unexpected(fmt::format("missing field `{}`", table[i].key));
  return server;
}

json::Json mcp_server_to_json(const MCPServer& s) {
  return Json{{"id", s.id},
              {"name", s.name},
              {"url", opt(s.url)},
              {"type", s.type},
              {"command", opt(s.command)},
              {"script_path", opt(s.script_path)},
              {"cwd", opt(s.cwd)},
              {"args", opt(s.args)},
              {"env", pairs_json(s.env)},
              {"headers", pairs_json(s.headers)},
              {"connected", s.connected},
              {"enabled", s.enabled},
              {"error", opt(s.error)},
              {"instructions", opt(s.instructions)},
              {"version", s.version},
              {"use_oauth", opt(s.use_oauth)},
              {"oauth_scopes", opt(s.oauth_scopes)},
              {"oauth_redirect_uri", opt(s.oauth_redirect_uri)},
              {"oauth_env_access_token", opt(s.oauth_env_access_token)},
              {"oauth_env_refresh_token", opt(s.oauth_env_refresh_token)},
              {"oauth_env_client_id", opt(s.oauth_env_client_id)},
              {"oauth_env_expires_in", opt(s.oauth_env_expires_in)}};
}

std::string mcp_server_to_json_text(const MCPServer& server) {
  // Written member by member so the declared order survives (Json sorts keys).
  const Json object = mcp_server_to_json(server);
  std::string out = "{";
  bool first = true;
  for (const auto& field : fields()) {
    if (!first) out += ',';
    first = false;
    append_string(out, field.key);
    out += ':';
    // at() throws when the key is absent, so each key of fields() must also be written by
    // mcp_server_to_json.
    json::append_dump(out, object.at(field.key));
  }
  out += '}';
  return out;
}

// Stops at the first broken rule and changes nothing in the record. The id and name are checked
// for every transport, then the transport itself, then the rules of that transport alone:
// environment keys for stdio, header keys for HTTP.
std::expected<void, std::string> validate_mcp_server(const MCPServer& server) {
  // Takes an optional so that plain and optional strings share one test. Text of spaces alone
  // counts as blank, but the trimming serves only the test and the stored value keeps its spaces.
  auto blank = [](const std::optional<std::string>& text) { return !text || util::trim_unicode(*text).empty(); };
  if (blank(server.name)) return std::unexpected("Server name is required");
  if (blank(server.id)) return std::unexpected("Server ID is required");
  // The credential store keeps its own entries under these names; a server
  // of that id would read or delete them as its own.
  if (is_reserved_oauth_account(server.id)) return std::unexpected(fmt::format("Server ID '{}' is reserved", server.id));
  const bool http = server.type == "streamable-http" || server.type == "sse";
  if (server.type != "stdio" && !http)
    return std::unexpected(fmt::format("Unsupported transport type: '{}'. Supported types are 'streamable-http' and "
                                       "'stdio' (note: 'sse' is deprecated and maps to 'streamable-http')",
                                       server.type));
  // Bearer tokens, their refresh and sign-in codes go to the URL: only
  // loopback may see them in clear.
  auto check_url = [](const std::string& text) -> std::expected<void, std::string> {
    auto parts = net::parse_url_parts(text);
    if (!parts) return std::unexpected(fmt::format("Invalid URL format: {}", parts.error()));
    const bool local = parts->host && (*parts->host == "localhost" || *parts->host == "127.0.0.1" || *parts->host == "[::1]");
    if (parts->scheme != "https" && !local) return std::unexpected("Only HTTPS URLs are allowed for remote MCP servers");
    return {};
  };
  if (!http) {
    if (blank(server.command)) return std::unexpected("Command executable is required for stdio servers");
    // A missing list is treated as an empty one, so the loop does not run.
    for (const auto& pair : server.env.value_or(std::vector<KeyValuePair>{})) {
      if (blank(pair.key)) return std::unexpected("Environment variable key cannot be empty");
      // Environment entries have the form NAME=value and the name ends at the first '=', so a key
      // "A=B" would set A instead. The value may contain '='.
      if (pair.key.find('=') != std::string::npos)
        return std::unexpected(fmt::format("Environment variable key cannot contain '=': '{}'", pair.key));
    }
    // A local server signs in through its URL too, when it has one.
    if (!blank(server.url)) return check_url(*server.url);
    return {};
  }
  if (blank(server.url)) return std::unexpected("URL is required for HTTP servers");
  if (auto url = check_url(*server.url); !url) return url;
  for (const auto& pair : server.headers.value_or(std::vector<KeyValuePair>{})) {
    if (blank(pair.key)) return std::unexpected("Header key cannot be empty");
    // Finds a space or tab anywhere in the key, so "X Key" fails and so does a name with a
    // trailing space, which the blank test lets through.
    if (pair.key.find_first_of(" \t") != std::string::npos)
      return std::unexpected(fmt::format("Invalid header key format: '{}'", pair.key));
  }
  return {};
}

}  // namespace zarvo::mcp
