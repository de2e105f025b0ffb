/*
 * Sends texts to the OpenAI embeddings endpoint and returns the vectors as JSON, for one text or
 * for a batch. A command reads its arguments, builds a client and a provider for that one call,
 * and registers a cancellation entry when a conversation id is given. The cancel command reaches a
 * running request through the same key in the global registry. The provider builds the request,
 * sends it and decodes the answer under a size bound that grows with the number of inputs.
 * Failures travel upward as strings in std::expected until a command turns them into a failed
 * result.
 */
#include "commands/ai/embeddings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "commands/agent/providers/cancellation_registry.h"
#include "commands/ai/ai_logging.h"
#include "commands/ai/command_args.h"
#include "net/http_client.h"
#include "commands/agent/providers/adapters/openai_responses/openai_request.h"
#include "commands/agent/providers/stream_emitter.h"
#include "framework/args.h"
#include "logger/logger.h"

namespace zarvo::commands::ai {

namespace {

using json::Json;
using logger::LogType;

// Stands in for a missing model in the request body and on the console line; the log context shows
// the option as the caller gave it.
constexpr std::string_view DEFAULT_MODEL = "text-embedding-3-small";
constexpr std::string_view CANCELLED = "Embedding request cancelled";

// A stalled request must end: the page can cancel it, and these limits end it
// when nobody does.
net::HttpClientOptions embedding_client_options() {
  return providers::provider_client_options(std::chrono::seconds(30), std::chrono::seconds(120));
}

// The longest vector an embedding model gives (text-embedding-3-large).
constexpr std::size_t MAX_EMBEDDING_DIMENSIONS = 3072;

// The most JSON values read from the answer to `inputs` texts: a batch of
// long vectors holds millions of numbers, each worth one value, so the
// vectors asked for come on top of a peer's usual bound.
std::size_t answer_value_bound(std::size_t inputs) {
  // For two inputs this adds 2 * 3072 = 6144 values to the usual bound.
  return json::MAX_PEER_JSON_VALUES + inputs * MAX_EMBEDDING_DIMENSIONS;
}

// Quotes a text for the debug form. The loop variable is unsigned so that UTF-8 bytes from 0x80 up
// pass through unchanged; as negative chars they would satisfy `c < 0x20` and be escaped one by
// one.
std::string debug_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Cancellation gets a fixed text without transport detail; other kinds of failure carry the
// client's message.
std::string send_failure(const net::HttpError& error) {
  if (error.kind == net::HttpErrorKind::Cancelled) return std::string(CANCELLED);
  return fmt::format("Failed to send request: {}", error.message);
}

// Decodes in two steps, text to JSON and then JSON to record, and both report under the same
// prefix. `inputs` only sizes the parse bound; whether the number of vectors matches is for
// embed_batch to check.
std::expected<EmbeddingResponse, std::string> read_response(const std::string& body, std::size_t inputs) {
  auto parsed = json::parse_strict(body, answer_value_bound(inputs));
  if (!parsed) return std::unexpected(fmt::format("Failed to parse response: error decoding response body: {}", parsed.error()));
  auto read = json::read<EmbeddingResponse>(*parsed);
  if (!read) return std::unexpected(fmt::format("Failed to parse response: error decoding response body: {}", read.error()));
  return std::move(*read);
}

// For error answers, whose body may not be JSON at all. The substitute holds a plain string under
// "error", so the search for error.message in embed finds no object there and keeps its own
// "Unknown error".
Json body_or_unknown(const std::string& body) {
  auto parsed = json::parse_peer_json(body);
  return parsed ? std::move(*parsed) : Json{{"error", "Unknown error"}};
}

// Widening to double is exact, so the digits show the float's real value: 0.1f is written as
// 0.10000000149011612.
Json vector_json(const std::vector<float>& v) {
  Json out = Json::array();
  for (float f : v) out.push_back(static_cast<double>(f));  // non-finite values are written as null
  return out;
}

}  // namespace

// Walks the value recursively, so the output nests as the input does: {"n":[1,true]} becomes
// Object {"n": Array [Number(1), Bool(true)]}. An empty array gives "Array []" and an empty object
// "Object {}".
std::string json_debug_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "Null";
    case Json::value_t::boolean: return value.get<bool>() ? "Bool(true)" : "Bool(false)";
    case Json::value_t::string: return "String(" + debug_string(value.get_ref<const std::string&>()) + ")";
    case Json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const Json& e : value) {
        if (!first) out += ", ";
        first = false;
        out += json_debug_form(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += debug_string(k) + ": " + json_debug_form(v);
      }
      return out + "}";
    }
    // Signed, unsigned and floating numbers are separate JSON types and all land here.
    default: return "Number(" + value.dump() + ")";
  }
}

