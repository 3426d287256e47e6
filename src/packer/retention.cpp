/*
 * Decides for one message whether packing keeps or drops it, and reports the reason. The Squish
 * and JAM rules run in a fixed order: protection of unsent and locked messages, then removal of
 * read ones, then the age test. The first rule that applies settles the matter. Missing or
 * unusable dates lead to keeping the message. The two formats count days on different scales, so
 * their day numbers must not be mixed.
 */
#include "packer/retention.h"

#include "jam/formats.h"
#include "platform/clock.h"  // CurrentDate: "today" of the age test
#include "platform/le.h"
#include "squish/formats.h"

namespace {

// Days of a 365-day year before the first of each month.
const uint32_t kDaysBeforeMonth[12] = {0,   31,  59,  90,  120, 151,
                                       181, 212, 243, 273, 304, 334};


}  // namespace

// Counts days from 1 January 1980 (1980 * 365 = 722700) with leap days ignored, on the same scale
// as StampDayNumber. For example, 1 March 2024 gives 44 * 365 + 59 = 16119, and 29 February gives
// the same number. The month indexes the table, so callers must make sure it is 1 to 12.
uint32_t DayNumber(int day, int month, int year) {
  return uint32_t(year) * 365u - 722700u + kDaysBeforeMonth[month - 1] +
         uint32_t(day) - 1u;
}

// Unpacks a date with the day in bits 0-4, the month in bits 5-8 and the year in bits 9-15. The
// stamp 22625 holds year 44, month 3, day 1 and gives 16119. On a bad month it returns 1 and
// leaves *day_number unset.
int StampDayNumber(uint32_t stamp, uint32_t* day_number) {
  uint32_t month = (stamp >> 5) & 0x0F;
  if (month < 1 || month > 12) return 1;
  uint32_t years = (stamp >> 9) & 0x7F;  // since 1980
  uint32_t day = stamp & 0x1F;
  // A day of 0 wraps to a far future day number, as the unsigned rule has it.
  *day_number = years * 365u + kDaysBeforeMonth[month - 1] + day - 1u;
  return 0;
}

namespace {

int Decide(uint8_t* msg_header, const SQBASE& work, const Options& options) {
  // Comes before the other rules, so a message protected here stays even when it is read or old. A
  // skip_msg of 0 turns the protection off.
  if (work.skip_msg != 0 && work.num_msg < work.skip_msg) return KEPT_SKIPPED;

  uint32_t attr = GetLe32(msg_header + XMSG_ATTR_OFS);
  if ((options.flags & OPT_KEEP_UNSENT) && (attr & MSGLOCAL) &&
      !(attr & (MSGSENT | MSGSCANNED))) {
    return KEPT_OTHER;
  }
  if (attr & MSGLOCKED) return KEPT_OTHER;
  if (options.kill_read && (attr & MSGREAD)) return DROPPED_READ;
  // The area's purge age from the configuration, else the base's own.
  const uint32_t max_age = options.purge_days != 0 ? options.purge_days : work.keep_days;
  if (max_age == 0) return KEPT_OTHER;

  uint32_t arrived = GetLe32(msg_header + XMSG_DATE_ARRIVED_OFS);
  if (arrived == 0) {
    arrived = GetLe32(msg_header + XMSG_DATE_WRITTEN_OFS);
    // The caller's header buffer is changed too, but only for messages that get as far as the age
    // test.
    PutLe32(msg_header + XMSG_DATE_ARRIVED_OFS, arrived);
  }
  uint32_t message_day;
  if (StampDayNumber(arrived, &message_day) != 0) return KEPT_OTHER;

  int day, month, year;
  if (CurrentDate(&day, &month, &year) != 0 || month < 1 || month > 12) return KEPT_OTHER;
  uint32_t today = DayNumber(day, month, year);

  if (message_day > today) return KEPT_OTHER;  // dated in the future
  // The limit itself is still kept: with a maximum of 30, a message 30 days old stays and one 31
  // days old goes.
  return today - message_day <= max_age ? KEPT_OTHER : DROPPED_FOR_AGE;
}

}  // namespace

int KeepMessage(uint8_t* msg_header, const SQBASE& work, const Options& options, int* why) {
  const int decision = Decide(msg_header, work, options);
  if (why != nullptr) *why = decision;
  return decision == KEPT_SKIPPED || decision == KEPT_OTHER ? 1 : 0;
}

namespace {

// Days from 1 January 1970 to the given date of the proleptic Gregorian
// calendar. REQUIRES: month 1-12.
int64_t CivilDays(int day, int month, int year) {
  const int64_t y = int64_t(year) - (month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Starting the year in March puts the leap day last, so the month formula needs no leap year
  // case. 1 January 1970 comes out as 0.
  const int64_t mp = (month + 9) % 12;  // March is 0
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Unlike the Squish rule it has no skipped messages and no age limit from the base: a purge_days
// of 0 means no age test.
int DecideJam(uint32_t attribute, uint32_t date_written, uint32_t date_processed,
              const Options& options) {
  if ((options.flags & OPT_KEEP_UNSENT) && (attribute & JAM_MSG_LOCAL) &&
      !(attribute & JAM_MSG_SENT)) {
    return KEPT_OTHER;
  }
  if (attribute & JAM_MSG_LOCKED) return KEPT_OTHER;
  if (options.kill_read && (attribute & JAM_MSG_READ)) return DROPPED_READ;
  if (options.purge_days == 0) return KEPT_OTHER;
  const uint32_t date = date_processed != 0 ? date_processed : date_written;
  if (date == 0) return KEPT_OTHER;
  int day, month, year;
  if (CurrentDate(&day, &month, &year) != 0 || month < 1 || month > 12) return KEPT_OTHER;
  const int64_t today = CivilDays(day, month, year);
  // Seconds since 1970 become whole days, the scale of CivilDays.
  const int64_t message_day = int64_t(date / 86400);
  if (message_day > today) return KEPT_OTHER;  // dated in the future
  return today - message_day <= int64_t(options.purge_days) ? KEPT_OTHER : DROPPED_FOR_AGE;
}

}  // namespace

int KeepJamMessage(uint32_t attribute, uint32_t date_written, uint32_t date_processed,
                   const Options& options, int* why) {
  const int decision = DecideJam(attribute, date_written, date_processed, options);
  if (why != nullptr) *why = decision;
  return decision == KEPT_OTHER ? 1 : 0;
}
