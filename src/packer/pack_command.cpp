/*
 * Turns a PACK or PACKFILE command into a list of pack requests and hands the list to PackAreas in
 * one call. PACK takes its areas from the configuration or from a toss list, PACKFILE from the
 * files that match a pattern. A request stores a callback that PackAreas calls when the area's
 * turn comes, so the checks and messages of an area wait until then. The list must be complete
 * before that call, which also fills the totals behind the summary and the exit code.
 */
#include "packer/pack_command.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/log.h"
#include "config/area_directory.h"
#include "config/fido_config.h"  // STORAGE_JAM
#include "config/toss_list.h"
#include "packer/pack_area.h"
#include "platform/ascii.h"
#include "platform/file_search.h"
#include "platform/signals.h"

namespace {

// Counters of one run. The total is 64 bits: a run may save more than 2 GB.
struct PackTotals {
  // Counts the bases tried, so one that was passed over while packing may be included.
  int areas = 0;
  int64_t saved = 0;
  bool failed_call = false;  // a file call of some base failed
};

// A Squish or JAM area of the configuration, in its turn.
bool LocateConfigArea(const AreaInfo& info, FILE* log, const Options& options,
                      std::string* base, Options* area_options) {
  // The order matters: an area marked as not to be packed leaves before its path is examined, so
  // it brings no path messages. Each false return makes PackAreas pass over this area and go on
  // with the next. The two outputs are filled fully only when the result is true.
  const int kind = AreaPathKind(info.storage);
  const bool verbose = (options.flags & OPT_VERBOSE) != 0;
  if (info.no_pack) {
    ConsolePrint("%-30s: Not packed: never purged (-nopack).\n", Printable(info.name).c_str());
    if (verbose) {
      LogWrite(log, MARK_INFO, "%s: not packed, the configuration says never purge it (-nopack)",
               info.name.c_str());
    }
    return false;
  }
  if (RejectLongPath(&info, log)) return false;
  if (LocateAreaPath(info.name.c_str(), info.expanded_path, kind, log, base) != 0) return false;
  if (PassOverMissingBase(info, *base, kind, verbose, log) != 0) return false;
  *area_options = options;
  // The run's options are copied first and then these three limits are replaced by the area's own,
  // so one area's limits cannot carry over to the next.
  area_options->purge_days = info.purge_days;
  area_options->max_msgs = info.max_msgs;
  area_options->kill_read = info.kill_read;
  return true;
}

// *.MSG areas are passed over in silence.
void AddConfigArea(const AreaInfo& info, FILE* log, const Options& options,
                   std::vector<PackRequest>* requests) {
  if (info.storage != STORAGE_SQUISH && info.storage != STORAGE_JAM) return;
  requests->push_back({info.name,
                       [info, log, &options](std::string* base, Options* area_options) {
                         return LocateConfigArea(info, log, options, base, area_options);
                       },
                       info.storage == STORAGE_JAM});
}

void LogSummary(FILE* log, const PackTotals& totals) {
  LogWrite(log, MARK_INFO, "Summary: %d areas, %lld bytes saved.", totals.areas,
           (long long)totals.saved);
}

}  // namespace

bool IsJamHeaderFile(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && EqualsNoCase(name.c_str() + dot, ".jhr");
}

std::string PackFileBasePath(const std::string& file_spec, const std::string& found_name) {
  std::string folder, pattern;
  SplitPath(file_spec, &folder, &pattern);
  std::string base = folder + found_name;
  size_t dot = base.rfind('.');
  if (dot != std::string::npos &&
      (EqualsNoCase(base.c_str() + dot, ".sqd") || EqualsNoCase(base.c_str() + dot, ".jhr"))) {
    base.resize(dot);
  }
  return base;
}

bool IsOtherBaseFile(const std::string& name) {
  static const char* const kExtensions[] = {".SQI", ".TMP", ".TMI", ".SQL", ".DLK", ".JDT",
                                            ".JDX", ".JLR", ".TMH", ".TMT", ".TMJ"};
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  for (const char* ext : kExtensions) {
    if (EqualsNoCase(name.c_str() + dot, ext)) return true;
  }
  return false;
}

int PackCommand(const Options* options, FILE* log, const ConfigImage* config) {
  PackTotals totals;
  std::vector<PackRequest> requests;
  if (options->toss_file == nullptr) {
    AreaInfo info{};
    while (NextArea(config, &info, AREAS_WITH_JAM) == 0) {
      AddConfigArea(info, log, *options, &requests);
    }
  } else {
    TossNamesSeen seen;
    int rc = ReadTossList(options->toss_file, log, [&](const TossName& name) {
      // The tests run from left to right, so only a word that can name an area is remembered as
      // seen. A name listed twice gives one request, which keeps the same base from being packed
      // twice in a run.
      AreaInfo info{};
      if (CanNameArea(name) && FirstTimeNamed(name, &seen) &&
          FindArea(config, name.word.c_str(), &info, AREAS_WITH_JAM) == 0) {
        AddConfigArea(info, log, *options, &requests);
      }
    });
    // A list that could not be read ends the command before any base is touched, and without a
    // summary.
    if (rc != 0) return rc;
  }
  PackAreas(requests, log, &totals.areas, &totals.saved, &totals.failed_call);
  LogSummary(log, totals);
  // Areas that were merely passed over leave the result at 0.
  return totals.failed_call ? EXIT_CALL_FAILED : 0;
}

int PackFileCommand(const Options* options, FILE* log) {
  const bool debug = (options->flags & OPT_DEBUG) != 0;
  // The whole list is taken first, so files that packing creates or renames
  // are never met as matches.
  std::vector<std::string> names;
  int rc = FindFiles(options->file_spec, &names);
  // Taken at once, because later library calls may overwrite errno.
  const int error = rc == FIND_PATH_NOT_FOUND ? errno : 0;
  // 'echo/*' also matches the index and the temporary files of each base;
  // they are not bases of their own.
  names.erase(std::remove_if(names.begin(), names.end(), IsOtherBaseFile), names.end());
  // When the filter leaves nothing, the search counts as having found nothing. This also
  // guarantees that names[0] exists further down.
  if (rc == FIND_OK && names.empty()) rc = FIND_NO_MORE_FILES;
  if (rc != FIND_OK) {
    if (debug) LogWrite(log, MARK_DEBUG, "DosFindFirst(): %d", rc);
    // An error, not a warning: the command did nothing, and the sysop must see why.
    LogWrite(log, MARK_ERROR, "No files found for '%s'", options->file_spec);
    LogReason(log, MARK_ERROR, error);
    return 3;
  }
  if (debug) LogWrite(log, MARK_DEBUG, "Found File: %s", names[0].c_str());
  PackTotals totals;
  std::vector<PackRequest> requests;
  for (const std::string& name : names) {
    std::string base = PackFileBasePath(options->file_spec, name);
    // The JAM flag comes from the found name, since the base path has lost its extension by now.
    // No configuration is consulted here, so the command's own options apply to every match.
    requests.push_back({name,
                        [base, options](std::string* base_path, Options* area_options) {
                          *base_path = base;
                          *area_options = *options;
                          return true;
                        },
                        IsJamHeaderFile(name)});
  }
  PackAreas(requests, log, &totals.areas, &totals.saved, &totals.failed_call);
  LogSummary(log, totals);
  return totals.failed_call ? EXIT_CALL_FAILED : 0;
}
