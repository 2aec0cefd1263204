#include "boot/commands.h"
CommandStatus run_refresh_boot(const char*) { return CommandStatus::refused; }
