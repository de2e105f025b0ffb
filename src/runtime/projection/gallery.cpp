/*
 * Builds the list of a user's images from stored messages, output items and image tool outcomes.
 * Three database scans run in turn; each row is parsed as JSON, paired with a context naming its
 * conversation and sender, and searched by functions that push what they find into one shared
 * collector. The collector keeps the first image per key, so the order of the scans decides whose
 * context an image shows. Only when the scans find nothing are all threads projected and their
 * blocks and attachments searched instead. At the end images whose local file is gone are dropped,
 * if a base directory was given, and the rest are sorted from newest to oldest.
 */
#include "runtime/projection/gallery.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "database/app_database.h"
#include "runtime/projection/attachments.h"
#include "runtime/projection/json_fields.h"
#include "runtime/projection/thread_list.h"
#include "runtime/projection/thread_projection.h"
#include "util/time.h"

namespace zarvo::runtime::projection {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool is_url_text(std::string_view t) {
  return t.starts_with("data:") || t.starts_with("blob:") || t.starts_with("http://") || t.starts_with("https://");
}

// The order of `keys` is their precedence: the first one that yields a text wins.
std::optional<std::string> first_nonempty_text(const Json* object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (auto t = trimmed_text(member(object, key))) return t;
  }
  return std::nullopt;
}

// Filled by position throughout, and nearly all fields are texts or optional texts, so a changed
// field order would still compile while mixing up the values.
struct RowContext {
  std::string conversation_name;
  std::string created_at;
  std::optional<std::string> conversation_uuid, message_uuid, message_role, assistant_uuid, assistant_name;
};

// One collector serves all scans and the fallback, so duplicates are found across sources and not
// just within one.
struct Collector {
  std::vector<GalleryImage> list;
  std::unordered_set<std::string> keys;

  void push(GalleryImage image, const RowContext& ctx) {
    // The strongest identity available is the key: the image's own id, then its file, then its
    // URL. Two references with the same id are one image even if their URLs differ.
    const std::string key = image.raw_id ? *image.raw_id : image.host_path ? *image.host_path
                                                        : image.url        ? *image.url
                                                                           : image.id;
    // A later sighting is dropped together with its context; nothing of it is merged into the
    // first.
    if (!keys.insert(key).second) return;
    image.conversation_name = ctx.conversation_name;
    image.conversation_uuid = ctx.conversation_uuid;
    image.message_uuid = ctx.message_uuid;
    image.message_role = ctx.message_role;
    image.assistant_uuid = ctx.assistant_uuid;
    image.assistant_name = ctx.assistant_name;
    image.created_at = ctx.created_at;
    // A time that cannot be parsed counts as 0, which puts the image behind those with a real date
    // in the final order.
    image.created_at_ms = util::parse_rfc3339_millis(ctx.created_at).value_or(0);
    list.push_back(std::move(image));
  }
};

std::optional<std::string> model_field(const Json* v) { return first_nonempty_text(v, {"model", "modelId", "model_id"}); }
std::optional<std::string> provider_field(const Json* v) {
  return first_nonempty_text(v, {"provider", "backend", "providerBackend", "provider_backend"});
}

