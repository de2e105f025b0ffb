/*
 * Turns lines of code into styled regions and writes those as HTML spans. Themes are read from
 * embedded JSON at the first lookup and kept for the whole process. A LineHighlighter tokenizes
 * each line from the parse stack the previous one left, so the lines of a block must come in
 * order. Each token's scope list is then matched against the theme, with the answers remembered,
 * and neighbouring tokens of one style are joined. Regions point into the caller's line, which has
 * to outlive them.
 */
#include "commands/renderer/highlighter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "commands/renderer/html_text.h"
#include "commands/renderer/textmate.h"
#include "json/json.h"
#include "util/text.h"

namespace zarvo::commands::renderer {

extern const std::string_view THEME_INSPIRED_GITHUB_JSON;
extern const std::string_view THEME_BASE16_OCEAN_DARK_JSON;

namespace {

// Takes the six digits after "#" and ignores what follows, so "#11223380" gives 0x11, 0x22, 0x33.
// Other shapes give no colour, but the digits themselves must be hexadecimal: stoul throws on a
// pair such as "zz".
std::optional<Rgb> parse_colour(const json::Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() < 7 || text[0] != '#') return std::nullopt;
  auto hex = [&](std::size_t at) { return static_cast<std::uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)); };
  return Rgb{hex(1), hex(3), hex(5)};
}

Theme parse_theme(std::string_view text) {
  auto doc = json::parse(text);
  Theme theme;
  if (!doc) return theme;  // the embedded themes are ours; a parse failure is caught by the tests
  theme.name = doc->value("name", "");
  for (const auto& entry : (*doc)["settings"]) {
    const auto& settings = entry["settings"];
    // An entry without a scope holds the theme's defaults and makes no rule. A missing foreground
    // leaves the base colour as it was, which is black at the start.
    if (!entry.contains("scope")) {
      theme.background = parse_colour(settings.value("background", json::Json()));
      if (auto fg = parse_colour(settings.value("foreground", json::Json()))) theme.base.foreground = *fg;
      continue;
    }
    Theme::Rule rule;
    std::string scope = entry["scope"].get<std::string>();
    std::size_t start = 0;
    // Commas separate selectors and spaces separate the names within one: "a b, c" gives {a, b}
    // and {c}. The `<=` lets a trailing comma produce one last empty part, which is dropped below
    // along with other empty paths.
    while (start <= scope.size()) {
      std::size_t comma = scope.find(',', start);
      std::string part = scope.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      std::vector<std::string> path;
      std::size_t p = 0;
      while (p < part.size()) {
        std::size_t q = part.find(' ', p);
        if (q == std::string::npos) q = part.size();
        if (q > p) path.push_back(part.substr(p, q - p));
        p = q + 1;
      }
      if (!path.empty()) rule.selectors.push_back(std::move(path));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    rule.foreground = parse_colour(settings.value("foreground", json::Json()));
    // A fontStyle that is present is kept even if it names no known style: such a rule still
    // clears bold, italic and underline in `style_for`, while a rule without the key leaves them
    // alone.
    if (settings.contains("fontStyle")) rule.font_style = settings["fontStyle"].get<std::string>();
    theme.rules.push_back(std::move(rule));
  }
  return theme;
}

// The static is filled once, even when threads race to the first call, and not changed afterwards,
// so pointers to its themes stay good. `std::less<>` allows lookup by string_view without building
// a string.
const std::map<std::string, Theme, std::less<>>& theme_set() {
  static const auto themes = [] {
    std::map<std::string, Theme, std::less<>> set;
    for (auto text : {THEME_INSPIRED_GITHUB_JSON, THEME_BASE16_OCEAN_DARK_JSON}) {
      Theme theme = parse_theme(text);
      // The pair builds its key before its value, so the name is copied before the theme is moved
      // from.
      set.emplace(theme.name, std::move(theme));
    }
    return set;
  }();
  return themes;
}

// A selector matches whole dotted parts: "string" fits "string" and "string.quoted" but not
// "strings".
bool scope_matches(std::string_view selector, std::string_view scope) {
  return scope.starts_with(selector) && (scope.size() == selector.size() || scope[selector.size()] == '.');
}

// Matches a selector path against the scope stack; the score ranks how deep
// and how specific the innermost part matched (higher wins).
std::optional<std::size_t> selector_score(const std::vector<std::string>& path,
                                          std::span<const std::string_view> scopes) {
  if (path.empty() || scopes.empty()) return std::nullopt;
  // Both lists are walked from the inside out, and `si` is shared by all names, so each outer name
  // must match further out than the one before it; scopes in between may be skipped.
  std::size_t si = scopes.size();
  std::size_t score = 0;
  for (std::size_t pi = path.size(); pi-- > 0;) {
    bool found = false;
    while (si > 0) {
      --si;
      if (scope_matches(path[pi], scopes[si])) {
        // Only the selector's last name scores. With the scopes source.js, string.quoted,
        // punctuation.begin, the selector "string punctuation" gives 3 * 1000 + 11 = 3011 and
        // "string" gives 2 * 1000 + 6 = 2006. Depth thus outweighs name length as long as names
        // stay under 1000 bytes.
        if (pi == path.size() - 1) score = (si + 1) * 1000 + path[pi].size();
        found = true;
        break;
      }
      if (pi == path.size() - 1) continue;
    }
    if (!found) return std::nullopt;
  }
  return score;
}

// `#rrggbb`, lower case: written per run of a highlighted line, where
// formatting it took a good share of the line's HTML time.
void append_colour(std::string& out, const Rgb& c) {
  out += '#';
  for (std::uint8_t v : {c.r, c.g, c.b}) util::append_hex_byte(out, v);
}

}  // namespace

