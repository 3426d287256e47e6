/*
 * Answers with the date a test has stored, or with the system clock's local date while the stored
 * year is 0.
 */
#include "platform/clock.h"

#include <ctime>

namespace {
int g_test_day = 0, g_test_month = 0, g_test_year = 0;
}  // namespace

int CurrentDate(int* day, int* month, int* year) {
  if (g_test_year != 0) {
    *day = g_test_day;
    *month = g_test_month;
    *year = g_test_year;
    return 0;
  }
  *day = *month = *year = 0;
  time_t now = time(nullptr);
  struct tm local;
  // On failure the fields keep the zeros set above; tm_mon 0 and tm_year 124 become month 1, 2024.
  if (now == time_t(-1) || localtime_r(&now, &local) == nullptr) return 1;
  *day = local.tm_mday;
  *month = local.tm_mon + 1;
  *year = local.tm_year + 1900;
  return 0;
}

void SetCurrentDateForTesting(int day, int month, int year) {
  g_test_day = day;
  g_test_month = month;
  g_test_year = year;
}
