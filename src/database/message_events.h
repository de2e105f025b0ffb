/*
 * Declares one struct for each event kind, joins them in a variant and describes each to the JSON
 * layer by a Record specialization. At run time a kind is known by its variant index, which also
 * serves as the index into the name table and, when reading, into the table of readers. The
 * Records of the kinds leave out `seq` and `timestamp`, which the union's reader and writer handle
 * apart. A new kind therefore needs a struct with a `base` member, a Record, and an alternative
 * and a name at the same position.
 */
#pragma once
// Message events: the steps of an assistant message as the page shows them
// while an answer streams, one JSON object each, tagged by "type". Written as
// `type`, `seq`, `timestamp`, then the kind's own keys in declared order.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.h"

namespace zarvo::database {

// Held as a member named `base` in each kind rather than inherited. The visitors behind
// MessageEvent::base() and read_kind reach it by that name, so a kind that calls it otherwise does
// not compile.
struct BaseEvent {
  std::uint64_t seq = 0;
  std::int64_t timestamp = 0;  // milliseconds since the Unix epoch
};

// ---- nested records ----

enum class PlanEntryPriority { High, Medium, Low };
// The enumerators stand in the order of the EnumNames array for this type further down: InProgress
// is value 1 and "in_progress" is entry 1. Reorder both together.
enum class PlanEntryStatus { Pending, InProgress, Completed };
// Same order as its EnumNames: ToolUse is value 2, "tool_use" entry 2.
enum class CompleteReason { Stop, Length, ToolUse, Cancel, Error };
// Same order as its EnumNames, from "create" to "delete".
enum class MemoryOperation { Create, Update, Delete };

// Not a kind of its own, whatever the suffix: it has no `base`, is no alternative of the variant,
// and travels only inside PlanUpdateEvent.
struct PlanEntryEvent {
  std::string content;
  PlanEntryPriority priority = PlanEntryPriority::High;
  PlanEntryStatus status = PlanEntryStatus::Pending;
};

// Only the url is required; a source without a title is represented by an empty optional, not by
// an empty string.
struct WebSearchSource {
  std::string url;
  std::optional<std::string> title;
};

struct UsageInfo {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  // No value and zero are different states: the first means no count was given, the second a count
  // of 0.
  std::optional<std::uint32_t> cached_tokens;
};

// One memory inside the memory events; snake_case keys.
struct MemoryDetails {
  // The same struct carries the proposed memory in the confirmation request and the edited one in
  // the response, so a change of fields affects both events.
  std::string name;
  std::string content;
  std::optional<std::string> category;
  std::optional<std::string> memory_type;
  std::optional<std::string> existing_uuid;
};

// The content stays base64 text here; neither the struct nor its Record decodes it.
struct PythonInputFile {
  std::string name;
  std::string base64_content;
};

// Name and path are plain strings, the rest optional. The type does not tie `content` to
// `blob_url`: either, both or neither may be set.
struct PythonOutputFile {
  std::string name;
  std::string path;
  std::optional<std::string> content;
  std::optional<std::string> mime_type;
  std::optional<std::string> blob_url;
};

// ---- the 22 kinds (each holds its BaseEvent and its own fields) ----

struct TextEvent {
  BaseEvent base;
  std::string text;
};
// Each of the three thought kinds carries an `id`, but the types do not check that a delta or an
// end names a thought that was started.
struct ThoughtStartEvent {
  BaseEvent base;
  std::string id;
  std::optional<std::string> label;
};
struct ThoughtDeltaEvent {
  BaseEvent base;
  std::string id;
  std::string text;
};
struct ThoughtEndEvent {
  BaseEvent base;
  std::string id;
};
// A subset of ToolCallEvent: the same id, tool, server and kind, but no input, step number or
// signature.
struct ToolCallPendingEvent {
  BaseEvent base;
  std::string id;
  std::string tool_name;
  std::string server_id;
  std::optional<std::string> kind;
};
struct ToolCallEvent {
  BaseEvent base;
  std::string id;
  std::string tool_name;
  std::string server_id;
  // Any JSON value, kept as parsed; a default-made event holds JSON null.
  json::Json input;
  std::uint64_t step_number = 0;
  std::optional<std::string> thought_signature;
  std::optional<std::string> kind;
};
// Carries the id but neither tool nor server name, so code that wants to show those needs the call
// event as well.
struct ToolResultEvent {
  BaseEvent base;
  std::string id;
  json::Json output;
  bool is_error = false;
  std::uint64_t duration = 0;
};
struct ConfirmationRequestEvent {
  BaseEvent base;
  std::string id;
  std::string tool_name;
  std::string server_id;
  // Separate from `id`, which belongs to the request itself; it may be missing, so do not use it
  // as the request's key.
  std::optional<std::string> tool_call_id;
  json::Json input;
};
struct ConfirmationResponseEvent {
  BaseEvent base;
  std::string id;
  bool approved = false;
};
struct MemoryConfirmationRequestEvent {
  BaseEvent base;
  std::string id;
  MemoryOperation operation = MemoryOperation::Create;
  MemoryDetails memory;
};
// `approved` and `edited_memory` are independent in the type: a refusal that still carries an
// edited memory can be represented, so readers should look at `approved` first.
struct MemoryConfirmationResponseEvent {
  BaseEvent base;
  std::string id;
  bool approved = false;
  std::optional<MemoryDetails> edited_memory;
};
struct MemorySavedEvent {
  BaseEvent base;
  std::string id;
  MemoryOperation operation = MemoryOperation::Create;
  // The memory's own identifier, apart from the event's `id`.
  std::string memory_id;
  std::string memory_name;
};
// `method` is free text and `payload` any JSON value; neither is checked against a list or a shape
// at this level.
struct RemoteActionRequestEvent {
  BaseEvent base;
  std::string id;
  std::string snippet_name;
  std::string webhook;
  std::string method;
  json::Json payload;
};
struct RemoteActionResponseEvent {
  BaseEvent base;
  std::string id;
  // Sixteen bits hold 0 to 65535; 0 is the value before anything was set.
  std::uint16_t status = 0;
  json::Json data;
  std::uint64_t duration = 0;
};
struct PythonExecutionRequestEvent {
  BaseEvent base;
  std::string id;
  std::string message_id;
  std::string conversation_id;
  std::string code;
  // This list, `files`, `timeout` and `return_files` are marked as defaulted in the Record, so
  // their keys may be missing from the JSON. The four strings before them may not.
  std::vector<std::string> packages;
  std::vector<PythonInputFile> files;
  std::uint64_t timeout = 0;  // milliseconds
  std::vector<std::string> return_files;
};
struct PythonExecutionResponseEvent {
  BaseEvent base;
  std::string id;
  bool success = false;
  // The suffix is needed because `stdout` and `stderr` are macros of the C library; the JSON keys
  // are still "stdout" and "stderr".
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
  // In memory an empty optional and a held JSON null are two different states, so test the
  // optional before looking at the value.
  std::optional<json::Json> result;
  std::optional<std::string> error;
  std::vector<PythonOutputFile> output_files;
  std::uint64_t duration = 0;
};
struct WebSearchStartEvent {
  BaseEvent base;
  std::string id;
  std::string query;
};
struct WebSearchResultsEvent {
  BaseEvent base;
  std::string id;
  std::vector<WebSearchSource> sources;
};
// Has no data beyond the common part, so a fresh one is written as
// {"type":"clear_text","seq":0,"timestamp":0}. It is also what a default-made MessageEvent holds.
struct ClearTextEvent {
  BaseEvent base;
};
// An empty `entries` is a valid value, but its key is not marked as defaulted in the Record,
// unlike the lists of PythonExecutionRequestEvent.
struct PlanUpdateEvent {
  BaseEvent base;
  std::vector<PlanEntryEvent> entries;
};
// `code` and `context` are optional in memory, yet their Record entries lack the omit_none() that
// most optional fields carry; keep that difference in mind when changing either side.
struct ErrorEvent {
  BaseEvent base;
  std::string message;
  std::optional<std::string> code;
  bool recoverable = false;
  std::optional<json::Json> context;  // JSON null reads as no value
};
// An unset `usage` means that no counts came with the end of the message, which differs from a
// UsageInfo full of zeros.
struct CompleteEvent {
  BaseEvent base;
  CompleteReason reason = CompleteReason::Stop;
  std::optional<UsageInfo> usage;
};

// The alternatives stand in the order of MESSAGE_EVENT_KINDS.
using MessageEventVariant =
    std::variant<TextEvent, ThoughtStartEvent, ThoughtDeltaEvent, ThoughtEndEvent, ToolCallPendingEvent,
                 ToolCallEvent, ToolResultEvent, ConfirmationRequestEvent, ConfirmationResponseEvent,
                 MemoryConfirmationRequestEvent, MemoryConfirmationResponseEvent, MemorySavedEvent,
                 RemoteActionRequestEvent, RemoteActionResponseEvent, PythonExecutionRequestEvent,
                 PythonExecutionResponseEvent, WebSearchStartEvent, WebSearchResultsEvent, ClearTextEvent,
                 PlanUpdateEvent, ErrorEvent, CompleteEvent>;

// Indexed by the variant's index. ToolCallEvent is alternative 5, and "tool_call" is entry 5. The
// order also decides which reader a tag selects, so both lists must change in step.
inline constexpr std::array<std::string_view, 22> MESSAGE_EVENT_KINDS{
    "text",
    "thought_start",
    "thought_delta",
    "thought_end",
    "tool_call_pending",
    "tool_call",
    "tool_result",
    "confirmation_request",
    "confirmation_response",
    "memory_confirmation_request",
    "memory_confirmation_response",
    "memory_saved",
    "remote_action_request",
    "remote_action_response",
    "python_execution_request",
    "python_execution_response",
    "web_search_start",
    "web_search_results",
    "clear_text",
    "plan_update",
    "error",
    "complete",
};
// Compares the counts only: a kind added to one list alone stops the build, but two swapped names
// would still compile and give events the wrong tag.
static_assert(std::variant_size_v<MessageEventVariant> == MESSAGE_EVENT_KINDS.size());

// Wraps the variant so that the tag name and the common part can be had without knowing the kind.
// The kind is stored nowhere else, so assigning another alternative to `event` changes the tag
// too.
struct MessageEvent {
  MessageEventVariant event;

