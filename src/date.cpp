/* Dates for the stamps of -d and the status file, in UTC. */
#include "date.h"

#include <algorithm>

// Fills from the right, so a value wider than width loses its leading digits; no NUL is added.
void put_digits(char *at, unsigned long value, int width)
{
	for (int i = width - 1; i >= 0; i--) {
		at[i] = static_cast<char>('0' + value % 10);
		value /= 10;
	}
}

/* Days to a civil date in the proleptic Gregorian calendar. */
void format_stamp_date(char *text, time_t seconds)
{
	long long days = seconds / 86400;
	long long in_day = seconds % 86400;
	// Division truncates toward zero: second -1 gives day 0 and -1, put right here to day -1 and
	// 86399.
	if (in_day < 0) {
		in_day += 86400;
		days--;
	}
	// Counted from 0000-03-01, so that a leap day ends its year: day 0 becomes 719468, era 4,
	// day_of_year 306.
	long long z = days + 719468;
	long long era = (z >= 0 ? z : z - 146096) / 146097;
	long long day_of_era = z - era * 146097;
	long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
	long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
	long long month_index = (5 * day_of_year + 2) / 153;
	long long day = day_of_year - (153 * month_index + 2) / 5 + 1;
	long long month = month_index < 10 ? month_index + 3 : month_index - 9;
	// January and February close the March-based year but belong to the next civil one: 369 + 1600
	// + 1 = 1970.
	long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
	// Clamped, as put_digits would cut a fifth digit and garble a negative year.
	put_digits(text, static_cast<unsigned long>(std::clamp(year, 0LL, 9999LL)), 4);
	text[4] = '-';
	put_digits(text + 5, static_cast<unsigned long>(month), 2);
	text[7] = '-';
	put_digits(text + 8, static_cast<unsigned long>(day), 2);
	text[10] = 'T';
	put_digits(text + 11, static_cast<unsigned long>(in_day / 3600), 2);
	text[13] = ':';
	put_digits(text + 14, static_cast<unsigned long>(in_day / 60 % 60), 2);
	text[16] = ':';
	put_digits(text + 17, static_cast<unsigned long>(in_day % 60), 2);
	text[19] = '.';
}
