#include "agent_sdk/agent_sdk_state.h"
