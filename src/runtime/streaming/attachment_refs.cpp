/*
 * Mends the final parts of an answer with what the latest tool results hold. Image references
 * whose id no result knows are pointed at a known image where the match is clear, and interpreter
 * links the answer left out are added at its end. Both steps walk the tool messages at the end of
 * the history, newest first, gather without duplicates, and then reverse what they gathered. The
 * references and links are found by hand-written scanners over the plain text.
 */
#include "runtime/streaming/attachment_refs.h"

#include <algorithm>
#include <unordered_map>

#include "commands/agent/providers/tool_result.h"
#include "util/text.h"

namespace zarvo::runtime::streaming {

namespace {

// Has no leading "#", so references written with or without it are both found; the rewrite puts it
// in.
constexpr std::string_view IMAGE_MARK = "zarvo-image:";
constexpr std::string_view INTERPRETER_SCHEME = "interpreter://";

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// One image reference: [start, end) of the whole match and its id.
struct ImageRef {
  std::size_t start;
  std::size_t end;
  std::string_view id;
};

// In "see #zarvo-image:ab1." the match is [4, 20) with the id "ab1". The ids are views into
// `text`, which has to outlive the result.
std::vector<ImageRef> find_image_refs(std::string_view text) {
  std::vector<ImageRef> refs;
  std::size_t from = 0;
  while (true) {
    auto at = text.find(IMAGE_MARK, from);
    if (at == std::string_view::npos) break;
    std::size_t id_start = at + IMAGE_MARK.size();
    std::size_t id_end = id_start;
    while (id_end < text.size() && is_id_char(text[id_end])) ++id_end;
    if (id_end == id_start) {
      // A mark without an id is no reference. The search has to move past it, or the same mark
      // would be found forever.
      from = at + 1;
      continue;
    }
    // The optional "#" belongs to the match unless an earlier match ended
    // exactly there.
    std::size_t start = at;
    if (at > 0 && text[at - 1] == '#' && (refs.empty() || refs.back().end <= at - 1)) start = at - 1;
    refs.push_back({start, id_end, text.substr(id_start, id_end - id_start)});
    from = id_end;
  }
  return refs;
}

// White space ends a link target; the bytes of a multi-byte character never
// do, so a continuation byte cannot be taken for one.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct Link {
  std::string url;
  std::string markdown;
};

// Links "!?[label](interpreter://...)" in order: a label without "]", a
// target up to the first ")" or white space.
std::vector<Link> find_interpreter_links(std::string_view text) {
  std::vector<Link> links;
  std::size_t from = 0;
  while (true) {
    auto open = text.find('[', from);
    if (open == std::string_view::npos) break;
    auto close = text.find(']', open + 1);
    if (close == std::string_view::npos) break;
    from = open + 1;
    if (close == open + 1) continue;  // an empty label
    if (close + 1 >= text.size() || text[close + 1] != '(') continue;
    std::size_t target = close + 2;
    if (text.substr(target).substr(0, INTERPRETER_SCHEME.size()) != INTERPRETER_SCHEME) continue;
    std::size_t end = target + INTERPRETER_SCHEME.size();
    while (end < text.size() && text[end] != ')' && !is_ascii_space(text[end])) ++end;
    // The target needs at least one character after the scheme and has to be closed by ")". One
    // cut off by white space or by the end of the text is dropped.
    if (end == target + INTERPRETER_SCHEME.size() || end >= text.size() || text[end] != ')') continue;
    std::size_t start = open > 0 && text[open - 1] == '!' ? open - 1 : open;
    links.push_back({std::string(text.substr(target, end - target)), std::string(text.substr(start, end + 1 - start))});
    from = end + 1;
  }
  return links;
}

std::string output_text(const json::Json& output) {
  // Taken as it is, since dumping would add quotes and escapes to the links inside.
  if (output.is_string()) return output.get<std::string>();
  if (output.is_array() || output.is_object()) return providers::canonical_json_string(output);
  return json::dump(output);
}

// The trailing tool messages, newest first.
template <class F>
void walk_trailing_tool_results(const std::vector<providers::ChatMessage>& history, F visit) {
  // The first message from the end that is not a tool message stops the walk, so results from
  // before it are not seen. Parts within a message are visited first to last.
  for (auto it = history.rbegin(); it != history.rend() && it->role == providers::ChatRole::Tool; ++it) {
    for (const auto& part : it->content) {
      if (const auto* result = std::get_if<providers::ToolResultPart>(&part)) visit(*result);
    }
  }
}

}  // namespace

std::optional<std::string> resolve_image_attachment_refs(std::string_view text,
                                                         const std::vector<std::string>& known_image_ids) {
  if (text.find(IMAGE_MARK) == std::string_view::npos) return std::nullopt;
  auto refs = find_image_refs(text);
  if (refs.empty()) return std::nullopt;
  // Kept in order of first appearance, which the pairing by position below relies on.
  std::vector<std::string_view> stray;
  for (const auto& ref : refs) {
    bool known = std::find(known_image_ids.begin(), known_image_ids.end(), ref.id) != known_image_ids.end();
    if (!known && std::find(stray.begin(), stray.end(), ref.id) == stray.end()) stray.push_back(ref.id);
  }
  // With one known image "a", the strays "x" and "y" both become "a". With "a" and "b" known, "x"
  // becomes "a" and "y" becomes "b". With three known and two stray, or none known, there is no
  // clear match and the text is left alone. Without strays the map stays empty, and the loop below
  // only adds a missing "#".
  std::unordered_map<std::string_view, std::string_view> replacement;
  if (!stray.empty()) {
    if (known_image_ids.size() == 1) {
      for (auto id : stray) replacement[id] = known_image_ids.front();
    } else if (known_image_ids.size() == stray.size()) {
      for (std::size_t i = 0; i < stray.size(); ++i) replacement[stray[i]] = known_image_ids[i];
    } else {
      return std::nullopt;
    }
  }
  std::string out;
  out.reserve(text.size() + refs.size());
  std::size_t copied = 0;
  for (const auto& ref : refs) {
    out += text.substr(copied, ref.start - copied);
    out += "#zarvo-image:";
    auto found = replacement.find(ref.id);
    out += found != replacement.end() ? found->second : ref.id;
    copied = ref.end;
  }
  out += text.substr(copied);
  // No value tells the caller that there is nothing to replace.
  if (out == text) return std::nullopt;
  return out;
}

