/* What the command line must answer, kept once for the unit and the black-box tests: the usage text and the value errors. */
#ifndef TOVRIN_TEST_COMMAND_LINE_H
#define TOVRIN_TEST_COMMAND_LINE_H

#include "processes.h"

#include <string>

namespace harness {

/* The usage text as it must be, in tests/support/usage.txt: the synopsis, then the option list. */
inline std::string expected_usage()
{
	return read_file(std::string(TOVRIN_SOURCE_DIR) + "/tests/support/usage.txt").value_or("<no usage fixture>");
}

inline std::string expected_synopsis()
{
	const std::string end = "command arguments ...\n";
	std::string usage = expected_usage();
	size_t at = usage.find(end);
	return at == std::string::npos ? usage : usage.substr(0, at + end.size());
}

inline std::string expected_option_list()
{
	return expected_usage().substr(expected_synopsis().size());
}

/* The messages of refused values, after the program's name. */
constexpr const char *PRIORITY = "unrecognized syslog priority";
constexpr const char *FACILITY = "unrecognized syslog facility";
constexpr const char *DELAY = "invalid restart delay";
constexpr const char *MASK = "unrecognized listening mask";
constexpr const char *KILL = "invalid kill timeout";
constexpr const char *BACKOFF = "invalid restart backoff";
constexpr const char *ROTATION =
	"invalid rotation size: SIZE[,COUNT] above 0, SIZE in bytes or with k, m or g (KiB, MiB, GiB)";
constexpr const char *ROTATION_ALONE = "rotation without an output file";
constexpr const char *LIMIT = "invalid restart limit";
constexpr const char *LIMIT_ALONE = "restart limit without restart";
constexpr const char *STOP_SIGNAL = "invalid stop signal";
constexpr const char *WATCHDOG = "invalid watchdog";
constexpr const char *WATCHDOG_ALONE = "watchdog without readiness";

} // namespace harness

#endif
