#pragma once
// The companion-window commands. No companion window exists: nothing
// registers `CompanionState`, so every call finds none and answers null. A
// companion window added later is a second window of the page host that
// registers the state with its label.
#include <mutex>
#include <optional>
#include <string>

namespace zarvo::framework {
class CommandRouter;
}

namespace zarvo::commands::companion {

struct CompanionState {
  std::mutex mutex;
  std::optional<std::string> window;  // the companion window's label
};

void register_companion_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::companion
