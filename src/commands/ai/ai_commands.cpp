/*
 * Binds the AI command names to their handlers and implements the two token-counting commands.
 * Both counting commands read their arguments, stop at the first failure, pass messages and model
 * to count_message_tokens with the app's runtime, and let answer_count turn the outcome into a
 * command result.
 */
#include "commands/ai/ai_commands.h"

#include "commands/ai/chat_commands.h"
#include "commands/ai/command_args.h"
#include "commands/ai/embeddings.h"
#include "commands/ai/speech.h"
#include "commands/ai/token_counting.h"
#include "framework/app_handle.h"
#include "framework/args.h"

namespace zarvo::commands::ai {

namespace {

using framework::CommandResult;
using framework::Invocation;

CommandResult answer_count(std::expected<std::uint64_t, std::string> total) {
  if (!total) return framework::fail(std::move(total.error()));
  return framework::ok_value(*total);
}

CommandResult count_tokens_command(Invocation& call) {
  auto args = read_count_tokens_args(call);
  if (!args) return framework::fail(std::move(args.error()));
  return answer_count(count_message_tokens(call.app->runtime(), std::move(args->messages), std::move(args->model)));
}

// The provider and key are accepted and ignored: counting is local.
CommandResult count_tokens_unified_command(Invocation& call) {
  framework::ArgReader a(call);
  auto messages = a.required<std::vector<json::Json>>("messages");
  auto model = a.required<std::string>("model");
  a.optional<std::string>("provider");
  a.optional<std::string>("apiKey");
  // One check covers the reads above, so messages and model must not be used before it. The two
  // optional reads drop their values but still go through the same reader.
  if (!a) return a.failure();
  return answer_count(count_message_tokens(call.app->runtime(), std::move(messages), std::move(model)));
}

}  // namespace

// The counting commands and cancel_embeddings use set_handler; the other five use
// set_outsider_handler. A new command has to pick the matching kind as well as a name.
void register_ai_commands(framework::CommandRouter& router) {
  router.set_handler("count_tokens", count_tokens_command);
  router.set_handler("count_tokens_unified", count_tokens_unified_command);
  router.set_outsider_handler("chat_completion", chat_completion_command);
  router.set_outsider_handler("generate_structured_output", generate_structured_output_command);
  router.set_outsider_handler("create_embedding", create_embedding_command);
  router.set_outsider_handler("create_embeddings", create_embeddings_command);
  router.set_handler("cancel_embeddings", cancel_embeddings_command);
  router.set_outsider_handler("speak", speak_command);
}

}  // namespace zarvo::commands::ai
