/*
 * Defines the plain data types for servers, tool bindings and skill packages, for search and load
 * requests and for their results, and then ties them to JSON. Each `Record` specialisation pairs
 * JSON keys with struct members through member pointers, so renaming a member leaves the JSON as
 * it is, while a new member stays out of the JSON until it is added to the layout. The order of
 * the fields in a layout is the order of the keys in the compact text. The resolution types have
 * no layout here and serve as in-memory results. The specialisations stand in `zarvo::json`
 * because that is the namespace of the templates they specialise.
 */
#pragma once
// The code-mode catalogue (the MCP tools and skills that sandboxed code may
// call as bindings) and the records of a tool search and of a tool load that
// report on it.
//
// Described once on the record layer: `json::write_text` gives the compact
// text in declared order, `json::record_value` the in-memory value (keys
// sorted) that the run configuration and the tool results hold, and
// `json::read` the reader (required keys, defaults, and the positional form
// where trailing entries may be left off).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "sandbox/sandbox_records.h"

namespace zarvo::commands::ai {

// The order of the enumerators has to match the `EnumNames` array below, which pairs names by
// position: `ReadFile` is third and so is "read_file".
enum class McpCodeModeSkillToolKind { Search, Get, ReadFile, Script };

// The skill side of a binding that stands for a skill operation.
struct McpCodeModeSkillTool {
  // The initialiser serves values built in C++; the layout does not mark the key as defaulted, so
  // JSON has to supply it.
  McpCodeModeSkillToolKind kind = McpCodeModeSkillToolKind::Search;
  std::optional<std::string> command_name;  // null when none
  std::optional<std::string> script_name;   // null when none
  std::optional<std::string> code;          // key left out when none
  bool operator==(const McpCodeModeSkillTool&) const = default;
};

// One callable entry under all its names. With namespace "files" and member "read", `binding` is
// "files.read" and `runtime_name` is "files__read", so a change to either part has to be carried
// into both. Equality compares every field, schemas included.
struct McpCodeModeToolBinding {
  std::string binding;  // namespace "." member
  std::optional<std::string> description;
  bool executable = false;
  json::Json input_schema;  // a JSON null here is a present (null) schema
  std::string member;
  std::string namespace_name;
  // Unlike `input_schema`, this can tell no schema from a schema that is a JSON null, though only
  // in memory: the layout does not leave the key out when there is none.
  std::optional<json::Json> output_schema;
  std::string remote_name;
  std::string runtime_name;  // namespace "__" member
  std::string server_id;
  std::string server_label;
  std::optional<McpCodeModeSkillTool> skill;  // key left out when none
  std::optional<std::string> title;
  bool operator==(const McpCodeModeToolBinding&) const = default;
};

// A server with its bindings. The counts are stored values that nothing here ties to `tools`, so
// code that adds or drops a tool has to update them as well.
struct McpCodeModeServerBinding {
  std::uint64_t executable_tool_count = 0;
  std::string namespace_name;
  std::string server_id;
  std::string server_label;
  std::uint64_t tool_count = 0;
  std::vector<McpCodeModeToolBinding> tools;
  bool operator==(const McpCodeModeServerBinding&) const = default;
};

// One script of a skill package, and one binding in a search result: the
// sandbox commands' entries are these very records.
using McpCodeModeSkillScript = sandbox::SkillScriptEntry;
using McpCodeModeToolSummary = sandbox::ToolSearchEntry;

// A skill with its text and scripts. It has no equality operator, unlike the bindings, so
// comparing two packages needs code of its own.
struct McpCodeModeSkillPackage {
  std::string id;
  std::string name;
  std::string command_name;
  std::optional<std::string> description;
  std::optional<std::string> when_to_use;
  std::optional<std::string> argument_hint;
  std::string source;
  // A package whose JSON lacks this key reads as false.
  bool trusted = false;
  std::string body;
  std::vector<McpCodeModeSkillScript> scripts;
};

// Bindings can appear twice, under their server and in the flat `tools` list. The record does not
// keep the two in step, so whoever edits one has to edit the other.
struct McpCodeModeCatalog {
  std::vector<McpCodeModeServerBinding> servers;
  std::vector<McpCodeModeToolBinding> tools;
  std::vector<McpCodeModeSkillPackage> skills;  // key left out when empty
};

// One server in a search result.
struct McpCodeModeServerSummary {
  // The fields are those of `McpCodeModeServerBinding` without the tools list, which keeps a
  // search result small.
  std::uint64_t executable_tool_count = 0;
  std::string namespace_name;
  std::string server_id;
  std::string server_label;
  std::uint64_t tool_count = 0;
};

// Which name of the bindings a requested name matched.
enum class McpCodeModeToolMatchKind { Binding, Member, RemoteName, RuntimeName };

// A cut-down view of a binding, enough to tell the candidates apart without carrying their
// schemas.
struct McpCodeModeToolMatchCandidate {
  std::string binding;
  bool executable = false;
  std::optional<std::string> title;  // key left out when none
};

// A requested name that matched more than one binding.
struct McpCodeModeToolMatch {
  // There is one kind for the whole match, not one per candidate. If "read" is the member name of
  // both "files.read" and "docs.read", this is `Member` and `matches` holds the two.
  McpCodeModeToolMatchKind matched_by = McpCodeModeToolMatchKind::Binding;
  std::vector<McpCodeModeToolMatchCandidate> matches;
  std::string requested_name;
};

enum class McpCodeModeSearchScope { Both, Servers, Tools };
// Part of the result and not of the search input: it reports how the query was taken, and a caller
// cannot ask for a mode through that record.
enum class McpCodeModeQueryMode { All, Regex, Substring };

// The filters and limits of a search. The optional fields keep "not given" apart from a given
// value, so choosing a fallback is left to the code that runs the search.
struct McpCodeModeSearchInput {
  std::optional<std::string> assistant_id;
  bool executable_only = false;
  // The layout has no range check, so a request for 50 is stored as 50 and the limit has to be
  // applied where the value is used.
  std::optional<std::uint64_t> max_servers;  // at most 10 count
  std::optional<std::uint64_t> max_tools;    // at most 20 count
  std::optional<std::string> query;
  std::optional<McpCodeModeSearchScope> scope;
  std::optional<std::string> server_id;
};

// The request to load tools by name. It is also embedded in a search hint, so a change to its
// fields changes the search results too.
struct McpCodeModeGetToolsInput {
  std::optional<std::string> assistant_id;
  bool include_output_types = true;
  std::vector<std::string> names;
};

// Describes a follow-up call ready to be made: the tool to call and its arguments, in the same
// record type that a load request uses.
struct McpCodeModeSearchHint {
  std::string message;
  McpCodeModeGetToolsInput next_tool_args;
  // Has to stay equal to the name under which the load tool is offered, or the hint points at a
  // tool that does not exist.
  std::string next_tool_name = "zarvo_node_sandbox_get_tools";
  std::vector<std::string> suggested_bindings;
};

// The totals are kept apart from the lists, so a result cut to 20 tools can still report 35
// matches.
struct McpCodeModeSearchResult {
  bool has_more = false;
  McpCodeModeSearchHint hint;
  McpCodeModeQueryMode query_mode = McpCodeModeQueryMode::All;
  std::vector<McpCodeModeServerSummary> servers;
  std::uint64_t total_server_matches = 0;
  std::uint64_t total_tool_matches = 0;
  std::vector<McpCodeModeToolSummary> tools;
};

// The outcome of a load. The lists of problems disappear from the JSON when empty, while
// `loaded_tools` and `execute_loaded_tools` are written even as empty arrays, so a consumer can
// count on those two keys.
struct McpCodeModeGetToolsResult {
  std::vector<McpCodeModeToolMatch> ambiguous;  // left out when empty
  std::vector<std::string> missing;             // left out when empty
  std::vector<std::string> loaded_tools;
  std::vector<std::string> execute_loaded_tools;
  std::string next_action;
  std::string type_script;
  std::vector<std::string> warnings;  // left out when empty
};

// A requested name that matched exactly one binding.
struct McpCodeModeResolvedBinding {
  std::string requested_name;  // as the caller gave it
  // Held by value, so a resolved entry stays valid after the catalogue it came from is gone.
  McpCodeModeToolBinding binding;
  McpCodeModeToolMatchKind matched_by = McpCodeModeToolMatchKind::Binding;
};
using McpCodeModeAmbiguousBinding = McpCodeModeToolMatch;
using McpCodeModeBindingCandidate = McpCodeModeToolMatchCandidate;

// Sorts requested names by how many bindings they matched: one, several or none. The last two
// lists have the same types as their counterparts in `McpCodeModeGetToolsResult` and can be handed
// over without conversion.
struct McpCodeModeBindingResolution {
  std::vector<McpCodeModeResolvedBinding> resolved;
  std::vector<McpCodeModeAmbiguousBinding> ambiguous;
  std::vector<std::string> missing;  // as received
};

}  // namespace zarvo::commands::ai

