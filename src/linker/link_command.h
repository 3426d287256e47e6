// The LINK command: chooses the areas whose reply chains are rebuilt.
#ifndef LINKER_LINK_COMMAND_H_
#define LINKER_LINK_COMMAND_H_

#include <cstdio>

#include "common/options.h"
#include "config/config_image.h"

// Returns 0, or 3 when the toss list cannot be opened.
int LinkCommand(const Options* options, FILE* log, const ConfigImage* config);

#endif  // LINKER_LINK_COMMAND_H_
