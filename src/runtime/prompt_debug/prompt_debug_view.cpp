/*
 * Builds one JSON document that describes the prompt of a stored run. runtime_get_prompt_debug
 * loads the run and its history items, drops the run's own final answer and hands the rest to
 * build_prompt_debug_view. The message preview there comes from a registered builder if it returns
 * one, else from the stored items, and failing those from the task text. Message parts are held as
 * finished JSON text, which is spliced into the output and parsed again when their text is needed.
 * The builder slot is the only state that changes between calls, and a mutex guards it.
 */
#include "runtime/prompt_debug/prompt_debug_view.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <tuple>
#include <mutex>

#include "commands/agent/providers/content_part.h"
#include "json/members.h"
#include "runtime/compression/manual_compression.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runtime_transaction.h"
#include "util/text.h"

namespace zarvo::runtime::prompt_debug {

namespace {

using json::Json;
using json::JsonWriter;

// Text made only of whitespace counts as blank, so the checks below treat it like an empty string.
bool blank(std::string_view text) { return util::trim_unicode(text).empty(); }

// Writes only the value; the caller must have written the key just before. An absent text becomes
// null, which keeps the member present in the output.
void optional_text(JsonWriter& w, const std::optional<std::string>& text) {
  if (text) {
    w.value(*text);
  } else {
    w.null();
  }
}

// The raw text is inserted unescaped, so it must be exactly one complete JSON value or the whole
// document breaks. Kind, text and summary go through the writer as ordinary values.
std::string part_json(std::string_view kind, const std::optional<std::string>& text,
                      const std::optional<std::string>& summary, std::string_view raw_json) {
  JsonWriter w;
  w.begin_object().key("kind").value(kind).key("text");
  optional_text(w, text);
  w.key("summary");
  optional_text(w, summary);
  w.key("raw").raw(raw_json).end_object();
  return std::move(w).str();
}

// The "text" member of a part's JSON text, when it has one.
std::optional<std::string> part_text(const std::string& part) {
  // A part that does not parse yields no text instead of an error, so one bad part cannot stop the
  // view.
  auto parsed = json::parse(part);
  if (!parsed) return std::nullopt;
  return json::string_member(*parsed, "text");
}

// Parts without text are skipped and leave no gap. The flag, unlike a test for an empty result,
// still separates after an empty text: "" and "b" give "\n\nb".
std::string joined_texts(const std::vector<std::string>& parts) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    auto text = part_text(part);
    if (!text) continue;
    if (!first) out += "\n\n";
    out += *text;
    first = false;
  }
  return out;
}

std::string attached_file_name(const Json& file) { return json::string_member(file, "name").value_or("attached file"); }

// ", {n}KB" for a non-negative integer size, halves rounded away from zero.
std::string size_text(const Json& file) {
  const Json* size = json::find_member(file, "size");
  if (!size || !size->is_number_integer()) return "";
  // The sign must be checked before the cast below, which would turn -1 into a huge unsigned size.
  // A negative size adds nothing to the text.
  if (!size->is_number_unsigned() && size->get<std::int64_t>() < 0) return "";
  auto bytes = size->is_number_unsigned() ? size->get<std::uint64_t>() : static_cast<std::uint64_t>(size->get<std::int64_t>());
  // Adding half a unit before the division does the rounding: 1535 bytes give 2047 / 1024 = 1, and
  // 1536 bytes give 2048 / 1024 = 2.
  return fmt::format(", {}KB", (bytes + 512) / 1024);
}

// A titled block of prompt text in the output. Placement and cache role are views that own
// nothing, so they must point at string literals, as they do wherever a section is made here; text
// built at run time belongs in the owning strings.
struct Section {
  std::string id;
  std::string title;
  std::string_view placement;
  std::string_view cache_role;
  std::string content;
};

void write_section(JsonWriter& w, const Section& s) {
  w.begin_object().key("id").value(s.id).key("title").value(s.title).key("placement").value(s.placement);
  w.key("cacheRole").value(s.cache_role).key("content").value(s.content);
  // The length is in bytes, so text outside ASCII counts more than its visible characters.
  w.key("length").value(static_cast<std::uint64_t>(s.content.size())).end_object();
}

