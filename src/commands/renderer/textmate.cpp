#include "commands/renderer/textmate.h"

#include "commands/renderer/highlighter.h"

namespace zarvo::commands::renderer {

class Grammar {};
struct GrammarStack {};

const Grammar* find_grammar(std::string_view) { return nullptr; }

std::shared_ptr<const GrammarStack> initial_stack(const Grammar&) { return nullptr; }

std::expected<LineTokens, std::string> tokenize_line(const Grammar&, const std::shared_ptr<const GrammarStack>& stack,
                                                     std::string_view line) {
  LineTokens out;
  out.tokens.push_back({0, line.size(), {}});
  out.stack = stack;
  return out;
}

}  // namespace zarvo::commands::renderer