// Turns one file or image reference into an image. `ref` may be null when the content gave a bare
// URL; everything is then derived from `url_override`.
void parse_attachment_ref(const Json* ref, std::optional<std::string> url_override, const RowContext& ctx,
                          const std::string& prefix, Collector& out) {
  GalleryImage image;
  image.raw_id = first_nonempty_text(ref, {"id", "rawId", "raw_id"});
  std::optional<std::string> url_candidate =
      url_override ? url_override
                   : first_nonempty_text(ref, {"url", "imageUrl", "image_url", "blobUrl", "blob_url", "previewUrl",
                                               "preview_url"});
  std::optional<std::string> path = first_nonempty_text(ref, {"hostPath", "host_path", "path", "absolutePath",
                                                              "absolute_path"});
  // A candidate that is no URL may still be a file: "/tmp/a.png" under "url" becomes the host
  // path, but only if no path key was given.
  if (url_candidate && is_url_text(*url_candidate)) {
    image.url = url_candidate;
  } else if (!path && url_candidate && looks_like_local_path(*url_candidate)) {
    path = url_candidate;
  }
  if (path && looks_like_local_path(*path)) image.host_path = path;
  // Without an id, a URL or a file there is nothing to show or to tell duplicates by.
  if (!image.raw_id && !image.url && !image.host_path) return;
  image.model = model_field(ref);
  if (!image.model && ref) image.model = model_field(member(ref, "data"));
  image.provider = provider_field(ref);
  if (auto n = first_nonempty_text(ref, {"name", "fileName", "file_name"})) {
    image.name = *n;
  } else {
    const auto& location = image.host_path ? image.host_path : image.url ? image.url : url_candidate;
    image.name = file_name_from_location(location, "image.png");
  }
  auto mime = first_nonempty_text(ref, {"mimeType", "mime_type", "mediaType", "media_type"});
  image.mime_type = mime ? *mime : guess_image_mime_type(image.name);
  // An explicit origin wins. Otherwise a known model or provider, or an assistant as sender, marks
  // the image as generated, and anything else as uploaded.
  auto source = first_nonempty_text(ref, {"source", "origin"});
  if (source == "uploaded" || source == "upload") image.source = "upload";
  else if (source == "generated") image.source = "generated";
  else image.source = image.model || image.provider || ctx.message_role == "assistant" ? "generated" : "upload";
  image.id = image.raw_id ? *image.raw_id : image.host_path ? *image.host_path
                                          : image.url      ? *image.url
                                                           : fmt::format("{}:image:{}", prefix, image.name);
  image.model_label = format_model_label(image.model, image.provider);
  out.push(std::move(image), ctx);
}

// Collects the images listed in a tool's output, given either as an object or as JSON text. Text
// that does not parse and other kinds of value yield nothing.
void collect_generated_images(const Json* output, const RowContext& ctx, const std::string& prefix, Collector& out) {
  if (!output || output->is_null()) return;
  Json value;
  if (output->is_object()) {
    value = *output;
  } else if (output->is_string()) {
    auto parsed = json::parse(output->get<std::string>());
    if (!parsed) return;
    value = std::move(*parsed);
  } else {
    return;
  }
  // The list may sit at the top or inside a wrapper, so each possible place is a root. The roots
  // point into `value`, which must stay unchanged from here on.
  std::vector<const Json*> roots{&value};
  for (auto key : {"structuredContent", "structured_content", "data"}) {
    if (const Json* r = member(value, key)) roots.push_back(r);
  }
  for (const Json* root : roots) {
    // Model and provider found at the root are defaults for its images; an element's own values
    // take precedence further down.
    auto root_model = model_field(root);
    if (!root_model) root_model = model_field(member(root, "data"));
    auto root_provider = provider_field(root);
    if (!root_provider) root_provider = provider_field(member(root, "data"));
    const Json* images = member(root, "images");
    // An array at the root is used even when empty; `data.images` is tried only if there is none.
    // Images under "data" can thus be reached from the top and again from the "data" root, and the
    // collector drops the second sighting.
    if (!images || !images->is_array()) {
      images = member(member(root, "data"), "images");
      if (!images || !images->is_array() || images->empty()) continue;
    }
    for (const auto& element : *images) {
      GalleryImage image;
      image.raw_id = trimmed_text(member(element, "id"));
      auto path = trimmed_text(member(element, "path"));
      image.url = trimmed_text(member(element, "url"));
      if (path && is_url_text(*path) && !image.url) image.url = path;
      auto host = first_nonempty_text(&element, {"hostPath", "host_path"});
      if (!host && path && !is_url_text(*path)) host = path;
      if (host && looks_like_local_path(*host)) image.host_path = host;
      if (!image.raw_id && !image.url && !image.host_path) continue;
      image.model = model_field(&element);
      if (!image.model) image.model = root_model;
      image.provider = provider_field(&element);
      if (!image.provider) image.provider = root_provider;
      auto name = trimmed_text(member(element, "name"));
      image.name = name ? *name : file_name_from_location(image.host_path ? image.host_path : image.url, "generated.png");
      auto mime = first_nonempty_text(&element, {"mimeType", "mime_type", "media_type"});
      image.mime_type = mime ? *mime : guess_image_mime_type(image.name);
      image.source = "generated";
      image.id = image.raw_id ? *image.raw_id : image.host_path ? *image.host_path
                                              : image.url      ? *image.url
                                                               : fmt::format("{}:generated:{}", prefix, image.name);
      image.model_label = format_model_label(image.model, image.provider);
      out.push(std::move(image), ctx);
    }
  }
}

