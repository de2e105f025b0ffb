/*
 * Turns tools into function declarations with cleaned parameter schemas, and condenses a request
 * body into a JSON summary for the log. Each schema is copied, sanitized, pruned and, if it then
 * has no type, declared an object, so the caller's tools stay unchanged. The problem collector
 * applies the same two emptiness tests as the pruner but only reports, which makes it fit for
 * showing what is left after pruning. The summary reads the body without altering it and is built
 * only while provider logging is on.
 */
#include "commands/agent/providers/adapters/gemini/gemini_schema.h"

#include <algorithm>
#include <set>

#include "commands/agent/providers/adapters/gemini/gemini_output.h"
#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/tool_schema.h"
#include "util/text.h"

namespace zarvo::providers::gemini {

void map_tool_definitions(const std::vector<Tool>& tools, std::vector<Json>& out) {
  for (const auto& tool : tools) {
    Json parameters = tool.function.parameters;
    // Sanitizing comes before pruning, so the pruner judges the schema as it will be sent. Its
    // verdict on the root is dropped: a tool whose parameters are empty still gets a declaration,
    // and only nested nodes are removed.
    sanitize_tool_schema(parameters, false);
    (void)prune_unsatisfiable_schema(parameters);
    // Done last, so that a schema of {} goes out as {"type":"object"}.
    if (parameters.is_object() && !parameters.contains("type")) parameters["type"] = "object";
    out.push_back(Json{{"type", "function"},
                       {"name", tool.function.name},
                       {"description", tool.function.description},
                       {"parameters", std::move(parameters)}});
  }
}

// Works from the leaves up, since a node can only be judged once its members are pruned. An array
// whose items are {"type":"object"} loses those items and then counts as unsatisfiable itself. An
// object whose last property was dropped keeps an empty "properties" and therefore still returns
// false.
bool prune_unsatisfiable_schema(Json& node) {
  if (!node.is_object()) return false;
  // Read before anything is erased: a required property stays even when its own schema is
  // unsatisfiable.
  std::set<std::string> required;
  if (const Json* r = find_member(node, "required"); r && r->is_array())
    for (const auto& e : *r)
      if (e.is_string()) required.insert(e.get<std::string>());
  if (auto items = node.find("items"); items != node.end()) {
    if (prune_unsatisfiable_schema(*items)) node.erase("items");
  }
  std::set<std::string> names;
  if (auto props = node.find("properties"); props != node.end() && props->is_object()) {
    // Names are gathered first and erased after the loop, because erasing during it would
    // invalidate the iterator.
    std::vector<std::string> drop;
    for (auto it = props->begin(); it != props->end(); ++it)
      if (prune_unsatisfiable_schema(it.value()) && !required.contains(it.key())) drop.push_back(it.key());
    for (const auto& name : drop) props->erase(name);
    for (auto it = props->begin(); it != props->end(); ++it) names.insert(it.key());
  }
  // Dropped properties were never required, so this removes entries that are not strings or that
  // "properties" does not declare. Without a "properties" object no name survives and the whole
  // member goes.
  if (auto r = node.find("required"); r != node.end() && r->is_array()) {
    Json kept = Json::array();
    for (const auto& e : *r)
      if (e.is_string() && names.contains(e.get<std::string>())) kept.push_back(e);
    if (kept.empty()) node.erase("required");
    else *r = std::move(kept);
  }
  const std::string* type = find_string(node, "type");
  if (type && *type == "array" && !node.contains("items")) return true;
  if (type && *type == "object" && !node.contains("properties")) return true;
  return false;
}

// Appends one line per problem and leaves the node as it is. Paths grow with the descent, so an
// object without properties inside the array "filters" reads "parameters.filters[]: object schema
// has no properties".
void collect_schema_problems(const Json& node, const std::string& path, std::vector<std::string>& problems) {
  if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i)
      collect_schema_problems(node[i], path + "[" + std::to_string(i) + "]", problems);
    return;
  }
  if (!node.is_object()) return;
  const std::string* type = find_string(node, "type");
  if (type && *type == "array" && !node.contains("items")) problems.push_back(path + ": array schema has no items");
  if (type && *type == "object" && !node.contains("properties"))
    problems.push_back(path + ": object schema has no properties");
  if (const Json* props = find_member(node, "properties"); props && props->is_object())
    for (auto it = props->begin(); it != props->end(); ++it)
      collect_schema_problems(it.value(), path + "." + it.key(), problems);
  if (const Json* items = find_member(node, "items")) collect_schema_problems(*items, path + "[]", problems);
}

