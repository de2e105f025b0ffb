/*
 * Holds one process-wide set of artifact operations and forwards calls to it. Each forwarder takes
 * a shared snapshot under the lock and runs the operation after releasing it, so a slow call does
 * not hold up others and a replaced set lives until its last running call ends.
 */
#include "commands/agent/core/fs_tools/artifact_mount.h"

#include <memory>
#include <mutex>

namespace zarvo::commands::agent::core::fs_tools {

namespace {

// Starts with an empty mount rather than null, so the forwarders can test the members without a
// null check.
struct MountSlot {
  std::mutex mutex;
  std::shared_ptr<const ArtifactMount> mount = std::make_shared<const ArtifactMount>();
};

// Allocated once and never freed, so it stays valid for calls made while static objects are
// destroyed at exit.
MountSlot& slot() {
  static auto* s = new MountSlot;
  return *s;
}

std::shared_ptr<const ArtifactMount> current() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return s.mount;
}

NativeToolResult unavailable(const NativeToolInvocation& call) {
  return tool_error_result(call.call_id, call.tool_name, std::string(ARTIFACT_MOUNT_UNAVAILABLE));
}

}  // namespace

void set_artifact_mount(ArtifactMount mount) {
  auto next = std::make_shared<const ArtifactMount>(std::move(mount));
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.mount = std::move(next);
}

NativeToolResult artifact_mount_read(NativeToolInvocation& call) {
  auto m = current();
  return m->read ? m->read(call) : unavailable(call);
}

NativeToolResult artifact_mount_search(NativeToolInvocation& call) {
  auto m = current();
  return m->search ? m->search(call) : unavailable(call);
}

NativeToolResult artifact_mount_write(NativeToolInvocation& call) {
  auto m = current();
  return m->write ? m->write(call) : unavailable(call);
}

std::expected<std::vector<artifacts::ArtifactRecord>, std::string> artifact_mount_rows(NativeToolInvocation& call) {
  auto m = current();
  if (!m->list_rows) return std::vector<artifacts::ArtifactRecord>{};
  return m->list_rows(call);
}

std::expected<std::string, std::string> artifact_mount_source(NativeToolInvocation& call, const std::string& id) {
  auto m = current();
  if (!m->read_source) return std::unexpected(std::string(ARTIFACT_MOUNT_UNAVAILABLE));
  return m->read_source(call, id);
}

}  // namespace zarvo::commands::agent::core::fs_tools
