/*
 * Sends a chat request to a model provider and waits for the answer, which goes back either as
 * plain text or as parsed JSON. Both handlers take the same path: read the arguments, find the
 * provider kind from the mode, derive the thinking settings, build the provider call, pick an
 * adapter and block on its result. Each holds a cancellation registration in the global registry
 * while the call runs, under the key that is also given to the provider call. A failure at any of
 * these steps returns early as a failed command result carrying the message.
 */
#include "commands/ai/chat_commands.h"

#include <cstdio>

#include <fmt/format.h>

#include "commands/agent/providers/cancellation_registry.h"
#include "commands/ai/ai_logging.h"
#include "commands/ai/provider_call.h"
#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "logger/logger.h"
#include "util/text.h"

namespace zarvo::commands::ai {

namespace {

using logger::LogType;

std::string cut_chars(std::string_view text, std::size_t n) { return util::truncate_chars_with_ellipsis(text, n); }

// The whole message goes into the title of the entry, so callers cut long texts before formatting
// them.
void dev_log(dev_logger::DevLogLevel level, std::string title) {
  dev_logger::push_dev_log(level, dev_logger::DevLogCategory::Provider, std::move(title));
}

}  // namespace

framework::CommandResult chat_completion_command(framework::Invocation& call) {
  auto parsed = read_chat_completion_args(call);
  if (!parsed) return framework::fail(std::move(parsed.error()));
  // This refers into `parsed`, which therefore has to stay alive and unmoved until the end of the
  // function.
  const ChatCompletionArgs& args = *parsed;
  const std::string request_id_debug = debug_optional(args.request_id);

  logger::log_info(LogType::Chat, "Starting chat completion",
                   fmt::format("mode: {}, model: {}, stream: {}, conversation_id: {}, request_id: {}", args.mode,
                               args.model, args.stream, args.conversation_id, request_id_debug));
  // Only the logging depends on this test; the provider itself is chosen from the mode further
  // down.
  if (args.mode == "custom" || args.mode == "anthropic") {
    logger::log_debug(LogType::Chat, "Anthropic or Custom config",
                      fmt::format("Stream: {}, Model: {}", args.stream, args.model));
    if (!args.thinking) logger::log_debug(LogType::Chat, "No thinking config provided");
    else logger::log_debug(LogType::Chat, "Thinking config provided", json::dump(*args.thinking));
  }

  // The same id names the cancellation token and goes into the provider call, so it is computed
  // once.
  const std::string key_id = request_key_of(args);
  providers::CancellationKey key{providers::cancel_kind_chat_completion, key_id};
  // Removes only its own token when the call ends, so that a newer call under
  // the same key stays cancellable.
  providers::CancellationRegistration registration(providers::CancellationRegistry::global(), key);
  logger::log_info(LogType::Chat,
                   fmt::format("[CANCEL_DEBUG] Created cancellation token for key: {}", cancellation_key_text(key)));

  // The token is already registered at this point, so a mode without a provider kind returns
  // through the registration's destructor.
  auto kind = provider_kind_for_mode(args.mode);
  if (!kind) return framework::fail(std::move(kind.error()));

  // Derived first because both the config and the request are built from it.
  ThinkingSettings thinking = derive_thinking(args.thinking, args.reasoning_effort);
  providers::ProviderConfig config = provider_config_from(args, thinking, args.stream);
  providers::ProviderRequest request = provider_request_from(args, thinking);

  std::string prompt_text;
  // The text is only for the log, so an exception while dumping the messages leaves it empty and
  // the request still goes on.
  try {
    prompt_text = json::Json(request.messages).dump(2);
  } catch (const std::exception&) {
    prompt_text.clear();
  }
  logger::log_info(LogType::Prompt, fmt::format("{} prompt", args.request_type.value_or("chat")), prompt_text);
  // Flushing here gets the prompt out before the provider call blocks. A failed flush is reported
  // on stderr and does not stop the request.
  if (auto flushed = logger::flush_logger(); !flushed) {
    std::fprintf(stderr, "Failed to flush prompt log: %s\n", flushed.error().c_str());
  }
  std::printf("🎯 [CHAT_COMPLETION] Using UNIFIED adapter system (mode: %s)\n", args.mode.c_str());
  std::fflush(stdout);

  providers::ProviderCallConfig provider_call = build_provider_call(request, config, key_id);
  // The adapter has to be chosen while `provider_call` is still whole, because `execute` below is
  // given it by move.
  const providers::ModelProvider& adapter = choose_adapter(*kind, provider_call);
  logger::log_info(LogType::Chat, "Provider initialized", fmt::format("provider_kind: {}", provider_kind_name(*kind)));

  TimedLogOperation timed(LogType::Performance, "chat_completion",
                          fmt::format("model: {}, conversation_id: {}, request_id: {}", args.model,
                                      args.conversation_id, request_id_debug));
  // Blocks this handler until the provider finishes, fails or is cancelled through the token.
  // `call.app` is dereferenced, so it must not be null.
  auto result = adapter.execute(std::move(provider_call), *call.app, registration.token(), nullptr).await();

  // Written as soon as the call has returned, whether it succeeded or not; the outcome is examined
  // below.
  logger::log_info(LogType::Chat, "Request completed",
                   fmt::format("conversation_id: {}, request_id: {}", args.conversation_id, request_id_debug));
  logger::log_info(LogType::Chat, fmt::format("[CANCEL_DEBUG] Cleaned up cancellation token for key: {}",
                                              cancellation_key_text(key)));
  if (!result) {
    logger::log_error(LogType::Chat, "Error in chat completion",
                      fmt::format("error: {}, conversation_id: {}, request_id: {}", result.error().message,
                                  args.conversation_id, request_id_debug));
    // The message is moved out here, so the log entry above has to be formatted first.
    return framework::fail(std::move(result.error().message));
  }
  return framework::ok_json(json::Json{{"response", answer_text(*result)}});
}

// Asks the provider for JSON, parses the answer and returns the parsed value together with the raw
// text. The response format is checked before anything else is set up, so an unsuitable one costs
// no provider call.
framework::CommandResult generate_structured_output_command(framework::Invocation& call) {
  auto parsed = read_structured_output_args(call);
  if (!parsed) return framework::fail(std::move(parsed.error()));
  const ChatCompletionArgs& args = *parsed;

  const json::Json& format = args.response_format;
  const auto type = format.is_object() ? format.find("type") : format.end();
  // The order of the tests matters: the iterator is dereferenced only once the format is known to
  // be an object that has a "type". A format of {"type":"text"}, one without a type and one that
  // is not an object are all refused.
  if (!format.is_object() || type == format.end() || !type->is_string() ||
      (*type != "json_object" && *type != "json_schema")) {
    return framework::fail("Structured output requires responseFormat.type to be json_object or json_schema");
  }
  // Resolved before the registration, so an unknown mode never puts a token in the registry.
  auto kind = provider_kind_for_mode(args.mode);
  if (!kind) return framework::fail(std::move(kind.error()));
  const std::string key_id = request_key_of(args);
  const std::string format_preview = cut_chars(json::dump(format), 3000);
  dev_log(dev_logger::DevLogLevel::Info,
          fmt::format("[StructuredOutput] command start req={} provider={} model={} request_type={} response_format={}",
                      key_id, args.mode, args.model, debug_optional(args.request_type), format_preview));

  ThinkingSettings thinking = derive_thinking(args.thinking, args.reasoning_effort);
  // Streaming is fixed to false here whatever the arguments say, since the answer is parsed as one
  // complete text.
  providers::ProviderCallConfig provider_call =
      build_provider_call(provider_request_from(args, thinking), provider_config_from(args, thinking, false), key_id);
  // Uses the same kind as chat completion, so both commands share one key space and a cancel by
  // key id reaches either.
  providers::CancellationRegistration registration(providers::CancellationRegistry::global(),
                                                   {providers::cancel_kind_chat_completion, key_id});
  const providers::ModelProvider& adapter = choose_adapter(*kind, provider_call);
  auto result = adapter.execute(std::move(provider_call), *call.app, registration.token(), nullptr).await();
  if (!result) return framework::fail(std::move(result.error().message));

  std::string text = answer_text(*result);
  // The length is that of the full text in bytes, which shows how much the preview leaves out.
  dev_log(dev_logger::DevLogLevel::Info, fmt::format("[StructuredOutput] raw provider text req={} len={} preview={}",
                                                     key_id, text.size(), cut_chars(text, 1000)));
  // On failure the caller gets only the parser's error; the start of the raw text goes to the dev
  // log.
  auto value = parse_structured_output(text);
  if (!value) {
    dev_log(dev_logger::DevLogLevel::Error,
            fmt::format("[StructuredOutput] parse failed req={} error={} text_preview={} response_format={}", key_id,
                        value.error(), cut_chars(text, 1000), format_preview));
    return framework::fail(std::move(value.error()));
  }
  return framework::ok_json(
      json::Json{{"json", std::move(*value)}, {"text", text}, {"model", args.model}, {"provider", args.mode}});
}

}  // namespace zarvo::commands::ai
