// Runs the code under test in a forked child of the test and brings back the record as the run
// left it: the supervisor's run returns its exit status and leaves its record, which the child
// writes back to the test before it exits.
#ifndef TOVRIN_ENDED_RUN_H
#define TOVRIN_ENDED_RUN_H

#include "state.h"

#include <functional>
#include <sys/types.h>

/* The status of a test child whose run ended and was reported. */
constexpr int ENDED_STATUS = 86;

/* What the record held when the run ended. */
struct ended_record {
	int phase = -1;
	pid_t child_pid = 0;
	/* Restart was asked for and no stop came. */
	bool another_child_follows = false;
	int children_started = 0;
	int output_file_fd = -1;
	int output_pipe[2] = {-1, -1};
	int ready_read = -1;
	int queue = -1;
	int last_child_status = -1;
	bool exit_with_child_status = false;
	/* What the run returned, and what the record says it ends with. */
	int returned = -1;
	int exit_status = -1;
};

/* In the test child: writes the record of the run that returned status, and exits with ENDED_STATUS. */
[[noreturn]] void report_end(const supervisor_state &state, int status);

/* How a test child ended: its wait status, and the record if it reported one. */
struct test_child_end {
	int wait_status = 0;
	bool ended = false;
	ended_record state;
};

/* A forked child running the code under test, and the end of the pipe its record comes back on. */
struct test_child {
	pid_t pid = -1;
	int record_read = -1;
};

/* Runs body in a forked child and returns at once; body is expected to end in report_end. */
test_child start_test_child(const std::function<void()> &body);

/* Waits for the child to end; a child still running after limit_ms gets SIGKILL. */
test_child_end wait_test_child(test_child &child, int limit_ms = 20000);

/* The two in one: for a test that has nothing to do while the child runs. */
test_child_end run_until_ended(const std::function<void()> &body, int limit_ms = 20000);

#endif