// Accepts one part object or a list of parts; bare text holds no parts and gives no image.
void collect_from_content(const Json& content, const RowContext& ctx, Collector& out) {
  std::vector<const Json*> parts;
  if (content.is_object()) parts.push_back(&content);
  else if (content.is_array()) {
    for (const auto& p : content) parts.push_back(&p);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Json& part = *parts[i];
    const std::string prefix = fmt::format("{}:{}", ctx.message_uuid ? *ctx.message_uuid : "message", i);
    auto type = trimmed_text(member(part, "type"));
    if (type == "file" || type == "interpreter-attachment") {
      const Json* file = member(part, "file");
      if (!file) continue;
      auto mime = first_nonempty_text(file, {"mimeType", "mime_type", "mediaType", "media_type"});
      auto kind = trimmed_text(member(file, "type"));
      // Either sign is enough: an image MIME type, or "image" as the file's own type. Other files
      // are passed over.
      if ((mime && mime->starts_with("image/")) || kind == "image") {
        parse_attachment_ref(file, std::nullopt, ctx, prefix, out);
      }
    } else if (type == "image_url") {
      const Json* v = member(part, "image_url");
      if (!v) continue;
      // The value may be the URL itself or an object that holds it under one of several keys.
      if (v->is_string()) parse_attachment_ref(nullptr, v->get<std::string>(), ctx, prefix, out);
      else parse_attachment_ref(v, std::nullopt, ctx, prefix, out);
    } else if (type == "toolResult" || type == "tool_result") {
      collect_generated_images(member(part, "output"), ctx, prefix, out);
    }
  }
}

// A coarse filter that spares parsing rows without images; `{0}` is the column to test. It may let
// too much through, as "_" in LIKE matches any character, because the parsed parts decide in the
// end. The quoted type patterns expect JSON without a space after the colon.
constexpr std::string_view kContentPatterns =
    "(({0} LIKE '%image_url%') OR ({0} LIKE '%image/%') OR ({0} LIKE '%#zarvo-image:%') OR "
    "({0} LIKE '%zarvo_image_generate%') OR ({0} LIKE '%\"type\":\"file\"%') OR "
    "({0} LIKE '%\"type\":\"interpreter-attachment\"%'))";

// `what` and `plural` only word the error messages; `sql` must return its columns in the order
// that the scan's handler reads them.
struct Scan {
  std::string_view what;  // "message", "output item", "tool execution"
  std::string_view plural;
  std::string sql;
};

// Runs one scan: every row is read as text (optional columns may be NULL).
std::expected<std::size_t, std::string> run_scan(
    const Scan& scan, const std::function<bool(std::vector<std::optional<std::string>>&)>& handle) {
  // Every scan opens its own connection, which closes when the scan returns.
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(fmt::format("failed to open runtime database: {}", db.error().text()));
  auto statement = db->prepare(scan.sql);
  if (!statement) {
    return std::unexpected(fmt::format("failed to prepare gallery {} scan: {}", scan.what, statement.error().text()));
  }
  std::size_t parsed = 0;
  std::vector<std::optional<std::string>> row;
  for (bool first = true;; first = false) {
    auto step = statement->step();
    if (!step) {
      return std::unexpected(first ? fmt::format("failed to query gallery {}: {}", scan.plural, step.error().text())
                                   : fmt::format("failed to read gallery {} row: {}", scan.what, step.error().text()));
    }
    if (*step == database::StepResult::Done) break;
    // Cleared for each row, so a NULL column shows as absent and not as the value of the row
    // before. The handler may therefore also change the row freely.
    row.assign(static_cast<std::size_t>(statement->column_count()), std::nullopt);
    for (int i = 0; i < statement->column_count(); ++i) {
      if (statement->column_is_null(i)) continue;
      auto t = statement->column_text(i);
      if (!t) return std::unexpected(fmt::format("failed to read gallery {} row: {}", scan.what, t.error().text()));
      row[static_cast<std::size_t>(i)] = std::move(*t);
    }
    // Counts the rows whose handler could parse them. A row it turns down is skipped, and does not
    // end the scan.
    if (handle(row)) ++parsed;
  }
  return parsed;
}

