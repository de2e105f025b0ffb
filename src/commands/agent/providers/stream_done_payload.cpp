/*
 * Writes the end-of-text event as compact JSON, taking the finish reason's event name and the
 * usage object from helpers, so its key order follows the order of the calls here.
 */
#include "commands/agent/providers/stream_done_payload.h"

#include "commands/agent/providers/stream_emitter.h"
#include "json/writer.h"

namespace zarvo::providers {

std::string write_stream_done_payload(const StreamDonePayload& payload) {
  json::JsonWriter w(payload.request_id.size() + 160);
  w.begin_object().key("requestId").value(payload.request_id);
  w.key("finishReason").value(finish_reason_event_name(payload.finish_reason));
  w.key("usage");
  write_token_usage(w, payload.usage);
  w.end_object();
  return std::move(w).str();
}

}  // namespace zarvo::providers
