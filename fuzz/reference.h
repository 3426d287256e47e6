// Plain reference versions of two pure parts of LINK, written straight from
// their rules, for the harnesses to compare the program's fast ones with.
#ifndef FUZZ_REFERENCE_H_
#define FUZZ_REFERENCE_H_

#include <string>
#include <vector>

// Compares ExtractKludge on the NUL-terminated `control` with a step-by-step
// reading of the rule, for MSGID, REPLY and a name that is a prefix of
// another. Returns 0, or 1 (said on standard error) when they differ.
int CheckExtractKludge(const char* control);

// Interns the kludge values of an area (message k's MSGID and REPLY at k;
// empty for none) and compares LinkRecords, for both kinds of area and with
// and without `fast`, with the pairwise comparison it stands for. Returns 0
// or 1.
int CheckLinkPass(const std::vector<std::string>& msgids, const std::vector<std::string>& replies);

#endif  // FUZZ_REFERENCE_H_