void write_optional_section(JsonWriter& w, const std::optional<Section>& s) {
  if (s) {
    write_section(w, *s);
  } else {
    w.null();
  }
}

// A static local is constructed on first use, so the builder can be registered even while other
// static objects are still being initialized.
std::mutex& builder_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Hands out a reference to shared state: hold builder_mutex for as long as it is used.
RuntimePreviewBuilder& builder_slot() {
  static RuntimePreviewBuilder builder;
  return builder;
}

struct CacheNote {
  std::string_view label, cache_role, note;
};
// Fixed texts, written unchanged at the end of every view; nothing in them is derived from the
// run.
constexpr CacheNote CACHE_NOTES[] = {
    {"Static system", "stable-prefix",
     "This is the cache-friendly prefix. Dynamic docs, snippets, files, MCP prompts, and subagent inventory should "
     "not be merged here."},
    {"Developer context", "dynamic",
     "Turn-specific runtime notes inserted near the latest user message. Stable reusable thread context should not "
     "live here."},
    {"Stable thread context", "stable-prefix",
     "Reusable context such as loaded MCP bindings is emitted as a stable block before conversation history and "
     "should remain until explicitly invalidated."},
    {"Current user prefix", "dynamic",
     "Reserved for current-turn-only context such as local date/time or active snippet text."},
    {"Tool schemas", "dynamic-tools", "Sent as callable tool definitions, not as prose inside the system prompt."},
};

}  // namespace

// Missing settings and missing apiFormat both give an empty result, so callers cannot tell them
// apart.
std::optional<std::string> read_api_format(const Json& configuration) {
  const Json* settings = json::find_member(configuration, "settings");
  return settings ? json::string_member(*settings, "apiFormat") : std::nullopt;
}

// Only "developer" is remapped; other roles pass through. The kind "openai", or "custom" with the
// API format "responses", keeps it native. Anything else gets the fallback label, and so does a
// missing kind, because an empty optional equals no string.
std::string provider_role_for(std::string_view role, const std::optional<std::string>& provider_kind,
                              const Json& configuration) {
  if (role != "developer") return std::string(role);
  if (provider_kind == "openai") return "developer";
  if (provider_kind == "custom" && read_api_format(configuration) == "responses") return "developer";
  return "user(runtime_context fallback)";
}

// Turns one stored content element into the JSON text of a part. Apart from the three kinds
// dropped below, each element gives a part: an unknown kind has null text and summary, but the
// whole element remains readable under raw.
std::optional<std::string> prompt_debug_part_from_content_element(const Json& element) {
  std::string kind = "unknown";
  if (auto type = json::string_member(element, "type")) kind = *type;
  if (kind == "plan" || kind == "web_search" || kind == "tool_interaction") return std::nullopt;
  std::optional<std::string> text;
  std::optional<std::string> summary;
  if (kind == "text") {
    text = json::string_member(element, "text");
  } else if (kind == "file") {
    if (const Json* file = json::find_member(element, "file")) {
      auto content = json::string_member(*file, "content");
      // A file without usable content gets no text, but its name can still appear in the summary.
      if (content && !blank(*content)) {
        text = fmt::format("The user has attached a file named \"{}\". Its content is:\n\n---\n{}\n---",
                           attached_file_name(*file), *content);
      }
      // The summary needs a real name, whereas the text above falls back to a placeholder.
      if (auto name = json::string_member(*file, "name")) summary = "file: " + *name;
    }
  } else if (kind == "audio") {
    if (const Json* audio = json::find_member(element, "audio")) {
      auto name = json::string_member(*audio, "name");
      auto shown = name.value_or("audio attachment");
      auto transcript = json::string_member(*audio, "transcription");
      // A missing transcript and a blank one both end as an empty string here, so they share the
      // wording that says none is available.
      auto trimmed = transcript ? std::string(util::trim_unicode(*transcript)) : std::string();
      text = trimmed.empty()
                 ? fmt::format("The user has attached an audio file named \"{}\". No transcript is available, but "
                               "the attachment is part of the conversation context.",
                               shown)
                 : fmt::format("The user has attached an audio file named \"{}\". Its transcript is:\n\n---\n{}\n---",
                               shown, trimmed);
      if (name) summary = "audio: " + *name;
    }
  } else if (kind == "toolCall" || kind == "tool_call" || kind == "toolResult" || kind == "tool_result") {
    // The first present name member decides, whatever its type.
    const Json* name = json::find_member(element, "toolName");
    if (!name) name = json::find_member(element, "tool_name");
    if (name && name->is_string()) {
      // Only the four call and result spellings reach this branch, so whatever is not a call is a
      // result.
      bool call = kind == "toolCall" || kind == "tool_call";
      summary = fmt::format("{}: {}", call ? "tool call" : "tool result", name->get<std::string>());
    }
  } else if (kind == "image_url") {
    summary = "image input";
  } else if (kind == "interpreter-attachment") {
    if (const Json* file = json::find_member(element, "file")) {
      auto media = json::string_member(*file, "mimeType");
      // The camel-case member wins; the underscore spelling is read only when that gives no
      // string.
      if (!media) media = json::string_member(*file, "mime_type");
      // The size text brings its own leading comma, so the parentheses stay well formed without
      // it: 2048 bytes of text/csv show as "(text/csv, 2KB)", and an unknown size as "(text/csv)".
      text = fmt::format("The user has attached a file named \"{}\" ({}{}). This file is available in your Python "
                         "environment.",
                         attached_file_name(*file), media.value_or("application/octet-stream"), size_text(*file));
    }
  }
  return part_json(kind, text, summary, json::dump(element));
}

