#pragma once
// The artifact operations of the page's commands; the agent's artifact tools
// call create_artifact, write_artifact_source and delete_artifact as well.
#include <optional>
#include <string>
#include <vector>

#include "commands/artifacts/artifact_workspace.h"

namespace zarvo::commands::artifacts {

TextResult<ArtifactRecord> create_artifact(const framework::AppHandle& app, const ArtifactCreateRequest& request);
TextResult<std::vector<ArtifactRecord>> list_artifacts(const ArtifactListRequest& request);
// Replaces the file of a source read by `read_artifact_source` (under the
// write lock): a workspace file atomically, a linked-folder file only while it
// is still the one that was read.
TextResult<void> store_artifact_source(const framework::AppHandle& app, const SourceRead& read,
                                       const std::string& content);
TextResult<ArtifactWriteResult> write_artifact_source(const framework::AppHandle& app, const std::string& id,
                                                      const std::string& content,
                                                      const std::optional<std::string>& expected_hash, bool dry_run);
TextResult<void> delete_artifact(const framework::AppHandle& app, const std::string& id,
                                 const std::optional<std::string>& expected_hash);
TextResult<ArtifactRecord> move_artifact(const framework::AppHandle& app, const std::string& id,
                                         const std::optional<std::string>& folder_id);
TextResult<ArtifactRecord> save_artifact_thumbnail(const framework::AppHandle& app, const std::string& id,
                                                   const std::vector<std::uint8_t>& bytes);

}  // namespace zarvo::commands::artifacts
