#include "linker/link_command.h"

// LINK is not yet available: the command does nothing.
int LinkCommand(const Options*, FILE*, const ConfigImage*) { return 0; }
