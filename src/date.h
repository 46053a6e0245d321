/* Dates for the stamps of -d and the status file: UTC, without the C library's time zone code. */
#ifndef TOVRIN_DATE_H
#define TOVRIN_DATE_H

#include <ctime>

/* The date part of a stamp, "YYYY-MM-DDThh:mm:ss." (20 bytes, years 0 to 9999), in UTC. */
void format_stamp_date(char *text, time_t seconds);

/* value as width decimal digits, leading zeros included. */
void put_digits(char *at, unsigned long value, int width);

#endif
