#include "commands/renderer/stream_registry.h"
