/*
 * Connects the artifact commands to the artifact operations. Each handler reads its argument
 * through an ArgReader, returns the reader's failure before any operation runs, and otherwise
 * calls one operation and turns its TextResult into a CommandResult. The handlers keep no state of
 * their own; register_artifact_commands binds them to their command names.
 */
#include "commands/artifacts/artifact_commands.h"

#include "commands/artifacts/artifact_operations.h"
#include "framework/app_handle.h"
#include "framework/args.h"
#include "framework/command_router.h"

namespace zarvo::commands::artifacts {

using framework::CommandResult;
using framework::Invocation;

namespace {

// The void case has to be chosen at compile time, because a TextResult<void> has no value to hand
// to ok_value. Success without a value is answered as null.
template <class T>
CommandResult answer(TextResult<T>&& result) {
  if (!result) return framework::fail(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return framework::ok_null();
  } else {
    return framework::ok_value(*result);
  }
}

CommandResult artifact_create_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<ArtifactCreateRequest>("input");
  // Use input only after this test: a bad argument shows in the reader, not in the value it
  // returned.
  if (!a) return a.failure();
  return answer(create_artifact(*call.app, input));
}

CommandResult artifact_list_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.optional<ArtifactListRequest>("input");
  if (!a) return a.failure();
  // The whole input may be left out. The empty request then sets no filter and still leaves
  // deleted artifacts out.
  return answer(list_artifacts(input.value_or(ArtifactListRequest{})));
}

CommandResult artifact_get_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("id");
  if (!a) return a.failure();
  // An unknown id is not a failure here: the answer is a success holding an empty optional. A
  // deleted artifact is still found.
  return answer(get_artifact_record(id));
}

CommandResult artifact_read_source_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("id");
  if (!a) return a.failure();
  auto read = read_artifact_source(*call.app, id);
  if (!read) return framework::fail(std::move(read.error()));
  // Built by hand instead of through answer(), because SourceRead also carries linked_checksum,
  // which is not part of the reply.
  return framework::ok_value(
      ArtifactSourceResult{std::move(read->record), std::move(read->text), read->content_hash, read->size_bytes});
}

CommandResult artifact_write_source_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<ArtifactWriteSourceRequest>("input");
  if (!a) return a.failure();
  // Without dry_run the call is a real write, which write_artifact_source refuses unless
  // expected_hash is given.
  return answer(
      write_artifact_source(*call.app, input.id, input.content, input.expected_hash, input.dry_run.value_or(false)));
}

CommandResult artifact_move_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<ArtifactMoveRequest>("input");
  if (!a) return a.failure();
  // Without a folder_id the artifact is taken out of its folder.
  return answer(move_artifact(*call.app, input.id, input.folder_id));
}

CommandResult artifact_delete_command(Invocation& call) {
  framework::ArgReader a(call);
  auto id = a.required<std::string>("id");
  if (!a) return a.failure();
  // The nullopt skips the hash comparison, so the delete goes ahead whatever the source now holds.
  return answer(delete_artifact(*call.app, id, std::nullopt));
}

CommandResult artifact_save_thumbnail_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<ArtifactSaveThumbnailRequest>("input");
  if (!a) return a.failure();
  return answer(save_artifact_thumbnail(*call.app, input.id, input.bytes));
}

}  // namespace

void register_artifact_commands(framework::CommandRouter& router) {
  router.set_handler("artifact_create", artifact_create_command);
  router.set_handler("artifact_list", artifact_list_command);
  router.set_handler("artifact_get", artifact_get_command);
  router.set_handler("artifact_read_source", artifact_read_source_command);
  router.set_handler("artifact_write_source", artifact_write_source_command);
  router.set_handler("artifact_move", artifact_move_command);
  router.set_handler("artifact_delete", artifact_delete_command);
  router.set_handler("artifact_save_thumbnail", artifact_save_thumbnail_command);
}

}  // namespace zarvo::commands::artifacts
