#pragma once
// The "artifacts/" mount of the agent's file tools. The artifact area
// implements these operations and plugs them in at start-up with
// `set_artifact_mount`; the file tools route every artifacts/ and
// docs/artifacts/ path here (the latter already rewritten to "artifacts/...").
// Until something is plugged in, the mount answers ARTIFACT_MOUNT_UNAVAILABLE.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/artifacts/artifact_records.h"

namespace zarvo::commands::agent::core::fs_tools {

inline constexpr std::string_view ARTIFACT_MOUNT_UNAVAILABLE = "The artifacts mount is not available.";

struct ArtifactMount {
  // zarvo_fs_read of a path below artifacts/ (the call's "path" member).
  std::function<NativeToolResult(NativeToolInvocation&)> read;
  // zarvo_fs_search (list, find, content) below artifacts/.
  std::function<NativeToolResult(NativeToolInvocation&)> search;
  // zarvo_fs_write (create, update, delete) below artifacts/.
  std::function<NativeToolResult(NativeToolInvocation&)> write;
  // For the docs/ mount: the artifacts the call's assistant may see, as the
  // artifact listing gives them; the error text is answered unchanged.
  std::function<std::expected<std::vector<artifacts::ArtifactRecord>, std::string>(NativeToolInvocation&)> list_rows;
  // For docs/ content search: the source text of one artifact (a failure
  // skips the artifact).
  std::function<std::expected<std::string, std::string>(NativeToolInvocation&, const std::string& artifact_id)>
      read_source;
};

// Replaces the operations (empty members answer the unavailable error).
void set_artifact_mount(ArtifactMount mount);

// The router's side: each answers the unavailable error as a tool error when
// its operation is not plugged in.
NativeToolResult artifact_mount_read(NativeToolInvocation& call);
NativeToolResult artifact_mount_search(NativeToolInvocation& call);
NativeToolResult artifact_mount_write(NativeToolInvocation& call);
// No operation plugged in: no artifacts.
std::expected<std::vector<artifacts::ArtifactRecord>, std::string> artifact_mount_rows(NativeToolInvocation& call);
std::expected<std::string, std::string> artifact_mount_source(NativeToolInvocation& call, const std::string& id);

}  // namespace zarvo::commands::agent::core::fs_tools
