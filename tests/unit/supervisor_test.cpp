// The supervision cycles and the event dispatch, run in a forked child against a real queue,
// with the unit tests' own tovrin_terminate reporting the state they end in.
#include "supervisor.h"

#include "relay.h"
#include "terminate_seam.h"

#include <gtest/gtest.h>

#include <csignal>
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
}

} // namespace
