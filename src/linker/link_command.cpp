#include "linker/link_command.h"

#include <string>

#include "common/log.h"
#include "config/area_directory.h"
#include "config/toss_list.h"
#include "linker/link_area.h"
#include "platform/file_search.h"
#include "platform/signals.h"

namespace {

// Areas after a stop signal are not begun. Returns LinkArea's result, or 0
// when the area is passed over.
int LinkConfiguredArea(const Options* options, FILE* log, const AreaInfo* info) {
  if (StopSignal() != 0) return 0;
  const bool verbose = (options->flags & OPT_VERBOSE) != 0;
  if (info->no_link) {
    if (verbose) {
      ConsolePrint("%-30s: Not linked (-nolink).\n", Printable(info->name).c_str());
      LogWrite(log, MARK_INFO, "%s: not linked, the configuration says so (-nolink)",
               info->name.c_str());
    }
    return 0;
  }
  if (RejectLongPath(info, log)) return 0;
  const int kind = AreaPathKind(info->storage);
  std::string path;
  if (LocateAreaPath(info->name.c_str(), info->expanded_path, kind, log, &path) != 0) return 0;
  if (PassOverMissingBase(*info, path, kind, verbose, log) != 0) return 0;
  ConsolePrint("%-30s: ", Printable(info->name).c_str());
  return LinkArea(options, info->name.c_str(), path.c_str(), info->storage, log);
}

// -n: the netmail folder of a binary configuration, or every netmail area of
// a text one.
// Returns 0, or EXIT_CALL_FAILED when a file call failed in an area.
int LinkNetmail(const Options* options, FILE* log, const ConfigImage* config) {
  int rc = 0;
  if (IsTextConfig(config)) {
    AreaInfo info{};
    while (NextArea(config, &info, AREAS_WITH_JAM) == 0) {
      if (info.is_netmail && LinkConfiguredArea(options, log, &info) != 0) rc = EXIT_CALL_FAILED;
    }
    return rc;
  }
  std::string netmail;
  // The netmail path gets no %NAME% expansion, only the letter-case lookup.
  if (LocateAreaPath("NETMAIL", NetmailPath(config).c_str(), PATH_FOLDER, log, &netmail) == 0) {
    ConsolePrint("NETMAIL: ");
    rc = LinkArea(options, "NETMAIL", netmail.c_str(), STORAGE_MSG, log);
  }
  return rc;
}

}  // namespace

int LinkCommand(const Options* options, FILE* log, const ConfigImage* config) {
  int failed = 0;  // EXIT_CALL_FAILED once a file call failed in an area
  if ((options->flags & OPT_NETMAIL) && LinkNetmail(options, log, config) != 0) {
    failed = EXIT_CALL_FAILED;
  }
  if (options->flags & OPT_ALL) {
    AreaInfo info{};
    // Netmail areas are linked with -n only, as the netmail folder is.
    while (NextArea(config, &info, AREAS_WITH_JAM) == 0) {
      if (!info.is_netmail && LinkConfiguredArea(options, log, &info) != 0) {
        failed = EXIT_CALL_FAILED;
      }
    }
    return failed;
  }
  TossNamesSeen seen;
  const int rc = ReadTossList(options->toss_file, log, [&](const TossName& name) {
    if (StopSignal() != 0 || !FirstTimeNamed(name, &seen)) return;
    AreaInfo info{};
    if (!CanNameArea(name) || FindArea(config, name.word.c_str(), &info, AREAS_WITH_JAM) != 0) {
      LogWrite(log, MARK_WARNING, "Area '%s' unknown", ShownName(name).c_str());
      return;
    }
    if (LinkConfiguredArea(options, log, &info) != 0) failed = EXIT_CALL_FAILED;
  });
  return rc != 0 ? rc : failed;
}
