// The supervision cycles and the event dispatch, run in a forked child against a real queue,
// with the unit tests' own tovrin_terminate reporting the state they end in.
#include "supervisor.h"

#include "relay.h"
#include "terminate_seam.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace {

char true_name[] = "true";
char *true_argv[] = {true_name, nullptr};

/* A command that ends at once, without restart: one cycle, and the end with no child left. */
TEST(SupervisorCycle, CommandThatEndsIsReapedAndTheSupervisorEnds)
{
	test_child_end end = run_until_terminated([] {
		supervisor_state state;
		state.run_state = RUN_WATCH;
		state.command_argv = true_argv;
		state.title = true_name;
		state.no_close = 0;
		run_supervisor(&state);
	});
	ASSERT_TRUE(WIFEXITED(end.wait_status));
	EXPECT_EQ(WEXITSTATUS(end.wait_status), TERMINATED_STATUS);
	ASSERT_TRUE(end.terminated);
	EXPECT_EQ(end.state.run_state, RUN_ENDED);
	EXPECT_EQ(end.state.child_pid, -1);
	EXPECT_FALSE(end.state.restart);
	EXPECT_EQ(end.state.output_pipe[0], -1);
	EXPECT_EQ(end.state.output_pipe[1], -1);
	EXPECT_EQ(end.state.last_child_status, 0);
}

/* The end of the last child is kept for -e: its exit status, or 128 and its signal. */
TEST(SupervisorCycle, LastChildStatusIsKeptForTheEnd)
{
	struct status_case {
		const char *script;
		int status;
	};
	for (const status_case &c : {status_case{"exit 7", 7}, status_case{"exit 0", 0},
				     status_case{"kill -TERM $$", 128 + SIGTERM}}) {
		SCOPED_TRACE(c.script);
		test_child_end end = run_until_terminated([&c] {
			static char sh[] = "sh", dash_c[] = "-c";
			static char script[64];
			std::snprintf(script, sizeof script, "%s", c.script);
			static char *argv[] = {sh, dash_c, script, nullptr};
			supervisor_state state;
			state.run_state = RUN_WATCH;
			state.command_argv = argv;
			state.title = sh;
			state.no_close = 0;
			state.exit_with_child_status = true;
			run_supervisor(&state);
		});
		ASSERT_TRUE(end.terminated);
		EXPECT_EQ(end.state.last_child_status, c.status);
		EXPECT_TRUE(end.state.exit_with_child_status);
	}
}

} // namespace