// Counterpart of the function above for typed provider parts. It produces the same four members,
// so messages from either source can be written and joined by the same code.
std::string prompt_debug_part_from_content_part(const providers::ContentPart& part) {
  auto raw = providers::content_part_text(part);
  return std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, providers::TextPart>) {
          return part_json("text", p.text, std::nullopt, raw);
        } else if constexpr (std::is_same_v<P, providers::ImagePart>) {
          return part_json("image", std::nullopt, "image input", raw);
        } else if constexpr (std::is_same_v<P, providers::FilePart>) {
          return part_json("file", std::nullopt, "file input", raw);
        } else if constexpr (std::is_same_v<P, providers::ToolCallPart>) {
          return part_json("toolCall", std::nullopt, "tool call: " + p.tool_name, raw);
        } else if constexpr (std::is_same_v<P, providers::ToolResultPart>) {
          // A result is labelled with its call id, whereas the stored elements above are labelled
          // with the tool name.
          return part_json("toolResult", std::nullopt, "tool result: " + p.tool_call_id, raw);
        } else if constexpr (std::is_same_v<P, providers::ThinkingPart>) {
          // Thinking goes into the text member, so joined_texts makes it part of the message text.
          // A redacted block has null text and stays out.
          return part_json("thinking", p.thinking, "thinking block", raw);
        } else {
          return part_json("redactedThinking", std::nullopt, "redacted thinking block", raw);
        }
      },
      part);
}

// Gives a message only for a "message" item with a known role, an array of content and at least
// one part that is kept. The provider role is left empty, and build_prompt_debug_view must fill it
// in.
std::optional<PromptDebugMessage> prompt_debug_message_from_output_item(const store::OutputItemRecord& item) {
  static constexpr std::string_view ROLES[] = {"user", "tool", "system", "developer", "assistant"};
  if (item.type != "message" || !item.role) return std::nullopt;
  if (std::find(std::begin(ROLES), std::end(ROLES), *item.role) == std::end(ROLES)) return std::nullopt;
  if (!item.content || !item.content->is_array()) return std::nullopt;
  PromptDebugMessage message{*item.role, "", "output item " + item.id, {}, ""};
  for (const auto& element : *item.content) {
    if (auto part = prompt_debug_part_from_content_element(element)) message.parts.push_back(std::move(*part));
  }
  // Reached with no parts when the array is empty or holds only dropped kinds, such as a lone
  // "plan" element; the message then disappears from the preview.
  if (message.parts.empty()) return std::nullopt;
  message.text = joined_texts(message.parts);
  return message;
}

