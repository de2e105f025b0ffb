#pragma once
// The run's prompt assembly put around the history of a turn: the stable
// thread context first, the catalogs (runtime notes, documents, linked
// folders, artifacts, injected files) and the current user context just
// before the last user message, and the turn's system prompt.
#include <optional>
#include <string>
#include <vector>

#include "commands/agent/providers/provider_records.h"
#include "runtime/store/prompt_assembly_records.h"

namespace zarvo::runtime::executor {

std::optional<std::string> render_stable_context_parts(const store::RuntimePromptAssembly& assembly);
std::optional<std::string> render_current_user_context(const store::RuntimePromptAssembly& assembly);
// Zero or one context message.
std::vector<providers::ChatMessage> build_context_catalog_message(const store::RuntimePromptAssembly& assembly,
                                                                  const std::optional<std::string>& extra_context,
                                                                  const std::optional<std::string>& user_context);
void inject_prompt_assembly_context(std::vector<providers::ChatMessage>& messages,
                                    const std::optional<store::RuntimePromptAssembly>& assembly,
                                    const std::optional<std::string>& extra_context);
// The assembly's static system text when there is an assembly, else the
// snapshot's; none when blank.
std::optional<std::string> resolve_static_system_prompt(const std::optional<std::string>& system,
                                                        const std::optional<store::RuntimePromptAssembly>& assembly);

}  // namespace zarvo::runtime::executor
