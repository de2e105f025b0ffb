/*
 * Defines the structs for a remote action's settings and the Record layouts that map their JSON
 * keys to members. RuntimeRemoteActionConfig is the root and owns its headers and both attachment
 * lists by value. The root tolerates absent fields, while a header or attachment that is present
 * must have its required ones.
 */
#pragma once
// The remote-action settings a run's configuration carries under
// "remoteAction": the webhook, its headers and the attachments sent with it.
// Read only; a missing webhook is the action's failure, not the reader's.
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace zarvo::runtime::store {

// Headers are kept in a vector of pairs, so their order and repeated keys survive.
struct RuntimeRemoteActionHeader {
  std::string key;
  std::string value;
};

// Images and files share this record; the list it sits in tells them apart.
struct RuntimeRemoteActionAttachment {
  std::string id;
  std::string name;
  std::string mime_type;
  std::string data;
  std::optional<std::string> content;
};

struct RuntimeRemoteActionAttachments {
  std::vector<RuntimeRemoteActionAttachment> images;
  std::vector<RuntimeRemoteActionAttachment> files;
};

// The optional texts keep absent apart from empty, so code using the webhook has to test for its
// presence first.
struct RuntimeRemoteActionConfig {
  std::optional<std::string> snippet_name;
  std::optional<std::string> webhook;
  std::string method = "POST";  // kept as written; null is refused
  std::vector<RuntimeRemoteActionHeader> headers;
  bool rephrasing = false;
  std::optional<std::string> rephrasing_prompt;
  std::optional<std::string> user_name;
  RuntimeRemoteActionAttachments context_attachments;
};

}  // namespace zarvo::runtime::store

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimeRemoteActionHeader> {
  using R = zarvo::runtime::store::RuntimeRemoteActionHeader;
  static constexpr auto layout =
      record<R>("RuntimeRemoteActionHeader", field("key", &R::key), field("value", &R::value));
};

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimeRemoteActionAttachment> {
  using R = zarvo::runtime::store::RuntimeRemoteActionAttachment;
  // Only content may be left out; being last, it lets a four-element positional array through.
  static constexpr auto layout = record<R>("RuntimeRemoteActionAttachment", field("id", &R::id),
                                         field("name", &R::name), field("mimeType", &R::mime_type),
                                         field("data", &R::data), field("content", &R::content).defaulted());
};

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimeRemoteActionAttachments> {
  using R = zarvo::runtime::store::RuntimeRemoteActionAttachments;
  // An empty object gives two empty lists, so either kind may be sent alone.
  static constexpr auto layout = record<R>("RuntimeRemoteActionAttachments",
                                         field("images", &R::images).defaulted(),
                                         field("files", &R::files).defaulted());
};

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimeRemoteActionConfig> {
  using R = zarvo::runtime::store::RuntimeRemoteActionConfig;
  // All eight fields are defaulted, so {} reads as a POST action with no webhook, no headers, no
  // attachments and rephrasing off. Their order is the positional one, so a new field goes last.
  static constexpr auto layout =
      record<R>("RuntimeRemoteActionConfig", field("snippetName", &R::snippet_name).defaulted(),
                field("webhook", &R::webhook).defaulted(), field("method", &R::method).defaulted(),
                field("headers", &R::headers).defaulted(), field("rephrasing", &R::rephrasing).defaulted(),
                field("rephrasingPrompt", &R::rephrasing_prompt).defaulted(),
                field("userName", &R::user_name).defaulted(),
                field("contextAttachments", &R::context_attachments).defaulted());
};
