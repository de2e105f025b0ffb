/*
 * Joins the Gemini request builder and its two exchanges to the shared provider interface.
 * build_request only prepares a request, whereas execute packs the work into a lambda that builds
 * its own request from the config and runs the streamed or single-answer exchange through
 * run_logged_call. A build error is logged by the first and returned as a ProviderFailure by the
 * second.
 */
#include "commands/agent/providers/adapters/gemini/gemini_provider.h"

#include <fmt/format.h>

#include "commands/agent/providers/adapters/gemini/gemini_answer.h"
#include "commands/agent/providers/adapters/gemini/gemini_request.h"
#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/logged_call.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_emitter.h"
#include "dev_logger/dev_log_store.h"
#include "dev_logger/dev_log_writers.h"
#include "util/text.h"

namespace zarvo::providers::gemini {

using dev_logger::DevLogLevel;

PreparedRequest GeminiProvider::build_request(const ProviderCallConfig& config) const {
  auto built = build_interactions_request(config);
  if (!built) {
    log_provider(DevLogLevel::Error, "[Gemini] Failed to build request: " + built.error());
    // The return type has no place for an error, so a failed build shows as a null body with the
    // plain endpoint.
    return PreparedRequest{gemini_interactions_endpoint(), {}, Json(), config};
  }
  // The key never leaves with a prepared request; headers are added on send.
  return PreparedRequest{std::move(built->url), {}, std::move(built->body), config};
}

PendingProviderCall GeminiProvider::execute(ProviderCallConfig config, const framework::AppHandle& app,
                                            framework::CancellationToken cancel, StreamEventCallback on_event) const {
  // The lambda owns its config, cancel token, callback and a copy of the timings, so it does not
  // depend on this provider object. The app is held by reference and must outlive the call.
  return PendingProviderCall([config = std::move(config), &app, cancel = std::move(cancel),
                              on_event = std::move(on_event), timings = timings_]() -> ProviderResult {
    auto model = strip_model_prefix(config.model);
    auto built = build_interactions_request(config);
    if (!built) return std::unexpected(ProviderFailure(built.error()));
    const Json& body = built->body;
    // The tool names are gathered just for this log entry, so the work is skipped when logging is
    // off.
    if (provider_log_enabled()) {
      const Json* input = find_member(body, "input");
      std::vector<std::string> body_tools;
      if (const Json* tools = find_member(body, "tools"); tools && tools->is_array())
        for (const auto& t : *tools)
          if (const std::string* n = find_string(t, "name")) body_tools.push_back(*n);
      const std::string* system = find_string(body, "system_instruction");
      log_provider(DevLogLevel::Debug,
                   fmt::format("[Gemini] Request diagnostics: request_id={} model={} input_count={} tool_count={} "
                               "tool_names={} system_instruction_chars={}",
                               config.request_id, model, input && input->is_array() ? input->size() : 0,
                               body_tools.size(), debug_text_list(body_tools),
                               system ? util::utf8_char_count(*system) : 0));
    }
    // The request entry shows the body compact; a success adds no entry.
    return run_logged_call(
        config, "gemini", "[Gemini]", std::string_view(compact_json(body)), on_event,
        [&](const StreamEventCallback& callback) {
          // The builder used the same wants_stream() answer for the URL query and the body's
          // "stream" member, so the exchange chosen here matches what is sent.
          return config.wants_stream() ? stream_gemini_interaction(app, built->url, built->api_key, body,
                                                                   config.request_id, cancel, callback, timings)
                                       : execute_gemini_non_streaming(app, built->url, built->api_key, body,
                                                                      config.request_id, cancel, callback);
        },
        LoggedCallOptions{.log_response = false, .error_names_conversation = true});
  });
}

const GeminiProvider& gemini_provider() {
  // Built on first use, with default timings; the language makes that initialisation thread-safe.
  static const GeminiProvider provider;
  return provider;
}

}  // namespace zarvo::providers::gemini
