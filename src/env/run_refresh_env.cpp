#include "env/commands.h"
CommandStatus run_refresh_env(const char*) { return CommandStatus::refused; }
