/* The harness itself, on the simplest runs of the program. */
#include "harness.h"

#include <gtest/gtest.h>

using namespace harness;

class Smoke : public binary_test<::testing::Test> {};

TEST_F(Smoke, SupervisedRunDetachesAndEndsWithStatusOne)
{
	/* The command ends once the supervisor's pid is read, so that its pid file is still there. */
	auto caller = run({"-o", dir / "out", "-P", dir / "s.pid", "--", "sh", "-c", "echo hello; " + await(dir / "go")});
	ASSERT_TRUE(caller.exited);
	EXPECT_EQ(caller.status, 0);
	auto supervisor = read_pidfile(dir / "s.pid");
	ASSERT_TRUE(supervisor.has_value());
	touch(dir / "go");
	auto end = wait_pid(*supervisor);
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1);
	EXPECT_EQ(read_file(dir / "out").value_or(""), "hello\n");
	EXPECT_FALSE(exists(dir / "s.pid"));
}
