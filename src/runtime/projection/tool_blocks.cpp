/*
 * Turns tool executions and stored content parts into the JSON blocks a message row shows. For
 * content, build_blocks_from_content walks the parts in order and build_block_from_part picks the
 * block by the part's type; a tool call part goes on to build_tool_call_block, which merges it
 * with its paired execution and that execution's wait. An execution can also become a block with
 * no content part, through build_tool_block_from_execution, under the same id form and with the
 * same keys. Each block ends in finish_block with its creation time, sequence and part index.
 * Nothing is kept between calls; the one side output is the caller's calls_looked_up list.
 */
#include "runtime/projection/tool_blocks.h"

#include <fmt/format.h>

#include "commands/runtime/wait_projection.h"
#include "json/record.h"
#include "runtime/projection/block_order.h"
#include "runtime/projection/call_pairing.h"
#include "runtime/projection/content_text.h"
#include "runtime/projection/json_fields.h"
#include "runtime/store/tool_call_arguments.h"
#include "util/text.h"

namespace zarvo::runtime::projection {
namespace {

namespace cr = commands::runtime;

// Stored parts spell the type either way. "tool_interaction" is left out on purpose: such a part
// is already a built block and is copied, not paired with an execution.
bool is_tool_call_type(std::string_view type) { return type == "toolCall" || type == "tool_call"; }

// Shared by map_tool_block_status and build_tool_confirmation, so a pending wait that gives
// "awaiting_confirmation" also gives a confirmation object. A new approval kind added here reaches
// both.
bool is_approval_kind(std::string_view kind) { return kind == "tool_approval" || kind == "memory_approval"; }

// Has to treat spawn_agent as tool_execution_args_value does, or the same execution would show
// different args depending on whether its block came from a content part or from the execution
// alone.
std::optional<std::string> tool_execution_args_value_text(const ToolExecutionRecord& execution) {
  if (!execution.args) return std::nullopt;
  if (execution.tool_name == "spawn_agent") return json_value_to_text(store::canonical_spawn_agent_arguments(*execution.args));
  return json_value_to_text(*execution.args);
}

// Gives the value rather than its text, because build_tool_call_block still reads single fields of
// it for agent_message before writing it out.
std::optional<Json> tool_execution_args_value(const ToolExecutionRecord& execution) {
  if (!execution.args) return std::nullopt;
  if (execution.tool_name == "spawn_agent") return store::canonical_spawn_agent_arguments(*execution.args);
  return *execution.args;
}

// Here the outcome wins over the error text, while the summary takes them the other way round. An
// execution with both shows its outcome as output and its error as summary.
std::optional<std::string> tool_execution_output_text(const ToolExecutionRecord& execution) {
  if (!execution.outcome) return execution.error_text;
  return json_value_to_text(*execution.outcome);
}

std::optional<std::string> tool_execution_summary_text(const ToolExecutionRecord& execution) {
  return extract_tool_result_text(execution.error_text, execution.outcome);
}

// Keeps the key in the block with a null value when there is no text, so blocks have the same keys
// whatever is known.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Host of an absolute URL ("scheme://[user@]host[:port]/..."), lower-cased.
std::optional<std::string> url_host(std::string_view url) {
  // A scheme needs at least one character before the colon, so text with no colon or a leading one
  // has no host.
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    // The first character must be a letter; digits, "+", "-" and "." count only after it.
    // "localhost:80/x" passes this test with "localhost" as its scheme, then fails below because
    // "80/x" does not start with "//".
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // With none of these characters left, find_first_of gives npos and substr takes the whole rest.
  auto end = rest.find_first_of("/?#\\");
  auto authority = rest.substr(0, end);
  // The last "@" ends the user part, so from "a@b@host" only "host" is left.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // Brackets are handled before the port, since the address inside holds colons of its own.
  // "[v6]:8080" gives "[v6]", brackets kept; an unclosed bracket gives none.
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(0, close + 1);
  } else if (auto port = host.find(':'); port != std::string_view::npos) {
    host = host.substr(0, port);
  }
  // Reached when a third slash follows the first two, as in file URLs: the authority ends at once
  // and nothing names a host.
  if (host.empty()) return std::nullopt;
  std::string lowered(host);
  // The cast to unsigned char matters: std::tolower is undefined for a negative char, which a byte
  // above 127 can be.
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

// Reads a stored search part into a block, or gives none when a search that is no longer running
// has nothing to show. The order details are not added here; the caller passes the result to
// finish_block.
std::optional<Json> build_web_search_block(const Json& part, const std::string& default_id) {
  Json block = Json::object();
  Json queries = Json::array();
  if (auto query = trimmed_text(member(part, "query"))) queries.push_back(*query);
  // A missing or unknown status counts as completed, which also makes an otherwise empty part
  // subject to the drop below.
  std::string_view status = "completed";
  if (auto s = text_of(member(part, "status"))) {
    if (*s == "failed") status = "failed";
    else if (*s == "started" || *s == "querying" || *s == "in_progress") status = "in_progress";
    else if (*s == "cancelled") status = "cancelled";
  }
  auto summary = trimmed_text(member(part, "summary"));
  Json references = Json::array();
  if (const Json* refs = member(part, "references"); refs && refs->is_array()) {
    for (const auto& element : *refs) {
      auto url = trimmed_text(member(element, "url"));
      if (!url) continue;
      const Json* title = member(element, "title");
      std::optional<std::string> domain = trimmed_text(member(element, "domain"));
      // The stored domain comes first; the URL's host fills in only when there is none.
      if (!domain) domain = url_host(*url);
      // Points into the references array, so it may be used only before the next push_back, which
      // can move the elements. The continue below keeps to that.
      Json* existing = nullptr;
      for (auto& reference : references) {
        if (reference["url"] == *url) existing = &reference;
      }
      // A repeated URL adds no second entry and keeps the first one's place; it only fills a title
      // or domain that is still null. A URL stored without a title, then again with title "A",
      // ends as one reference titled "A".
      if (existing) {
        if ((*existing)["title"].is_null() && title && !title->is_null()) (*existing)["title"] = *title;
        if ((*existing)["domain"].is_null() && domain) (*existing)["domain"] = *domain;
        continue;
      }
      references.push_back(Json{{"url", *url}, {"title", title ? *title : Json(nullptr)}, {"domain", text_or_null(domain)}});
    }
  }
  // A running search is kept even when empty, so that it shows before its first query or result
  // arrives.
  if (status != "in_progress" && queries.empty() && !summary && references.empty()) return std::nullopt;
  const Json* id = member(part, "id");
  block["id"] = id ? *id : Json(default_id);
  block["type"] = "web_search";
  block["status"] = status;
  block["queries"] = std::move(queries);
  const Json* provider = member(part, "provider");
  block["provider"] = provider ? *provider : Json(nullptr);
  block["summary"] = text_or_null(summary);
  block["references"] = std::move(references);
  return block;
}

// Builds the block of one tool call part. What the paired execution knows comes before what the
// part says, and the part alone is enough when there is no execution. None means the call is
// hidden.
std::optional<Json> build_tool_call_block(const Json& part, std::int64_t part_index, const ContentContext& ctx,
                                          std::optional<std::string_view> created_at,
                                          std::optional<std::int64_t> sequence) {
  std::optional<std::string> call_id = tool_call_part_id(part);
  // Recorded before the hidden check, so the caller also learns the ids of calls that give no
  // block. Repeated ids are added again.
  if (call_id && ctx.calls_looked_up) ctx.calls_looked_up->push_back(*call_id);
  // The pairing is asked by the item's prefix and the part's index, not by call id, so part_index
  // has to be the part's place among all parts of the content.
  const PairedCall* paired = ctx.calls ? ctx.calls->find(ctx.prefix, static_cast<std::size_t>(part_index)) : nullptr;
  const ToolExecutionRecord* execution = paired ? paired->execution : nullptr;
  const RunWaitRecord* wait = nullptr;
  if (execution && ctx.waits) {
    if (auto it = ctx.waits->find(execution->id); it != ctx.waits->end()) wait = it->second;
  }
  // Without a paired execution there is no wait to look at, so such a call is not hidden here.
  if (execution && is_hidden_tool_call(execution->tool_name, wait)) return std::nullopt;

  std::optional<Json> args;
  if (execution) args = tool_execution_args_value(*execution);
  // The part's input stands in only when there is no execution or the execution has no args.
  if (!args) {
    if (const Json* input = member(part, "input")) args = *input;
  }
  std::string name = "Tool";
  if (execution) {
    name = execution->tool_name;
  } else {
    const Json* n = member(part, "toolName");
    if (!n) n = member(part, "tool_name");
    if (auto t = text_of(n)) name = std::string(*t);
  }
  // A result sent with agent_message in a completed run counts as delivered, so an outcome is made
  // from the call's own args. It needs type "result" under one of the three key spellings, and a
  // message; otherwise nothing is synthesized.
  std::optional<Json> synthesized;
  if (name == "agent_message" && ctx.run && ctx.run->status == "completed" && args) {
    std::optional<std::string> message_type;
    for (auto key : {"type", "messageType", "message_type"}) {
      if ((message_type = trimmed_text(member(*args, key)))) break;
    }
    auto message = trimmed_text(member(*args, "message"));
    if (message_type == "result" && message) {
      const Json* data = member(*args, "data");
      synthesized = Json{{"delivered", true}, {"waitingForResponse", false}, {"messageType", "result"},
                         {"message", *message}, {"data", data ? *data : Json(nullptr)}};
    }
  }
  auto synthesized_text = [&]() -> std::optional<std::string> {
    return synthesized ? json_value_to_text(*synthesized) : std::nullopt;
  };
  // An execution's own output and summary come first and the synthesized text only fills gaps. The
  // part's stored summary is the last resort, and there is no such fallback for output.
  std::optional<std::string> output = execution ? tool_execution_output_text(*execution) : std::nullopt;
  if (!output) output = synthesized_text();
  std::optional<std::string> summary = execution ? tool_execution_summary_text(*execution) : std::nullopt;
  if (!summary) summary = synthesized_text();
  if (!summary) {
    if (auto s = text_of(member(part, "summary"))) summary = std::string(*s);
  }
  std::string_view status;
  if (execution) {
    const auto& es = execution->status;
    // Synthesizing overrides only the unfinished states: "running" becomes "complete", while
    // "failed" still maps to "error".
    status = synthesized && (es == "created" || es == "running" || es == "waiting")
                 ? "complete"
                 : map_tool_block_status(es, wait);
  } else {
    // With no execution to ask, the state of the content decides: a call in active content is
    // running, otherwise it is pending.
    status = synthesized ? "complete" : (ctx.active ? "running" : "pending");
  }

  // The id comes from the best source at hand: the execution, the block id the pairing gave, the
  // call id, then the part's place. With prefix "m1", index 2 and no call id it is
  // "tool_interaction:call:m1:2". The execution form must stay equal to the one in
  // build_tool_block_from_execution.
  Json block = Json::object();
  if (execution) {
    block["id"] = "tool_interaction:" + execution->id;
  } else if (paired && paired->block_id) {
    block["id"] = *paired->block_id;
  } else {
    block["id"] = "tool_interaction:call:" + (call_id ? *call_id : fmt::format("{}:{}", ctx.prefix, part_index));
  }
  block["type"] = "tool_interaction";
  block["name"] = name;
  block["status"] = status;
  block["toolKind"] = execution ? tool_kind_for_domain(execution->domain) : std::string_view("unknown");
  block["args"] = args ? text_or_null(json_value_to_text(*args)) : Json(nullptr);
  block["output"] = text_or_null(output);
  block["summary"] = text_or_null(summary);
  // Both helpers give null for a wait that is no longer pending, so an answered wait leaves no
  // confirmation or actions behind.
  block["confirmation"] = wait ? build_tool_confirmation(*wait) : Json(nullptr);
  block["wait"] = wait ? build_tool_wait_object(*wait) : Json(nullptr);
  block["childRunId"] = execution ? text_or_null(resolve_child_run_id(*execution, wait)) : Json(nullptr);
  // Unlike the keys above, "ui" is left out rather than set to null when there is nothing to show.
  if (execution) {
    if (auto ui = extract_mcp_ui_summary(*execution)) block["ui"] = std::move(*ui);
  }
  return finish_block(std::move(block), ctx.run, ctx.active, created_at, sequence, part_index);
}

}  // namespace

bool is_tool_call_part(const Json& part) {
  auto type = text_of(member(part, "type"));
  return type && is_tool_call_type(*type);
}

// Gives none when the part carries no usable id; the part still counts as a tool call and gets an
// id from its place.
std::optional<std::string> tool_call_part_id(const Json& part) {
  const Json* id = member(part, "toolCallId");
  if (!id) id = member(part, "tool_call_id");
  return trimmed_text(id);
}

// Holds only while the reply is pending. Once the wait has another status, the same call shows as
// an ordinary tool block.
bool is_hidden_tool_call(std::string_view tool_name, const RunWaitRecord* wait) {
  return (tool_name == "request_user_input" || tool_name == "agent_message") && wait &&
         wait->kind == "human_reply" && wait->status == "pending";
}

// The pending approval is tested first because it must win over the execution's own status;
// "waiting" with another kind of wait gives "suspended". A status not listed here falls back to
// "pending".
std::string_view map_tool_block_status(std::string_view status, const RunWaitRecord* wait) {
  if (wait && wait->status == "pending" && is_approval_kind(wait->kind)) return "awaiting_confirmation";
  if (status == "created") return "pending";
  if (status == "running") return "running";
  if (status == "waiting") return "suspended";
  if (status == "completed") return "complete";
  if (status == "cancelled") return "cancelled";
  if (status == "failed") return "error";
  return "pending";
}

// A known domain is returned as the same view that came in, so the result must not outlive the
// string behind the argument.
std::string_view tool_kind_for_domain(std::string_view domain) {
  if (domain == "mcp" || domain == "native" || domain == "remote_action") return domain;
  return "unknown";
}

// Gives null unless the wait is a pending approval, so callers can store the result without asking
// first.
Json build_tool_confirmation(const RunWaitRecord& wait) {
  if (wait.status != "pending" || !is_approval_kind(wait.kind)) return nullptr;
  const Json& payload = wait.request_payload;
  std::string title;
  // The request's own title comes first, then the wait's description, then a fixed text chosen by
  // kind.
  if (auto t = text_of(member(payload, "title"))) title = std::string(*t);
  else if (wait.description) title = *wait.description;
  else title = wait.kind == "memory_approval" ? "Memory write approval" : "Tool approval required";
  std::string message;
  // Goes from the most specific text to the least: the payload's message, the description, a
  // payload that is itself a string, any other non-null payload written out as text, and last a
  // fixed sentence.
  if (auto m = text_of(member(payload, "message"))) message = std::string(*m);
  else if (wait.description) message = *wait.description;
  else if (payload.is_string()) message = payload.get<std::string>();
  else if (!payload.is_null()) message = *json_value_to_text(payload);
  else message = "The tool requires approval before it can continue.";
  return Json{{"title", title}, {"message", message}};
}

// Covers any pending wait, not only approvals, so a block can have wait actions and a null
// confirmation.
Json build_tool_wait_object(const RunWaitRecord& wait) {
  if (wait.status != "pending") return nullptr;
  Json actions = Json::array();
  for (const auto& action :
       cr::build_wait_actions(cr::wait_kind_from_stored(wait.kind), wait.target_run_id.has_value())) {
    // Each action is written out as text and parsed again to become a Json value that can go into
    // the block.
    actions.push_back(Json::parse(json::write_text(action)));
  }
  return Json{{"waitId", wait.id}, {"actions", std::move(actions)}};
}

// The first non-blank source wins: the wait's target run, the outcome, the outcome's payload, the
// call's args, then the wait's request payload.
std::optional<std::string> resolve_child_run_id(const ToolExecutionRecord& execution, const RunWaitRecord* wait) {
  if (wait && wait->target_run_id && !is_blank(*wait->target_run_id)) return trim_copy(*wait->target_run_id);
  // Stands in for a missing outcome so the lookups below need no branch. Both arms of the
  // conditional are const lvalues, so the reference binds without copying the outcome.
  const Json empty;
  const Json& outcome = execution.outcome ? *execution.outcome : empty;
  if (auto t = trimmed_text(member(outcome, "childRunId"))) return t;
  if (auto t = trimmed_text(member(member(outcome, "payload"), "childRunId"))) return t;
  if (execution.args) {
    if (auto t = trimmed_text(member(*execution.args, "childRunId"))) return t;
  }
  if (wait) {
    if (auto t = trimmed_text(member(wait->request_payload, "childRunId"))) return t;
  }
  return std::nullopt;
}

// Used where no content part is at hand. It does not ask is_hidden_tool_call and synthesizes no
// outcome, so a caller that wants reply requests left out has to check first. The execution's turn
// serves as the sequence, and the part index is fixed at 0.
Json build_tool_block_from_execution(const ToolExecutionRecord& execution, const RunRecord* run,
                                     const RunWaitRecord* wait) {
  Json block = Json::object();
  block["id"] = "tool_interaction:" + execution.id;
  block["type"] = "tool_interaction";
  block["name"] = execution.tool_name;
  block["status"] = map_tool_block_status(execution.status, wait);
  block["toolKind"] = tool_kind_for_domain(execution.domain);
  block["args"] = text_or_null(tool_execution_args_value_text(execution));
  block["output"] = text_or_null(tool_execution_output_text(execution));
  block["summary"] = text_or_null(tool_execution_summary_text(execution));
  block["confirmation"] = wait ? build_tool_confirmation(*wait) : Json(nullptr);
  block["wait"] = wait ? build_tool_wait_object(*wait) : Json(nullptr);
  block["childRunId"] = text_or_null(resolve_child_run_id(execution, wait));
  if (auto ui = extract_mcp_ui_summary(execution)) block["ui"] = std::move(*ui);
  return finish_block(std::move(block), run, run_is_live(run), execution.created_at, execution.turn, 0);
}

// Gives each item an id, a label and one of three statuses, with any other status read as
// "pending". Input that is not an array gives an empty list.
Json normalize_plan_items(const Json& items, std::string_view block_id) {
  Json out = Json::array();
  if (!items.is_array()) return out;
  std::size_t index = 0;
  for (const auto& element : items) {
    auto id = text_of(member(element, "id"));
    auto label = text_of(member(element, "label"));
    auto status = text_of(member(element, "status"));
    std::string_view s = status == "completed" ? "completed" : status == "in_progress" ? "in_progress" : "pending";
    // The index counts every item, including those with their own id. In block "m1:block:0" a
    // second item without one becomes "m1:block:0:item:1".
    out.push_back(Json{{"id", id ? std::string(*id) : fmt::format("{}:item:{}", block_id, index)},
                       {"label", label ? std::string(*label) : std::string("Step")},
                       {"status", s}});
    ++index;
  }
  return out;
}

// Gives none for a part with no type, an unknown type or nothing to show. text_index is read only
// for text parts; the other types take their default id from part_index.
std::optional<Json> build_block_from_part(const Json& part, std::int64_t part_index, std::int64_t text_index,
                                          const ContentContext& ctx) {
  auto type = text_of(member(part, "type"));
  if (!type) return std::nullopt;
  // Order details on the part itself win over those of the item. These are views into the context
  // or the part, so both must live until finish_block has run.
  std::optional<std::string_view> created_at;
  if (ctx.created_at) created_at = *ctx.created_at;
  if (auto c = text_of(member(part, kOrderCreatedAt))) created_at = *c;
  std::optional<std::int64_t> sequence = ctx.sequence;
  if (auto s = int64_of(member(part, kOrderSequence))) sequence = *s;
  const std::string default_id = fmt::format("{}:block:{}", ctx.prefix, part_index);
  Json block = Json::object();
  if (*type == "text") {
    auto text = text_of(member(part, "text"));
    if (!text || text->empty()) return std::nullopt;
    // Numbered among non-empty texts only, so other parts in between do not shift it: in text,
    // tool call, text the two texts get 0 and 1.
    block["id"] = ctx.run ? fmt::format("text:{}:{}:{}:{}", ctx.run->root_run_id, ctx.run->id, ctx.prefix, text_index)
                          : fmt::format("{}:block:{}", ctx.prefix, text_index);
    block["type"] = "text";
    block["content"] = std::string(*text);
    const Json* streaming = member(part, "streaming");
    // Only a real boolean is taken from the part; anything else falls back to whether the content
    // is active.
    block["streaming"] = streaming && streaming->is_boolean() ? streaming->get<bool>() : ctx.active;
  } else if (*type == "plan") {
    block["id"] = default_id;
    block["type"] = "plan";
    const Json* explanation = member(part, "explanation");
    block["explanation"] = explanation ? *explanation : Json(nullptr);
    const Json* items = member(part, "items");
    block["items"] = normalize_plan_items(items ? *items : Json(nullptr), default_id);
  } else if (*type == "thinking") {
    auto thinking = text_of(member(part, "thinking"));
    // A thinking part without text gives no block, while a redacted one below always does, with a
    // fixed sentence as its content.
    if (!thinking || thinking->empty()) return std::nullopt;
    block["id"] = default_id;
    block["type"] = "thinking";
    auto label = text_of(member(part, "label"));
    block["title"] = label ? std::string(*label) : std::string("Thinking");
    auto status = text_of(member(part, "status"));
    block["status"] = status ? std::string(*status) : std::string(ctx.active ? "thinking" : "done");
    block["content"] = std::string(*thinking);
  } else if (*type == "redactedThinking" || *type == "redacted_thinking") {
    block["id"] = default_id;
    block["type"] = "thinking";
    block["title"] = "Thinking";
    block["status"] = ctx.active ? "thinking" : "done";
    block["content"] = "Reasoning hidden by provider.";
  } else if (is_tool_call_type(*type)) {
    // Returns at once because build_tool_call_block has already called finish_block; going on to
    // the end would finish the block a second time.
    return build_tool_call_block(part, part_index, ctx, created_at, sequence);
  } else if (*type == "web_search") {
    auto web = build_web_search_block(part, default_id);
    if (!web) return std::nullopt;
    block = std::move(*web);
  } else if (*type == "tool_interaction") {
    // A stored block is copied as it stands: no execution is looked up and its status is not
    // mapped again. Missing keys become null to match freshly built blocks, and "ui" again appears
    // only when present.
    const Json* id = member(part, "id");
    block["id"] = id ? *id : Json(default_id);
    block["type"] = "tool_interaction";
    const Json* name = member(part, "name");
    block["name"] = name ? *name : Json("Tool");
    const Json* status = member(part, "status");
    block["status"] = status ? *status : Json("complete");
    for (auto key : {"toolKind", "args", "output", "confirmation", "wait", "summary", "childRunId"}) {
      const Json* value = member(part, key);
      block[key] = value ? *value : Json(nullptr);
    }
    if (const Json* ui = member(part, "ui")) block["ui"] = *ui;
  } else {
    return std::nullopt;
  }
  return finish_block(std::move(block), ctx.run, ctx.active, created_at, sequence, part_index);
}

// Blocks come out in the order of the parts. A part that gives none still uses up its index, so
// the ids of later parts do not depend on whether earlier ones were shown.
std::vector<Json> build_blocks_from_content(const ContentContext& ctx) {
  std::vector<Json> blocks;
  if (!ctx.content) return blocks;
  const ContentPartsView view(*ctx.content);
  const auto& parts = view.parts();
  std::int64_t text_counter = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Json& part = *parts[i];
    std::int64_t text_index = 0;
    auto text = text_of(member(part, "text"));
    // This test has to match the one for text in build_block_from_part; were an empty text
    // counted, the ids of the texts after it would shift.
    if (text_of(member(part, "type")) == "text" && text && !text->empty()) text_index = text_counter++;
    if (auto block = build_block_from_part(part, static_cast<std::int64_t>(i), text_index, ctx)) {
      blocks.push_back(std::move(*block));
    }
  }
  return blocks;
}

