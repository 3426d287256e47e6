#include "driver/run.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/log.h"
#include "config/config_image.h"
#include "driver/command_line.h"
#include "linker/link_command.h"
#include "packer/pack_command.h"
#include "platform/background_close.h"
#include "platform/file_search.h"
#include "platform/signals.h"

namespace {

// Logs why the configuration could not be loaded, and after a failed open or
// read the system's reason, `error` (0: the file was whole but wrong, or
// ended early). Each text is a literal, so that the compiler checks it
// against its argument.
void LogConfigFailure(FILE* log, int rc, const char* cfg_file, int error) {
  switch (rc) {
    case CONFIG_CANT_OPEN:
      LogWrite(log, MARK_ERROR, "Can't open Fastecho configuration file %s!", cfg_file);
      LogReason(log, MARK_ERROR, error);
      break;
    case CONFIG_WRONG_REVISION:
      LogWrite(log, MARK_ERROR, "%s is not a Fastecho configuration file, or wrong version!",
               cfg_file);
      break;
    case CONFIG_NO_MEMORY:
      LogWrite(log, MARK_ERROR, "Not enough memory to read %s!", cfg_file);
      break;
    case CONFIG_EMPTY:
      LogWrite(log, MARK_ERROR, "%s is empty!", cfg_file);
      break;
    case CONFIG_TRUNCATED:
      LogWrite(log, MARK_ERROR, "%s is too short for the areas it lists!", cfg_file);
      break;
    case CONFIG_TEXT_INVALID:
      break;  // the loader named the file, the line and the fault
    default:
      LogWrite(log, MARK_ERROR, "Error while reading %s!", cfg_file);
      LogReason(log, MARK_ERROR, error);
  }
}

// A preset name that does not exist as written may exist in other letter case
// (fastecho.cfg); a name the user typed is kept as typed.
const char* ResolvePreset(const char* field, const char* preset, std::string* storage) {
  if (field != preset) return field;
  *storage = ResolveNoCase(preset);
  return storage->c_str();
}

int RunCommand(const Options* options, FILE* log, const ConfigImage* config) {
  switch (options->command) {
    case CMD_LINK:
      LogWrite(log, MARK_INFO, "Command: LINK");
      return LinkCommand(options, log, config);
    case CMD_PACK:
      LogWrite(log, MARK_INFO, "Command: PACK");
      return PackCommand(options, log, config);
    default:
      LogWrite(log, MARK_INFO, "Command: PACKFILE %s", options->file_spec);
      return PackFileCommand(options, log);
  }
}

// Fills *options from the command line. Returns 0, or the exit code 1 when the
// command line is wrong, after saying so and printing the usage.
int ReadCommandLine(int argc, char** argv, Options* options) {
  PresetOptions(options);
  std::string problem;
  switch (ParseCommandLine(argc, argv, options, &problem)) {
    case PARSE_OK: return 0;
    case PARSE_INVALID: printf("Invalid parameter!\n%s\n\n", problem.c_str()); break;
    case PARSE_MISSING: printf("Required parameter(s) missing!\n\n"); break;
    default: break;
  }
  PrintUsage();
  return 1;
}

// The preset file names in the letter case they have on disk (ResolvePreset);
// the fields of Options that kept a preset point into them.
struct PresetNames {
  std::string cfg, log, toss;
};

void ResolvePresets(Options* options, PresetNames* names) {
  const bool cfg_preset = options->cfg_file == PRESET_CFG_FILE;
  options->cfg_file = ResolvePreset(options->cfg_file, PRESET_CFG_FILE, &names->cfg);
  if (cfg_preset) options->cfg_file = DefaultConfigFile(options->cfg_file);  // or FIDOCONFIG
  options->log_file = ResolvePreset(options->log_file, PRESET_LOG_FILE, &names->log);
  options->toss_file = ResolvePreset(options->toss_file, PRESET_TOSS_FILE, &names->toss);
}

// Loads the configuration into *config, unless the command needs none, and
// runs the command. Returns the exit code: 2 when the configuration cannot be
// loaded, else the command's.
int LoadAndRun(const Options* options, FILE* log, ConfigImage** config) {
  if (options->command != CMD_PACKFILE) {
    // The loader leaves errno as its failed open or read set it; a file that
    // is merely short sets none.
    errno = 0;
    int rc = LoadConfig(options->cfg_file, config, log);
    const int error = errno;
    if (rc != CONFIG_LOADED) {
      LogConfigFailure(log, rc, options->cfg_file, error);
      return 2;
    }
  }
  CatchStopSignals();
  return RunCommand(options, log, *config);
}

}  // namespace

int RunDrav(int argc, char** argv) {
  // --version prints its one line alone, so that scripts can read it.
  const int ask = InfoRequest(argc, argv);
  if (ask == ASK_VERSION) {
    PrintVersion();
    return 0;
  }
  printf("DRAV %s - reply linker and packer for Squish and *.MSG message bases\n\n",
         DRAV_VERSION);
  fflush(stdout);
  if (ask == ASK_HELP) {
    PrintUsage();
    return 0;
  }

  Options options;
  if (ReadCommandLine(argc, argv, &options) != 0) return 1;
  PresetNames names;
  ResolvePresets(&options, &names);
  FILE* log = OpenLog(options.log_file);
  LogWrite(log, MARK_INFO, "Begin, version %s", DRAV_VERSION);

  ConfigImage* config = nullptr;
  int result = LoadAndRun(&options, log, &config);
  // A stop signal ended the command with every base whole; the exit code says
  // which signal, as a shell would.
  if (StopSignal() != 0) {
    LogWrite(log, MARK_ERROR, "Interrupted by signal %d", StopSignal());
    result = 128 + StopSignal();
  }

  FreeConfig(config);
  WaitForBackgroundCloses();
  LogWrite(log, MARK_INFO, "End.");
  CloseLog(log);
  return result;
}
