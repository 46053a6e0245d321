/*
 * The binary under test: tovrin started as a user would start it, and the
 * pieces of a test of it (its fixture, a started supervisor, its normal end),
 * which report through the test framework.
 */
#ifndef TOVRIN_TEST_TOVRIN_H
#define TOVRIN_TEST_TOVRIN_H

#include "processes.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {

/* The tovrin binary under test. */
const char *binary();

/* The source tree, for the files the tests check beside the binary. */
const char *source_dir();

/* The text of examples/NAME in the source tree; a test failure and "" when it is missing. */
std::string example_text(const std::string &name);

/*
 * Starts tovrin with args (or args[0] itself without via_binary); never waits.
 * Unless options.env sets PATH, the program gets the test's PATH without the
 * directories this user cannot search, so that a command found nowhere fails
 * as "No such file or directory" for every user.
 */
process spawn(const std::vector<std::string> &args, const spawn_options &options = {});

/* Starts a tool other than tovrin (argv[0] is its path) with env added, its streams captured; never waits. */
process spawn_tool(const std::vector<std::string> &argv, std::vector<std::string> env = {});

/* spawn and wait in one. */
outcome run(const std::vector<std::string> &args, const spawn_options &options = {},
	    milliseconds limit = 10s);

/*
 * The fixture of a test of the binary: a scratch directory of its own, and
 * whatever the test started reaped when it ends. Base is ::testing::Test or
 * a ::testing::TestWithParam.
 */
template <class Base>
class binary_test : public Base {
protected:
	void TearDown() override { reap_everything(); }
	scratch_dir dir;
};

/* The one process a run left behind (the command in plain mode, else the supervisor); a test failure otherwise. */
pid_t detached_process();

/* A supervisor started in the background: the caller (its captured streams are the supervisor's) and the pids. */
struct started {
	process caller;
	pid_t supervisor = -1;
	pid_t child = -1;   /* read only when a child pid file is given */
};

/*
 * Runs tovrin with -P supervisor_pidfile (and -p child_pidfile unless that is
 * empty) in front of args, waits for the caller and reads the pid files. When
 * the caller fails or a pid file is missing: a test failure, and -1 for what is missing.
 */
started start_supervisor(const std::vector<std::string> &args, const std::string &supervisor_pidfile,
			 const std::string &child_pidfile = "", const spawn_options &options = {});

/* The normal end of a supervisor: exit status 1 within limit, and none of pidfiles left (test failures otherwise). */
void expect_normal_end(pid_t supervisor, const std::vector<std::string> &pidfiles = {}, milliseconds limit = 10s);

/* SIGTERM to a supervisor that is known to run, then its normal end (status 1) within limit. */
void stop_supervisor(pid_t supervisor, milliseconds limit = 10s);

/*
 * text without the lines that tell of a child's end under a restart option
 * ("tovrin: child 1234 exited with status 3; restart in 1 s"), for what a
 * test expects besides them.
 */
std::string without_end_lines(const std::string &text);

} // namespace harness

#endif
