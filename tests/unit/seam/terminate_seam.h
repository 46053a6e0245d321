// The unit tests' stand-in for the supervisor's end: the program's own exits the process, this one
// reports what the state held to the test and ends the forked child that ran the code under test.
#ifndef TOVRIN_TERMINATE_SEAM_H
#define TOVRIN_TERMINATE_SEAM_H

#include "state.h"

#include <functional>
#include <sys/types.h>

/* The status of a test child that ended through tovrin_terminate. */
constexpr int TERMINATED_STATUS = 86;

/* What tovrin_terminate found in the state. */
struct terminated_state {
	int run_state = -1;
	pid_t child_pid = 0;
	/* Restart was asked for and no stop came. */
	bool another_child_follows = false;
	int phase = -1;
	int children_started = 0;
	int output_file_fd = -1;
	int output_pipe[2] = {-1, -1};
	int last_child_status = -1;
	bool exit_with_child_status = false;
};

/* How a test child ended: its wait status, and the record if it ended through tovrin_terminate. */
struct test_child_end {
	int wait_status = 0;
	bool terminated = false;
	terminated_state state;
};

/* A forked child running the code under test, and the end of the pipe its record comes back on. */
struct test_child {
	pid_t pid = -1;
	int record_read = -1;
};

/* Runs body in a forked child and returns at once; body is expected to end in tovrin_terminate. */
test_child start_test_child(const std::function<void()> &body);

/* Waits for the child to end; a child still running after limit_ms gets SIGKILL. */
test_child_end wait_test_child(test_child &child, int limit_ms = 20000);

/* The two in one: for a test that has nothing to do while the child runs. */
test_child_end run_until_terminated(const std::function<void()> &body, int limit_ms = 20000);

#endif
