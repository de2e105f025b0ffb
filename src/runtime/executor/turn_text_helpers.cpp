#include "runtime/executor/turn_text_helpers.h"

#include <fmt/format.h>

#include "util/html_escape.h"
#include "util/text.h"

namespace zarvo::runtime::executor {

namespace {

std::string trimmed_member(const json::Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return std::string(util::trim_unicode(it->get_ref<const std::string&>()));
}

std::optional<std::string> raw_member(const json::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> render_stable_context_part(const json::Json& part) {
  const std::string content = trimmed_member(part, "content");
  if (content.empty()) return std::nullopt;
  std::string open = fmt::format("<stable_thread_context kind=\"{}\"", util::escape_html_attribute(trimmed_member(part, "kind")));
  if (auto key = trimmed_member(part, "semanticKey"); !key.empty()) {
    open += fmt::format(" semantic_key=\"{}\"", util::escape_html_attribute(key));
  }
  if (auto title = trimmed_member(part, "title"); !title.empty()) {
    open += fmt::format(" title=\"{}\"", util::escape_html_attribute(title));
  }
  return open + ">\n" + content + "\n</stable_thread_context>";
}

std::vector<std::string> render_current_user_prefix_parts(const json::Json& parts) {
  std::vector<std::string> out;
  if (!parts.is_array()) return out;
  for (const auto& part : parts) {
    const std::string content = trimmed_member(part, "content");
    if (content.empty()) continue;
    out.push_back(fmt::format("<current_user_context kind=\"{}\">\n{}\n</current_user_context>",
                              trimmed_member(part, "kind"), content));
  }
  return out;
}

std::string render_document_reference(const json::Json& document) {
  auto description = raw_member(document, "aiDescription");
  if (!description) description = raw_member(document, "contentPreview");
  return fmt::format(
      "<document_reference>\n  <name>{}</name>\n  <id>{}</id>\n  <description>{}</description>\n"
      "  <status>Metadata only - content NOT loaded</status>\n</document_reference>",
      raw_member(document, "name").value_or(""), raw_member(document, "id").value_or(""),
      description.value_or("No description available"));
}

std::vector<std::string> split_plan_steps(std::string_view text) {
  std::vector<std::string> steps;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto trimmed = util::trim_unicode(line);
    if (!trimmed.empty()) {
      while (trimmed.starts_with('-')) trimmed.remove_prefix(1);
      steps.emplace_back(util::trim_unicode(trimmed));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return steps;
}

}  // namespace zarvo::runtime::executor