// Colour and font style are settled separately, so they may come from different rules: a rule
// scoring 3011 that has just a colour leaves the font style to one scoring 2006. A rule counts
// with its best selector. The stored bests are scores plus one, which keeps zero for "nothing
// yet".
Style Theme::style_for(std::span<const std::string_view> scopes) const {
  Style style = base;
  std::size_t best_fg = 0, best_font = 0;
  for (const auto& rule : rules) {
    std::optional<std::size_t> best;
    for (const auto& path : rule.selectors) {
      auto s = selector_score(path, scopes);
      if (s && (!best || *s > *best)) best = s;
    }
    if (!best) continue;
    // Later rules win ties, as in the theme's own order.
    if (rule.foreground && *best + 1 > best_fg) {
      style.foreground = *rule.foreground;
      best_fg = *best + 1;
    }
    if (rule.font_style && *best + 1 > best_font) {
      const std::string& fs = *rule.font_style;
      // All three flags are set together, so a winning "italic" also switches off a bold set
      // earlier.
      style.bold = fs.find("bold") != std::string::npos;
      style.italic = fs.find("italic") != std::string::npos;
      style.underline = fs.find("underline") != std::string::npos;
      best_font = *best + 1;
    }
  }
  return style;
}

const Theme* find_theme(std::string_view name) {
  const auto& set = theme_set();
  auto it = set.find(name);
  return it == set.end() ? nullptr : &it->second;
}

// The pre element is left open for the caller to close after the lines.
std::string theme_start_snippet(const Theme& theme) {
  Rgb bg = theme.background.value_or(Rgb{0xff, 0xff, 0xff});
  return fmt::format("<pre style=\"background-color:#{:02x}{:02x}{:02x};\">\n", bg.r, bg.g, bg.b);
}

// The theme is kept by address and must outlive the highlighter. Copies share `names_`, so names
// their stacks and styles point to live until the last copy is gone. Without a grammar the stack
// is null and is not used.
LineHighlighter::LineHighlighter(const Grammar* grammar, const Theme& theme)
    : grammar_(grammar),
      theme_(&theme),
      names_(std::make_shared<ScopeNames>()),
      stack_(grammar ? initial_stack(*grammar) : nullptr) {}

// One final line feed is not counted: 20480 bytes plus a line feed pass, 20481 bytes fail.
std::expected<void, std::string> LineHighlighter::within_length(std::string_view line) {
  std::size_t length = line.size() - (line.ends_with('\n') ? 1 : 0);
  if (length <= MAX_HIGHLIGHTED_LINE) return {};
  return std::unexpected(fmt::format("line of {} bytes is longer than the {} highlighted", length, MAX_HIGHLIGHTED_LINE));
}

