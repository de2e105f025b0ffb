/*
 * Keeps the list of blocks that a streaming message consists of and turns it into JSON. Stream
 * operations either change a block found by its id, kind or place at the end, or append one
 * stamped from the list's counter; a changed block keeps its stamp, and so its place.
 * Serialization walks the list in order, drops text, thinking and plan blocks that are still
 * empty, and writes the stamp into each object. Final content parts can be spread over the text
 * blocks and take their stamps from them. There is no locking here, so callers must serialize
 * access to a list.
 */
#include "runtime/streaming/streaming_blocks.h"

#include <fmt/format.h>

#include <limits>

#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "util/time.h"

namespace zarvo::runtime::streaming {

namespace {

// The stamp takes the counter's value before it advances: the first block gets 0 and leaves 1. At
// the largest int64 the counter stays put instead of overflowing, so later stamps would repeat
// that number.
BlockOrder next_order(BlockList& list) {
  BlockOrder order{util::now_rfc3339(), list.block_sequence};
  if (list.block_sequence < std::numeric_limits<std::int64_t>::max()) ++list.block_sequence;
  return order;
}

// The pointer leads into list.blocks, so it must be used before anything is appended or erased;
// the same holds for find_first.
template <class T, class P>
T* find_last(BlockList& list, P&& pred) {
  for (auto it = list.blocks.rbegin(); it != list.blocks.rend(); ++it) {
    if (auto* block = std::get_if<T>(&*it); block && pred(*block)) return block;
  }
  return nullptr;
}

template <class T, class P>
T* find_first(BlockList& list, P&& pred) {
  for (auto& entry : list.blocks) {
    if (auto* block = std::get_if<T>(&entry); block && pred(*block)) return block;
  }
  return nullptr;
}

// Ended blocks are skipped, so an id that comes back after its end gets a second block rather than
// reopening the first.
ThinkingBlock* open_thinking(BlockList& list, std::string_view id) {
  return find_last<ThinkingBlock>(list, [&](const ThinkingBlock& b) { return b.id == id && !b.ended; });
}

WebSearchBlock* web_search(BlockList& list, std::string_view id) {
  return find_first<WebSearchBlock>(list, [&](const WebSearchBlock& b) { return b.id == id; });
}

// Only ASCII whitespace counts as blank: the space and the codes 9 to 13. A string of non-breaking
// spaces would count as text.
bool has_non_space(std::string_view text) {
  for (unsigned char c : text) {
    if (!(c == ' ' || (c >= '\t' && c <= '\r'))) return true;
  }
  return false;
}

// A sum can only overflow when both operands have the same sign, so the sign of b alone tells
// which limit was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                         : std::numeric_limits<std::int64_t>::min();
  return out;
}

// An absent value becomes an explicit null, so the key is present in the object either way.
json::Json optional_text(const std::optional<std::string>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

void stamp(json::Json& object, const BlockOrder& order) {
  object[std::string(BLOCK_ORDER_CREATED_AT)] = order.created_at;
  object[std::string(BLOCK_ORDER_SEQUENCE)] = order.sequence;
}

}  // namespace

// Looks at the last block only, because that is the only one a text delta can continue.
void pause_active_streaming_text(BlockList& list) {
  if (list.blocks.empty()) return;
  auto* text = std::get_if<TextBlock>(&list.blocks.back());
  if (!text || !text->streaming) return;
  dev_logger::push_dev_log(
      dev_logger::DevLogLevel::Debug, dev_logger::DevLogCategory::Provider,
      fmt::format("[typewriter-debug][runtime] pause_active_streaming_text text_len={}", text->text.size()));
  text->streaming = false;
}

// Text grows only while it is the last block; after any other block a delta opens a new one. With
// "ab" streaming at the end, the delta "c" gives "extend" and a total_len of 3, counted in bytes.
TextDeltaResult append_streaming_text_delta(BlockList& list, std::string_view delta) {
  if (!list.blocks.empty()) {
    if (auto* text = std::get_if<TextBlock>(&list.blocks.back())) {
      text->text.append(delta);
      // Read before the flag is set below, or a paused block would report "extend" too.
      std::string_view mode = text->streaming ? "extend" : "resume";
      text->streaming = true;
      return {mode, text->text.size()};
    }
  }
  list.blocks.emplace_back(TextBlock{std::string(delta), next_order(list), true});
  return {"push_new", delta.size()};
}

void start_streaming_thinking_block(BlockList& list, std::string_view id, const std::optional<std::string>& label) {
  pause_active_streaming_text(list);
  // A repeated start for an open block changes nothing, its label included.
  if (open_thinking(list, id)) return;
  list.blocks.emplace_back(ThinkingBlock{std::string(id), {}, next_order(list), label, false});
}

void append_streaming_thinking_delta(BlockList& list, std::string_view id, std::string_view text) {
  pause_active_streaming_text(list);
  if (auto* block = open_thinking(list, id)) {
    block->thinking.append(text);
    return;
  }
  // A delta with no open block of its id still keeps its text, in a new block without a label.
  list.blocks.emplace_back(ThinkingBlock{std::string(id), std::string(text), next_order(list), std::nullopt, false});
}

void end_streaming_thinking_block(BlockList& list, std::string_view id) {
  if (auto* block = open_thinking(list, id)) block->ended = true;
}

void replace_streaming_plan(BlockList& list, std::vector<PlanEntry> entries) {
  pause_active_streaming_text(list);
  // The list holds at most one plan: a later one replaces the entries as a whole, while the block
  // keeps its position and stamp.
  if (auto* plan = find_first<PlanBlock>(list, [](const PlanBlock&) { return true; })) {
    plan->items = std::move(entries);
    return;
  }
  list.blocks.emplace_back(PlanBlock{std::move(entries), next_order(list)});
}

void start_streaming_web_search_block(BlockList& list, std::string_view id, std::string_view query) {
  pause_active_streaming_text(list);
  // A blank query is stored as absent and becomes null in the JSON. It also clears the query of a
  // block that already exists.
  std::optional<std::string> stored = has_non_space(query) ? std::optional<std::string>(query) : std::nullopt;
  if (auto* block = web_search(list, id)) {
    block->query = std::move(stored);
    block->status = "querying";
    return;
  }
  list.blocks.emplace_back(WebSearchBlock{std::string(id), {}, next_order(list), std::move(stored), "querying"});
}

void set_streaming_web_search_results(BlockList& list, std::string_view id, std::vector<WebSearchSource> sources) {
  pause_active_streaming_text(list);
  if (auto* block = web_search(list, id)) {
    block->sources = std::move(sources);
    block->status = "results";
    return;
  }
  // Results may come for an id that was never started; the block then has no query.
  list.blocks.emplace_back(
      WebSearchBlock{std::string(id), std::move(sources), next_order(list), std::nullopt, "results"});
}

// The counter is not reset, so blocks added afterwards still sort behind those that remain.
void remove_streaming_text_blocks(BlockList& list) {
  std::erase_if(list.blocks, [](const StreamingBlock& b) { return std::holds_alternative<TextBlock>(b); });
}

// Finds the call's block by id and rebuilds it. Name, status and kind are always overwritten,
// whereas an absent args, output or summary means "unchanged": an update carrying only output
// keeps the earlier args.
void update_streaming_tool_block(BlockList& list, std::string_view call_id, std::string_view name,
                                 std::string_view status, std::string_view tool_kind,
                                 const std::optional<std::string>& args, const std::optional<std::string>& output,
                                 const std::optional<std::string>& summary) {
  if (auto* block = find_first<ToolBlock>(list, [&](const ToolBlock& b) { return b.id == call_id; })) {
    ToolBlock next{std::string(call_id), std::string(name), std::string(status), std::string(tool_kind),
                   block->order,         args ? args : block->args,
                   output ? output : block->output, summary ? summary : block->summary};
    // The rebuilt block starts without confirmation and wait, so they survive only updates that
    // leave the call awaiting confirmation; any other status drops them.
    if (status == "awaiting_confirmation") {
      next.confirmation = block->confirmation;
      next.wait = block->wait;
    }
    *block = std::move(next);
    return;
  }
  list.blocks.emplace_back(ToolBlock{std::string(call_id), std::string(name), std::string(status),
                                     std::string(tool_kind), next_order(list), args, output, summary});
}

// Nothing is returned for a text, thinking or plan block without content. Web search and tool
// blocks always yield an object, even with no sources or output.
std::optional<json::Json> streaming_block_to_json(const StreamingBlock& block) {
  json::Json out = json::Json::object();
  const BlockOrder* order = nullptr;
  if (const auto* text = std::get_if<TextBlock>(&block)) {
    if (text->text.empty()) return std::nullopt;
    out = {{"streaming", text->streaming}, {"text", text->text}, {"type", "text"}};
    order = &text->order;
  } else if (const auto* thinking = std::get_if<ThinkingBlock>(&block)) {
    if (thinking->thinking.empty()) return std::nullopt;
    out = {{"id", thinking->id},
           {"label", optional_text(thinking->label)},
           {"status", thinking->ended ? "done" : "thinking"},
           {"thinking", thinking->thinking},
           {"type", "thinking"}};
    order = &thinking->order;
  } else if (const auto* plan = std::get_if<PlanBlock>(&block)) {
    if (plan->items.empty()) return std::nullopt;
    json::Json items = json::Json::array();
    for (std::size_t i = 0; i < plan->items.size(); ++i) {
      // Ids come from the position, starting at "plan-item-0", so a replaced plan uses the same
      // ids again.
      items.push_back({{"id", fmt::format("plan-item-{}", i)},
                       {"label", plan->items[i].content},
                       {"status", plan->items[i].status}});
    }
    out = {{"items", std::move(items)}, {"type", "plan"}};
    order = &plan->order;
  } else if (const auto* search = std::get_if<WebSearchBlock>(&block)) {
    json::Json references = json::Json::array();
    for (const auto& source : search->sources) {
      references.push_back({{"title", optional_text(source.title)}, {"url", source.url}});
    }
    out = {{"id", search->id},
           {"query", optional_text(search->query)},
           {"references", std::move(references)},
           {"resultCount", search->sources.size()},
           {"status", search->status},
           {"type", "web_search"}};
    order = &search->order;
  } else {
    // std::get throws on any other type, so a block type added to the variant needs its own branch
    // above.
    const auto& tool = std::get<ToolBlock>(block);
    out = {{"args", optional_text(tool.args)},
           {"confirmation", tool.confirmation ? *tool.confirmation : json::Json(nullptr)},
           {"id", tool.id},
           {"name", tool.name},
           {"output", optional_text(tool.output)},
           {"status", tool.status},
           {"summary", optional_text(tool.summary)},
           {"toolKind", tool.tool_kind},
           {"type", "tool_interaction"},
           {"wait", tool.wait ? *tool.wait : json::Json(nullptr)}};
    order = &tool.order;
  }
  // Stamped last, because each branch assigns the whole object and would wipe keys set earlier.
  stamp(out, *order);
  return out;
}

json::Json streaming_blocks_to_json(const std::vector<StreamingBlock>& blocks) {
  json::Json out = json::Json::array();
  for (const auto& block : blocks) {
    if (auto value = streaming_block_to_json(block)) out.push_back(std::move(*value));
  }
  return out;
}

// Joins the text blocks without a separator, whether or not they are still streaming; nothing is
// returned if no text has arrived.
std::optional<std::string> streaming_blocks_text(const std::vector<StreamingBlock>& blocks) {
  std::string text;
  for (const auto& block : blocks) {
    if (const auto* t = std::get_if<TextBlock>(&block)) text += t->text;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// Each text part moves on to the next block, and other parts stay with the text before them. For
// two blocks, the parts image, text, image, text, text give the groups (image, text, image) and
// (text, text): leading parts go to the first block, surplus texts to the last.
std::vector<std::vector<json::Json>> assign_parts_to_text_blocks(const json::Json& parts,
                                                                 const std::vector<const TextBlock*>& text_blocks) {
  const std::size_t n = text_blocks.size();
  std::vector<std::vector<json::Json>> groups(n);
  // Also keeps n - 1 below from wrapping around when there are no blocks.
  if (n == 0 || !parts.is_array()) return groups;
  std::size_t cursor = 0;
  std::size_t texts_seen = 0;
  for (const auto& part : parts) {
    if (part.is_object() && part.value("type", json::Json()).is_string() && part["type"] == "text") {
      cursor = std::min(texts_seen, n - 1);
      ++texts_seen;
    }
    auto& group = groups[cursor];
    json::Json member = part;
    if (member.is_object()) {
      const auto& order = text_blocks[cursor]->order;
      // The group's size before the push is the part's place in it: under a block with sequence 4
      // the parts get 4, 5 and 6. Parts that are not objects get no stamp but still take up a
      // place.
      stamp(member, {order.created_at, saturating_add(order.sequence, static_cast<std::int64_t>(group.size()))});
    }
    group.push_back(std::move(member));
  }
  return groups;
}

// Lets code outside draw from the same counter, so its stamps never reuse a block's number short
// of the counter's limit.
BlockOrder next_streaming_block_order(BlockList& list) { return next_order(list); }

}  // namespace zarvo::runtime::streaming