std::vector<std::string> collect_known_image_ids(const std::vector<providers::ChatMessage>& history) {
  std::vector<std::string> ids;
  walk_trailing_tool_results(history, [&](const providers::ToolResultPart& result) {
    std::vector<std::string> in_part;
    // An "images" array directly on the object wins over one inside "data", which is looked at
    // only when the first is missing or no array.
    auto take = [&](const json::Json& candidate) {
      if (!candidate.is_object()) return;
      const json::Json* images = nullptr;
      if (auto it = candidate.find("images"); it != candidate.end() && it->is_array()) {
        images = &*it;
      } else if (auto data = candidate.find("data"); data != candidate.end() && data->is_object()) {
        if (auto inner = data->find("images"); inner != data->end() && inner->is_array()) images = &*inner;
      }
      if (!images) return;
      for (const auto& image : *images) {
        if (!image.is_object()) continue;
        auto id = image.find("id");
        if (id == image.end() || !id->is_string()) continue;
        const auto& text = id->get_ref<const std::string&>();
        if (std::find(in_part.begin(), in_part.end(), text) == in_part.end()) in_part.push_back(text);
      }
    };
    take(result.output);
    if (result.output.is_object()) {
      // The same images may appear both in the output itself and under these wrappers; `in_part`
      // keeps each id once for the result.
      for (const char* key : {"structuredContent", "structured_content", "result"}) {
        if (auto it = result.output.find(key); it != result.output.end()) take(*it);
      }
    }
    for (auto& id : in_part) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
  });
  // Turns the whole list round, so ids of older messages come first. An id seen in several results
  // keeps the place of the newest one.
  std::reverse(ids.begin(), ids.end());
  return ids;
}

void extract_interpreter_links(std::vector<providers::ContentPart>& final_parts,
                               const std::vector<providers::ChatMessage>& history) {
  std::vector<Link> collected;
  walk_trailing_tool_results(history, [&](const providers::ToolResultPart& result) {
    auto text = output_text(result.output);
    if (text.find(INTERPRETER_SCHEME) == std::string::npos) return;
    std::vector<Link> own;
    for (auto& link : find_interpreter_links(text)) {
      auto same = [&](const Link& l) { return l.url == link.url; };
      if (std::none_of(own.begin(), own.end(), same)) own.push_back(std::move(link));
    }
    // Results come newest first, so for a URL found in several of them the newest result's label
    // is kept.
    for (auto& link : own) {
      auto same = [&](const Link& l) { return l.url == link.url; };
      if (std::none_of(collected.begin(), collected.end(), same)) collected.push_back(std::move(link));
    }
  });
  if (collected.empty()) return;
  std::reverse(collected.begin(), collected.end());
  std::string existing;
  bool first = true;
  for (const auto& part : final_parts) {
    if (const auto* text = std::get_if<providers::TextPart>(&part)) {
      // The line break keeps the end of one part and the start of the next from reading as a URL
      // that neither holds.
      if (!first) existing += '\n';
      existing += text->text;
      first = false;
    }
  }
  std::string appendix;
  for (const auto& link : collected) {
    // A URL the answer already mentions, as a link or as bare text, is not added again.
    if (existing.find(link.url) != std::string::npos) continue;
    if (!appendix.empty()) appendix += '\n';
    appendix += link.markdown;
  }
  if (appendix.empty()) return;
  // The links go into the last text part, even when other parts follow it, and are set off by a
  // blank line only if that part has visible text. An answer without a text part gets a new one.
  for (auto it = final_parts.rbegin(); it != final_parts.rend(); ++it) {
    if (auto* text = std::get_if<providers::TextPart>(&*it)) {
      if (!util::trim_unicode(text->text).empty()) text->text += "\n\n";
      text->text += appendix;
      return;
    }
  }
  final_parts.push_back(providers::TextPart{std::move(appendix), std::nullopt});
}

void repair_final_attachments(std::vector<providers::ContentPart>& final_parts,
                              const std::vector<providers::ChatMessage>& history) {
  auto known = collect_known_image_ids(history);
  // Without known ids no reference could be resolved, so the parts are left alone, but links are
  // still gathered below. An image part's URL may hold a reference just as text does. Links are
  // added last, so their markdown does not go through the image rewrite.
  if (!known.empty()) {
    for (auto& part : final_parts) {
      std::string* target = nullptr;
      if (auto* text = std::get_if<providers::TextPart>(&part)) target = &text->text;
      if (auto* image = std::get_if<providers::ImagePart>(&part)) target = &image->image_url;
      if (!target) continue;
      if (auto rewritten = resolve_image_attachment_refs(*target, known)) *target = std::move(*rewritten);
    }
  }
  extract_interpreter_links(final_parts, history);
}

}  // namespace zarvo::runtime::streaming
