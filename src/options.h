/* The command line: one table of options, its reading into the state record, the syslog name tables and the usage text. */
#ifndef TOVRIN_OPTIONS_H
#define TOVRIN_OPTIONS_H

#include "state.h"

#include <cassert>
#include <cstddef>
#include <span>
#include <string_view>

/*
 * A name held in its row: a table of such rows has no pointers for the
 * loader to relocate, so its pages stay shared between processes. The
 * bytes end with a NUL.
 */
template <std::size_t MAX>
class inline_name {
public:
	constexpr inline_name() = default;
	template <std::size_t N>
	// cppcheck-suppress noExplicitConstructor ; rows are written as literals
	consteval inline_name(const char (&name)[N]) // NOLINT(google-explicit-constructor): rows are written as literals
	{
		static_assert(N - 1 <= MAX, "the name is longer than its rows hold");
		for (std::size_t i = 0; i + 1 < N; i++)
			bytes[i] = name[i];
	}
	consteval explicit inline_name(std::string_view name)
	{
		assert(name.size() <= MAX && "the name is longer than its rows hold"); /* in the build: no constant */
		for (std::size_t i = 0; i < name.size(); i++)
			bytes[i] = name[i];
	}

	constexpr operator std::string_view() const // NOLINT(google-explicit-constructor): it is a name like any other
	{
		return {bytes, std::char_traits<char>::length(bytes)};
	}
	constexpr bool empty() const
	{
		return bytes[0] == '\0';
	}
	constexpr const char *c_str() const
	{
		return bytes;
	}

private:
	char bytes[MAX + 1] = {};
};

using short_name = inline_name<9>;

struct syslog_code {
	short_name name;
	int value;
};

/* Both tables end with a row of no name and the value -1. */
extern const std::span<const syslog_code> priority_table;
extern const std::span<const syslog_code> facility_table;

enum parse_verdict : int {
	PARSE_RUN = 0,     /* every option was read: run the command */
	PARSE_USAGE = 1,   /* the usage text, after the message if there is one, then exit_status */
	PARSE_VERSION = 2, /* the version on standard output, then status 0 */
	PARSE_ERROR = 3,   /* the message alone, then exit_status */
};

/*
 * What the command line decided. The message, without the program's name, is
 * its head, word and tail one after the other; they point into the argument
 * vector, the option table or text of the reader's own, which the next
 * reading may overwrite.
 */
struct parse_result {
	parse_verdict verdict = PARSE_RUN;
	int exit_status = 0;
	std::string_view message_head;
	std::string_view message_word;
	std::string_view message_tail;
};

enum option_argument : unsigned char {
	ARGUMENT_NONE = 0,
	ARGUMENT_REQUIRED = 1,
};

/* What an option does with its value (nullptr when it takes none); it ends the reading by setting a verdict. */
using option_effect = void (*)(const char *value, supervisor_state *state, parse_result *result);

/*
 * One option. The usage text is made of the rows in order: the synopsis
 * lines that rows carry, then each row's line "--long -x <value>" with its
 * description, whose further lines are indented under the first.
 */
struct option_row {
	char letter;
	option_argument argument;
	/* Giving it makes a supervisor stay instead of becoming the command. */
	bool supervises;
	std::string_view long_name;
	/* The synopsis line this row begins, or empty when its entry is on another row's line. */
	std::string_view synopsis;
	/* The value's name in the option list, "<file>", or empty. */
	std::string_view value_name;
	std::string_view description;
	option_effect apply;
};

/* What the parser looks up of a row while it reads: the rows' own table lives only in the build. */
constexpr std::size_t LONG_NAME_MAX = 18;
struct option_key {
	char letter;
	option_argument argument;
	bool supervises;
	inline_name<LONG_NAME_MAX> long_name;
};

/* In the rows' order. */
extern const std::span<const option_key> option_table;

/* What the table gives the host's long-option parser. */
extern const char *const getopt_short_options;
extern const struct option *const getopt_long_options;

extern const std::string_view usage_synopsis;
extern const std::string_view usage_options;
extern const std::string_view version_line;

/* The value of the row named exactly name, or -1. */
int find_syslog_code(const char *name, std::span<const syslog_code> table);

/* One -B address, read: a TCP host and port, or a unix socket's path. */
struct listen_address {
	bool unix_socket = false;
	/* tcp: the host without its brackets, and the port, each ending with a NUL. */
	char host[256] = "";
	char port[6] = "";
	/* tcp:[V6]:PORT: the host is an IPv6 address. */
	bool v6 = false;
	/* unix: the path, borrowed from the text. */
	const char *path = nullptr;
};

/* tcp:HOST:PORT, tcp:[V6]:PORT or unix:PATH; false for anything else. */
bool read_listen_address(const char *text, listen_address *address);

/* The name of a signal after "SIG" ("USR2"); empty for one without a name here. */
std::string_view signal_name(int signo);

/*
 * Fills state from the command line and says what is to be done, printing
 * nothing; each call reads afresh.
 */
parse_result parse_options(int argc, char **argv, supervisor_state *state);

#endif
