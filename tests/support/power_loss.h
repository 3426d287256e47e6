// What a power loss can leave of a folder in which a job runs.
//
// The model: only synced data and synced names survive, and names change on
// disk in the order they were changed. A run killed after a file call writes,
// as it goes, what it made durable: the content of each file at its last
// sync, the folder's names at its last sync, and the name changes since. From
// them each state a power loss at that moment can leave is built: the synced
// names with any first few of the later changes. The files keep their inodes
// (a journal names them): they are kept alive by links in a side folder and
// put back by link.
#ifndef SUPPORT_POWER_LOSS_H_
#define SUPPORT_POWER_LOSS_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

typedef std::map<std::string, std::vector<uint8_t>> FolderFiles;

// Runs `job` in a child after each file call that made something durable or
// changed a name (a first run, whole, tells which; the run is the same each
// time) and kills it there; lays each state a power loss at that moment can
// leave in the folder `dir` (of plain files only), once `before` was laid in
// it, and calls `check` with a line that tells the state. Returns the number
// of states checked; 0 when the job, run whole, failed.
int ForEachPowerLossState(const std::string& dir, const FolderFiles& before,
                          const std::function<int(FILE*)>& job,
                          const std::function<void(const std::string& state)>& check);

#endif  // SUPPORT_POWER_LOSS_H_
