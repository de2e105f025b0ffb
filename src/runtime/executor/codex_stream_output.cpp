/*
 * Turns Codex notifications into an ordered list of text, thinking, tool and plan blocks, and
 * writes the list out after each change. handle_notification reads a message and picks the change;
 * update applies it to list_ under mutex_, checks the size, and gives a copy of the blocks to
 * sync_ with the lock released. The item id that sync_ returns is kept and passed to the next
 * write. text_blocks_ ties an agent message's item id to the sequence of its block. hydrate
 * replaces the list with the content of an existing message, and once closed_ is set update
 * changes nothing and reports success.
 */
#include "runtime/executor/codex_stream_output.h"

#include <fmt/format.h>

#include <limits>

#include "json/members.h"
#include "json/pretty.h"
#include "runtime/executor/codex_thread_config.h"
#include "runtime/executor/run_rules.h"
#include "runtime/executor/turn_text_helpers.h"
#include "runtime/streaming/streaming_output.h"
#include "util/text.h"
#include "util/time.h"

namespace zarvo::runtime::executor {

namespace streaming_ns = zarvo::runtime::streaming;
using streaming_ns::BlockList;
using streaming_ns::TextBlock;
using streaming_ns::ThinkingBlock;
using streaming_ns::ToolBlock;

namespace {

constexpr std::string_view FILE_CHANGE_SUMMARY = "Codex updated file changes.";

// A string is taken without quotes and other values as JSON text, so "ls" gives ls and {"a":1}
// gives {"a":1}. Null and absent both give nullopt.
std::optional<std::string> json_field_text(const json::Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  return json::dump(*value);
}

std::string join_json_strings(const json::Json& array) {
  std::string out;
  // A flag rather than a test for empty output, so an empty first string still gets its separator:
  // ["", "a"] gives a line break followed by a. Elements that are not strings add no line.
  bool first = true;
  for (const auto& element : array) {
    if (!element.is_string()) continue;
    if (!first) out += '\n';
    out += element.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

// A started item is running whatever its status field says. For a completed one, a missing or
// unknown status counts as "complete", so only the listed words show a cancelled or failed item.
std::string item_status(const json::Json& item, bool completed) {
  if (!completed) return "running";
  auto status = json::string_member(item, "status").value_or("");
  if (status == "cancelled" || status == "canceled" || status == "declined") return "cancelled";
  if (status == "failed") return "error";
  return "complete";
}

std::optional<std::int64_t> exit_code(const json::Json& item) {
  for (const char* key : {"exitCode", "exit_code"}) {
    if (auto code = json::member_int64(item, key)) return code;
  }
  return std::nullopt;
}

std::optional<std::string> pretty_text(const json::Json& value) { return json::pretty(json::dump(value)); }

// The pointer goes into list.blocks and is valid only until a block is added or removed, so use it
// within the same change.
ToolBlock* find_tool(BlockList& list, std::string_view id) {
  for (auto& block : list.blocks) {
    if (auto* tool = std::get_if<ToolBlock>(&block); tool && tool->id == id) return tool;
  }
  return nullptr;
}

void upsert_tool(BlockList& list, const std::string& id, std::string_view name, std::string_view status,
                 std::string_view kind, const std::optional<std::string>& args,
                 const std::optional<std::string>& output, const std::optional<std::string>& summary) {
  streaming_ns::update_streaming_tool_block(list, id, name, status, kind, args, output, summary);
}

void apply_reasoning(BlockList& list, const std::string& id, const std::string& text, bool done) {
  for (auto& block : list.blocks) {
    auto* thinking = std::get_if<ThinkingBlock>(&block);
    if (!thinking || thinking->id != id) continue;
    if (!text.empty() && !thinking->thinking.ends_with(text)) {
      if (!thinking->thinking.empty() && !thinking->thinking.ends_with('\n')) thinking->thinking += '\n';
      thinking->thinking += text;
    }
    // Reached with empty text as well: an item that completes without text of its own still ends
    // the block its deltas built.
    thinking->ended = done;
    return;
  }
  // No block exists for this id and there is nothing to show, so an empty thinking block is not
  // created.
  if (text.empty()) return;
  list.blocks.emplace_back(
      ThinkingBlock{id, text, streaming_ns::next_streaming_block_order(list), std::string("Codex reasoning"), done});
}

// Used for messages without an item id, so the block is found by its text. The search runs from
// the newest block and takes the first whose text is a prefix of the new one: "Hello wor" is
// replaced by "Hello world", while "Bye" matches neither and starts a new block. Empty text on
// completion just ends the newest text block.
void apply_agent_message(BlockList& list, const std::string& text, bool completed) {
  if (text.empty()) {
    if (!completed) return;
    for (auto it = list.blocks.rbegin(); it != list.blocks.rend(); ++it) {
      if (auto* block = std::get_if<TextBlock>(&*it)) {
        block->streaming = false;
        return;
      }
    }
    return;
  }
  for (auto it = list.blocks.rbegin(); it != list.blocks.rend(); ++it) {
    auto* block = std::get_if<TextBlock>(&*it);
    if (block && text.starts_with(block->text)) {
      block->text = text;
      block->streaming = !completed;
      return;
    }
  }
  list.blocks.emplace_back(TextBlock{text, streaming_ns::next_streaming_block_order(list), !completed});
}

// Blocks are looked up by sequence because pointers into the vector do not survive its growth.
TextBlock* text_block_at(BlockList& list, std::int64_t sequence) {
  for (auto& block : list.blocks) {
    if (auto* text = std::get_if<TextBlock>(&block); text && text->order.sequence == sequence) return text;
  }
  return nullptr;
}

// The text of one agent message item, kept in the item's own block.
// `started` restarts it (a retried stream sends the item again from its
// start), a delta extends it, and the completed item's text replaces it.
enum class ItemTextChange { Started, Delta, Completed };

// The first non-empty text creates the item's block and records its sequence. For one item, a
// delta "Hel" creates the block, "lo" makes it "Hello", and a completed text "Hello!" replaces the
// whole. If the recorded sequence is no longer in the list, a new block is made and the entry
// overwritten. It writes to `blocks`, so the caller must hold the lock that guards that map.
void apply_item_text(BlockList& list, std::map<std::string, std::int64_t>& blocks, const std::string& item_id,
                     const std::string& text, ItemTextChange change) {
  TextBlock* block = nullptr;
  if (auto known = blocks.find(item_id); known != blocks.end()) block = text_block_at(list, known->second);
  if (!block) {
    if (text.empty()) return;
    list.blocks.emplace_back(TextBlock{text, streaming_ns::next_streaming_block_order(list),
                                       change != ItemTextChange::Completed});
    blocks[item_id] = std::get<TextBlock>(list.blocks.back()).order.sequence;
    return;
  }
  switch (change) {
    case ItemTextChange::Started:
      block->text = text;
      block->streaming = true;
      break;
    case ItemTextChange::Delta:
      block->text += text;
      block->streaming = true;
      break;
    case ItemTextChange::Completed:
      // A completed item without text keeps what the deltas built and only stops streaming.
      if (!text.empty()) block->text = text;
      block->streaming = false;
      break;
  }
}

}  // namespace

// Looks for a command at this level and, when none is found, descends into "item", so both a bare
// item and params that wrap one can be passed. ["git","status"] gives "git status", a value that
// is neither string nor array is given as JSON text, and an array with nothing but blanks gives
// nullopt without descending further.
std::optional<std::string> codex_command_text(const json::Json& params) {
  const json::Json* object = &params;
  while (object && object->is_object()) {
    const json::Json* found = nullptr;
    for (const char* key : {"command", "cmd", "commandLine", "command_line"}) {
      if ((found = json::find_member(*object, key))) break;
    }
    if (found && !found->is_null()) {
      if (found->is_string()) return found->get<std::string>();
      if (found->is_array()) {
        std::string joined;
        for (const auto& part : *found) {
          if (!part.is_string()) continue;
          if (!joined.empty()) joined += ' ';
          joined += part.get_ref<const std::string&>();
        }
        if (util::trim_unicode(joined).empty()) return std::nullopt;
        return joined;
      }
      return json::dump(*found);
    }
    object = json::find_member(*object, "item");
  }
  return std::nullopt;
}

// The different spellings are stored under "cwd" and "parsedCmd", so a reader of the block's
// arguments has one shape to handle. The first spelling that holds a string gives the folder.
json::Json codex_command_arguments(const json::Json& params, const std::string& command) {
  json::Json args = {{"command", command}};
  for (const char* key : {"cwd", "workingDirectory", "working_directory"}) {
    if (auto cwd = json::string_member(params, key)) {
      args["cwd"] = *cwd;
      break;
    }
  }
  const json::Json* parsed = json::find_member(params, "parsedCmd");
  if (!parsed) parsed = json::find_member(params, "parsed_cmd");
  if (parsed && !parsed->is_null()) args["parsedCmd"] = *parsed;
  return args;
}

// The path for block changes other than hydrate. `change` runs at most once and with mutex_ held,
// so it must not call update or another method that locks it.
std::expected<void, std::string> CodexStreamOutput::update(bool pause_text,
                                                          const std::function<void(BlockList&)>& change) {
  std::optional<std::string> id;
  std::vector<streaming_ns::StreamingBlock> copy;
  {
    std::lock_guard lock(mutex_);
    // A notification that arrives after the close is ignored with success, so it does not fail the
    // turn.
    if (closed_) return {};
    if (pause_text) streaming_ns::pause_active_streaming_text(list_);
    change(list_);
    // An agent that streams without end is stopped where a model's answer is.
    if (streaming_ns::approximate_snapshot_bytes(list_.blocks) > MAX_ANSWER_TEXT_BYTES) {
      // Closing here keeps later notifications from growing or writing the list. The oversized
      // list itself is not written, and the error goes back to the caller.
      closed_ = true;
      return std::unexpected(answer_too_large_text());
    }
    // The counter stays at its maximum instead of wrapping to 0.
    if (changes_ < std::numeric_limits<std::uint64_t>::max()) ++changes_;
    id = item_id_;
    copy = list_.blocks;
  }
  // The write happens outside the lock: the next notification may change
  // the blocks meanwhile and writes its own copy after this one.
  auto synced = sync_(id, copy);
  if (!synced) return std::unexpected(synced.error());
  std::lock_guard lock(mutex_);
  // Reached only after a successful write. When the write fails, the earlier id stays and list_
  // still holds the change.
  item_id_ = *synced;
  return {};
}

// Unknown methods, unknown item types and messages that lack a needed field return success without
// a write, so the errors that come out of here are those of update. Missing params are read as an
// empty object.
std::expected<void, std::string> CodexStreamOutput::handle_notification(const json::Json& message) {
  const std::string method = json::string_member(message, "method").value_or("");
  const json::Json empty = json::Json::object();
  const json::Json* params = json::find_member(message, "params");
  if (!params) params = &empty;

  if (method == "item/started" || method == "item/completed") {
    const bool completed = method == "item/completed";
    const json::Json* item = json::find_member(*params, "item");
    if (!item) return {};
    const std::string type = json::string_member(*item, "type").value_or("");
    if (type == "plan") {
      auto text = json::string_member(*item, "text");
      if (!text) return {};
      auto steps = split_plan_steps(*text);
      if (steps.empty()) return {};
      std::vector<streaming_ns::PlanEntry> entries;
      for (auto& step : steps) entries.push_back({std::move(step), "medium", "pending"});
      // The entries are moved out inside the change, which relies on update calling it no more
      // than once. The new plan replaces the earlier one instead of adding to it.
      return update(false, [&](BlockList& list) { streaming_ns::replace_streaming_plan(list, std::move(entries)); });
    }
    if (type == "reasoning") {
      // The reasoning deltas below fall back to the same id, so text without an item id gathers in
      // one block.
      const std::string id = json::string_member(*item, "id").value_or("codex-reasoning");
      std::optional<std::string> text;
      if (const json::Json* summary = json::find_member(*item, "summary"); summary && summary->is_array()) {
        auto joined = join_json_strings(*summary);
        // A blank summary is treated as missing, and the item's content is read instead.
        if (!util::trim_unicode(joined).empty()) text = joined;
      }
      if (!text) {
        if (const json::Json* content = json::find_member(*item, "content"); content && content->is_array()) {
          text = join_json_strings(*content);
        }
      }
      if (!text || text->empty()) {
        // An empty start has nothing to show, but an empty completion must go on, as it marks the
        // existing block as ended.
        if (!completed) return {};
        text = std::string();
      }
      return update(true, [&](BlockList& list) { apply_reasoning(list, id, *text, completed); });
    }
    if (type == "agentMessage") {
      const std::string text = json::string_member(*item, "text").value_or("");
      // With an id the message has its own block, so two messages that begin with the same words
      // stay apart. Without one, apply_agent_message has to match by text.
      if (auto id = json::string_member(*item, "id"); id && !id->empty()) {
        {
          // The inner scope releases the lock before update takes it again.
          std::lock_guard lock(mutex_);
          // Nothing to restart and nothing to show: no write.
          if (!completed && text.empty() && !text_blocks_.contains(*id)) return {};
        }
        return update(false, [&](BlockList& list) {
          apply_item_text(list, text_blocks_, *id, text,
                          completed ? ItemTextChange::Completed : ItemTextChange::Started);
        });
      }
      // An empty completed message still goes on, to stop the newest text block from streaming.
      if (text.empty() && !completed) return {};
      return update(false, [&](BlockList& list) { apply_agent_message(list, text, completed); });
    }
    if (type == "fileChange") {
      const std::string id = json::string_member(*item, "id").value_or("codex-file-change");
      const json::Json changes = json::find_member(*item, "changes") ? (*item)["changes"] : json::Json::array();
      std::optional<std::string> summary;
      // One change to a.cpp gives "Changed a.cpp" and three changes give "Changed 3 files". An
      // empty or unreadable list leaves the summary unset.
      if (changes.is_array() && changes.size() == 1) {
        auto path = json::string_member(changes[0], "path");
        summary = path ? "Changed " + *path : std::string("Changed 1 file");
      } else if (changes.is_array() && changes.size() > 1) {
        summary = fmt::format("Changed {} files", changes.size());
      }
      const auto text = pretty_text(changes);
      const std::string status = item_status(*item, completed);
      return update(true, [&](BlockList& list) {
        upsert_tool(list, id, "codex_file_change", status, "edit", text, text, summary);
      });
    }
    if (type == "commandExecution") {
      const std::string id = json::string_member(*item, "id").value_or("codex-command");
      const std::string command = codex_command_text(*item).value_or("command");
      std::optional<std::string> output = json::string_member(*item, "aggregatedOutput");
      if (!output) output = json::string_member(*item, "aggregated_output");
      const auto code = exit_code(*item);
      // "make test" with code 2 gives "make test — exited with code 2"; without a code, as when
      // the command has just started, the command stands alone.
      const std::string summary = code ? fmt::format("{} \u2014 exited with code {}", command, *code) : command;
      const std::string args = json::dump(codex_command_arguments(*item, command));
      const std::string status = item_status(*item, completed);
      return update(true, [&](BlockList& list) {
        upsert_tool(list, id, "codex_command", status, "shell", args, output, summary);
      });
    }
    return {};
  }
  if (method == "turn/diff/updated") {
    auto diff = json::string_member(*params, "diff");
    if (!diff || util::trim_unicode(*diff).empty()) return {};
    // The fixed id gives the turn's diff one block that later diffs update. It is left "running"
    // here, and complete_file_changes ends it.
    return update(true, [&](BlockList& list) {
      upsert_tool(list, "codex-turn-diff", "codex_file_change", "running", "edit", std::nullopt, diff,
                  std::string(FILE_CHANGE_SUMMARY));
    });
  }
  if (method == "item/agentMessage/delta") {
    auto delta = json::string_member(*params, "delta");
    if (!delta) return {};
    if (auto id = json::string_member(*params, "itemId"); id && !id->empty()) {
      if (delta->empty()) return {};
      // text_blocks_ is used inside the change, where update holds the lock. The same holds for
      // the started and completed items above.
      return update(false, [&](BlockList& list) {
        apply_item_text(list, text_blocks_, *id, *delta, ItemTextChange::Delta);
      });
    }
    return update(false, [&](BlockList& list) { streaming_ns::append_streaming_text_delta(list, *delta); });
  }
  // Both kinds of delta go to the block of their item id, and the block stays open until the item
  // completes.
  if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta") {
    const std::string id = json::string_member(*params, "itemId").value_or("codex-reasoning");
    auto delta = json::string_member(*params, "delta");
    if (!delta || delta->empty()) return {};
    return update(true, [&](BlockList& list) { apply_reasoning(list, id, *delta, false); });
  }
  if (method == "item/commandExecution/outputDelta") {
    const std::string id = json::string_member(*params, "itemId").value_or("codex-command");
    std::optional<std::string> delta =
        json::find_member(*params, "delta") ? json::string_member(*params, "delta") : json::string_member(*params, "outputDelta");
    if (!delta || delta->empty()) return {};
    const std::string label = codex_command_text(*params).value_or("Command");
    return update(true, [&](BlockList& list) {
      // Output shows that the command is running, so an approval still on the block is taken away
      // with its buttons. The summary is filled only when missing, which keeps the one set when
      // the item started.
      if (auto* tool = find_tool(list, id)) {
        tool->output = tool->output.value_or("") + *delta;
        tool->status = "running";
        if (!tool->summary) tool->summary = label;
        tool->confirmation.reset();
        tool->wait.reset();
        return;
      }
      // Output may come before any block for the command exists, so one is built from what the
      // delta's params tell. Without a command in them the label is "Command".
      upsert_tool(list, id, "codex_command", "running", "shell", json::dump(codex_command_arguments(*params, label)),
                  delta, label);
    });
  }
  return {};
}

// Ends the file change blocks that are still "running", such as the turn's diff. Blocks that await
// confirmation, failed or were cancelled keep their state. The list is written through update even
// if no block changed.
std::expected<void, std::string> CodexStreamOutput::complete_file_changes() {
  return update(false, [](BlockList& list) {
    for (auto& block : list.blocks) {
      auto* tool = std::get_if<ToolBlock>(&block);
      if (!tool || tool->name != "codex_file_change" || tool->status != "running") continue;
      tool->status = "complete";
      if (!tool->summary) tool->summary = std::string(FILE_CHANGE_SUMMARY);
      tool->confirmation.reset();
      tool->wait.reset();
    }
  });
}

// `identity` serves as the tool block's id, so when it equals an item's id the approval appears on
// the block that item already has instead of a second one. `title` is both the block's summary and
// the message of the confirmation.
std::expected<void, std::string> CodexStreamOutput::show_approval(std::string_view method, const json::Json& params,
                                                                  const std::string& wait_id,
                                                                  const std::string& identity,
                                                                  const std::string& title) {
  std::string name = "codex_command";
  std::string kind = "shell";
  std::optional<std::string> args;
  auto action = [](const char* id, const char* label, const char* style) {
    return json::Json{{"id", id}, {"label", label}, {"action", id}, {"style", style}, {"payloadSchema", nullptr}};
  };
  json::Json actions = json::Json::array();
  if (method == "item/permissions/requestApproval") {
    name = "codex_permissions";
    kind = "permission";
    args = pretty_text(params);
    actions.push_back(action("reject", "Deny", "danger"));
  } else {
    if (method == "item/fileChange/requestApproval") {
      name = "codex_file_change";
      kind = "edit";
      args = pretty_text(params);
    } else {
      // The command is searched in the nested item as well, so the user sees what is to run;
      // "Command" stands in when none is found.
      args = json::dump(codex_command_arguments(params, codex_command_text(params).value_or("Command")));
    }
    actions.push_back(action("approve", "Approve", "primary"));
    actions.push_back(action("reject", "Reject", "danger"));
  }
  const json::Json confirmation = {{"title", "Permission required"}, {"message", title}};
  const json::Json wait = {{"waitId", wait_id}, {"actions", std::move(actions)}};
  return update(true, [&](BlockList& list) {
    upsert_tool(list, identity, name, "awaiting_confirmation", kind, args, std::nullopt, title);
    // upsert_tool takes no confirmation or wait, so they are set afterwards. Doing it in the same
    // change means the first write that shows the approval also carries its buttons and wait id.
    if (auto* tool = find_tool(list, identity)) {
      tool->status = "awaiting_confirmation";
      tool->confirmation = confirmation;
      tool->wait = wait;
    }
  });
}

// Rebuilds the blocks from a message's stored content so that a resumed turn continues it. It
// writes nothing and leaves closed_ as it is. Content that is not an array gives an empty list,
// but the item id is still taken.
void CodexStreamOutput::hydrate(std::string item_id, const json::Json& content) {
  BlockList list;
  std::int64_t max_sequence = -1;
  if (content.is_array()) {
    for (std::size_t i = 0; i < content.size(); ++i) {
      const json::Json& e = content[i];
      const std::string type = json::string_member(e, "type").value_or("");
      // An element without its own order gets the current time and its index: the third element
      // gets sequence 2.
      streaming_ns::BlockOrder order{json::string_member(e, std::string(streaming_ns::BLOCK_ORDER_CREATED_AT).c_str())
                                         .value_or(util::now_rfc3339()),
                                     static_cast<std::int64_t>(i)};
      // An unsigned value above the int64 maximum would not fit the sequence, so the index is kept
      // instead.
      if (const json::Json* seq = json::find_member(e, std::string(streaming_ns::BLOCK_ORDER_SEQUENCE).c_str());
          seq && seq->is_number_integer() && !(seq->is_number_unsigned() &&
                                               seq->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
        order.sequence = seq->get<std::int64_t>();
      }
      if (type == "text") {
        auto text = json::string_member(e, "text");
        // A skipped element leaves max_sequence unchanged, so it does not move the next sequence.
        if (!text) continue;
        const json::Json* streaming = json::find_member(e, "streaming");
        list.blocks.emplace_back(TextBlock{*text, order, streaming && *streaming == true});
      } else if (type == "thinking") {
        // "thinking" is preferred to "content", and a value that is not a string gives an empty
        // block instead of dropping it.
        const json::Json* content_value = json::find_member(e, "thinking") ? json::find_member(e, "thinking") : json::find_member(e, "content");
        std::string thinking = content_value && content_value->is_string() ? content_value->get<std::string>() : "";
        list.blocks.emplace_back(ThinkingBlock{json::string_member(e, "id").value_or("codex-reasoning"), thinking, order,
                                               json::string_member(e, "label"), json::string_member(e, "status") == "done"});
      } else if (type == "tool_interaction") {
        // Missing fields get defaults, so an incomplete tool element is restored too. Arguments,
        // output and summary stored as JSON objects become text here, the form in which the block
        // holds them.
        ToolBlock tool{json::string_member(e, "id").value_or("codex-tool"),
                       json::string_member(e, "name").value_or("Tool"),
                       json::string_member(e, "status").value_or("running"),
                       json::string_member(e, "toolKind").value_or("unknown"),
                       order,
                       json_field_text(json::find_member(e, "args")),
                       json_field_text(json::find_member(e, "output")),
                       json_field_text(json::find_member(e, "summary")),
                       std::nullopt,
                       std::nullopt};
        if (const json::Json* c = json::find_member(e, "confirmation"); c && !c->is_null()) tool.confirmation = *c;
        if (const json::Json* w = json::find_member(e, "wait"); w && !w->is_null()) tool.wait = *w;
        list.blocks.emplace_back(std::move(tool));
      } else {
        continue;  // plans are not restored
      }
      max_sequence = std::max(max_sequence, order.sequence);
    }
  }
  // New blocks must sort after the restored ones: sequences 0, 4 and 2 give 5. With nothing
  // restored the count starts at 0, and the int64 maximum is kept because adding one would
  // overflow.
  list.block_sequence = max_sequence < 0 ? 0
                        : max_sequence == std::numeric_limits<std::int64_t>::max() ? max_sequence
                                                                                  : max_sequence + 1;
  // The content was read into local values, so the lock covers only the exchange and no other
  // thread sees a half restored list.
  std::lock_guard lock(mutex_);
  item_id_ = std::move(item_id);
  list_ = std::move(list);
  // The recorded sequences belong to the old list and could name an unrelated restored block.
  // After this, an item's next text starts a new block.
  text_blocks_.clear();
}

// An update that has already passed its check may still finish its write, since that runs outside
// the lock.
void CodexStreamOutput::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::optional<std::string> CodexStreamOutput::item_id() const {
  std::lock_guard lock(mutex_);
  return item_id_;
}

// Returns a copy, so the caller can read it while notifications go on changing the list.
std::vector<streaming_ns::StreamingBlock> CodexStreamOutput::blocks() const {
  std::lock_guard lock(mutex_);
  return list_.blocks;
}

// Right after hydrate this is one past the highest restored sequence, or 0 when nothing was
// restored.
std::int64_t CodexStreamOutput::next_block_sequence() const {
  std::lock_guard lock(mutex_);
  return list_.block_sequence;
}

}  // namespace zarvo::runtime::executor
