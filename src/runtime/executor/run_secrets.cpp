#include "runtime/executor/run_secrets.h"

#include "api/runtime_assembly/runtime_snapshot.h"
#include "runtime/executor/run_rules.h"
#include "util/text.h"

namespace zarvo::runtime::executor {

std::expected<void, std::string> resolve_run_secrets(json::Json& snapshot, const api::SettingsStores& stores,
                                                     std::optional<std::string_view> run_id) {
  if (!snapshot.is_object()) return {};
  if (!snapshot.contains("apiKey")) snapshot["apiKey"] = "";
  // The key is looked up by the provider's name; a snapshot that names none
  // takes the provider its model resolves to.
  const bool named = snapshot.contains("providerKind") && snapshot["providerKind"].is_string();
  if (!named) {
    if (auto kind = infer_provider_kind(snapshot)) {
      snapshot["providerKind"] = util::ascii_lower(commands::ai::provider_kind_name(*kind));
    }
  }
  auto resolved = api::resolve_runtime_config_secrets(snapshot, stores);
  if (!named) snapshot.erase("providerKind");
  if (resolved && run_id) api::apply_remembered_run_secrets(*run_id, snapshot);
  return resolved;
}

}  // namespace zarvo::runtime::executor
