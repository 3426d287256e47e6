/*
 * Checks which messages a pack keeps or drops, for Squish headers and for JAM dates and
 * attributes, along with the day count and the addressee hash. The Squish cases go through Header,
 * which builds the raw bytes that KeepMessage and SquishHash read. Ages are counted back from the
 * current date, so the tests of the keep rules run in RetentionTest, which fixes that date; the
 * plain day count and hash tests do without it. Most rules are laid out as table rows in which two
 * rules or two neighbouring days would give different answers.
 */
#include "packer/retention.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "jam/formats.h"
#include "platform/clock.h"
#include "platform/le.h"

namespace {

// The zero fill stands for unset dates and also ends the name, which is copied without its NUL.
// The name field is bytes 40 to 75, so `to` may be at most 36 bytes long; a longer one would run
// into the subject.
std::vector<uint8_t> Header(uint32_t attr, uint32_t written, uint32_t arrived,
                            const char* to = "All") {
  std::vector<uint8_t> h(XMSG_SIZE, 0);
  PutLe32(&h[0], attr);
  memcpy(&h[40], to, strlen(to));
  PutLe32(&h[XMSG_DATE_WRITTEN_OFS], written);
  PutLe32(&h[XMSG_DATE_ARRIVED_OFS], arrived);
  return h;
}

}  // namespace

// Today is 10 March 2024 for each test here. The dates in the tables are chosen against that day,
// so changing it shifts every age they rely on.
class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override { SetCurrentDateForTesting(10, 3, 2024); }
  void TearDown() override { SetCurrentDateForTesting(0, 0, 0); }
};