namespace zarvo::json {

namespace cm = commands::ai;

template <>
struct EnumNames<cm::McpCodeModeSkillToolKind> {
  static constexpr std::array<std::string_view, 4> names{"search", "get", "read_file", "script"};
};

// These names are in camel case while the skill tool kinds use "read_file"; both spellings are
// part of the JSON and are not interchangeable.
template <>
struct EnumNames<cm::McpCodeModeToolMatchKind> {
  static constexpr std::array<std::string_view, 4> names{"binding", "member", "remoteName", "runtimeName"};
};

template <>
struct Record<cm::McpCodeModeSkillTool> {
  using T = cm::McpCodeModeSkillTool;
  // An absent command or script name is written as null, but an absent code drops its key. A bare
  // search gives {"kind":"search","commandName":null,"scriptName":null}.
  static constexpr auto layout =
      record<T>("McpCodeModeSkillTool", field("kind", &T::kind), field("commandName", &T::command_name).defaulted(),
                field("scriptName", &T::script_name).defaulted(), field("code", &T::code).defaulted().omit_none());
};

template <>
struct Record<cm::McpCodeModeToolBinding> {
  using T = cm::McpCodeModeToolBinding;
  // The keys are declared in alphabetical order, so the compact text and the key-sorted in-memory
  // value agree in order; a new key should go in its sorted place to keep that. Only `skill` is
  // dropped when absent. The member is called `namespace_name` because `namespace` is a reserved
  // word in C++.
  static constexpr auto layout = record<T>(
      "McpCodeModeToolBinding", field("binding", &T::binding), field("description", &T::description),
      field("executable", &T::executable), field("inputSchema", &T::input_schema), field("member", &T::member),
      field("namespace", &T::namespace_name), field("outputSchema", &T::output_schema),
      field("remoteName", &T::remote_name), field("runtimeName", &T::runtime_name), field("serverId", &T::server_id),
      field("serverLabel", &T::server_label), field("skill", &T::skill).omit_none(), field("title", &T::title));
};

template <>
struct Record<cm::McpCodeModeServerBinding> {
  using T = cm::McpCodeModeServerBinding;
  static constexpr auto layout =
      record<T>("McpCodeModeServerBinding", field("executableToolCount", &T::executable_tool_count),
                field("namespace", &T::namespace_name), field("serverId", &T::server_id),
                field("serverLabel", &T::server_label), field("toolCount", &T::tool_count), field("tools", &T::tools));
};

template <>
struct Record<cm::McpCodeModeSkillPackage> {
  using T = cm::McpCodeModeSkillPackage;
  // The last three keys may be missing on reading, so a package can be described without its body
  // and scripts.
  static constexpr auto layout = record<T>(
      "McpCodeModeSkillPackage", field("id", &T::id), field("name", &T::name), field("commandName", &T::command_name),
      field("description", &T::description), field("whenToUse", &T::when_to_use),
      field("argumentHint", &T::argument_hint), field("source", &T::source), field("trusted", &T::trusted).defaulted(),
      field("body", &T::body).defaulted(), field("scripts", &T::scripts).defaulted());
};

template <>
struct Record<cm::McpCodeModeCatalog> {
  using T = cm::McpCodeModeCatalog;
  // The two modifiers on `skills` belong together: the writer drops the key for an empty list, so
  // the reader has to accept a catalogue without it.
  static constexpr auto layout =
      record<T>("McpCodeModeCatalog", field("servers", &T::servers), field("tools", &T::tools),
                field("skills", &T::skills).defaulted().omit_if_empty());
};

template <>
struct Record<cm::McpCodeModeServerSummary> {
  using T = cm::McpCodeModeServerSummary;
  static constexpr auto layout =
      record<T>("McpCodeModeServerSummary", field("executableToolCount", &T::executable_tool_count),
                field("namespace", &T::namespace_name), field("serverId", &T::server_id),
                field("serverLabel", &T::server_label), field("toolCount", &T::tool_count));
};

template <>
struct Record<cm::McpCodeModeToolMatchCandidate> {
  using T = cm::McpCodeModeToolMatchCandidate;
  // A missing title drops its key here, whereas the full binding keeps the key.
  static constexpr auto layout = record<T>("McpCodeModeToolMatchCandidate", field("binding", &T::binding),
                                         field("executable", &T::executable), field("title", &T::title).omit_none());
};

template <>
struct Record<cm::McpCodeModeToolMatch> {
  using T = cm::McpCodeModeToolMatch;
  static constexpr auto layout =
      record<T>("McpCodeModeToolMatch", field("matchedBy", &T::matched_by), field("matches", &T::matches),
                field("requestedName", &T::requested_name));
};

}  // namespace zarvo::json