// Each input message gives one output message, even without parts, so the index in the source
// label is the message's position in the provider's list.
std::vector<PromptDebugMessage> prompt_debug_messages_from_provider_messages(
    const std::vector<compression::ProviderMessage>& messages, const std::optional<std::string>& provider_kind,
    const Json& configuration) {
  std::vector<PromptDebugMessage> out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    PromptDebugMessage message;
    message.role = std::string(compression::role_label(messages[i].role));
    for (const auto& part : messages[i].parts) message.parts.push_back(prompt_debug_part_from_content_part(part));
    message.text = joined_texts(message.parts);
    // The provider role is derived from the role, so the role must be set first.
    message.provider_role = provider_role_for(message.role, provider_kind, configuration);
    message.source = fmt::format("runtime message {}", i);
    out.push_back(std::move(message));
  }
  return out;
}

void write_prompt_debug_message(JsonWriter& w, const PromptDebugMessage& message) {
  w.begin_object().key("role").value(message.role).key("providerRole").value(message.provider_role);
  w.key("source").value(message.source).key("content").begin_array();
  // Each part is already a JSON object in text form; writing it as a value would turn it into a
  // quoted string.
  for (const auto& part : message.parts) w.raw(part);
  w.end_array().key("text").value(message.text).end_object();
}

// Replaces the earlier builder. Setting an empty one switches back to the preview from stored
// items, because the view tests the builder before calling it.
void set_runtime_preview_builder(RuntimePreviewBuilder builder) {
  std::lock_guard lock(builder_mutex());
  builder_slot() = std::move(builder);
}