// Takes the input as JSON so that one builder serves both forms: embed passes a string,
// embed_batch an array of strings.
net::HttpRequest OpenAIEmbeddingProvider::request_for(Json input, const EmbeddingOptions& options) const {
  Json body{{"encoding_format", options.encoding_format.value_or("float")},
            {"input", std::move(input)},
            {"model", options.model.value_or(std::string(DEFAULT_MODEL))}};
  // Unset options are left out of the body altogether instead of being sent as null.
  if (options.dimensions) body["dimensions"] = *options.dimensions;
  if (options.user) body["user"] = *options.user;
  net::HttpRequest request;
  request.url = providers::openai_responses::openai_api_origin() + "/v1/embeddings";
  request.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
  request.body = body.dump();
  return request;
}

// Has three ways out: a send that failed, a 2xx answer whose first vector is returned, and any
// other status, which is turned into a message worded by its class. Each failure is returned as
// text; the send and status failures are also printed to the console.
std::expected<std::vector<float>, std::string> OpenAIEmbeddingProvider::embed(
    const std::string& input, const EmbeddingOptions& options, const framework::CancellationToken* cancel) const {
  net::HttpRequest request = request_for(input, options);
  // Logs the serialized body parsed back, so the entry shows what is sent. The Authorization
  // header is not part of the body and stays out of this entry.
  logger::log_debug(LogType::Embedding, "OpenAI embedding request body", json_debug_form(Json::parse(request.body)));
  std::printf("🔵 [EMBEDDING_REQUEST] Model: %s, Input length: %zu\n",
              options.model.value_or(std::string(DEFAULT_MODEL)).c_str(), input.size());
  auto response = client_->send(request, cancel);
  // Only a request that produced no answer ends here; an HTTP error status arrives as a normal
  // response and is handled further down.
  if (!response) {
    std::string error = send_failure(response.error());
    std::printf("❌ [EMBEDDING_REQUEST_FAILED] %s\n", error.c_str());
    // Stdout is fully buffered when it goes to a pipe or a file, so without the flush the line
    // could appear much later.
    std::fflush(stdout);
    return std::unexpected(error);
  }
  std::printf("🟢 [EMBEDDING_RESPONSE] Status: %s\n", net::status_with_reason(response->status).c_str());
  std::fflush(stdout);
  if (response->status >= 200 && response->status < 300) {
    auto read = read_response(response->body, 1);
    if (!read) return std::unexpected(read.error());
    logger::log_info(LogType::Embedding, "OpenAI embedding successful",
                     fmt::format("Tokens used: {}", read->usage.total_tokens));
    // A 2xx answer without data counts as success: the caller gets an empty vector, and
    // create_embedding reports 0 dimensions.
    if (read->data.empty()) return std::vector<float>{};
    return std::move(read->data.front().embedding);
  }
  Json body = body_or_unknown(response->body);
  std::string pretty;
  // The text is only for the log. If dump throws, `pretty` stays empty and the provider's error is
  // still logged and returned.
  try {
    pretty = body.dump(2);
  } catch (const std::exception&) {
  }
  logger::log_error(LogType::Embedding, "OpenAI embedding error - DETAILED",
                    fmt::format("status: {}, error_response: {}", net::status_with_reason(response->status), pretty));
  std::string message = "Unknown error";
  // Each level is tested before it is entered because the body may be an array, or "error" a plain
  // string; indexing those by key would throw.
  if (body.is_object() && body.contains("error") && body["error"].is_object() && body["error"].contains("message") &&
      body["error"]["message"].is_string()) {
    message = body["error"]["message"].get<std::string>();
  }
  int status = response->status;
  std::string error;
  // A 401 with {"error":{"message":"bad key"}} yields "Invalid API key or unauthorized access.
  // Error: bad key". Statuses outside the named cases, such as 404, fall to the last branch.
  if (status == 400) error = fmt::format("Invalid request: {}", message);
  else if (status == 401) error = fmt::format("Invalid API key or unauthorized access. Error: {}", message);
  else if (status == 429) error = fmt::format("Rate limit exceeded: {}", message);
  else if (status >= 500 && status <= 599) error = fmt::format("OpenAI service error ({}): {}", net::status_with_reason(status), message);
  else error = fmt::format("Error ({}): {}", net::status_with_reason(status), message);
  std::printf("❌ [EMBEDDING_ERROR] %s\n", error.c_str());
  std::fflush(stdout);
  return std::unexpected(error);
}