struct FallbackThread {
  std::string conversation_id, name, assistant_uuid;
};

// Searches one projected block. A delegation is followed into its children at any depth, and the
// images found there are credited to the row that holds the outermost block.
void walk_block(const Json& block, const FallbackThread& thread, const commands::runtime::UiMessageRowProjection& row,
                Collector& out) {
  auto type = trimmed_text(member(block, "type"));
  // Without an agent on the row, the thread's assistant stands in.
  auto context = [&] {
    return RowContext{thread.name, row.created_at, thread.conversation_id, row.id, row.role,
                      row.agent_id ? row.agent_id : std::optional<std::string>(thread.assistant_uuid), row.agent_name};
  };
  auto prefix = [&] {
    auto id = trimmed_text(member(block, "id"));
    return id ? *id : row.id;
  };
  if (type == "delegation") {
    if (const Json* children = member(block, "children"); children && children->is_array()) {
      for (const auto& child : *children) walk_block(child, thread, row, out);
    }
  } else if (type == "tool_interaction") {
    // A tool block can carry its result in both places. Images with the same key are kept once,
    // from "output" because it is read first.
    collect_generated_images(member(block, "output"), context(), prefix(), out);
    collect_generated_images(member(member(block, "ui"), "toolResult"), context(), prefix(), out);
  } else if (type == "ui_resource") {
    collect_generated_images(member(block, "toolResult"), context(), prefix(), out);
  }
}

// Searches the projection of every thread. Failing to list the threads or to build an entry ends
// the search with an error, whereas a projection that cannot be built costs only that thread and
// is logged.
std::expected<void, std::string> projection_fallback(Collector& out) {
  const auto start = Clock::now();
  auto ids = list_all_thread_ids();
  if (!ids) return std::unexpected(ids.error());
  std::unordered_map<std::string, FallbackThread> threads;
  for (const auto& id : *ids) {
    auto entry = build_thread_list_entry(id);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) continue;
    threads[(*entry)->thread_id] = {(*entry)->conversation_id, (*entry)->name, (*entry)->assistant_uuid};
  }
  for (const auto& [id, thread] : threads) {
    // Projections are asked for by conversation id, not by the thread id that keys the map.
    auto projection = build_thread_projection(thread.conversation_id);
    if (!projection) {
      fmt::print(stderr, "[gallery-perf] projection fallback skipped thread={} error={}\n", thread.conversation_id,
                 projection.error());
      continue;
    }
    for (const auto& row : projection->rows) {
      for (const auto& block : row.blocks) walk_block(block, thread, row, out);
      for (const auto& a : row.attachments) {
        if (trimmed_text(member(a, "kind")) != "image") continue;
        GalleryImage image;
        image.raw_id = trimmed_text(member(a, "id"));
        auto preview = trimmed_text(member(a, "previewUrl"));
        // Only a real URL is taken from the preview; unlike in `parse_attachment_ref`, a local
        // path found there is not used as the file.
        if (preview && is_url_text(*preview)) image.url = preview;
        auto host = first_nonempty_text(&a, {"filePath", "hostPath"});
        if (host && looks_like_local_path(*host)) image.host_path = host;
        if (!image.raw_id && !image.url && !image.host_path) continue;
        auto label = trimmed_text(member(a, "label"));
        image.name = label ? *label : file_name_from_location(image.host_path ? image.host_path : image.url, "image.png");
        // "meta" is used as the MIME type just as it stands, and the name decides only when it is
        // absent.
        auto meta = trimmed_text(member(a, "meta"));
        image.mime_type = meta ? *meta : guess_image_mime_type(image.name);
        // Attachments are judged by the row's role alone, without regard to a model or provider.
        image.source = row.role == "assistant" ? "generated" : "upload";
        image.id = image.raw_id ? *image.raw_id : image.host_path ? *image.host_path
                                                : image.url      ? *image.url
                                                                 : fmt::format("{}:{}", row.id, out.list.size());
        RowContext ctx{thread.name, row.created_at, thread.conversation_id, row.id, row.role,
                       row.agent_id ? row.agent_id : std::optional<std::string>(thread.assistant_uuid), row.agent_name};
        out.push(std::move(image), ctx);
      }
    }
  }
  fmt::print(stderr, "[gallery-perf] projection fallback scanned threads={} added_images={} duration_ms={}\n",
             threads.size(), out.list.size(), ms_since(start));
  return {};
}

