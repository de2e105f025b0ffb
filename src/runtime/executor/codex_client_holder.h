#pragma once
// The one Codex app-server of the process, shared by every Codex run: its
// approval requests outlive the job that saw them, and the job that resumes
// the run answers them on the same connection.
#include <expected>
#include <memory>
#include <string>

#include "runtime/executor/codex_agent_turn.h"

namespace zarvo::runtime::executor {

// The running client, or a new one when none runs or the last one's
// app-server went away. The executable is `ZARVO_CODEX_BIN` when set, else
// "codex" from the known install folders or the PATH.
std::expected<std::shared_ptr<CodexClient>, std::string> ensure_codex_client();

}  // namespace zarvo::runtime::executor
