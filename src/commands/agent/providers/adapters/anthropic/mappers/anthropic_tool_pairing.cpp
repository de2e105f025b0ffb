/*
 * Repairs a message list in place so that tool calls and their results line up.
 * normalize_anthropic_messages drives the other steps, which share only the list itself: repeated
 * ids and empty turns go first, because the adjacency repair judges a user message by the
 * assistant message directly before it. The small helpers return views or pointers into the Json
 * they inspect, empty or null when the shape does not fit, and these must not be used after the
 * message is moved or changed.
 */
#include "commands/agent/providers/adapters/anthropic/mappers/anthropic_tool_pairing.h"

#include <set>
#include <string_view>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/anthropic/mappers/anthropic_blocks.h"
#include "commands/agent/providers/provider_log.h"

namespace zarvo::providers::anthropic {

using json::Json;

namespace {

// A missing or non-string role gives an empty view, so two neighbours without a role compare as
// having the same one.
std::string_view role_of(const Json& message) {
  if (!message.is_object()) return {};
  auto it = message.find("role");
  return (it != message.end() && it->is_string()) ? std::string_view(it->get_ref<const std::string&>())
                                                  : std::string_view();
}

const Json* content_array(const Json& message) {
  if (!message.is_object()) return nullptr;
  auto it = message.find("content");
  return (it != message.end() && it->is_array()) ? &*it : nullptr;
}

// The id of a block of `type` stored under `key`, when it is a string.
const std::string* typed_id(const Json& block, std::string_view type, std::string_view key) {
  if (!block.is_object()) return nullptr;
  auto t = block.find("type");
  if (t == block.end() || !t->is_string() || t->get_ref<const std::string&>() != type) return nullptr;
  auto id = block.find(key);
  return (id != block.end() && id->is_string()) ? &id->get_ref<const std::string&>() : nullptr;
}
const std::string* tool_use_id(const Json& block) { return typed_id(block, "tool_use", "id"); }
const std::string* tool_result_id(const Json& block) { return typed_id(block, "tool_result", "tool_use_id"); }

// Looks at the type alone, so a result whose tool_use_id is missing or not a string is still
// recognised and can be removed by the adjacency repair instead of passing as ordinary content.
bool is_tool_result(const Json& block) {
  if (!block.is_object()) return false;
  auto t = block.find("type");
  return t != block.end() && t->is_string() && t->get_ref<const std::string&>() == "tool_result";
}

// Missing content and an empty array count as empty; string content does not, even when it is "".
bool content_is_empty(const Json& message) {
  if (!message.is_object()) return true;
  auto it = message.find("content");
  if (it == message.end()) return true;
  return it->is_array() && it->empty();
}

std::string quoted_id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    json::append_quoted(out, ids[i]);
  }
  return out + "]";
}

}  // namespace

// Folds each message into the last kept one when their roles match, so a run of three user
// messages ends as one. Blocks are carried over only when both contents are arrays.
void merge_same_role_messages(MessageList& messages) {
  MessageList merged;
  merged.reserve(messages.size());
  for (auto& message : messages) {
    if (!merged.empty() && role_of(merged.back()) == role_of(message)) {
      Json& previous = merged.back();
      auto prev_content = previous.find("content");
      const Json* content = content_array(message);
      if (prev_content != previous.end() && prev_content->is_array() && content) {
        std::set<std::string> results, uses;
        for (const auto& block : *prev_content) {
          if (const auto* id = tool_result_id(block)) results.insert(*id);
          if (const auto* id = tool_use_id(block)) uses.insert(*id);
        }
        for (const auto& block : *content) {
          // insert() reports false for an id already seen, and the block is skipped. Calls and
          // results need separate sets because a call and its answer carry the same id.
          if (const auto* id = tool_result_id(block); id && !results.insert(*id).second) continue;
          if (const auto* id = tool_use_id(block); id && !uses.insert(*id).second) continue;
          prev_content->push_back(block);
        }
      }
      continue;
    }
    merged.push_back(std::move(message));
  }
  messages = std::move(merged);
}

// Works across the whole list, not per message: the first block with an id wins and later ones go.
// Blocks without a string id are kept. A message may end up with an empty array, which
// drop_empty_messages then handles.
void dedupe_tool_block_ids(MessageList& messages) {
  std::set<std::string> uses, results;
  for (auto& message : messages) {
    if (!message.is_object()) continue;
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    Json kept = Json::array();
    for (auto& block : *content) {
      if (const auto* id = tool_use_id(block); id && !uses.insert(*id).second) continue;
      if (const auto* id = tool_result_id(block); id && !results.insert(*id).second) continue;
      kept.push_back(std::move(block));
    }
    *content = std::move(kept);
  }
}

