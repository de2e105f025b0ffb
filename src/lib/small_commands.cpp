/*
 * Answers three small commands: one ends the application, one gives a fixed value and one turns
 * bytes into text.
 */
#include "lib/small_commands.h"

#include <cstdint>

#include "framework/app_handle.h"
#include "framework/args.h"
#include "logger/logger.h"
#include "util/base64.h"

namespace zarvo::lib {

using framework::CommandResult;
using framework::Invocation;

namespace {

CommandResult quit(Invocation& call) {
  logger::log_info(logger::LogType::System, "Quit command received, exiting application.");
  // Asks for exit status 0 and still returns an answer, since a handler has to produce a
  // CommandResult.
  call.app->exit(0);
  return framework::ok_null();
}

CommandResult is_dev(Invocation&) { return framework::RawJson{"false"}; }

CommandResult encode_base64(Invocation& call) {
  framework::ArgReader args(call);
  auto data = args.required<std::vector<std::uint8_t>>("data");
  // Missing or unreadable "data" ends the call here, before the value is used.
  if (!args) return args.failure();
  return framework::ok_value(util::base64_encode(data));
}

}  // namespace

void register_small_commands(framework::CommandRouter& router) {
  router.set_handler("quit", quit);
  router.set_handler("is_dev", is_dev);
  router.set_handler("encode_base64", encode_base64);
}

}  // namespace zarvo::lib