std::optional<std::string> extract_tool_result_text(const std::optional<std::string>& error_text,
                                                    const std::optional<Json>& outcome) {
  std::optional<std::string> source;
  // Any error text, even a blank one, keeps the outcome from being read.
  if (error_text) {
    source = *error_text;
  } else if (outcome) {
    if (outcome->is_string()) {
      source = outcome->get<std::string>();
    } else {
      // Tried in this order, and the first that is text wins. Only when none is does the first
      // non-blank text part of "content" serve.
      const Json* candidates[] = {member(*outcome, "_msg"), member(*outcome, "message"),
                                  member(member(*outcome, "structuredContent"), "_msg"),
                                  member(member(*outcome, "structured_content"), "_msg")};
      for (const Json* c : candidates) {
        if (auto t = text_of(c)) {
          source = std::string(*t);
          break;
        }
      }
      if (!source) {
        if (const Json* content = member(*outcome, "content"); content && content->is_array()) {
          for (const auto& part : *content) {
            auto text = text_of(member(part, "text"));
            if (text_of(member(part, "type")) == "text" && text && !is_blank(*text)) {
              source = std::string(*text);
              break;
            }
          }
        }
      }
    }
  }
  if (!source) return std::nullopt;
  std::string_view rest = *source;
  // Skips blank lines and returns the first other one, trimmed: a text of an empty line, "  ok "
  // and "more" gives "ok".
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = util::trim_unicode(rest.substr(0, end));
    if (!line.empty()) {
      // The limit counts characters, not bytes, so a multi-byte character is not cut in half. A
      // line of 201 characters gives 200 and the ellipsis; one of exactly 200 stays whole.
      if (util::utf8_char_count(line) > 200) return std::string(util::utf8_char_slice(line, 0, 200)) + "…";
      return std::string(line);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The resource URI under the outcome's _meta.ui decides: without it there is no summary, however
// much else the outcome holds.
std::optional<Json> extract_mcp_ui_summary(const ToolExecutionRecord& execution) {
  if (!execution.outcome) return std::nullopt;
  const Json& outcome = *execution.outcome;
  auto uri = trimmed_text(member(member(member(outcome, "_meta"), "ui"), "resourceUri"));
  if (!uri) return std::nullopt;
  Json ui = Json::object();
  ui["title"] = execution.tool_name;
  ui["resourceUri"] = *uri;
  const Json* server_id = member(outcome, "serverId");
  ui["serverId"] = server_id ? *server_id : Json(nullptr);
  const Json* server_label = member(outcome, "serverLabel");
  ui["serverLabel"] = server_label ? *server_label : Json(nullptr);
  ui["modeLabel"] = nullptr;
  // The whole outcome goes along, not just its text. The input below is the args as stored,
  // without the spawn_agent rewriting that the block's own "args" get, and its key is left out
  // when there are none.
  ui["toolResult"] = outcome;
  if (execution.args) ui["toolInput"] = *execution.args;
  return ui;
}

}  // namespace zarvo::runtime::projection