  // Implicit, so a kind can be passed or returned where a MessageEvent is wanted. The argument is
  // taken by value and moved on, which spares callers that move in a finished event, as read_kind
  // does, a copy of its strings.
  template <class E>
  MessageEvent(E e) : event(std::move(e)) {}  // NOLINT: an event of any kind is a MessageEvent
  // Left to itself, the variant would start as its first alternative, a TextEvent with empty text.
  MessageEvent() : event(ClearTextEvent{}) {}

  // The value of "type".
  std::string_view kind_name() const { return MESSAGE_EVENT_KINDS[event.index()]; }
  // Both overloads return a reference into the variant, which dangles once `event` is assigned
  // another kind.
  const BaseEvent& base() const;
  BaseEvent& base();
};

// Compact JSON text: type, seq, timestamp, then the kind's keys.
std::string write_message_event(const MessageEvent& event);
// Reads an event from JSON text (parsed strictly, so repeated keys are seen).
json::Result<MessageEvent> read_message_event(std::string_view text);

}  // namespace zarvo::database

// ---- record descriptions ----

template <>
struct zarvo::json::EnumNames<zarvo::database::PlanEntryPriority> {
  // Entry i is the JSON name of enumerator i, so High, the first, is "high". An enumerator added
  // without a name here would have an index past the end.
  static constexpr std::array<std::string_view, 3> names{"high", "medium", "low"};
};
template <>
struct zarvo::json::EnumNames<zarvo::database::PlanEntryStatus> {
  // Multi-word names are snake_case in the values, although most object keys below are camelCase.
  static constexpr std::array<std::string_view, 3> names{"pending", "in_progress", "completed"};
};
template <>
struct zarvo::json::EnumNames<zarvo::database::CompleteReason> {
  // "error" here is a reason for completion and has nothing to do with the "error" tag of
  // ErrorEvent.
  static constexpr std::array<std::string_view, 5> names{"stop", "length", "tool_use", "cancel", "error"};
};
template <>
struct zarvo::json::EnumNames<zarvo::database::MemoryOperation> {
  static constexpr std::array<std::string_view, 3> names{"create", "update", "delete"};
};

