/*
 * Ranks the servers and tools of a catalogue against a query and returns the best of them with a
 * hint for the next call. The query is compiled once into a Matcher, which then scores every
 * candidate; no score means no match. Filters on server and executability apply before the text is
 * looked at. Matches are sorted and counted in full before the limits cut them, so the totals and
 * the has_more flag describe the whole search, not just the returned page.
 */
#include "sandbox/code_mode/code_mode_search.h"

#include <algorithm>
#include <memory>
#include <set>

#include <re2/re2.h>

#include "sandbox/code_mode/code_mode_typescript.h"
#include "util/text.h"

namespace zarvo::sandbox {

namespace {

namespace ai = commands::ai;

// Both the default and the ceiling: a caller may ask for fewer, but asking for 50 still gives 10
// servers or 20 tools.
constexpr std::uint64_t MAX_SERVERS = 10;
constexpr std::uint64_t MAX_TOOLS = 20;
constexpr std::string_view TRUNCATED =
    "Search results were truncated. Narrow the query, then call zarvo_node_sandbox_get_tools with the exact bindings "
    "you plan to use.";
constexpr std::string_view NOT_EXECUTABLE =
    "Matching tools exist, but they are not executable yet because they require confirmation or trust. Retry with "
    "executable_only=false, then call zarvo_node_sandbox_get_tools with exact bindings.";
constexpr std::string_view DISCOVERS_ONLY =
    "zarvo_node_sandbox_search_tools only discovers tools. Before zarvo_node_sandbox_execute, call "
    "zarvo_node_sandbox_get_tools with the exact bindings you plan to use.";

// Which members are filled depends on the mode: phrase and terms for Substring, pattern for Regex,
// none for All. The pattern sits behind a pointer because an RE2 object can be neither copied nor
// moved, while a Matcher is returned by value.
struct Matcher {
  ai::McpCodeModeQueryMode mode = ai::McpCodeModeQueryMode::All;
  std::string phrase;
  std::vector<std::string> terms;
  std::unique_ptr<RE2> pattern;
};

// A blank query keeps the All mode. A query between slashes is tried as a regular expression, and
// anything else, including an expression RE2 rejects, becomes a substring search over the query as
// typed, slashes included.
Matcher build_matcher(const std::optional<std::string>& query) {
  Matcher m;
  const std::string q(query ? util::trim_unicode(*query) : std::string_view());
  if (q.empty()) return m;
  auto last = q.rfind('/');
  if (q.front() == '/' && last != std::string::npos && last > 0) {
    const std::string flags = q.substr(last + 1);
    const std::string expression =
        (flags.find('i') != std::string::npos ? "(?i)" : "") + q.substr(1, last - 1);
    RE2::Options options;
    // The expression comes from the caller, so a bad one is an ordinary case handled by ok() below
    // and should not fill the log.
    options.set_log_errors(false);
    auto pattern = std::make_unique<RE2>(expression, options);
    if (pattern->ok()) {
      m.mode = ai::McpCodeModeQueryMode::Regex;
      m.pattern = std::move(pattern);
      return m;
    }
  }
  m.mode = ai::McpCodeModeQueryMode::Substring;
  m.phrase = util::to_lower_unicode(q);
  static const RE2 word(R"(([\p{L}\p{N}]+))");
  std::set<std::string> terms;
  re2::StringPiece rest(q);
  std::string piece;
  while (RE2::FindAndConsume(&rest, word, &piece)) {
    // The length is in bytes, so "to" is dropped while a single three-byte character, as in
    // Chinese, is kept. The set removes repeats: "Send mail, send to Bob" gives "bob", "mail" and
    // "send".
    if (piece.size() >= 3) terms.insert(util::to_lower_unicode(piece));
  }
  m.terms.assign(terms.begin(), terms.end());
  return m;
}

// Gives 1 for every candidate in All mode and for any regex hit, so those results are ordered by
// name alone. In Substring mode the whole phrase within one field gives 10000, which puts it ahead
// of ordinary term counts; otherwise the score is the number of distinct terms found in any field.
// "create issue" scores 2 when one field has "create" and another "issue", and no match at all is
// nullopt, never 0.
std::optional<std::uint64_t> score(const Matcher& m, const std::vector<std::string_view>& fields) {
  switch (m.mode) {
    case ai::McpCodeModeQueryMode::All: return 1;
    case ai::McpCodeModeQueryMode::Regex:
      for (auto f : fields) {
        if (RE2::PartialMatch(re2::StringPiece(f.data(), f.size()), *m.pattern)) return 1;
      }
      return std::nullopt;
    case ai::McpCodeModeQueryMode::Substring: {
      std::vector<std::string> lowered;
      for (auto f : fields) lowered.push_back(util::to_lower_unicode(f));
      for (const auto& f : lowered) {
        if (f.find(m.phrase) != std::string::npos) return 10000;
      }
      std::uint64_t hits = 0;
      for (const auto& term : m.terms) {
        if (std::any_of(lowered.begin(), lowered.end(), [&](const auto& f) { return f.find(term) != std::string::npos; })) {
          ++hits;
        }
      }
      if (hits == 0) return std::nullopt;
      return hits;
    }
  }
  return std::nullopt;
}

// The server filter is an exact, case-sensitive comparison with the server id, not the label.
std::optional<std::uint64_t> score_tool(const ai::McpCodeModeToolBinding& t, const std::string& server_filter,
                                        bool executable_only, const Matcher& m) {
  if (!server_filter.empty() && t.server_id != server_filter) return std::nullopt;
  if (executable_only && !t.executable) return std::nullopt;
  // The value_or strings are temporaries that live until this return expression ends, so score may
  // use the views but must not keep them.
  return score(m, {t.binding, t.description.value_or(""), t.remote_name, t.runtime_name, t.server_id, t.server_label,
                   t.title.value_or("")});
}

std::optional<std::uint64_t> score_server(const ai::McpCodeModeServerBinding& s, const std::string& server_filter,
                                          bool executable_only, const Matcher& m) {
  if (!server_filter.empty() && s.server_id != server_filter) return std::nullopt;
  // A server without any executable tool is hidden as a whole when only executable ones are
  // wanted.
  if (executable_only && s.executable_tool_count == 0) return std::nullopt;
  return score(m, {s.server_id, s.server_label, s.namespace_name});
}

}  // namespace

ai::McpCodeModeSearchResult search_code_mode_bindings(const ai::McpCodeModeCatalog& catalog,
                                                      const ai::McpCodeModeSearchInput& input) {
  const std::uint64_t max_servers = std::min(input.max_servers.value_or(MAX_SERVERS), MAX_SERVERS);
  const std::uint64_t max_tools = std::min(input.max_tools.value_or(MAX_TOOLS), MAX_TOOLS);
  const auto scope = input.scope.value_or(ai::McpCodeModeSearchScope::Both);
  const std::string filter(input.server_id ? util::trim_unicode(*input.server_id) : std::string_view());
  const Matcher matcher = build_matcher(input.query);

  std::vector<std::pair<std::uint64_t, const ai::McpCodeModeServerBinding*>> servers;
  if (scope != ai::McpCodeModeSearchScope::Tools) {
    for (const auto& s : catalog.servers) {
      if (auto sc = score_server(s, filter, input.executable_only, matcher)) servers.emplace_back(*sc, &s);
    }
  }
  std::vector<std::pair<std::uint64_t, const ai::McpCodeModeToolBinding*>> tools;
  if (scope != ai::McpCodeModeSearchScope::Servers) {
    for (const auto& t : catalog.tools) {
      if (auto sc = score_tool(t, filter, input.executable_only, matcher)) tools.emplace_back(*sc, &t);
    }
  }
  // Higher scores come first, then label and id, so equal scores give the same order on every
  // call. The pointers lead into the catalogue, which outlives them here.
  std::stable_sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return std::tie(a.second->server_label, a.second->server_id) < std::tie(b.second->server_label, b.second->server_id);
  });
  std::stable_sort(tools.begin(), tools.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return std::tie(a.second->server_label, a.second->binding) < std::tie(b.second->server_label, b.second->binding);
  });

  ai::McpCodeModeSearchResult result;
  result.query_mode = matcher.mode;
  result.total_server_matches = servers.size();
  result.total_tool_matches = tools.size();
  for (std::size_t i = 0; i < servers.size() && i < max_servers; ++i) {
    const auto& s = *servers[i].second;
    result.servers.push_back({s.executable_tool_count, s.namespace_name, s.server_id, s.server_label, s.tool_count});
  }
  for (std::size_t i = 0; i < tools.size() && i < max_tools; ++i) {
    const auto& t = *tools[i].second;
    // Only a shortened description is returned; the schemas are left to the get-tools call.
    result.tools.push_back(
        {t.binding, summarize_binding_description(t.description, 180), t.executable, t.server_id, t.server_label, t.title});
  }
  std::vector<std::string> suggested;
  for (std::size_t i = 0; i < result.tools.size() && i < 3; ++i) suggested.push_back(result.tools[i].binding);

  auto& hint = result.hint;
  // Truncation is tested first because its advice is to narrow the query. A limit of 0 also lands
  // here as soon as anything matched.
  if (result.servers.size() < servers.size() || result.tools.size() < tools.size()) {
    result.has_more = true;
    hint.message = TRUNCATED;
  } else {
    bool non_executable = false;
    // An empty result may be due to the executable filter alone, so the tools are scored again
    // without it. Up to three hits are suggested, in catalogue order rather than by score, and
    // they replace the suggestions, which are empty at this point.
    if (servers.empty() && tools.empty() && input.executable_only && scope != ai::McpCodeModeSearchScope::Servers) {
      std::vector<std::string> found;
      for (const auto& t : catalog.tools) {
        if (found.size() == 3) break;
        if (score_tool(t, filter, false, matcher)) found.push_back(t.binding);
      }
      if (!found.empty()) {
        non_executable = true;
        suggested = std::move(found);
        hint.message = NOT_EXECUTABLE;
      }
    }
    if (!non_executable) hint.message = DISCOVERS_ONLY;
  }
  // Copied here and moved three lines later; the order matters, since the move leaves the list
  // unusable.
  hint.suggested_bindings = suggested;
  hint.next_tool_args.assistant_id = input.assistant_id;
  hint.next_tool_args.include_output_types = true;
  hint.next_tool_args.names = std::move(suggested);
  return result;
}

}  // namespace zarvo::sandbox
