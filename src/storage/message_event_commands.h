#pragma once
// The page's access to the message event log: log_message_event,
// get_message_events, delete_message_events, get_legacy_message_ids.
namespace zarvo::framework {
class CommandRouter;
}

namespace zarvo::storage {

void register_message_event_commands(framework::CommandRouter& router);

}  // namespace zarvo::storage