namespace zarvo::json {

namespace db = zarvo::database;

// Used for reading only within MessageEvent: its writer emits these two keys by hand, so renaming
// one means changing both places.
template <>
struct Record<db::BaseEvent> {
  static constexpr auto layout =
      record<db::BaseEvent>("BaseEvent", field("seq", &db::BaseEvent::seq), field("timestamp", &db::BaseEvent::timestamp));
};
template <>
struct Record<db::PlanEntryEvent> {
  static constexpr auto layout = record<db::PlanEntryEvent>("PlanEntryEvent", field("content", &db::PlanEntryEvent::content),
                                                          field("priority", &db::PlanEntryEvent::priority),
                                                          field("status", &db::PlanEntryEvent::status));
};
// The url always appears; a missing title leaves the key out rather than writing null.
template <>
struct Record<db::WebSearchSource> {
  static constexpr auto layout = record<db::WebSearchSource>("WebSearchSource", field("url", &db::WebSearchSource::url),
                                                           field("title", &db::WebSearchSource::title).omit_none());
};
// Keys are camelCase while the members are snake_case, so the strings, not the member names,
// define the JSON format.
template <>
struct Record<db::UsageInfo> {
  static constexpr auto layout =
      record<db::UsageInfo>("UsageInfo", field("inputTokens", &db::UsageInfo::input_tokens),
                            field("outputTokens", &db::UsageInfo::output_tokens),
                            field("cachedTokens", &db::UsageInfo::cached_tokens).omit_none());
};
// The exception to the camelCase keys: "memory_type" and "existing_uuid" keep their underscores,
// also when this object sits under the camelCase key "editedMemory".
template <>
struct Record<db::MemoryDetails> {
  static constexpr auto layout =
      record<db::MemoryDetails>("MemoryDetails", field("name", &db::MemoryDetails::name),
                                field("content", &db::MemoryDetails::content),
                                field("category", &db::MemoryDetails::category).omit_none(),
                                field("memory_type", &db::MemoryDetails::memory_type).omit_none(),
                                field("existing_uuid", &db::MemoryDetails::existing_uuid).omit_none());
};
template <>
struct Record<db::PythonInputFile> {
  static constexpr auto layout =
      record<db::PythonInputFile>("PythonInputFile", field("name", &db::PythonInputFile::name),
                                  field("base64Content", &db::PythonInputFile::base64_content));
};
// With only name and path set, the object has just those two keys.
template <>
struct Record<db::PythonOutputFile> {
  static constexpr auto layout =
      record<db::PythonOutputFile>("PythonOutputFile", field("name", &db::PythonOutputFile::name),
                                   field("path", &db::PythonOutputFile::path),
                                   field("content", &db::PythonOutputFile::content).omit_none(),
                                   field("mimeType", &db::PythonOutputFile::mime_type).omit_none(),
                                   field("blobUrl", &db::PythonOutputFile::blob_url).omit_none());
};

// The kinds' own keys; `seq` and `timestamp` are read and written around them.
template <>
struct Record<db::TextEvent> {
  // The name given first is not written to the JSON; the reader quotes it in the error for a tag
  // that arrives in an array.
  static constexpr auto layout = record<db::TextEvent>("TextEvent", field("text", &db::TextEvent::text));
};
// `label` is optional but lacks omit_none(), unlike `kind` in ToolCallPendingEvent.
template <>
struct Record<db::ThoughtStartEvent> {
  static constexpr auto layout = record<db::ThoughtStartEvent>(
      "ThoughtStartEvent", field("id", &db::ThoughtStartEvent::id), field("label", &db::ThoughtStartEvent::label));
};
template <>
struct Record<db::ThoughtDeltaEvent> {
  static constexpr auto layout = record<db::ThoughtDeltaEvent>(
      "ThoughtDeltaEvent", field("id", &db::ThoughtDeltaEvent::id), field("text", &db::ThoughtDeltaEvent::text));
};
template <>
struct Record<db::ThoughtEndEvent> {
  static constexpr auto layout = record<db::ThoughtEndEvent>("ThoughtEndEvent", field("id", &db::ThoughtEndEvent::id));
};
template <>
struct Record<db::ToolCallPendingEvent> {
  static constexpr auto layout = record<db::ToolCallPendingEvent>(
      "ToolCallPendingEvent", field("id", &db::ToolCallPendingEvent::id),
      field("toolName", &db::ToolCallPendingEvent::tool_name), field("serverId", &db::ToolCallPendingEvent::server_id),
      field("kind", &db::ToolCallPendingEvent::kind).omit_none());
};
// The order of the fields is the order of the keys in the output, so moving a line changes the
// written text even though the meaning stays the same.
template <>
struct Record<db::ToolCallEvent> {
  static constexpr auto layout = record<db::ToolCallEvent>(
      "ToolCallEvent", field("id", &db::ToolCallEvent::id), field("toolName", &db::ToolCallEvent::tool_name),
      field("serverId", &db::ToolCallEvent::server_id), field("input", &db::ToolCallEvent::input),
      field("stepNumber", &db::ToolCallEvent::step_number),
      field("thoughtSignature", &db::ToolCallEvent::thought_signature).omit_none(),
      field("kind", &db::ToolCallEvent::kind).omit_none());
};
template <>
struct Record<db::ToolResultEvent> {
  static constexpr auto layout = record<db::ToolResultEvent>(
      "ToolResultEvent", field("id", &db::ToolResultEvent::id), field("output", &db::ToolResultEvent::output),
      field("isError", &db::ToolResultEvent::is_error), field("duration", &db::ToolResultEvent::duration));
};
// "toolCallId" stands before "input", as in the struct, so when it is left out "input" follows
// "serverId" directly.
template <>
struct Record<db::ConfirmationRequestEvent> {
  static constexpr auto layout = record<db::ConfirmationRequestEvent>(
      "ConfirmationRequestEvent", field("id", &db::ConfirmationRequestEvent::id),
      field("toolName", &db::ConfirmationRequestEvent::tool_name),
      field("serverId", &db::ConfirmationRequestEvent::server_id),
      field("toolCallId", &db::ConfirmationRequestEvent::tool_call_id).omit_none(),
      field("input", &db::ConfirmationRequestEvent::input));
};
template <>
struct Record<db::ConfirmationResponseEvent> {
  static constexpr auto layout =
      record<db::ConfirmationResponseEvent>("ConfirmationResponseEvent", field("id", &db::ConfirmationResponseEvent::id),
                                            field("approved", &db::ConfirmationResponseEvent::approved));
};
template <>
struct Record<db::MemoryConfirmationRequestEvent> {
  static constexpr auto layout = record<db::MemoryConfirmationRequestEvent>(
      "MemoryConfirmationRequestEvent", field("id", &db::MemoryConfirmationRequestEvent::id),
      field("operation", &db::MemoryConfirmationRequestEvent::operation),
      field("memory", &db::MemoryConfirmationRequestEvent::memory));
};
// With no edited memory only "id" and "approved" are written after the common keys.
template <>
struct Record<db::MemoryConfirmationResponseEvent> {
  static constexpr auto layout = record<db::MemoryConfirmationResponseEvent>(
      "MemoryConfirmationResponseEvent", field("id", &db::MemoryConfirmationResponseEvent::id),
      field("approved", &db::MemoryConfirmationResponseEvent::approved),
      field("editedMemory", &db::MemoryConfirmationResponseEvent::edited_memory).omit_none());
};
template <>
struct Record<db::MemorySavedEvent> {
  static constexpr auto layout = record<db::MemorySavedEvent>(
      "MemorySavedEvent", field("id", &db::MemorySavedEvent::id), field("operation", &db::MemorySavedEvent::operation),
      field("memoryId", &db::MemorySavedEvent::memory_id), field("memoryName", &db::MemorySavedEvent::memory_name));
};
template <>
struct Record<db::RemoteActionRequestEvent> {
  static constexpr auto layout = record<db::RemoteActionRequestEvent>(
      "RemoteActionRequestEvent", field("id", &db::RemoteActionRequestEvent::id),
      field("snippetName", &db::RemoteActionRequestEvent::snippet_name),
      field("webhook", &db::RemoteActionRequestEvent::webhook), field("method", &db::RemoteActionRequestEvent::method),
      field("payload", &db::RemoteActionRequestEvent::payload));
};
template <>
struct Record<db::RemoteActionResponseEvent> {
  static constexpr auto layout = record<db::RemoteActionResponseEvent>(
      "RemoteActionResponseEvent", field("id", &db::RemoteActionResponseEvent::id),
      field("status", &db::RemoteActionResponseEvent::status), field("data", &db::RemoteActionResponseEvent::data),
      field("duration", &db::RemoteActionResponseEvent::duration));
};
// An object with id, messageId, conversationId and code is enough; the other four keys fall back
// to empty lists and a timeout of 0.
template <>
struct Record<db::PythonExecutionRequestEvent> {
  static constexpr auto layout = record<db::PythonExecutionRequestEvent>(
      "PythonExecutionRequestEvent", field("id", &db::PythonExecutionRequestEvent::id),
      field("messageId", &db::PythonExecutionRequestEvent::message_id),
      field("conversationId", &db::PythonExecutionRequestEvent::conversation_id),
      field("code", &db::PythonExecutionRequestEvent::code),
      field("packages", &db::PythonExecutionRequestEvent::packages).defaulted(),
      field("files", &db::PythonExecutionRequestEvent::files).defaulted(),
      field("timeout", &db::PythonExecutionRequestEvent::timeout).defaulted(),
      field("returnFiles", &db::PythonExecutionRequestEvent::return_files).defaulted());
};
// For "outputFiles" the two marks belong together: an empty list is not written, so the reader has
// to accept its absence. Without defaulted(), a response without files could not be read back.
template <>
struct Record<db::PythonExecutionResponseEvent> {
  static constexpr auto layout = record<db::PythonExecutionResponseEvent>(
      "PythonExecutionResponseEvent", field("id", &db::PythonExecutionResponseEvent::id),
      field("success", &db::PythonExecutionResponseEvent::success),
      field("stdout", &db::PythonExecutionResponseEvent::stdout_text).omit_none(),
      field("stderr", &db::PythonExecutionResponseEvent::stderr_text).omit_none(),
      field("result", &db::PythonExecutionResponseEvent::result).omit_none(),
      field("error", &db::PythonExecutionResponseEvent::error).omit_none(),
      field("outputFiles", &db::PythonExecutionResponseEvent::output_files).defaulted().omit_if_empty(),
      field("duration", &db::PythonExecutionResponseEvent::duration));
};
template <>
struct Record<db::WebSearchStartEvent> {
  static constexpr auto layout = record<db::WebSearchStartEvent>(
      "WebSearchStartEvent", field("id", &db::WebSearchStartEvent::id), field("query", &db::WebSearchStartEvent::query));
};
template <>
struct Record<db::WebSearchResultsEvent> {
  static constexpr auto layout =
      record<db::WebSearchResultsEvent>("WebSearchResultsEvent", field("id", &db::WebSearchResultsEvent::id),
                                        field("sources", &db::WebSearchResultsEvent::sources));
};
// No fields at all, which read_kind detects from the size of the layout's tuple; it then skips
// reading the kind's keys.
template <>
struct Record<db::ClearTextEvent> {
  static constexpr auto layout = record<db::ClearTextEvent>("ClearTextEvent");
};
template <>
struct Record<db::PlanUpdateEvent> {
  static constexpr auto layout =
      record<db::PlanUpdateEvent>("PlanUpdateEvent", field("entries", &db::PlanUpdateEvent::entries));
};
// Each of the four keys is listed without omit_none() or defaulted(), the optional `code` and
// `context` included.
template <>
struct Record<db::ErrorEvent> {
  static constexpr auto layout =
      record<db::ErrorEvent>("ErrorEvent", field("message", &db::ErrorEvent::message), field("code", &db::ErrorEvent::code),
                             field("recoverable", &db::ErrorEvent::recoverable), field("context", &db::ErrorEvent::context));
};
template <>
struct Record<db::CompleteEvent> {
  // An unset usage drops the whole "usage" object; inside a set one, "cachedTokens" may still be
  // left out by its own mark.
  static constexpr auto layout = record<db::CompleteEvent>("CompleteEvent", field("reason", &db::CompleteEvent::reason),
                                                         field("usage", &db::CompleteEvent::usage).omit_none());
};

// MessageEvent: the internally tagged union.
template <>
struct Reader<db::MessageEvent> {
  // Declared here so that each source file that reads a MessageEvent uses this specialization; the
  // definition needs the reader table, which is local to the source file.
  static Result<db::MessageEvent> read(const Json& value);
};
template <>
struct Writer<db::MessageEvent> {
  // Writes one complete object, braces included, so it can be used for an event nested in other
  // JSON as well as for a whole text.
  static void write(JsonWriter& w, const db::MessageEvent& event);
};

}  // namespace zarvo::json