// Sends all texts in one request. A status outside 2xx is returned with the whole body in debug
// form, where embed picks out only the message.
std::expected<std::vector<std::vector<float>>, std::string> OpenAIEmbeddingProvider::embed_batch(
    const std::vector<std::string>& inputs, const EmbeddingOptions& options,
    const framework::CancellationToken* cancel) const {
  auto response = client_->send(request_for(Json(inputs), options), cancel);
  if (!response) return std::unexpected(send_failure(response.error()));
  if (response->status < 200 || response->status >= 300) {
    return std::unexpected(fmt::format("OpenAI API error: {} - {}", net::status_with_reason(response->status),
                                       json_debug_form(body_or_unknown(response->body))));
  }
  auto read = read_response(response->body, inputs.size());
  if (!read) return std::unexpected(read.error());
  // The answer may list its vectors in another order than the inputs, so they are put in index
  // order before positions are compared.
  std::stable_sort(read->data.begin(), read->data.end(),
                   [](const EmbeddingData& a, const EmbeddingData& b) { return a.index < b.index; });
  // Vectors are paired with texts by position: a missing, repeated or extra
  // index would pair a vector with the wrong text.
  bool one_per_input = read->data.size() == inputs.size();
  // With three inputs, indexes 2, 0, 1 sort to 0, 1, 2 and pass, while 0, 0, 2 stops at position
  // 1, where the index is 0. The size was compared first, so a list that is merely too short or
  // too long is refused as well.
  for (std::size_t i = 0; one_per_input && i < read->data.size(); ++i) one_per_input = read->data[i].index == i;
  if (!one_per_input) {
    return std::unexpected(fmt::format(
        "Failed to parse response: the answer does not hold exactly one embedding per input ({} inputs, {} embeddings)",
        inputs.size(), read->data.size()));
  }
  std::vector<std::vector<float>> out;
  out.reserve(read->data.size());
  for (auto& d : read->data) out.push_back(std::move(d.embedding));
  return out;
}

namespace {

struct CreateEmbeddingsArgs {
  std::string apikey;
  std::vector<std::string> inputs;
  EmbeddingOptions options;
  std::optional<std::string> conversation_id;
};

// Fills the provider's EmbeddingOptions directly, so the batch command hands them on without
// copying field by field.
std::expected<CreateEmbeddingsArgs, std::string> read_create_embeddings_args(const framework::Invocation& call) {
  framework::ArgReader a(call);
  CreateEmbeddingsArgs out;
  out.apikey = a.required<std::string>("apikey");
  out.inputs = a.required<std::vector<std::string>>("inputs");
  out.options.model = a.optional<std::string>("model");
  out.options.encoding_format = a.optional<std::string>("encodingFormat");
  out.options.dimensions = a.optional<std::uint32_t>("dimensions");
  out.options.user = a.optional<std::string>("user");
  out.conversation_id = a.optional<std::string>("conversationId");
  if (!a) return std::unexpected(a.error());
  return out;
}

// The conversation's cancellation entry for the length of the request, so that
// `cancel_embeddings` reaches it; none without a conversation id.
void register_for(std::optional<providers::CancellationRegistration>& registration,
                  const std::optional<std::string>& conversation_id) {
  if (conversation_id) {
    // Constructed inside the caller's optional because the entry has to outlast this function; a
    // local object would end on return, before the request is sent.
    registration.emplace(providers::CancellationRegistry::global(),
                         providers::CancellationKey{providers::cancel_kind_embeddings, *conversation_id});
  }
}

}  // namespace

