#include "commands/agent/providers/adapters/openai_responses/responses_input.h"

#include <set>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openai_responses/responses_common.h"
#include "commands/agent/providers/tool_result.h"
#include "util/text.h"

namespace zarvo::providers::openai_responses {

using dev_logger::DevLogLevel;

namespace {

Json input_text(std::string text) { return Json{{"type", "input_text"}, {"text", std::move(text)}}; }

Json function_call_output(std::string call_id, std::string output) {
  return Json{{"type", "function_call_output"}, {"call_id", std::move(call_id)}, {"output", std::move(output)}};
}

Json tool_result_output(const ToolResultPart& result) {
  return function_call_output(result.tool_call_id, canonical_json_string(build_tool_result_payload(result)));
}

bool is_type(const Json& item, std::string_view type) {
  const Json* t = find_member(item, "type");
  return t && t->is_string() && t->get_ref<const std::string&>() == type;
}

std::optional<Json> user_part(const ContentPart& part) {
  if (const auto* text = std::get_if<TextPart>(&part)) return input_text(text->text);
  if (const auto* image = std::get_if<ImagePart>(&part)) {
    log(DevLogLevel::Debug, "[Mapper] Found Image part");
    return Json{{"type", "input_image"}, {"image_url", image->image_url}, {"detail", "high"}};
  }
  if (const auto* file = std::get_if<FilePart>(&part)) {
    log(DevLogLevel::Debug, "[Mapper] Found File part");
    const std::string& v = file->file_url;
    Json out{{"type", "input_file"}};
    if (v.size() >= 5 && v.starts_with("file-")) {
      out["file_id"] = v;
      return out;
    }
    bool web = (v.size() >= 7 && v.starts_with("http://")) || (v.size() >= 8 && v.starts_with("https://"));
    out[web ? "file_url" : "file_data"] = v;
    if (auto name = file_name_from_url(v)) out["filename"] = *name;
    return out;
  }
  return std::nullopt;
}

// Calls without an output get one that says the run was interrupted, placed
// after the run of calls that holds them.
void repair_orphaned_calls(std::vector<Json>& items, std::string_view tag) {
  std::set<std::string> answered;
  for (const auto& item : items)
    if (is_type(item, "function_call_output"))
      if (auto id = string_member(item, "call_id"); id && !id->empty()) answered.insert(*id);
  struct Orphan {
    std::string call_id, name;
    std::size_t position;
  };
  std::vector<Orphan> orphans;
  std::set<std::string> recorded;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!is_type(items[i], "function_call")) continue;
    auto id = string_member(items[i], "call_id");
    if (!id || id->empty() || answered.contains(*id) || recorded.contains(*id)) continue;
    std::size_t position = i + 1;
    while (position < items.size() && is_type(items[position], "function_call")) ++position;
    recorded.insert(*id);
    orphans.push_back({*id, string_member(items[i], "name").value_or("tool"), position});
  }
  if (orphans.empty()) return;
  std::vector<std::string> ids;
  for (const auto& o : orphans) ids.push_back(o.call_id);
  log(DevLogLevel::Warn,
      fmt::format("{} Mapper: Injecting {} synthetic function_call_output item(s) for orphaned function_call history: {}",
                  tag, orphans.size(), debug_text_list(ids)));
  for (std::size_t k = 0; k < orphans.size(); ++k) {
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(orphans[k].position + k),
                 function_call_output(orphans[k].call_id,
                                      fmt::format("Error: Tool execution for '{}' was interrupted or did not complete.",
                                                  orphans[k].name)));
  }
}

// An output whose call is not in the history makes the interface refuse the
// request, on this turn and every later one; such outputs are dropped.
void drop_orphaned_outputs(std::vector<Json>& items, std::string_view tag) {
  std::set<std::string> called;
  for (const auto& item : items)
    if (is_type(item, "function_call"))
      if (auto id = string_member(item, "call_id")) called.insert(*id);
  std::vector<std::string> dropped;
  std::erase_if(items, [&](const Json& item) {
    if (!is_type(item, "function_call_output")) return false;
    auto id = string_member(item, "call_id").value_or("");
    if (called.contains(id)) return false;
    dropped.push_back(id);
    return true;
  });
  if (!dropped.empty()) {
    log(DevLogLevel::Warn,
        fmt::format("{} Mapper: Dropping {} function_call_output item(s) without a matching function_call: {}", tag,
                    dropped.size(), debug_text_list(dropped)));
  }
}

}  // namespace

std::optional<std::string> file_name_from_url(std::string_view value) {
  if (value.starts_with("data:")) return std::nullopt;
  auto path = value.substr(0, value.find('?'));
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  auto slash = path.find_last_of("/\\");
  auto segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (util::trim_unicode(segment).empty()) return std::nullopt;
  return std::string(segment);
}

