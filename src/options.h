/* The command line: options into the state record, the syslog name tables and the usage text. */
#ifndef TOVRIN_OPTIONS_H
#define TOVRIN_OPTIONS_H

#include "state.h"

#include <span>
#include <string_view>

struct syslog_code {
	std::string_view name;
	int value;
};

/* Both tables end with a row of no name and the value -1. */
extern const std::span<const syslog_code> priority_table;
extern const std::span<const syslog_code> facility_table;

extern const std::string_view usage_synopsis;
extern const std::string_view usage_options;

/* The value of the row named exactly name, or -1. */
int find_syslog_code(const char *name, std::span<const syslog_code> table);

[[noreturn]] void print_usage(int exit_status);

/* Fills state from the command line; exits on -h, on -V and on any error. */
void parse_options(int argc, char **argv, supervisor_state *state);

#endif
