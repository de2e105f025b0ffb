#pragma once
// The one user message a child run starts from: the task, an optional
// context and the attachments its parent passed along by id.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "runtime/scheduler/runtime_frame.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::scheduler {

struct DelegatableAttachment {
  std::string id;
  std::string name;
  std::string mime_type;
  std::optional<std::string> url;
  std::optional<std::string> host_path;
  bool interpreter_attachment = false;
};

// Finds the attachments the parent can see in its output items; installed
// by the image-tool area. Without one, no attachment is visible.
using AttachmentCollector =
    std::function<std::vector<DelegatableAttachment>(const std::vector<store::OutputItemRecord>&)>;
void set_delegatable_attachment_collector(AttachmentCollector collector);

// The task, and "\n\nContext:\n" with the trimmed context when it has text.
std::string build_child_task_text(std::string_view task, const std::optional<std::string>& context);

// The parent's visible attachments named by `refs` (trimmed, blanks and
// repeats skipped), in the order given; an unknown ref or one without a
// durable path fails. No refs opens no connection.
OpResult<std::vector<DelegatableAttachment>> resolve_child_attachment_refs(const store::RunRecord& parent,
                                                                          const std::vector<std::string>& refs);

// The text part (with the list of passed attachments), then one part per
// attachment that has a path.
json::Json build_child_input_content(const std::string& text, const std::vector<DelegatableAttachment>& attachments);

}  // namespace zarvo::runtime::scheduler
