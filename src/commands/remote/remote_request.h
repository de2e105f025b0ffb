#pragma once
// One request forwarded to an automation webhook (the "request" argument of
// remote_request; snake_case keys).
#include <map>
#include <optional>
#include <string>

#include "json/record.h"

namespace zarvo::commands::remote {

struct RemoteRequest {
  std::string url;
  std::optional<std::string> method;
  std::optional<std::map<std::string, std::string>> headers;
  json::Json payload;
  bool stream = false;
  std::string conversation_id;
};

}  // namespace zarvo::commands::remote

namespace zarvo::json {

template <>
struct Record<commands::remote::RemoteRequest> {
  using T = commands::remote::RemoteRequest;
  static constexpr auto layout = record<T>("RemoteRequest", field("url", &T::url), field("method", &T::method),
                                         field("headers", &T::headers), field("payload", &T::payload),
                                         field("stream", &T::stream), field("conversation_id", &T::conversation_id));
};

}  // namespace zarvo::json