std::vector<Json> map_messages_to_responses_input(const std::vector<ChatMessage>& messages, std::string_view tag) {
  log(DevLogLevel::Debug, fmt::format("{} Mapper: Processing {} messages", tag, messages.size()));
  std::vector<Json> items;
  for (const auto& message : messages) {
    switch (message.role) {
      case ChatRole::System: break;  // becomes "instructions"
      case ChatRole::RuntimeContext: {
        std::string joined = joined_text_parts(message.content);
        if (util::trim_unicode(joined).empty()) break;
        items.push_back(Json{{"role", "developer"}, {"content", Json::array({input_text(std::move(joined))})}});
        break;
      }
      case ChatRole::User: {
        Json content = Json::array();
        for (const auto& part : message.content)
          if (auto object = user_part(part)) content.push_back(std::move(*object));
        if (content.empty()) {
          log(DevLogLevel::Warn, "[Mapper] User message yielded ZERO content items - skipping");
          break;
        }
        log(DevLogLevel::Debug, fmt::format("[Mapper] User message → {} content items", content.size()));
        items.push_back(Json{{"role", "user"}, {"content", std::move(content)}});
        break;
      }
      case ChatRole::Assistant: {
        Json texts = Json::array();
        for (const auto& part : message.content) {
          if (const auto* call = std::get_if<ToolCallPart>(&part)) {
            items.push_back(Json{{"type", "function_call"},
                                 {"call_id", call->tool_call_id},
                                 {"name", call->tool_name},
                                 {"arguments", canonical_json_string(call->input)}});
          } else if (const auto* result = std::get_if<ToolResultPart>(&part)) {
            items.push_back(tool_result_output(*result));
          } else if (const auto* text = std::get_if<TextPart>(&part)) {
            texts.push_back(Json{{"type", "output_text"}, {"text", text->text}});
          }
        }
        if (!texts.empty()) items.push_back(Json{{"role", "assistant"}, {"content", std::move(texts)}});
        break;
      }
      case ChatRole::Tool:
        for (const auto& part : message.content)
          if (const auto* result = std::get_if<ToolResultPart>(&part)) items.push_back(tool_result_output(*result));
        break;
    }
  }
  repair_orphaned_calls(items, tag);
  drop_orphaned_outputs(items, tag);
  log(DevLogLevel::Debug, fmt::format("{} Mapper: Produced {} input items", tag, items.size()));
  return items;
}

Json normalize_responses_tool_schema(const Json& schema) {
  if (!schema.is_object()) return schema;
  auto copy_rule = [](const Json& s) {
    Json out = Json::object();
    for (auto it = s.begin(); it != s.end(); ++it) {
      const std::string& key = it.key();
      if (key == "not" || key == "oneOf" || key == "anyOf" || key == "allOf") continue;
      if (key == "items") {
        out[key] = normalize_responses_tool_schema(*it);
      } else if (key == "properties" && it->is_object()) {
        Json props = Json::object();
        for (auto p = it->begin(); p != it->end(); ++p) props[p.key()] = normalize_responses_tool_schema(*p);
        out[key] = std::move(props);
      } else if (key == "additionalProperties" && it->is_object()) {
        out[key] = normalize_responses_tool_schema(*it);
      } else {
        out[key] = *it;
      }
    }
    if (out.contains("properties") && !out.contains("type")) out["type"] = "object";
    return out;
  };
  for (auto key : {"type", "properties", "required", "items", "enum", "description"})
    if (schema.contains(key)) return copy_rule(schema);
  for (auto key : {"oneOf", "anyOf"}) {
    const Json* list = find_member(schema, key);
    if (list && list->is_array() && !list->empty()) return normalize_responses_tool_schema((*list)[0]);
  }
  if (const Json* all = find_member(schema, "allOf"); all && all->is_array()) {
    Json merged = Json::object();
    std::vector<std::string> required;
    for (const auto& element : *all) {
      Json normal = normalize_responses_tool_schema(element);
      if (!normal.is_object()) continue;
      for (auto it = normal.begin(); it != normal.end(); ++it) {
        const std::string& key = it.key();
        if (key == "oneOf" || key == "anyOf" || key == "allOf") continue;
        if (key == "required") {
          if (it->is_array())
            for (const auto& name : *it)
              if (name.is_string() && std::find(required.begin(), required.end(), name.get<std::string>()) == required.end())
                required.push_back(name.get<std::string>());
          continue;
        }
        if (key == "properties" && it->is_object() && merged.contains("properties") && merged["properties"].is_object()) {
          for (auto p = it->begin(); p != it->end(); ++p) merged["properties"][p.key()] = *p;
          continue;
        }
        merged[key] = *it;
      }
    }
    if (!required.empty()) merged["required"] = required;
    return merged;
  }
  return copy_rule(schema);
}

std::vector<Json> map_tools_to_responses_functions(const std::vector<Tool>& tools, std::string_view tag) {
  std::vector<Json> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) {
    out.push_back(Json{{"type", tool.type},
                       {"name", tool.function.name},
                       {"description", tool.function.description},
                       {"parameters", normalize_responses_tool_schema(tool.function.parameters)},
                       {"strict", false}});
  }
  log(DevLogLevel::Debug,
      fmt::format("{} Mapper: Transformed {} user tools to Responses API format (strict: false)", tag, tools.size()));
  return out;
}

}  // namespace zarvo::providers::openai_responses
