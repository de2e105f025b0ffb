#pragma once
// The developer log in one include: entries and their store, the typed
// writers and secret redaction.
#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "dev_logger/dev_log_writers.h"
#include "dev_logger/redaction.h"