// Tells whether an image's file is there. Text that is no local path counts as present, so it
// never causes a removal, while a file system error counts as absent.
bool local_image_file_exists(const std::string& path, const fs::path& base) {
  if (!looks_like_local_path(path)) return true;
  std::error_code ec;
  fs::path p(path);
  if (p.is_absolute()) return fs::exists(p, ec);
  // Appending a path that starts with a separator would discard the directory of `base`. On
  // Windows "/img/a.png" is not absolute, so it is stripped and looked up as "img/a.png" below
  // `base`.
  std::string_view rest = path;
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  return fs::exists(base / std::string(rest), ec);
}

}  // namespace

// Goes by the extension, whatever its case; an unknown or missing one gives image/png.
std::string guess_image_mime_type(std::string_view name) {
  std::string lower(name);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of non-ASCII names can have.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.ends_with(".jpg") || lower.ends_with(".jpeg")) return "image/jpeg";
  if (lower.ends_with(".gif")) return "image/gif";
  if (lower.ends_with(".webp")) return "image/webp";
  return "image/png";
}

std::string file_name_from_location(const std::optional<std::string>& location, std::string_view fallback) {
  // Inline data and blob references carry no file name, so they take the fallback.
  if (!location || location->starts_with("data:") || location->starts_with("blob:")) return std::string(fallback);
  std::string_view l = *location;
  l = l.substr(0, l.find_first_of("?#"));
  auto slash = l.find_last_of("/\\");
  if (slash != std::string_view::npos) l = l.substr(slash + 1);
  auto name = trim_copy(l);
  return name.empty() ? std::string(fallback) : name;
}

// A provider without a model gives no label; a model without a provider stands alone.
std::optional<std::string> format_model_label(const std::optional<std::string>& model,
                                              const std::optional<std::string>& provider) {
  if (!model) return std::nullopt;
  if (!provider) return model;
  return fmt::format("{} · {}", provider_display_name(*provider), *model);
}

// A test of form only; the disk is not touched. Relative names such as "img/a.png" pass, as does
// the empty text, while a leading "#" does not.
bool looks_like_local_path(std::string_view text) {
  if (text.starts_with('#')) return false;
  if (text.find("://") != std::string_view::npos && !(text.size() > 1 && text[1] == ':')) return false;
  return !is_url_text(text);
}

