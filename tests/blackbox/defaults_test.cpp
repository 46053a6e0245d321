/* What a supervised run does when no option but the one that asks for a supervisor is given. */
#include "harness.h"

#include <gtest/gtest.h>

#include <string>

using namespace harness;

namespace {

class Defaults : public binary_test<::testing::Test> {};

/*
 * Without other options: the command runs once in the caller's directory,
 * both its streams reach the supervisor's standard output (the caller's, kept
 * open), nothing is restarted, and the supervisor ends with status 1 whatever
 * the command's status, its pid file removed.
 */
TEST_F(Defaults, SupervisedRunRelaysBothStreamsOnceInPlaceAndEndsWithOne)
{
	const std::string pidfile = dir / "s.pid", runs = dir / "runs";
	spawn_options in_dir;
	in_dir.cwd = dir.path();
	process p = spawn({"-P", pidfile, "--", "sh", "-c", "echo run >> '" + runs + "'; pwd; echo to-err >&2; exit 0"},
			  in_dir);
	outcome caller = wait(p);
	ASSERT_TRUE(caller.exited);
	ASSERT_EQ(caller.status, 0) << caller.err;
	pid_t supervisor = detached_process();
	ASSERT_GT(supervisor, 0);
	outcome end = wait_pid(supervisor);
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1);
	EXPECT_EQ(p.out(), dir.path() + "\nto-err\n");
	EXPECT_EQ(p.err(), "");
	EXPECT_EQ(read_file(runs).value_or(""), "run\n") << "the command ran again";
	EXPECT_FALSE(exists(pidfile));
}

} // namespace
