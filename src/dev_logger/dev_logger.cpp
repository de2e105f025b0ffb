#include "dev_logger/dev_logger.h"

namespace zarvo::dev_logger {

std::expected<void, std::string> init_dev_logger(framework::AppHandle&, bool) { return {}; }
void dev_log_app_started() {}

}  // namespace zarvo::dev_logger
