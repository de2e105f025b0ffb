/*
 * Turns a fence's info string into a type, title and optional id, then wraps the fence's content
 * in a collapsed HTML container. The type drives nearly every choice in the container: icon, title
 * prefix, extra attributes, and whether the content goes out as markup or as escaped text. Whether
 * the block still runs is worked out from the type, the title and the thinking marker in the
 * content, so that test has to see the content before the marker is stripped from it.
 */
#include "commands/renderer/custom_block.h"

#include "commands/renderer/html_text.h"
#include "util/base64.h"
#include "util/text.h"

namespace zarvo::commands::renderer {

namespace {

// The spin is animated inside the SVG itself, so it needs no stylesheet rule. Like the other icons
// it strokes with currentColor and so takes the text colour of the element around it.
constexpr std::string_view SPINNER_ICON =
    "<svg class=\"spinner-icon\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.5\">"
    "<circle cx=\"12\" cy=\"12\" r=\"8\" stroke-opacity=\"0.25\"></circle>"
    "<path d=\"M12 4a8 8 0 0 1 8 8\" stroke-opacity=\"0.75\" stroke-dasharray=\"20 20\" stroke-dashoffset=\"20\">"
    "<animateTransform attributeName=\"transform\" type=\"rotate\" from=\"0 12 12\" to=\"360 12 12\" dur=\"1s\" "
    "repeatCount=\"indefinite\"></animateTransform></path></svg>";

constexpr std::string_view MEMORY_ICON =
    "<svg class=\"memory-icon\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"1\">"
    "<path d=\"M3 6c2-1.5 5-1.5 9 0v13c-4-1.5-7-1.5-9 0z\"></path>"
    "<path d=\"M21 6c-2-1.5-5-1.5-9 0v13c4-1.5 7-1.5 9 0z\"></path>"
    "<path d=\"M3 6v13\"></path><path d=\"M12 6v13\"></path><path d=\"M21 6v13\"></path></svg>";

constexpr std::string_view CODE_ICON =
    "<svg class=\"import-icon\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"1.25\">"
    "<polyline points=\"16 18 22 12 16 6\"></polyline><polyline points=\"8 6 2 12 8 18\"></polyline>"
    "<path d=\"M14 4l-4 16\"></path></svg>";

constexpr std::string_view PERSON_ICON =
    "<svg class=\"import-icon\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"1.25\">"
    "<circle cx=\"12\" cy=\"8\" r=\"4\"></circle><path d=\"M4 21c0-4.4 3.6-8 8-8s8 3.6 8 8\"></path></svg>";

constexpr std::string_view ACTION_BUTTONS =
    "<div class=\"block-action-buttons\">"
    "<button type=\"button\" class=\"block-copy-prompt-btn\" data-action=\"copy-prompt\" "
    "aria-label=\"Copy prompt to clipboard\">"
    "<svg width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\">"
    "<rect x=\"9\" y=\"9\" width=\"13\" height=\"13\" rx=\"2\" ry=\"2\"></rect>"
    "<path d=\"M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1\"></path></svg></button>"
    "<button type=\"button\" class=\"block-install-btn\" data-action=\"install\" "
    "aria-label=\"Install to your collection\">Install</button></div>";

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The type is asked first: a tool-request runs and a tool-response does not, whatever their title
// or marker say. For the rest, a case-sensitive word anywhere in the title or the marker in the
// content decides. `content` must therefore still hold its markers.
bool is_running(const CustomFence& fence, std::string_view content) {
  const std::string& type = fence.type;
  const std::string& title = fence.title;
  bool marker = contains(content, THINKING_MARKER);
  if (type == "tool-request") return true;
  if (type == "tool-response") return false;
  if (type == "tool-orchestration") return contains(title, "Running") || contains(title, "Confirmation Required") || marker;
  if (type == "image-prompt") {
    // An image prompt with nothing but white space in it counts as running, even when its title
    // has none of the words, because its text has yet to arrive.
    return contains(title, "Crafting") || contains(title, "Generating") || contains(title, "Running") || marker ||
           util::trim_unicode(content).empty();
  }
  return contains(title, "Running") || marker;
}

// Copies the stretches between matches in one pass: "aXbX" without "X" gives "a", then "b", then
// an empty tail. `needle` must not be empty, since `from` would then stop advancing and the loop
// would not end.
std::string remove_all(std::string_view text, std::string_view needle) {
  std::string out;
  std::size_t from = 0, at;
  while ((at = text.find(needle, from)) != std::string_view::npos) {
    out.append(text.substr(from, at - from));
    from = at + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

// "block:tool-request|Running: ls|a|b" gives the type "tool-request", the title "Running: ls" and
// the id "a|b": the first two bars split, and later ones stay in the id. Without bars the whole
// rest is the type.
std::optional<CustomFence> parse_custom_fence(std::string_view info) {
  if (!info.starts_with("block:")) return std::nullopt;
  std::string_view rest = info.substr(6);
  std::string_view parts[3];
  std::size_t count = 0;
  // Stopping at two splits leaves room in `parts` for the remainder, which is stored after the
  // loop as the last part.
  while (count < 2) {
    std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) break;
    parts[count++] = rest.substr(0, bar);
    rest = rest.substr(bar + 1);
  }
  parts[count++] = rest;
  CustomFence fence;
  fence.type = std::string(util::trim_unicode(parts[0]));
  // Tested after trimming, so "block: |title" is refused as well.
  if (fence.type.empty()) return std::nullopt;
  if (count > 1) fence.title = std::string(util::trim_unicode(parts[1]));
  if (count > 2) {
    std::string_view id = util::trim_unicode(parts[2]);
    // A blank third part leaves the id unset, so callers see "block:a|b|" just as they see
    // "block:a|b".
    if (!id.empty()) fence.id = std::string(id);
  }
  return fence;
}

// The id written to the page is the `id` argument; `fence.id` is not read here, so a caller that
// wants the fence's own id has to pass it on.
std::string custom_block_container(const CustomFence& fence, const std::string& id, std::string_view content) {
  const std::string& type = fence.type;
  bool raw = type == "snippet" || type == "assistant";
  // Uses `content`, not `cleaned`: once the marker is removed, a block that only the marker shows
  // as running would read as completed.
  bool running = is_running(fence, content);
  std::string cleaned = remove_all(content, THINKING_MARKER);

  // The order of the tests matters. Memory blocks keep their icon while running, and tool, remote
  // and image-prompt blocks get an empty icon span even then; the spinner is left for running
  // blocks of the remaining types.
  std::string_view icon;
  if (type == "snippet") icon = CODE_ICON;
  else if (type == "assistant") icon = PERSON_ICON;
  else if (type.starts_with("memory-") || type == "memories-added") icon = MEMORY_ICON;
  else if (type.starts_with("tool-") || type.starts_with("remote-") || type == "image-prompt") icon = {};
  else if (running) icon = SPINNER_ICON;

  // The prefix joins the plain title here, and the whole is escaped once when it goes into the
  // header. Escaping it here too would show entities to the reader.
  std::string title = type == "snippet" ? "Skill: " + fence.title
                      : type == "assistant" ? "Assistant: " + fence.title
                                            : fence.title;
  std::string header;
  header += std::string(raw ? "  " : "") + "<button class=\"block-header\" aria-expanded=\"false\">\n";
  header += "    <span class=\"block-icon\">\n      ";
  header += icon;
  header += "\n    </span>\n    <div class=\"flex-1 min-w-0\">\n      <div class=\"block-title\">";
  header += escape_html_attribute(title);
  header += "</div>\n      <div class=\"text-xs opacity-60\">\n        <span class=\"block-status\">";
  header += running ? "Running..." : "Completed";
  header +=
      "</span>\n        <span class=\"block-summary\" style=\"display:none;\">Click to expand</span>\n      "
      "</div>\n    </div>\n    <svg class=\"block-chevron\" viewBox=\"0 0 24 24\" fill=\"none\" "
      "stroke=\"currentColor\" stroke-width=\"2\" aria-hidden=\"true\">\n      <polyline points=\"6 9 12 15 18 "
      "9\"></polyline>\n    </svg>\n  </button>";
  // The copy and install buttons sit beside the header button inside a wrapper, because HTML does
  // not allow a button within a button.
  if (raw) {
    header = "<div class=\"block-header-wrapper\">\n" + header + "\n  " + std::string(ACTION_BUTTONS) + "\n</div>";
  }

  std::string content_html;
  if (raw) {
    content_html =
        "<pre style=\"margin: 0; padding: 0.75rem; background: transparent; border: none; white-space: pre-wrap; "
        "word-wrap: break-word; font-family: 'SF Mono', Monaco, 'Roboto Mono', monospace; font-size: 0.875rem; "
        "line-height: 1.5; color: inherit;\">" +
        escape_html_attribute(cleaned) + "</pre>";
  } else {
    // Goes out without escaping, so for these types `content` must already be finished HTML.
    content_html = cleaned;
  }

  std::string attributes = " data-block-id=\"" + escape_html_attribute(id) + "\"";
  // Carries the exact text, less the markers, for scripts on the page. Base64 keeps line feeds and
  // quotes from disturbing the attribute.
  if (raw) attributes += " data-raw-content=\"" + util::base64_encode(cleaned) + "\"";
  if (type == "tool-orchestration") {
    const std::string& t = fence.title;
    // The first word found wins, so "Running Error check" is "executing". The title alone is
    // looked at; the marker plays no part.
    std::string_view status = contains(t, "Running")                 ? "executing"
                              : contains(t, "Confirmation Required") ? "awaiting-confirmation"
                              : contains(t, "Success")               ? "completed"
                              : contains(t, "Error")                 ? "error"
                                                                     : "executing";
    attributes += " data-status=\"" + std::string(status) + "\"";
  }
  std::string escaped_type = escape_html_attribute(type);
  // The block starts closed in several places at once: this class, the header's aria-expanded and
  // the content's class and zero max-height. Change them together.
  std::string out = "<div class=\"block-container " + escaped_type + (running ? " is-thinking" : "") +
                    " is-collapsed\" data-type=\"" + escaped_type + "\" data-block-type=\"" + escaped_type + "\"" +
                    attributes + ">\n";
  out += "  " + header + "\n";
  out += "  <div class=\"block-content collapsed\" style=\"max-height: 0px;\">\n";
  out += "    <div class=\"prose prose-zinc dark:prose-invert max-w-none\">" + content_html + "</div>\n";
  out += "  </div>\n</div>";
  return out;
}

}  // namespace zarvo::commands::renderer