namespace zarvo::json {

template <>
struct EnumNames<cm::McpCodeModeSearchScope> {
  static constexpr std::array<std::string_view, 3> names{"both", "servers", "tools"};
};
// This is the one enum here that names its reader explicitly. The specialisation has to come
// before the first use that would instantiate the general `Reader` for this type, so it stands
// ahead of the search input layout.
template <>
struct Reader<cm::McpCodeModeSearchScope> : TaggedEnumReader<cm::McpCodeModeSearchScope> {};

template <>
struct EnumNames<cm::McpCodeModeQueryMode> {
  static constexpr std::array<std::string_view, 3> names{"all", "regex", "substring"};
};

template <>
struct Record<cm::McpCodeModeSearchInput> {
  using T = cm::McpCodeModeSearchInput;
  // The aliases let a caller write "maxTools" or "max_tools" alike. `query` and `scope` need none,
  // as both styles spell them the same.
  static constexpr auto layout =
      record<T>("McpCodeModeSearchInput", field("assistantId", &T::assistant_id).alias("assistant_id"),
                field("executableOnly", &T::executable_only).defaulted().alias("executable_only"),
                field("maxServers", &T::max_servers).alias("max_servers"),
                field("maxTools", &T::max_tools).alias("max_tools"), field("query", &T::query),
                field("scope", &T::scope), field("serverId", &T::server_id).alias("server_id"))
          .visit_keys_sorted();
};

template <>
struct Record<cm::McpCodeModeGetToolsInput> {
  using T = cm::McpCodeModeGetToolsInput;
  // `names` is the one key that is neither optional nor defaulted, so a load request without it is
  // refused.
  static constexpr auto layout =
      record<T>("McpCodeModeGetToolsInput", field("assistantId", &T::assistant_id).alias("assistant_id"),
                field("includeOutputTypes", &T::include_output_types).defaulted().alias("include_output_types"),
                field("names", &T::names))
          .visit_keys_sorted();
};

template <>
struct Record<cm::McpCodeModeSearchHint> {
  using T = cm::McpCodeModeSearchHint;
  // The nested arguments are written through their own layout, so they carry its primary keys,
  // such as "assistantId", and not the aliases.
  static constexpr auto layout =
      record<T>("McpCodeModeSearchHint", field("message", &T::message), field("nextToolArgs", &T::next_tool_args),
                field("nextToolName", &T::next_tool_name), field("suggestedBindings", &T::suggested_bindings));
};

template <>
struct Record<cm::McpCodeModeSearchResult> {
  using T = cm::McpCodeModeSearchResult;
  static constexpr auto layout =
      record<T>("McpCodeModeSearchResult", field("hasMore", &T::has_more), field("hint", &T::hint),
                field("queryMode", &T::query_mode), field("servers", &T::servers),
                field("totalServerMatches", &T::total_server_matches),
                field("totalToolMatches", &T::total_tool_matches), field("tools", &T::tools));
};

template <>
struct Record<cm::McpCodeModeGetToolsResult> {
  using T = cm::McpCodeModeGetToolsResult;
  // When every name resolves without a warning, the text begins directly with "loadedTools" and
  // ends with "typeScript".
  static constexpr auto layout = record<T>(
      "McpCodeModeGetToolsResult", field("ambiguous", &T::ambiguous).omit_if_empty(),
      field("missing", &T::missing).omit_if_empty(), field("loadedTools", &T::loaded_tools),
      field("executeLoadedTools", &T::execute_loaded_tools), field("nextAction", &T::next_action),
      field("typeScript", &T::type_script), field("warnings", &T::warnings).omit_if_empty());
};

}  // namespace zarvo::json
