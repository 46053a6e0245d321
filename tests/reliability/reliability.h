/*
 * Shared pieces of the fault and load tests: the numbered-line stream, its
 * writer (which the test binary itself becomes when it is started as the
 * supervised command) and its checker, from the test support, under the
 * names these tests use.
 */
#ifndef TOVRIN_RELIABILITY_H
#define TOVRIN_RELIABILITY_H

#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

namespace reliability {

using harness::append_line;
using harness::become_writer_if_asked;
using harness::cpu_ticks;
using harness::dir_entries;
using harness::LONG_LINE_PERIOD;
using harness::proc_state;
using harness::read_counter;
using harness::relay_pieces;
using harness::rss_kb;
using harness::run_writer;
using harness::stream_checker;
using harness::stream_of_at_least;
using harness::stream_size;
using harness::stream_text;
using harness::writer_env;
using harness::writer_progress;

/* Runs before the tests: in a process started as the writer, the tests never start. */
[[maybe_unused]] static const bool writer_check = become_writer_if_asked();

/* The arguments and environment that start the writer under tovrin: the test binary is the command. */
inline std::vector<std::string> writer_command()
{
	return {harness::self_path()};
}

/* Test names from a table row's name, its spaces as underscores (for INSTANTIATE_TEST_SUITE_P). */
struct by_case_name {
	template <class Info> std::string operator()(const Info &row) const
	{
		std::string name = row.param.name;
		std::replace(name.begin(), name.end(), ' ', '_');
		return name;
	}
};

/* Prints a case's name with its spaces as underscores, as it names the test. */
inline void print_case_name(const char *name, std::ostream *os)
{
	for (const char *p = name; *p != '\0'; p++)
		*os << (*p == ' ' ? '_' : *p);
}

/*
 * Mounts a small tmpfs at the new directory path, in a mount namespace of
 * this test process alone. Empty on success, else the step that failed.
 */
inline std::string private_tmpfs(const std::string &path, unsigned long flags, const char *options)
{
	if (unshare(CLONE_NEWNS) != 0)
		return "unshare: " + std::string(std::strerror(errno));
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return "mount private: " + std::string(std::strerror(errno));
	if (mkdir(path.c_str(), 0700) != 0)
		return "mkdir " + path + ": " + std::strerror(errno);
	if (mount("tmpfs", path.c_str(), "tmpfs", flags, options) != 0)
		return "mount tmpfs on " + path + ": " + std::strerror(errno);
	return "";
}

} // namespace reliability

#endif
