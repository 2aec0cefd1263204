#include "plain/commands.h"
CommandStatus run_refresh_plain(const char*, const char*) { return CommandStatus::refused; }