// A turn without a "type" shows its "role" instead, and an element with neither still takes a
// place as "<missing>", so positions match the input up to the limit.
std::vector<std::string> list_input_item_types(const Json& items, std::size_t limit) {
  std::vector<std::string> out;
  if (!items.is_array()) return out;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    const std::string* t = find_string(items[i], "type");
    if (!t) t = find_string(items[i], "role");
    out.push_back(t ? *t : std::string("<missing>"));
  }
  return out;
}

namespace {

Json input_summary(const Json* input) {
  if (!input) return Json{{"shape", "missing"}};
  if (input->is_string()) {
    const auto& s = input->get_ref<const std::string&>();
    return Json{{"shape", "string"}, {"chars", util::utf8_char_count(s)}, {"preview", truncate_preview(s, 1000)}};
  }
  if (input->is_array()) {
    // One element with a role is enough to call the whole array a turn list, even when others
    // carry a type.
    bool any_role = false, any_type = false;
    for (const auto& e : *input) {
      any_role = any_role || find_string(e, "role");
      any_type = any_type || find_string(e, "type");
    }
    Json summary{{"shape", any_role ? "turn_list" : (any_type ? "step_list" : "array")},
                 {"len", input->size()},
                 {"item_types", list_input_item_types(*input, 8)}};
    // An empty array has no element 0 to read, so its preview is null.
    summary["first_item_preview"] = input->empty() ? Json() : Json(truncate_preview(compact_json((*input)[0]), 1500));
    return summary;
  }
  if (input->is_object()) return Json{{"shape", "object"}, {"keys", object_keys(*input)}};
  if (input->is_null()) return Json{{"shape", "null"}};
  if (input->is_boolean()) return Json{{"shape", "bool"}};
  return Json{{"shape", "number"}};
}

Json response_format_summary(const Json& body) {
  const Json* f = find_member(body, "response_format");
  if (!f) return Json{{"present", false}};
  const Json* schema = find_member(*f, "schema");
  // Takes a null pointer too, so a format without a schema yields null fields instead of needing a
  // check at each use.
  auto text_or_null = [](const Json* v, std::string_view key) {
    const std::string* s = v ? find_string(*v, key) : nullptr;
    return s ? Json(*s) : Json();
  };
  Json summary{{"present", true},
               {"type", text_or_null(f, "type")},
               {"mime_type", text_or_null(f, "mime_type")},
               {"has_schema", schema != nullptr},
               {"schema_type", text_or_null(schema, "type")}};
  const Json* req = schema ? find_member(*schema, "required") : nullptr;
  summary["schema_required"] = req ? *req : Json();
  const Json* props = schema ? find_member(*schema, "properties") : nullptr;
  summary["schema_properties"] = props && props->is_object() ? object_keys(*props) : std::vector<std::string>{};
  return summary;
}

}  // namespace

Json wire_request_summary(std::string_view stage, std::string_view request_id, std::string_view url, bool stream,
                          const Json& body) {
  // Serialized once for both uses: body_chars counts the full text, while the preview may be cut.
  std::string text = compact_json(body);
  // The list is written out by hand for the log, with the key's value replaced, so the API key is
  // not part of it.
  Json headers = Json::array({Json{{"name", "Content-Type"}, {"value", "application/json"}},
                              Json{{"name", "x-goog-api-key"}, {"value", "<redacted>"}},
                              Json{{"name", "Api-Revision"}, {"value", std::string(gemini_api_revision)}}});
  return Json{{"stage", stage},
              {"request_id", request_id},
              {"method", "POST"},
              {"url", url},
              {"stream", stream},
              {"planned_headers", std::move(headers)},
              {"has_response_format", body.is_object() && body.contains("response_format")},
              {"has_response_mime_type", body.is_object() && body.contains("response_mime_type")},
              {"input_summary", input_summary(find_member(body, "input"))},
              {"response_format_summary", response_format_summary(body)},
              {"body_chars", util::utf8_char_count(text)},
              {"body_preview", truncate_preview(text, 20000)}};
}

void log_gemini_wire_request(std::string_view stage, std::string_view request_id, std::string_view url, bool stream,
                             const Json& body) {
  // Tested first because the summary serializes the entire body.
  if (!provider_log_enabled()) return;
  log_provider(dev_logger::DevLogLevel::Info,
               "[Gemini][WIRE][REQUEST] " + compact_json(wire_request_summary(stage, request_id, url, stream, body)));
}

}  // namespace zarvo::providers::gemini