void drop_empty_messages(MessageList& messages) {
  // This is an index into the incoming list, so dropping earlier messages does not change which
  // turn counts as the closing one. The check for an empty list keeps size() - 1 from wrapping.
  const std::size_t last = messages.empty() ? 0 : messages.size() - 1;
  MessageList kept;
  kept.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto role = role_of(messages[i]);
    bool empty = content_is_empty(messages[i]);
    // An empty closing assistant turn is kept: it is how a prefill is sent.
    if (empty && (role == "user" || (role == "assistant" && i != last))) continue;
    kept.push_back(std::move(messages[i]));
  }
  messages = std::move(kept);
}

// Returns copies, so the refs stay valid while the list is changed. Calls with an empty id are
// left out, and a missing name becomes "tool".
std::vector<ToolUseRef> collect_tool_use_refs(const Json& message) {
  std::vector<ToolUseRef> refs;
  const Json* content = content_array(message);
  if (!content) return refs;
  for (const auto& block : *content) {
    const auto* id = tool_use_id(block);
    if (!id || id->empty()) continue;
    auto name = block.find("name");
    refs.push_back({*id, (name != block.end() && name->is_string()) ? name->get<std::string>() : "tool"});
  }
  return refs;
}

void repair_tool_result_adjacency(MessageList& messages) {
  std::size_t removed = 0;
  std::vector<std::string> synthetic;

  // Pass A: each user message keeps only the results of the assistant turn
  // right before it, first, and gets stand-ins for the missing ones.
  for (std::size_t j = 0; j < messages.size(); ++j) {
    if (role_of(messages[j]) != "user") continue;
    std::vector<ToolUseRef> refs;
    // Without an assistant turn directly before it, refs stays empty and every tool result in this
    // user message is removed as an orphan.
    if (j >= 1 && role_of(messages[j - 1]) == "assistant") refs = collect_tool_use_refs(messages[j - 1]);
    std::set<std::string> expected;
    for (const auto& ref : refs) expected.insert(ref.id);
    auto content = messages[j].find("content");
    if (content == messages[j].end() || !content->is_array()) content = messages[j].end();
    Json results = Json::array(), others = Json::array();
    std::set<std::string> kept;
    if (content != messages[j].end()) {
      for (auto& block : *content) {
        if (!is_tool_result(block)) {
          others.push_back(std::move(block));
          continue;
        }
        const auto* id = tool_result_id(block);
        if (id && expected.contains(*id) && kept.insert(*id).second) {
          results.push_back(std::move(block));
        } else {
          ++removed;
        }
      }
    }
    for (const auto& ref : refs) {
      if (kept.contains(ref.id)) continue;
      results.push_back(interrupted_tool_result_block(ref.id, ref.name));
      synthetic.push_back(ref.id);
    }
    for (auto& block : others) results.push_back(std::move(block));
    messages[j]["content"] = std::move(results);
  }

  // Pass B: an assistant turn with calls and no user turn after it gets one.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (role_of(messages[i]) != "assistant") continue;
    auto refs = collect_tool_use_refs(messages[i]);
    if (refs.empty()) continue;
    // Pass A has already completed the results in that user message.
    if (i + 1 < messages.size() && role_of(messages[i + 1]) == "user") continue;
    Json content = Json::array();
    for (const auto& ref : refs) {
      content.push_back(interrupted_tool_result_block(ref.id, ref.name));
      synthetic.push_back(ref.id);
    }
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    Json{{"role", "user"}, {"content", std::move(content)}});
    // Steps over the message just inserted; the loop condition reads the grown size again.
    ++i;
  }

  if (removed > 0 || !synthetic.empty()) {
    log_provider(dev_logger::DevLogLevel::Warn,
                 fmt::format("[Anthropic Mapper] Repaired tool_result adjacency: removed_orphan_results={}, "
                             "synthetic_tool_results={}",
                             removed, quoted_id_list(synthetic)));
  }
}

// Dropping empty messages can bring two turns of one role together, hence the second merge. The
// repair needs that merged form to find the right neighbour, and it can itself empty a user
// message that held only orphan results, hence the last drop.
void normalize_anthropic_messages(MessageList& messages) {
  merge_same_role_messages(messages);
  dedupe_tool_block_ids(messages);
  drop_empty_messages(messages);
  merge_same_role_messages(messages);
  dedupe_tool_block_ids(messages);
  repair_tool_result_adjacency(messages);
  drop_empty_messages(messages);
}

}  // namespace zarvo::providers::anthropic
