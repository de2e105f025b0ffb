/*
 * Turns an error object from an OpenAI answer into a classified provider error, and an answer's
 * token counts into developer log entries. An error is first checked for readable fields, then
 * matched by its code against one table, then by its type against a second, and ends as a server
 * error when neither matches. The code goes first because its rule can also add a prefix to the
 * message. The two functions share no state; the tables are constant once built.
 */
#include "commands/agent/providers/adapters/openai_responses/openai_errors.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openai_responses/responses_common.h"
#include "dev_logger/dev_log_writers.h"

namespace zarvo::providers::openai_responses {

namespace {

using Make = ProviderError (*)(std::string);

// One row of the code table: the error code, the function that picks the error's kind, and the
// text wrapped around the message. Both views must point at text that outlives the static table,
// as string literals do.
struct CodeRule {
  std::string_view code;
  Make make;
  std::string_view format;  // "{}" is the error's message
};

// Optional text members: null or missing is absent; any other type makes the
// object unreadable.
bool read_optional_text(const Json& object, std::string_view key, std::optional<std::string>& out) {
  const Json* v = find_member(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

ProviderError openai_error_from_body(const Json& error) {
  std::optional<std::string> message, type, code, param;
  bool readable = error.is_object() && find_member(error, "message") && find_member(error, "message")->is_string();
  if (readable) {
    message = find_member(error, "message")->get<std::string>();
    readable = read_optional_text(error, "type", type) && read_optional_text(error, "code", code) &&
               read_optional_text(error, "param", param);
  }
  // A wrongly typed optional field spoils the whole object, so its code and type are not trusted
  // for classification. For example {"message":"slow down","code":429} becomes a plain server
  // error saying "slow down"; without a text message, the compact JSON itself is shown.
  if (!readable) {
    if (auto text = string_member(error, "message")) return provider_server_error(*text);
    return provider_server_error(fmt::format("OpenAI API error: {}", compact_json(error)));
  }
  // The array size must equal the number of rows. A spare element would have an empty code and a
  // null function pointer, and an error whose code is "" would match it and call that pointer.
  static const std::array<CodeRule, 16> codes{{
      {"server_error", provider_server_error, "{}"},
      {"invalid_prompt", provider_invalid_request_error, "Invalid prompt: {}"},
      {"invalid_api_key", provider_authentication_error, "{}"},
      {"model_not_found", provider_invalid_request_error, "Model not found: {}"},
      {"invalid_api_token", provider_authentication_error, "{}"},
      {"access_terminated", provider_authentication_error, "Access terminated: {}"},
      {"project_not_found", provider_invalid_request_error, "Project not found: {}"},
      {"insufficient_quota", provider_authentication_error, ""},
      {"rate_limit_exceeded", provider_rate_limited_error, "{}"},
      {"invalid_organization", provider_authentication_error, "Organization error: {}"},
      {"organization_not_found", provider_authentication_error, "Organization error: {}"},
      {"context_length_exceeded", provider_invalid_request_error, "Context too long: {}"},
      {"insufficient_permissions", provider_authentication_error, "Insufficient permissions: {}"},
      {"content_policy_violation", provider_invalid_request_error, "Content policy violation: {}"},
      {"billing_hard_limit_reached", provider_authentication_error, "Billing limit reached: {}"},
      {"unsupported_country_region_territory", provider_authentication_error, "Region not supported: {}"},
  }};
  if (code) {
    for (const auto& rule : codes) {
      if (*code != rule.code) continue;
      // This row leaves its format empty because its text takes a second argument, the platform
      // host, which the one-placeholder formats cannot carry.
      if (rule.code == "insufficient_quota") {
        return rule.make(
            fmt::format("Insufficient quota: {}. Check your OpenAI billing at {}", *message, openai_platform_host));
      }
      // The peer's message is passed as an argument, not as the format, so braces inside it are
      // printed as they are. With "model_not_found" and "no such model" the result is "Model not
      // found: no such model".
      return rule.make(fmt::format(fmt::runtime(rule.format), *message));
    }
  }
  static const std::array<std::pair<std::string_view, Make>, 7> types{{
      {"conflict_error", provider_invalid_request_error},
      {"not_found_error", provider_invalid_request_error},
      {"rate_limit_error", provider_rate_limited_error},
      {"permission_error", provider_authentication_error},
      {"authentication_error", provider_authentication_error},
      {"invalid_request_error", provider_invalid_request_error},
      {"unprocessable_entity_error", provider_invalid_request_error},
  }};
  // Reached with a missing code or one the table does not list, so an unfamiliar code can still be
  // classified by its type.
  if (type)
    for (const auto& [name, make] : types)
      if (*type == name) return make(std::move(*message));
  return provider_server_error(std::move(*message));
}

void report_openai_usage(std::string_view request_id, const Json& usage, std::string_view provider,
                         std::string_view model_label) {
  std::uint64_t input = member_uint(usage, "input_tokens").value_or(0);
  std::uint64_t output = member_uint(usage, "output_tokens").value_or(0);
  std::uint64_t cached = 0, reasoning = 0;
  if (const Json* details = find_member(usage, "input_tokens_details"))
    cached = member_uint(*details, "cached_tokens").value_or(0);
  if (const Json* details = find_member(usage, "output_tokens_details"))
    reasoning = member_uint(*details, "reasoning_tokens").value_or(0);
  // Zero input would make this a division by zero, so it is reported as 0%. With 1000 input tokens
  // of which 800 are cached, the rate is 80.0.
  double rate = input == 0 ? 0.0 : static_cast<double>(cached) / static_cast<double>(input) * 100.0;
  log(dev_logger::DevLogLevel::Debug,
      fmt::format("[PROVIDER_CACHE] {}: req={} in={} cached={} ({:.1f}%) out={} reasoning={}", provider,
                  first_chars(request_id, 8), input, cached, rate, output, reasoning));
  dev_logger::dev_log_cache_metrics(provider, model_label, input, cached, output, reasoning);
}

}  // namespace zarvo::providers::openai_responses
