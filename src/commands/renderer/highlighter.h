#pragma once
// Syntax highlighting of code lines: the themes, the grammar looked up by a
// fence's language, and a line highlighter that carries its parse state from
// one line to the next.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zarvo::commands::renderer {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Style {
  Rgb foreground;
  bool bold = false, italic = false, underline = false;
  bool operator==(const Style&) const = default;
};

// A run of one line with one style; `text` points into the highlighted line.
struct Region {
  Style style;
  std::string_view text;
};

class Theme {
 public:
  struct Rule {
    std::vector<std::vector<std::string>> selectors;  // each selector: scopes from outer to inner
    std::optional<Rgb> foreground;
    std::optional<std::string> font_style;
  };
  std::string name;
  std::optional<Rgb> background;
  Style base;
  std::vector<Rule> rules;

  // The style of a token whose scopes are `scopes` (outermost first).
  Style style_for(std::span<const std::string_view> scopes) const;
};

// The theme of exactly `name` (case-sensitive), or null. The set is parsed
// once per process.
const Theme* find_theme(std::string_view name);
// "<pre style="background-color:#rrggbb;">" and a line feed (white without a
// theme background).
std::string theme_start_snippet(const Theme& theme);

class Grammar;
struct GrammarStack;
struct GrowingLine;
class ScopeNames;
struct LineToken;

// The grammar for a fence token: a file extension first, then a grammar name,
// both without regard to ASCII case; null means plain text.
const Grammar* find_grammar(std::string_view token);

// Highlights the lines of one block in order. Copies are independent, so a
// copy can run ahead over an unfinished line without moving the original.
class LineHighlighter {
 public:
  // A longer line (its line feed aside) is not highlighted: it fails as a
  // line the grammar gives up on does, and so shows as plain code. The
  // grammars take about 1 to 10 ms a kilobyte, more past 16 KB; up to this,
  // which holds the long lines of ordinary answers (generated CSS, SQL, data
  // literals), a line costs at most about a tenth of a second, while a
  // minified bundle or encoded data on one line would take seconds.
  static constexpr std::size_t MAX_HIGHLIGHTED_LINE = 20 * 1024;

  LineHighlighter(const Grammar* grammar, const Theme& theme);
  // The regions of `line` (which may end with its line feed), or the reason
  // highlighting failed.
  std::expected<std::vector<Region>, std::string> highlight(std::string_view line);
  // The regions of `line`; when the grammar fails on it (a pattern ran out of
  // its backtracking budget), the whole line as one run of the theme's base
  // style, so it shows as plain code. The parse state then stays as it was.
  std::vector<Region> highlight_or_plain(std::string_view line);
  // The regions of an unfinished line that grows from call to call, taken up
  // near where the last call's text ended (its state is `growing`): they
  // start at `from`. `finish` once the line is whole: the parse state then
  // moves on past it, as `highlight` would.
  std::expected<std::vector<Region>, std::string> highlight_growing(std::string_view line, GrowingLine& growing,
                                                                    bool finish, std::size_t& from);
  const Style& base_style() const { return theme_->base; }
  bool has_grammar() const { return grammar_ != nullptr; }

 private:
  // Looked up by a token's scope list without making a vector of it.
  struct ScopesHash {
    using is_transparent = void;
    std::size_t operator()(std::span<const std::string_view> scopes) const;
  };
  struct ScopesEqual {
    using is_transparent = void;
    bool operator()(std::span<const std::string_view> a, std::span<const std::string_view> b) const;
  };

  static std::expected<void, std::string> within_length(std::string_view line);
  std::vector<Region> regions_of(std::string_view line, const std::vector<LineToken>& tokens);
  const Style& style_for(std::span<const std::string_view> scopes);

  const Grammar* grammar_;
  const Theme* theme_;
  // The names the grammar built from this block's text; the parse state and
  // the remembered styles point into them.
  std::shared_ptr<ScopeNames> names_;
  std::shared_ptr<const GrammarStack> stack_;
  // A block's tokens come in few scope stacks, and matching one against every
  // rule of the theme costs more than the rest of a token's work. The scope
  // names are the grammar's, which outlives the highlighter, or in `names_`.
  std::unordered_map<std::vector<std::string_view>, Style, ScopesHash, ScopesEqual> styles_;
};

// The HTML of the bytes [start, end) of a highlighted line: one span with the
// foreground colour per region part, text escaped.
void append_highlighted_range(std::string& out, const std::vector<Region>& regions, std::size_t start,
                              std::size_t end);
// The whole line as inline-styled spans (colour and font style).
void append_styled_line(std::string& out, const std::vector<Region>& regions);

}  // namespace zarvo::commands::renderer
