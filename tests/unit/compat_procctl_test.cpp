// The host layer's process reaper control: a process that takes the reaper role gets its
// orphaned descendants as children, gives the role up again, and can ask for itself only. The
// role belongs to the process, so every case runs in a child of its own.
#include "compat.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using harness::in_child;
using namespace std::chrono_literals;

bool is_reaper()
{
	int value = 0;
	return prctl(PR_GET_CHILD_SUBREAPER, &value, 0, 0, 0) == 0 && value == 1;
}

/* The parent that a grandchild of this process has once its own parent has ended; -1 if unknown. */
pid_t parent_of_an_orphan()
{
	int report[2];
	if (pipe(report) == -1)
		return -1;
	pid_t middle = fork();
	if (middle == 0) {
		pid_t orphan = fork();
		if (orphan == 0) {
			for (;;)
				pause();
		}
		(void)!write(report[1], &orphan, sizeof orphan);
		_exit(0);
	}
	close(report[1]);
	pid_t orphan = -1;
	if (read(report[0], &orphan, sizeof orphan) != static_cast<ssize_t>(sizeof orphan))
		orphan = -1;
	close(report[0]);
	waitpid(middle, nullptr, 0);
	if (orphan <= 0)
		return -1;
	pid_t parent = -1;
	harness::wait_until([&] { return (parent = harness::proc_ppid(orphan)) != middle; }, 5s);
	kill(orphan, SIGKILL);
	if (parent == getpid())
		waitpid(orphan, nullptr, 0);
	return parent;
}

TEST(CompatProcctl, ReaperGetsTheOrphansUntilItGivesTheRoleUp)
{
	EXPECT_EQ(in_child([] {
		std::string problems;
		if (is_reaper())
			return std::string("a new process is a reaper already");
		if (procctl(P_PID, 0, PROC_REAP_ACQUIRE, nullptr) != 0)
			return std::string("acquire: ") + std::strerror(errno);
		if (!is_reaper())
			problems += "acquired, yet not a reaper\n";
		if (parent_of_an_orphan() != getpid())
			problems += "an orphaned grandchild went elsewhere\n";
		if (procctl(P_PID, static_cast<id_t>(getpid()), PROC_REAP_RELEASE, nullptr) != 0)
			problems += std::string("release: ") + std::strerror(errno) + "\n";
		if (is_reaper())
			problems += "released, yet still a reaper\n";
		if (parent_of_an_orphan() == getpid())
			problems += "an orphaned grandchild came here after the release\n";
		return problems;
	}),
		  "");
}

struct refused_request {
	const char *name;
	idtype_t idtype;
	bool other_process;
	int cmd;
};

class CompatProcctlRefused : public ::testing::TestWithParam<refused_request> {};

TEST_P(CompatProcctlRefused, IsInvalidAndChangesNothing)
{
	const refused_request &c = GetParam();
	EXPECT_EQ(in_child([&c] {
		id_t id = c.other_process ? static_cast<id_t>(getppid()) : 0;
		errno = 0;
		if (procctl(c.idtype, id, c.cmd, nullptr) != -1 || errno != EINVAL)
			return std::string("not refused with EINVAL");
		return is_reaper() ? std::string("a refused request made this process a reaper") : std::string();
	}),
		  "");
}

INSTANTIATE_TEST_SUITE_P(Requests, CompatProcctlRefused,
			 ::testing::Values(refused_request{"ProcessGroup", P_PGID, false, PROC_REAP_ACQUIRE},
					   refused_request{"AnotherProcess", P_PID, true, PROC_REAP_ACQUIRE},
					   refused_request{"UnknownCommand", P_PID, false, 99}),
			 harness::by_name());

} // namespace
