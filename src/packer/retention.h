// Which messages survive packing, and the hash of their index records.
#ifndef PACKER_RETENTION_H_
#define PACKER_RETENTION_H_

#include <cstdint>

#include "common/options.h"
#include "squish/formats.h"

// Day number of a date in a calendar of 365-day years counted from 1 January
// 1980 (day 0); there are no leap days, so 29 February and 1 March share one
// number. Unsigned 32-bit arithmetic. REQUIRES: month 1-12.
uint32_t DayNumber(int day, int month, int year);

// Day number of the date half of a date stamp. Returns 0, or 1 when the month
// bits hold 0 or 13-15: such a stamp has no day number.
int StampDayNumber(uint32_t stamp, uint32_t* day_number);

// Why KeepMessage kept or dropped a message.
const int KEPT_SKIPPED = 1;  // among the first skip_msg messages: always kept
const int KEPT_OTHER = 2;    // kept by any other rule
const int DROPPED_FOR_AGE = 3;
const int DROPPED_READ = 4;  // received, in an area whose received mail goes

// Decides whether the message whose 238-byte header is `msg_header` survives
// (1) or is dropped (0), and tells why in *why when it is not null. `work` is
// the compactor's working header: its num_msg counts the messages kept so
// far, skip_msg and keep_days are the base's. In this order: the first
// skip_msg messages survive; with OPT_KEEP_UNSENT, unsent local ones; locked
// ones; with options.kill_read a received message (MSGREAD) goes; then the
// age: options.purge_days, when not 0, is the maximum age in place of
// keep_days (no limit when the one that counts is 0). A message judged by its
// age whose date_arrived is 0 gets date_written copied into it, in
// `msg_header`. A message whose date cannot be judged (no valid month, or no
// clock) survives. options.max_msgs is the compactor's, not read here.
int KeepMessage(uint8_t* msg_header, const SQBASE& work, const Options& options,
                int* why = nullptr);

// The same rule for a JAM message of `attribute` (jam/formats.h), dated in
// Unix time as the tosser dates them (local time, in seconds). In this order:
// with OPT_KEEP_UNSENT, local and not sent ones survive; locked ones; with
// options.kill_read a read one goes; then the age, when options.purge_days is
// not 0 (a JAM base has no age limit of its own): of date_processed, or of
// date_written when that is 0, counted in whole days before today. A message
// of neither date, one dated after today, or a run without a clock keeps
// it. Nothing of the message is changed.
int KeepJamMessage(uint32_t attribute, uint32_t date_written, uint32_t date_processed,
                   const Options& options, int* why = nullptr);

#endif  // PACKER_RETENTION_H_
