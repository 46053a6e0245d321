/* The state record's defaults. */
#include "state.h"

#include <gtest/gtest.h>

// Pins what a supervisor_state holds before anything is set, and the numbers behind the run
// states. The supervisor tests start from such a state and set just the fields they need, so a
// changed default would change their runs too.
TEST(State, DefaultsAreThoseOfARunWithoutOptions)
{
	supervisor_state state;
	EXPECT_EQ(state.output_pipe[0], -1);
	EXPECT_EQ(state.output_pipe[1], -1);
	EXPECT_EQ(state.command_argv, nullptr);
	EXPECT_EQ(state.child_pidfile, nullptr);
	EXPECT_EQ(state.supervisor_pidfile, nullptr);
	EXPECT_EQ(state.output_file, nullptr);
	EXPECT_STREQ(state.syslog_tag, "tovrin");
	EXPECT_EQ(state.title, nullptr);
	EXPECT_EQ(state.user, nullptr);
	EXPECT_EQ(state.supervisor_pidfile_handle, nullptr);
	EXPECT_EQ(state.child_pidfile_handle, nullptr);
	EXPECT_EQ(state.run_state, RUN_EXEC);
	EXPECT_EQ(state.child_pid, 0);
	EXPECT_EQ(state.no_chdir, 1);
	EXPECT_EQ(state.restart_delay_secs, 1);
	// A bit for each stream: 1 relays standard output, 2 standard error, so 3 is both.
	EXPECT_EQ(state.output_mask, 3);
	EXPECT_EQ(state.syslog_priority, 5);
	EXPECT_EQ(state.syslog_facility, 24);
	EXPECT_EQ(state.no_close, 1);
	EXPECT_EQ(state.output_file_fd, -1);
	EXPECT_FALSE(state.restart);
	EXPECT_FALSE(state.use_syslog);
	EXPECT_FALSE(state.reopen_on_sighup);
	EXPECT_EQ(state.start_dir_fd, -1);
	EXPECT_EQ(state.kill_timeout_secs, 0);
	EXPECT_FALSE(state.process_group);
	EXPECT_EQ(state.restart_backoff_max_secs, 0);
	EXPECT_FALSE(state.exit_with_child_status);
	// Not 0, so a state without a reaped child does not look like a success.
	EXPECT_EQ(state.last_child_status, 1);
}

TEST(State, RunStatesHaveTheirValues)
{
	EXPECT_EQ(RUN_EXEC, 0);
	EXPECT_EQ(RUN_WATCH, 1);
	EXPECT_EQ(RUN_STOPPING, 2);
	EXPECT_EQ(RUN_ENDED, 3);
}
