// The current local date, as the retention rule of the packer asks for it.
#ifndef PLATFORM_CLOCK_H_
#define PLATFORM_CLOCK_H_

// Fills day (1-31), month (1-12) and the full year (2024) of today's local date.
// Returns 0, or 1 when the system clock cannot be read (the fields are then 0).
int CurrentDate(int* day, int* month, int* year);

// Tests fix "today" with this; year 0 returns to the system clock.
void SetCurrentDateForTesting(int day, int month, int year);

#endif  // PLATFORM_CLOCK_H_
