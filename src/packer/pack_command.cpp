#include "packer/pack_command.h"

// PACK and PACKFILE are not yet available: the commands do nothing.
int PackCommand(const Options*, FILE*, const ConfigImage*) { return 0; }
int PackFileCommand(const Options*, FILE*) { return 0; }