// Gathers the pieces first and then writes them in one forward pass, so the order of the writer
// calls is the order of members in the output. Missing or mistyped configuration shows up as empty
// strings, empty arrays or nulls, not as an error.
std::string build_prompt_debug_view(const store::RunRecord& run, const std::vector<store::OutputItemRecord>& items) {
  const Json& configuration = run.config_snapshot;
  const Json* assembly = json::find_member(configuration, "promptAssembly");
  // An assembly of another type is treated as missing, so the lookups below only have to handle an
  // object or a null pointer.
  if (assembly && !assembly->is_object()) assembly = nullptr;
  auto provider_kind = json::string_member(configuration, "providerKind");
  if (!provider_kind) provider_kind = json::string_member(configuration, "provider");
  std::string_view role_mode = "developer role is provider-mapped to a late user runtime_context fallback";
  // These conditions mirror provider_role_for. Change both together, or the mode text will
  // contradict the role shown on each message.
  if (provider_kind == "openai") {
    role_mode = "developer role is sent natively";
  } else if (provider_kind == "custom" && read_api_format(configuration) == "responses") {
    role_mode = "developer role is sent natively through OpenAI Responses custom mode";
  }
  std::optional<compression::CompressionState> state;
  // A failed load is not reported: the state stays empty, the builder gets a null pointer and the
  // compression member is written as null.
  if (auto loaded = compression::load_compression_state(run, items)) state = std::move(*loaded);

  Section static_system{"static-system", "Static system", "provider system prompt", "stable-prefix", ""};
  // Presence decides, not content: an empty staticSystem in the assembly still wins over the
  // system text of the configuration.
  if (auto text = assembly ? json::string_member(*assembly, "staticSystem") : std::nullopt) {
    static_system.content = *text;
  } else if (auto system = json::string_member(configuration, "system")) {
    static_system.content = *system;
  }

  // Shared walk over one list of the assembly; a missing list or one that is not an array gives no
  // sections. Ids come from the position, so removing the first entry turns stable-context-1 into
  // stable-context-0.
  auto sections_of = [&](std::string_view list, auto make) {
    std::vector<Section> out;
    const Json* elements = assembly ? json::find_member(*assembly, list) : nullptr;
    if (!elements || !elements->is_array()) return out;
    for (std::size_t i = 0; i < elements->size(); ++i) out.push_back(make(i, (*elements)[i]));
    return out;
  };
  auto stable = sections_of("stableContextParts", [](std::size_t i, const Json& e) {
    auto title = json::string_member(e, "title");
    // A blank title counts as missing, and the part's kind is shown in its place.
    if (!title || blank(*title)) title = json::string_member(e, "kind");
    return Section{fmt::format("stable-context-{}", i), title.value_or(""),
                   "stable thread context before conversation history", "stable-prefix",
                   json::string_member(e, "content").value_or("")};
  });
  auto notes = sections_of("developerNotes", [](std::size_t i, const Json& e) {
    return Section{fmt::format("developer-note-{}", i), json::string_member(e, "name").value_or(""),
                   "developer message before latest user", "dynamic", json::string_member(e, "content").value_or("")};
  });
  auto prefixes = sections_of("currentUserPrefixParts", [](std::size_t i, const Json& e) {
    return Section{fmt::format("current-user-prefix-{}", i), json::string_member(e, "kind").value_or(""),
                   "current-turn runtime context before latest user", "dynamic", json::string_member(e, "content").value_or("")};
  });
  std::optional<Section> injected;
  // Blank text gives no section, so the member is written as null instead of as an empty block.
  if (auto files = assembly ? json::string_member(*assembly, "injectedFiles") : std::nullopt; files && !blank(*files)) {
    injected = Section{"injected-files", "Injected files", "developer message before latest user", "dynamic", *files};
  }

  // The preview: the executor's own assembly when it can read the run's
  // configuration, else the stored items.
  std::optional<RuntimePreview> preview;
  {
    RuntimePreviewBuilder builder;
    {
      std::lock_guard lock(builder_mutex());
      // The builder is copied under the lock and called after its release. A slow builder then
      // does not block registration, and one that registers another builder does not deadlock on
      // this mutex.
      builder = builder_slot();
    }
    if (builder) preview = builder(run, items, state ? &*state : nullptr);
  }
  std::optional<Section> preview_system;
  std::vector<PromptDebugMessage> messages;
  if (preview) {
    // A preview without a system text leaves the section null. The static system is not put in its
    // place, since the builder's result is taken as a whole.
    if (preview->system) {
      preview_system = Section{"runtime-system", "Runtime system", "provider system prompt", "stable-prefix",
                               *preview->system};
    }
    messages = prompt_debug_messages_from_provider_messages(preview->messages, provider_kind, configuration);
  } else {
    if (!blank(static_system.content)) preview_system = static_system;
    for (const auto& item : items) {
      if (auto message = prompt_debug_message_from_output_item(item)) messages.push_back(std::move(*message));
    }
    // On this path the preview holds at least one message. A preview from the builder is kept even
    // when its message list is empty.
    if (messages.empty()) {
      JsonWriter raw;
      raw.begin_object().key("type").value("text").key("text").value(run.task).end_object();
      messages.push_back({"user", "user", "run.task fallback",
                          {part_json("text", run.task, std::nullopt, raw.str())}, run.task});
    }
    // Fills in the roles that the conversion from stored items left empty.
    for (auto& message : messages) message.provider_role = provider_role_for(message.role, provider_kind, configuration);
  }

  JsonWriter w(4096);
  auto assistant_id = json::string_member(configuration, "assistantId");
  // The run's target agent id stands in for the id and, below, for the name, each on its own: a
  // configured id can appear beside a fallback name.
  if (!assistant_id) assistant_id = run.target_agent_id;
  auto assistant_name = json::string_member(configuration, "assistantName");
  if (!assistant_name) assistant_name = run.target_agent_id;
  w.begin_object().key("runId").value(run.id).key("rootRunId").value(run.root_run_id).key("parentRunId");
  optional_text(w, run.parent_run_id);
  w.key("threadId");
  optional_text(w, run.thread_id);
  w.key("conversationId").value(run.conversation_id).key("status").value(run.status).key("model");
  optional_text(w, json::string_member(configuration, "model"));
  w.key("providerKind");
  optional_text(w, provider_kind);
  w.key("providerRoleMode").value(role_mode).key("assistantId");
  optional_text(w, assistant_id);
  w.key("assistantName");
  optional_text(w, assistant_name);
  w.key("createdAt").value(run.created_at).key("updatedAt").value(run.updated_at);

  w.key("assembly").begin_object().key("staticSystem");
  write_section(w, static_system);
  // The list holds pointers so that the section vectors are not copied into it.
  for (auto [key, list] : {std::pair{"stableContextParts", &stable}, std::pair{"developerNotes", &notes},
                           std::pair{"currentUserPrefixParts", &prefixes}}) {
    w.key(key).begin_array();
    for (const auto& s : *list) write_section(w, s);
    w.end_array();
  }
  w.key("injectedFiles");
  write_optional_section(w, injected);
  // Both lists have the same output shape and differ only in key, fallback name and the members
  // searched for the detail.
  for (auto [key, fallback, detail_keys] :
       {std::tuple{"documents", "Document", std::vector<std::string_view>{"aiDescription", "contentPreview"}},
        std::tuple{"linkedFolders", "Linked folder", std::vector<std::string_view>{"description"}}}) {
    w.key(key).begin_array();
    const Json* list = assembly ? json::find_member(*assembly, key) : nullptr;
    if (list && list->is_array()) {
      for (const auto& e : *list) {
        w.begin_object().key("id").value(json::string_member(e, "id").value_or("")).key("name");
        w.value(json::string_member(e, "name").value_or(fallback)).key("detail");
        std::optional<std::string> detail;
        for (auto k : detail_keys) {
          // The first key that gives a string wins, so a document shows aiDescription and uses
          // contentPreview only without it.
          if (!detail) detail = json::string_member(e, k);
        }
        optional_text(w, detail);
        // The whole entry is repeated here, so members not picked out above can still be read.
        w.key("metadata").value(e).end_object();
      }
    }
    w.end_array();
  }
  w.end_object();

  w.key("runtimePreview").begin_object().key("system");
  write_optional_section(w, preview_system);
  w.key("messages").begin_array();
  for (const auto& message : messages) write_prompt_debug_message(w, message);
  w.end_array().key("messageCount").value(static_cast<std::uint64_t>(messages.size())).end_object();

  w.key("compression");
  // A state with neither a reflection nor observations is written as null too. The branch below
  // relies on having at least one of them.
  if (!state || (!state->active_reflection && state->active_observations.empty())) {
    w.null();
  } else {
    w.begin_object().key("summary").null().key("reflection");
    std::optional<Section> reflection;
    if (const auto& r = state->active_reflection) {
      // A blank reflection gives a null section, while its id and generation still appear in the
      // metadata below.
      if (auto text = json::string_member(r->content, "reflection"); text && !blank(*text)) {
        reflection = Section{"compression-reflection-" + r->id, fmt::format("Reflection generation {}", r->generation),
                             "stable developer context", "stable runtime context",
                             std::string(util::trim_unicode(*text))};
      }
    }
    write_optional_section(w, reflection);
    w.key("observations").begin_array();
    for (const auto& record : state->active_observations) {
      // Records are passed one at a time, so each gets its own section and the number in its title
      // counts only its own texts.
      auto texts = compression::memory_observation_texts({record});
      std::string content;
      for (std::size_t i = 0; i < texts.size(); ++i) content += (i ? "\n" : "") + texts[i];
      write_section(w, {"compression-observation-" + record.id, fmt::format("Observation memory ({})", texts.size()),
                        "stable developer context", "stable runtime context", content});
    }
    w.end_array();
    // The reflection's time has priority over that of the observations. Calling back() is valid
    // because, without a reflection, the check above guarantees a non-empty list.
    const auto& updated = state->active_reflection ? state->active_reflection->updated_at
                                                   : state->active_observations.back().updated_at;
    w.key("activity").begin_object().key("status").value("compressed").key("label").null();
    w.key("updatedAt").value(updated).end_object();
    w.key("metadata").begin_object().key("scopeKind").value(state->scope_kind).key("scopeRef").value(state->scope_ref);
    w.key("summaryId").null().key("reflectionId");
    optional_text(w, state->active_reflection ? std::optional(state->active_reflection->id) : std::nullopt);
    // Members with no value here are written as null instead of left out, so the metadata has the
    // same members in every view.
    w.key("fromOutputSequence").null().key("throughOutputSequence");
    if (state->last_observed_output_sequence) {
      w.value(*state->last_observed_output_sequence);
    } else {
      w.null();
    }
    w.key("tokensBefore").null().key("tokensAfter").null();
    w.key("activeObservationCount").value(static_cast<std::uint64_t>(state->active_observations.size()));
    w.key("activeReflectionGeneration");
    if (state->active_reflection) {
      w.value(state->active_reflection->generation);
    } else {
      w.null();
    }
    w.key("ownerRunId").null().key("rootRunId").null().key("parentRunId").null().end_object();
    w.key("liveTail").begin_object().key("fromOutputSequence");
    if (state->live_tail_start_position) {
      w.value(*state->live_tail_start_position);
    } else {
      w.null();
    }
    w.key("itemCount").value(state->live_tail_item_count).end_object();
    w.end_object();
  }

  std::uint64_t count = 0, trusted = 0;
  std::vector<std::string> names;
  if (const Json* tools = json::find_member(configuration, "tools"); tools && tools->is_array()) {
    // Counts all entries, while names holds only those with a function name, so the two can
    // differ.
    count = tools->size();
    for (const auto& tool : *tools) {
      // Only a boolean true counts; a string "true" or a number 1 does not.
      if (const Json* t = json::find_member(tool, "trusted"); t && t->is_boolean() && t->get<bool>()) ++trusted;
      if (const Json* function = json::find_member(tool, "function")) {
        if (auto name = json::string_member(*function, "name")) names.push_back(*name);
      }
    }
  }
  w.key("tools").begin_object().key("count").value(count).key("trustedCount").value(trusted).key("names").begin_array();
  for (const auto& name : names) w.value(name);
  w.end_array().end_object();

  w.key("cacheNotes").begin_array();
  for (const auto& note : CACHE_NOTES) {
    w.begin_object().key("label").value(note.label).key("cacheRole").value(note.cache_role);
    w.key("note").value(note.note).end_object();
  }
  w.end_array().end_object();
  return std::move(w).str();
}

