#pragma once
// The TextMate grammar engine behind the line highlighter: grammars loaded
// from their JSON form, and tokenizing one line from the rule stack the line
// before left. Patterns run on Oniguruma under retry limits, so a pattern
// that backtracks without end fails the line instead of hanging it.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::commands::renderer {

class Grammar;
struct GrammarStack;

struct LineToken {
  std::size_t start = 0, end = 0;
  std::vector<std::string_view> scopes;  // outermost first; views into the grammar
};

struct LineTokens {
  std::vector<LineToken> tokens;
  std::shared_ptr<const GrammarStack> stack;  // the state for the next line
};

std::shared_ptr<const GrammarStack> initial_stack(const Grammar& grammar);
// Fails with the reason when a pattern exceeds its search limits.
std::expected<LineTokens, std::string> tokenize_line(const Grammar& grammar,
                                                     const std::shared_ptr<const GrammarStack>& stack,
                                                     std::string_view line);

// Adds a grammar (its JSON text) under `tokens` (names and extensions the
// fence language is matched against, without regard to ASCII case). The
// built-in grammars are added this way on first use.
std::expected<const Grammar*, std::string> register_grammar(std::string_view json_text,
                                                            const std::vector<std::string>& tokens);

}  // namespace zarvo::commands::renderer
