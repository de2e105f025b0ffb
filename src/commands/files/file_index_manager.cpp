#include "commands/files/file_index_manager.h"

#include "framework/app_handle.h"
#include "framework/managed_state.h"

namespace zarvo::commands::files {

bool init_file_index_manager(framework::AppHandle& app) {
  return app.state().manage(std::make_shared<FileIndexManager>());
}

}  // namespace zarvo::commands::files