// 31 December 2023 is 43 * 365 + 364 = 16059, with no leap days added. February has 28 days in
// this count, so 29 February and 1 March 2024 share 44 * 365 + 59 = 16119.
TEST(DayNumber, CountsYearsOf365Days) {
  static const struct { int day, month, year; uint32_t number; } cases[] = {
      {1, 1, 1980, 0},      {31, 12, 2023, 16059}, {1, 1, 2024, 16060},
      {29, 2, 2024, 16119}, {1, 3, 2024, 16119},   {10, 3, 2024, 16128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(c.number, DayNumber(c.day, c.month, c.year));
    uint32_t from_stamp = 0;
    // A stamp keeps the date in its low 16 bits; the high half is filled with a time that must not
    // change the day.
    ASSERT_EQ(0, StampDayNumber(MakeStamp(c.day, c.month, c.year) | 0xABCD0000u, &from_stamp));
    EXPECT_EQ(c.number, from_stamp);  // the time half is not read
  }
}

// The month has four bits, and 0, 13, 14 and 15 are its values that name no month. The call then
// returns 1 and leaves the caller's number as it was, here 99.
TEST(DayNumber, StampWithoutValidMonthHasNone) {
  for (uint32_t month : {0u, 13u, 14u, 15u}) {
    uint32_t n = 99;
    EXPECT_EQ(1, StampDayNumber(5 | month << 5 | 44u << 9, &n)) << month;
    EXPECT_EQ(99u, n);
  }
}

TEST_F(RetentionTest, DecidesInOrder) {
  // Today is day 16128, 3 March is 16121 and 2 March is 16120: ages 7 and 8, on either side of a
  // limit of 7, where an age equal to the limit still keeps the message.
  const uint32_t d3 = MakeStamp(3, 3, 2024), d2 = MakeStamp(2, 3, 2024);
  const uint32_t old = MakeStamp(1, 1, 1990), future = MakeStamp(11, 3, 2024);
  const uint32_t bad_month = 5 | 44u << 9;  // month bits 0
  // A time in the high half shows that a missing arrival is filled with the whole writing stamp,
  // not just its date.
  const uint32_t timed = MakeStamp(5, 3, 2024) | 0x6A2B0000u;
  static const uint32_t kLocal = MSGLOCAL;
  const struct {
    const char* what;
    uint32_t skip, kept_so_far, keep_days, attr, written, arrived, flags;
    int keep;
    uint32_t arrived_after;
  } cases[] = {
      {"age equal to keep_days", 0, 0, 7, 0, 0, d3, 0, 1, d3},
      {"one day older", 0, 0, 7, 0, 0, d2, 0, 0, d2},
      {"future date", 0, 0, 1, 0, 0, future, 0, 1, future},
      {"no arrival: judged by writing, filled", 0, 0, 7, 0, timed, 0, 0, 1, timed},
      {"no arrival, old writing: dropped", 0, 0, 7, 0, d2, 0, 0, 0, d2},
      {"no age limit: arrival stays 0", 0, 0, 0, 0, old, 0, 0, 1, 0},
      {"within skip count", 3, 2, 7, 0, 0, old, 0, 1, old},
      {"skip count reached", 3, 3, 7, 0, 0, old, 0, 0, old},
      {"skip count saves before filling", 3, 0, 7, 0, old, 0, 0, 1, 0},
      {"unsent local with -u", 0, 0, 7, kLocal, 0, old, OPT_KEEP_UNSENT, 1, old},
      {"scanned local with -u", 0, 0, 7, kLocal | MSGSCANNED, 0, old, OPT_KEEP_UNSENT, 0, old},
      {"sent local with -u", 0, 0, 7, kLocal | MSGSENT, 0, old, OPT_KEEP_UNSENT, 0, old},
      {"unsent local without -u", 0, 0, 7, kLocal, 0, old, 0, 0, old},
      {"locked", 0, 0, 7, MSGLOCKED, 0, old, 0, 1, old},
      {"month 0: undated, kept", 0, 0, 7, 0, 0, bad_month, 0, 1, bad_month},
      {"no date at all: kept", 0, 0, 7, 0, 0, 0, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SQBASE work{};
    work.skip_msg = c.skip;
    work.num_msg = c.kept_so_far;
    work.keep_days = uint16_t(c.keep_days);
    Options options{};
    options.flags = c.flags;
    std::vector<uint8_t> h = Header(c.attr, c.written, c.arrived);
    std::vector<uint8_t> before = h;
    EXPECT_EQ(c.keep, KeepMessage(h.data(), work, options));
    // Filling happens on the way to the age check: a message then dropped for age has its arrival
    // filled too, while one saved by the skip count, or with no age limit, keeps its 0.
    EXPECT_EQ(c.arrived_after, GetLe32(&h[XMSG_DATE_ARRIVED_OFS]));
    // The arrival is the one field that may change, so putting the given value back lets the whole
    // header be compared with its copy.
    PutLe32(&h[XMSG_DATE_ARRIVED_OFS], c.arrived);
    EXPECT_EQ(before, h);  // nothing else touched
  }
}

// The area's options from the configuration: its purge age replaces the
// header's keep_days whenever it is given, and -killRead drops received mail
// that no earlier rule keeps.
TEST_F(RetentionTest, AreaOptionsOfTheConfiguration) {
  // Ages 7 and 8 again. With keep_days 8 and a purge age of 7, d2 would stay by the header's limit
  // but is dropped by the purge age; with 6 and 30 it is the reverse.
  const uint32_t d3 = MakeStamp(3, 3, 2024), d2 = MakeStamp(2, 3, 2024);
  const struct {
    const char* what;
    uint32_t keep_days, purge_days, attr, skip, kept_so_far;
    bool kill_read;
    uint32_t arrived;
    int why;
  } cases[] = {
      {"neither: no age limit", 0, 0, 0, 0, 0, false, d2, KEPT_OTHER},
      {"purge age, as old as it", 0, 7, 0, 0, 0, false, d3, KEPT_OTHER},
      {"purge age, one day older", 0, 7, 0, 0, 0, false, d2, DROPPED_FOR_AGE},
      {"a shorter purge age wins over the header's", 8, 7, 0, 0, 0, false, d2, DROPPED_FOR_AGE},
      {"a longer purge age wins over the header's", 6, 30, 0, 0, 0, false, d2, KEPT_OTHER},
      {"no purge age: the header's counts", 6, 0, 0, 0, 0, false, d2, DROPPED_FOR_AGE},
      {"received, kill-read", 0, 0, MSGREAD, 0, 0, true, d3, DROPPED_READ},
      {"received, no kill-read", 0, 0, MSGREAD, 0, 0, false, d3, KEPT_OTHER},
      {"received and locked", 0, 0, MSGREAD | MSGLOCKED, 0, 0, true, d3, KEPT_OTHER},
      {"received within the skip count", 0, 0, MSGREAD, 2, 1, true, d3, KEPT_SKIPPED},
      {"old and received: read is told", 0, 7, MSGREAD, 0, 0, true, d2, DROPPED_READ},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SQBASE work{};
    work.keep_days = uint16_t(c.keep_days);
    work.skip_msg = c.skip;
    work.num_msg = c.kept_so_far;
    Options options{};
    options.purge_days = c.purge_days;
    options.kill_read = c.kill_read;
    std::vector<uint8_t> h = Header(c.attr, 0, c.arrived);
    int why = 0;
    // The return value must agree with the reason: 1 for the two kept reasons, 0 for the dropped
    // ones.
    const int keep = c.why == KEPT_OTHER || c.why == KEPT_SKIPPED ? 1 : 0;
    EXPECT_EQ(keep, KeepMessage(h.data(), work, options, &why));
    EXPECT_EQ(c.why, why);
  }
}

// A JAM message: Unix times of local time, the age counted in whole days of
// the calendar (2024 is a leap year), by date_processed, else date_written.
TEST_F(RetentionTest, JamMessagesByTheirDates) {
  const uint32_t day = 86400;
  const uint32_t today = 19792 * day;  // 10 March 2024, 00:00
  // d3 is the last second of 3 March, little more than six days before today's midnight, yet its
  // age is 7 because calendar days are counted, not elapsed seconds.
  const uint32_t d3 = today - 7 * day + day - 1, d2 = today - 8 * day;
  // These tell the calendar count from DayNumber's: 28 February is 11 days old here and dropped at
  // a limit of 10, while DayNumber would make it 16128 - 16118 = 10 and keep it.
  const uint32_t feb29 = today - 10 * day, feb28 = today - 11 * day;
  const struct {
    const char* what;
    uint32_t attr, written, processed, purge_days, flags;
    bool kill_read;
    int why;
  } cases[] = {
      {"no purge age", 0, 0, 1, 0, 0, false, KEPT_OTHER},
      {"seven days old, the last second of the day", 0, 0, d3, 7, 0, false, KEPT_OTHER},
      {"eight days old", 0, 0, d2, 7, 0, false, DROPPED_FOR_AGE},
      {"the leap day counts", 0, 0, feb29, 10, 0, false, KEPT_OTHER},
      {"the day before it", 0, 0, feb28, 10, 0, false, DROPPED_FOR_AGE},
      {"processed decides, not written", 0, d2, d3, 7, 0, false, KEPT_OTHER},
      {"written, when never processed", 0, d2, 0, 7, 0, false, DROPPED_FOR_AGE},
      {"undated", 0, 0, 0, 7, 0, false, KEPT_OTHER},
      {"later today", 0, 0, today + day - 1, 1, 0, false, KEPT_OTHER},
      {"in the future", 0, 0, today + 9 * day, 1, 0, false, KEPT_OTHER},
      {"1970", 0, 0, 1, 7, 0, false, DROPPED_FOR_AGE},
      {"read, -killRead", JAM_MSG_READ, 0, d3, 0, 0, true, DROPPED_READ},
      {"read, no -killRead", JAM_MSG_READ, 0, d3, 0, 0, false, KEPT_OTHER},
      {"read and locked", JAM_MSG_READ | JAM_MSG_LOCKED, 0, d3, 0, 0, true, KEPT_OTHER},
      {"old and locked", JAM_MSG_LOCKED, 0, d2, 7, 0, false, KEPT_OTHER},
      {"old and read: read is told", JAM_MSG_READ, 0, d2, 7, 0, true, DROPPED_READ},
      {"unsent local with -u", JAM_MSG_LOCAL, 0, d2, 7, OPT_KEEP_UNSENT, false, KEPT_OTHER},
      {"sent local with -u", JAM_MSG_LOCAL | JAM_MSG_SENT, 0, d2, 7, OPT_KEEP_UNSENT, false,
       DROPPED_FOR_AGE},
      {"unsent local without -u", JAM_MSG_LOCAL, 0, d2, 7, 0, false, DROPPED_FOR_AGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Options options{};
    options.flags = c.flags;
    options.purge_days = c.purge_days;
    options.kill_read = c.kill_read;
    int why = 0;
    // No skip count is passed for JAM, so KEPT_OTHER is the only kept reason in this table.
    EXPECT_EQ(c.why == KEPT_OTHER ? 1 : 0,
              KeepJamMessage(c.attr, c.written, c.processed, options, &why));
    EXPECT_EQ(c.why, why);
  }
}

// Each step shifts the hash left by four bits and adds the lower-cased byte: "abc" goes 0x61,
// 0x672, 0x6783.
TEST(SquishHash, FoldsTheAddresseeName) {
  static const struct { const char* to; uint32_t hash; } cases[] = {
      {"abc", 0x6783}, {"ABC", 0x6783}, {"aBc", 0x6783},
      {"All", 0x682C}, {"abcdefghij", 0x1ABEFEFA}, {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(c.hash, SquishHash(Header(0, 0, 0, c.to).data()));
    // Bit 31 is not part of the name's hash: it tells that the message has been received.
    EXPECT_EQ(c.hash | 0x80000000u, SquishHash(Header(MSGREAD, 0, 0, c.to).data()));
    // With every attribute but MSGREAD set, bit 31 must stay clear.
    EXPECT_EQ(c.hash, SquishHash(Header(~MSGREAD, 0, 0, c.to).data()));
  }
}

TEST(SquishHash, FullFieldEndsAtItsLastByte) {
  // A name filling all 36 bytes has no NUL: the hash takes the 36th byte and
  // stops there, before the subject. Bytes from 0x80 are taken unfolded.
  std::vector<uint8_t> h(XMSG_SIZE, 0);
  memset(&h[40], 0xC4, 36);
  memset(&h[76], 'Q', 72);
  uint32_t full = SquishHash(h.data());
  memset(&h[76], 'R', 72);
  EXPECT_EQ(full, SquishHash(h.data()));
  // Ending the name one byte earlier must change the hash, which proves that the 36th byte was
  // counted.
  h[75] = 0;
  EXPECT_NE(full, SquishHash(h.data()));
  std::vector<uint8_t> one = Header(0, 0, 0, "\xC4");
  // The byte must be taken as unsigned: sign-extended, 0xC4 would fill the upper bits.
  EXPECT_EQ(0xC4u, SquishHash(one.data()));
}