std::expected<std::vector<store::OutputItemRecord>, std::string> load_prompt_debug_output_items(
    const store::RunRecord& run) {
  // The same items the run's prompt history is built from.
  auto loaded = compression::load_history_output_items(run);
  if (!loaded) return std::unexpected(loaded.error());
  auto& items = *loaded;
  // The run's final answer: its newest assistant message that asks for no tool.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    // The history may hold items of other runs. Comparing the run id ensures that only an answer
    // of this run is dropped.
    if (it->run_id != run.id || it->type != "message" || it->role != "assistant") continue;
    bool calls_tool = false;
    if (it->content && it->content->is_array()) {
      for (const auto& element : *it->content) {
        auto type = json::string_member(element, "type");
        // Both spellings are checked; missing one would let a message that calls a tool pass for
        // the final answer.
        if (type == "tool_call" || type == "toolCall") calls_tool = true;
      }
    }
    if (calls_tool) continue;
    // The base of a reverse iterator lies one past its element, so it is advanced first: with 5
    // items and the iterator on index 4, it.base() is the end and std::next(it).base() is index 4.
    // Erasing invalidates the iterators, so the loop must stop right after.
    items.erase(std::next(it).base());
    break;
  }
  // The name is a reference into the loaded result, so without the move the whole vector would be
  // copied.
  return std::move(items);
}

// Each step needs the result of the one before, so the first failure ends the call and its text is
// returned.
std::expected<std::string, std::string> runtime_get_prompt_debug(const std::string& run_id) {
  // Standard error: in headless mode standard output carries the bridge's
  // JSON lines and must hold nothing else.
  fmt::print(stderr, "[runtime-prompt-debug] get run={}\n", run_id);
  auto opened = store::open_runtime_database();
  if (!opened) return std::unexpected(fmt::format("failed to open runtime database: {}", opened.error().text()));
  auto run = store::get_run(*opened, run_id);
  if (!run) return std::unexpected(fmt::format("failed to load runtime run {}: {}", run_id, run.error().text()));
  auto items = load_prompt_debug_output_items(*run);
  if (!items) return std::unexpected(items.error());
  // The view is already JSON text, so it is joined in as an object; passing it through a writer as
  // a value would quote it.
  return "{\"snapshot\":" + build_prompt_debug_view(*run, *items) + "}";
}

}  // namespace zarvo::runtime::prompt_debug