// Runs one embedding from start to end and returns {"dimensions": ..., "embedding": [...]}. The
// dimensions are counted from the vector received, not taken from the option that asked for them.
std::expected<Json, std::string> create_embedding(const std::string& apikey, const std::string& input,
                                                  const EmbeddingOptions& options,
                                                  const std::optional<std::string>& conversation_id,
                                                  const framework::CancellationToken* cancel) {
  std::string context = fmt::format("model: {}, input_length: {}", debug_optional(options.model), input.size());
  logger::log_info(LogType::Embedding, "Starting embedding creation", context);
  auto client = std::make_shared<const net::HttpClient>(embedding_client_options());
  OpenAIEmbeddingProvider provider(client, apikey);
  logger::log_debug(LogType::Embedding, "Processing input", fmt::format("length: {}", input.size()));
  std::optional<providers::CancellationRegistration> registration;
  register_for(registration, conversation_id);
  // The request watches a single token. With a conversation id that is the registration's token,
  // and the caller's cancel is forwarded into it by the callback below; without one the caller's
  // token, possibly null, is used directly. `forward` must stay declared after `registration`: it
  // is then destroyed first, while the token its callback points to still exists.
  const framework::CancellationToken* token = registration ? &registration->token() : cancel;
  // Both may stop the request: the conversation's entry and the caller's token.
  framework::ScopedCancelCallback forward(registration ? cancel : nullptr, [token] { token->cancel(); });
  // Declared outside the block so that the timer's scope covers the request and its decoding but
  // ends before the result JSON is built.
  std::expected<std::vector<float>, std::string> vector;
  {
    TimedLogOperation timed(LogType::Performance, "create_embedding", context);
    vector = provider.embed(input, options, token);
    if (vector) logger::log_info(LogType::Embedding, "Generated embedding vector", fmt::format("dimensions: {}", vector->size()));
  }
  if (!vector) return std::unexpected(vector.error());
  return Json{{"dimensions", vector->size()}, {"embedding", vector_json(*vector)}};
}

// Passes no token of its own, so a request started without a conversation id cannot be cancelled
// and ends by its answer, a failure or the client's time limits.
framework::CommandResult create_embedding_command(framework::Invocation& call) {
  auto args = read_create_embedding_args(call);
  if (!args) return framework::fail(std::move(args.error()));
  EmbeddingOptions options{args->model, args->encoding_format, args->dimensions, args->user};
  auto result = create_embedding(args->apikey, args->input, options, args->conversation_id);
  if (!result) return framework::fail(std::move(result.error()));
  return framework::ok_json(*result);
}

// The batch counterpart of create_embedding, written out in the command itself. It has no caller's
// token to forward, so the registration's token is the sole way to cancel.
framework::CommandResult create_embeddings_command(framework::Invocation& call) {
  auto args = read_create_embeddings_args(call);
  if (!args) return framework::fail(std::move(args.error()));
  std::string context =
      fmt::format("model: {}, input_count: {}", debug_optional(args->options.model), args->inputs.size());
  logger::log_info(LogType::Embedding, "Starting batch embedding creation", context);
  auto client = std::make_shared<const net::HttpClient>(embedding_client_options());
  OpenAIEmbeddingProvider provider(client, args->apikey);
  std::optional<providers::CancellationRegistration> registration;
  register_for(registration, args->conversation_id);
  std::expected<std::vector<std::vector<float>>, std::string> vectors;
  {
    TimedLogOperation timed(LogType::Performance, "create_embeddings", context);
    vectors = provider.embed_batch(args->inputs, args->options, registration ? &registration->token() : nullptr);
    if (vectors) logger::log_info(LogType::Embedding, "Generated batch embedding vectors", fmt::format("count: {}", vectors->size()));
  }
  if (!vectors) return framework::fail(std::move(vectors.error()));
  Json list = Json::array();
  // embed_batch returns vectors in input order, so position i of "embeddings" belongs to position
  // i of "inputs".
  for (const auto& v : *vectors) list.push_back(vector_json(v));
  return framework::ok_json(Json{{"embeddings", std::move(list)}});
}

framework::CommandResult cancel_embeddings_command(framework::Invocation& call) {
  framework::ArgReader a(call);
  auto conversation_id = a.required<std::string>("conversationId");
  // Must come before the registry call: after a failed read `conversation_id` does not hold a
  // usable key.
  if (!a) return a.failure();
  // The key has to be built from the same kind and id as in register_for. Single and batch
  // requests share that kind, so this one command serves both. The outcome is not examined, and
  // the page gets null whether or not a request was running.
  providers::CancellationRegistry::global().cancel({providers::cancel_kind_embeddings, conversation_id});
  logger::log_info(LogType::Embedding, "Cancelling embedding creation", fmt::format("conversation_id: {}", conversation_id));
  return framework::ok_null();
}

}  // namespace zarvo::commands::ai