std::size_t LineHighlighter::ScopesHash::operator()(std::span<const std::string_view> scopes) const {
  // Looked up for most tokens of a line, where hashing every byte of every
  // name took a good share of styling it. The lists of one block differ
  // in a name's length or in its first or last bytes (".begin" and ".end",
  // the language's suffix) nearly always; those that do not are told apart
  // by comparing them.
  std::size_t h = scopes.size();
  for (std::string_view scope : scopes) {
    std::uint64_t head = 0, tail = 0;
    // Reads up to eight bytes from each end, overlapping in short names: "source.js" gives
    // "source.j" and "ource.js". The check for zero keeps memcpy away from the possibly null
    // pointer of an empty view.
    const std::size_t n = std::min<std::size_t>(scope.size(), sizeof head);
    if (n > 0) {
      std::memcpy(&head, scope.data(), n);
      std::memcpy(&tail, scope.data() + scope.size() - n, n);
    }
    h = (h ^ scope.size() ^ head ^ (tail * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull;
    // Multiplying carries differences only towards the high bits; the shift brings them back down
    // to the low ones.
    h ^= h >> 29;
  }
  return h;
}

bool LineHighlighter::ScopesEqual::operator()(std::span<const std::string_view> a,
                                              std::span<const std::string_view> b) const {
  return same_scopes(a, b);
}

// A vector of the scopes is made just on a miss. The returned reference stays valid while the map
// grows, since unordered_map does not move its elements on a rehash; `regions_of` relies on that
// when it keeps pointers to styles.
const Style& LineHighlighter::style_for(std::span<const std::string_view> scopes) {
  auto it = styles_.find(scopes);
  if (it == styles_.end()) {
    it = styles_.emplace(std::vector<std::string_view>(scopes.begin(), scopes.end()), theme_->style_for(scopes)).first;
  }
  return it->second;
}

std::vector<Region> LineHighlighter::regions_of(std::string_view line, const std::vector<LineToken>& tokens) {
  std::vector<Region> regions;
  regions.reserve(tokens.size());
  // Tokens with one scope list share it (the tokenizer keeps a list for
  // each a line takes turns among): their style is the same, found by the
  // list's address instead of by hashing its names, for as many lists as
  // a line's statements go through.
  struct Styled {
    const std::string_view* scopes = nullptr;
    std::size_t size = 0;
    const Style* style = nullptr;
  };
  constexpr int SLOT_BITS = 6;
  // A table of 64 slots, local to the call because a list's address identifies it only while
  // `tokens` is alive.
  std::array<Styled, std::size_t{1} << SLOT_BITS> kept{};
  for (const auto& token : tokens) {
    const auto address = reinterpret_cast<std::uintptr_t>(token.scopes.data()) ^ token.scopes.size();
    Styled& slot = kept[static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ull) >> (64 - SLOT_BITS))];
    // The hash merely picks the slot, so address and size are compared in full. Two lists that
    // share a slot push each other out, which costs another lookup in `styles_` but does not
    // change the result.
    if (!slot.style || slot.scopes != token.scopes.data() || slot.size != token.scopes.size()) {
      slot = {token.scopes.data(), token.scopes.size(), &style_for(token.scopes)};
    }
    const Style& style = *slot.style;
    std::string_view text = line.substr(token.start, token.end - token.start);
    // Tokens join only if the text also follows on directly: [0,3) and [3,4) of one style become a
    // single region of four bytes.
    if (!regions.empty() && regions.back().style == style &&
        regions.back().text.data() + regions.back().text.size() == text.data()) {
      regions.back().text = std::string_view(regions.back().text.data(), regions.back().text.size() + text.size());
    } else if (!text.empty()) {
      regions.push_back({style, text});
    }
  }
  return regions;
}

std::expected<std::vector<Region>, std::string> LineHighlighter::highlight(std::string_view line) {
  // Plain text takes this way out before the length check, so its lines may be of any length.
  if (!grammar_) {
    std::vector<Region> regions;
    if (!line.empty()) regions.push_back({theme_->base, line});
    return regions;
  }
  if (auto too_long = within_length(line); !too_long) return std::unexpected(std::move(too_long.error()));
  ScopeNamesInUse in_use(*names_);
  auto tokens = tokenize_line(*grammar_, stack_, line);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  std::vector<Region> regions = regions_of(line, tokens->tokens);
  // Comes after the failure returns, so a line that fails leaves the stack for the next one
  // untouched.
  stack_ = std::move(tokens->stack);
  return regions;
}

std::expected<std::vector<Region>, std::string> LineHighlighter::highlight_growing(std::string_view line,
                                                                                   GrowingLine& growing, bool finish,
                                                                                   std::size_t& from) {
  // Set before anything can return, so that without a grammar the regions rightly count from the
  // line's start.
  from = 0;
  if (!grammar_) return highlight(line);
  if (auto too_long = within_length(line); !too_long) return std::unexpected(std::move(too_long.error()));
  ScopeNamesInUse in_use(*names_);
  auto tokens = tokenize_growing_line(*grammar_, stack_, line, growing);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  from = tokens->from;
  std::vector<Region> regions = regions_of(line, tokens->tokens);
  // Until the line is whole, `stack_` has to remain the state at its beginning, because the next
  // call passes the same line again with more text.
  if (finish) stack_ = std::move(tokens->stack);
  return regions;
}

std::vector<Region> LineHighlighter::highlight_or_plain(std::string_view line) {
  auto regions = highlight(line);
  if (regions) return std::move(*regions);
  std::vector<Region> plain;
  if (!line.empty()) plain.push_back({theme_->base, line});
  return plain;
}

// Offsets are counted by adding up region lengths, so they are relative to the first region's
// start and assume no gaps. With the regions "int" and " x", the range [2,4) writes "t" and " " in
// a span each; regions outside the range write nothing.
void append_highlighted_range(std::string& out, const std::vector<Region>& regions, std::size_t start,
                              std::size_t end) {
  std::size_t offset = 0;
  for (const auto& region : regions) {
    std::size_t r_begin = offset, r_end = offset + region.text.size();
    offset = r_end;
    std::size_t b = std::max(r_begin, start), e = std::min(r_end, end);
    if (b >= e) continue;
    out += "<span style=\"color:";
    append_colour(out, region.style.foreground);
    out += "\">";
    append_escaped_html(out, region.text.substr(b - r_begin, e - b));
    out += "</span>";
  }
}

void append_styled_line(std::string& out, const std::vector<Region>& regions) {
  for (const auto& region : regions) {
    const Style& s = region.style;
    out += "<span style=\"color:";
    append_colour(out, s.foreground);
    out += ';';
    if (s.bold) out += "font-weight:bold;";
    if (s.italic) out += "font-style:italic;";
    if (s.underline) out += "text-decoration:underline;";
    out += "\">";
    append_escaped_html(out, region.text);
    out += "</span>";
  }
}

}  // namespace zarvo::commands::renderer
