#pragma once
// The TextMate grammar engine behind the line highlighter: grammars loaded
// from their JSON form, and tokenizing one line from the rule stack the line
// before left.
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
// Fails with the line's text when a pattern exceeds its search limits.
std::expected<LineTokens, std::string> tokenize_line(const Grammar& grammar,
                                                     const std::shared_ptr<const GrammarStack>& stack,
                                                     std::string_view line);

}  // namespace zarvo::commands::renderer