// Any scan that fails ends the whole load with its error; images already collected are not
// returned.
std::expected<std::vector<GalleryImage>, std::string> load_gallery_images(const std::optional<fs::path>& base) {
  const auto total_start = Clock::now();
  Collector out;
  // `content_row` reads this scan and the next by column number, so both must keep the same seven
  // columns in the same order, with the content last.
  const Scan messages{"message", "messages",
                      "SELECT m.uuid, m.conversation_uuid, COALESCE(NULLIF(c.name, ''), 'Untitled') AS "
                      "conversation_name, m.role, NULLIF(m.assistant_uuid, '') AS assistant_uuid, m.created_at, "
                      "m.content FROM messages m LEFT JOIN conversations c ON c.uuid = m.conversation_uuid WHERE " +
                          fmt::format(fmt::runtime(kContentPatterns), "m.content")};
  // The left joins keep items whose run or conversation no longer exists; their conversation is
  // then called "Untitled". The item's id takes the place of the message id.
  const Scan items{"output item", "output items",
                   "SELECT oi.id, r.conversation_id, COALESCE(NULLIF(c.name, ''), 'Untitled') AS conversation_name, "
                   "COALESCE(NULLIF(oi.role, ''), 'assistant') AS role, NULLIF(r.target_agent_id, '') AS "
                   "assistant_uuid, oi.created_at, oi.content_json FROM output_items oi LEFT JOIN runs r ON r.id = "
                   "oi.run_id LEFT JOIN conversations c ON c.uuid = r.conversation_id WHERE oi.content_json IS NOT "
                   "NULL AND " +
                       fmt::format(fmt::runtime(kContentPatterns), "oi.content_json")};
  // This scan has no role column, so its numbers differ from the two above: 3 is the assistant, 4
  // the time and 5 the outcome. The time is the first one present of the execution's end, its
  // creation, and the run's update and creation.
  const Scan tools{"tool execution", "tool executions",
                   "SELECT t.id, r.conversation_id, COALESCE(NULLIF(c.name, ''), 'Untitled') AS conversation_name, "
                   "NULLIF(r.target_agent_id, '') AS assistant_uuid, COALESCE(NULLIF(t.completed_at, ''), "
                   "NULLIF(t.created_at, ''), r.updated_at, r.created_at) AS created_at, t.outcome_json FROM "
                   "tool_executions t LEFT JOIN runs r ON r.id = t.run_id LEFT JOIN conversations c ON c.uuid = "
                   "r.conversation_id WHERE t.tool_name = 'zarvo_image_generate' AND t.outcome_json IS NOT NULL"};
  // `fallback_role` replaces a NULL role. Messages pass an empty text, so a message without a role
  // is not taken for an assistant's and its images count as uploads unless they say otherwise.
  auto content_row = [&](std::vector<std::optional<std::string>>& r, const std::string& fallback_role) {
    if (!r[6]) return false;
    auto content = json::parse(*r[6]);
    if (!content) return false;
    RowContext ctx{r[2].value_or("Untitled"), r[5].value_or(""), r[1], r[0],
                   r[3] ? r[3] : std::optional<std::string>(fallback_role), r[4], std::nullopt};
    collect_from_content(*content, ctx, out);
    return true;
  };
  auto t0 = Clock::now();
  auto scanned_messages = run_scan(messages, [&](auto& r) { return content_row(r, ""); });
  if (!scanned_messages) return std::unexpected(scanned_messages.error());
  const auto message_ms = ms_since(t0);
  t0 = Clock::now();
  auto scanned_items = run_scan(items, [&](auto& r) { return content_row(r, "assistant"); });
  if (!scanned_items) return std::unexpected(scanned_items.error());
  const auto item_ms = ms_since(t0);
  t0 = Clock::now();
  auto scanned_tools = run_scan(tools, [&](auto& r) {
    if (!r[5]) return false;
    auto outcome = json::parse(*r[5]);
    if (!outcome) return false;
    // No message id is set, since the row is an execution; the role is fixed to "assistant"
    // because the images are a tool's work.
    RowContext ctx{r[2].value_or("Untitled"), r[4].value_or(""), r[1], std::nullopt, std::string("assistant"), r[3],
                   std::nullopt};
    collect_generated_images(&*outcome, ctx, r[0].value_or(""), out);
    return true;
  });
  if (!scanned_tools) return std::unexpected(scanned_tools.error());
  const auto tool_ms = ms_since(t0);
  // Tested before missing files are removed, so a list that becomes empty only through that
  // removal does not set off the costly walk over all threads.
  if (out.list.empty()) {
    if (auto fallback = projection_fallback(out); !fallback) return std::unexpected(fallback.error());
  }
  std::size_t missing = 0;
  // Without a base no file is checked, not even one with an absolute path.
  if (base) {
    auto before = out.list.size();
    // An image known only by id or URL stays. One with a host path goes when that file is missing,
    // even if it also has a URL.
    std::erase_if(out.list, [&](const GalleryImage& i) { return i.host_path && !local_image_file_exists(*i.host_path, *base); });
    missing = before - out.list.size();
  }
  t0 = Clock::now();
  // Stable, so images of the same time keep the order in which they were collected; after the
  // scans that is messages, then output items, then tool executions.
  std::stable_sort(out.list.begin(), out.list.end(),
                   [](const GalleryImage& a, const GalleryImage& b) { return a.created_at_ms > b.created_at_ms; });
  const auto sort_ms = ms_since(t0);
  fmt::print(stderr,
             "[gallery-perf] persisted gallery loaded images={} missing_local_files={} scanned_messages={} "
             "scanned_output_items={} scanned_tool_executions={} message_scan_ms={} output_item_scan_ms={} "
             "tool_scan_ms={} sort_ms={} total_ms={}\n",
             out.list.size(), missing, *scanned_messages, *scanned_items, *scanned_tools, message_ms, item_ms, tool_ms,
             sort_ms, ms_since(total_start));
  // The explicit move is needed: `list` is a member of a local object, and a plain return would
  // copy it.
  return std::move(out.list);
}

}  // namespace zarvo::runtime::projection
