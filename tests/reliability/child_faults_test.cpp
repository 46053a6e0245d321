/*
 * Children that misbehave: one that closes its output early, one that leaves a background
 * process holding the pipe, one killed by SIGKILL. The supervisor keeps working and ends normally.
 */
#include "harness.h"
#include "reliability.h"

#include <csignal>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>

using namespace harness;

namespace {

class ChildFaults : public binary_test<::testing::Test> {
protected:
	const std::string out = dir / "out";
	const std::string child_pid = dir / "c.pid";
	const std::string super_pid = dir / "s.pid";

	/* Starts tovrin supervised with the files above; returns the supervisor's pid. */
	pid_t start(std::vector<std::string> args)
	{
		std::vector<std::string> all = {"-o", out, "-p", child_pid, "-P", super_pid};
		all.insert(all.end(), args.begin(), args.end());
		auto caller = run(all);
		EXPECT_TRUE(caller.exited);
		EXPECT_EQ(caller.status, 0) << caller.err;
		/* The supervisor shares the caller's standard error: only the lines of the children's ends. */
		EXPECT_EQ(without_end_lines(caller.err), "");
		/*
		 * The pid file may be gone already when the command is quick. The supervisor is the
		 * adopted process that leads its own session (what its child left running does not).
		 */
		pid_t supervisor = -1;
		for (pid_t pid : adopted()) {
			if (proc_sid(pid) == pid) {
				EXPECT_EQ(supervisor, -1) << "two supervisors";
				supervisor = pid;
			}
		}
		return supervisor;
	}
	std::string relayed() const { return read_file(out).value_or(""); }
};

TEST_F(ChildFaults, ChildThatClosesItsOutputEarlyNeitherStopsNorSpinsTheSupervisor)
{
	pid_t supervisor = start({"-r", "--", "sh", "-c", "echo before; exec >&- 2>&-; sleep 1"});
	ASSERT_GT(supervisor, 0);
	auto child = wait_pidfile(child_pid);
	ASSERT_TRUE(child.has_value());
	/* The child has closed both streams: the pipe is at end of file while the child lives. */
	ASSERT_TRUE(wait_until([&] { return relayed() == "before\n" && proc_fd_target(*child, 1).empty(); }));
	long ticks_before = reliability::cpu_ticks(supervisor);
	ASSERT_TRUE(wait_until([&] { return !exists("/proc/" + std::to_string(*child)); }, 10s));
	long ticks_after = reliability::cpu_ticks(supervisor);
	EXPECT_TRUE(alive(supervisor));
	/* Idle while the child sleeps: a supervisor that spins on the closed pipe burns the whole second. */
	EXPECT_LT(ticks_after - ticks_before, 50) << "CPU ticks of the supervisor while the child slept";

	/* The next cycle relays again. */
	ASSERT_TRUE(wait_until([&] { return relayed() == "before\nbefore\n"; }, 10s)) << relayed();
	stop_supervisor(supervisor);
	EXPECT_EQ(relayed(), "before\nbefore\n");
	EXPECT_FALSE(exists(child_pid));
	EXPECT_FALSE(exists(super_pid));
	std::cout << "closed output: supervisor used " << ticks_after - ticks_before
		  << " CPU ticks while the child slept 1 s with its output closed; 2 cycles relayed\n";
}

struct holder_case {
	const char *name;
	bool restart;
};

class BackgroundHolder : public ChildFaults, public ::testing::WithParamInterface<holder_case> {};

std::vector<pid_t> background_pids(const std::string &text)
{
	std::vector<pid_t> pids;
	std::istringstream in(text);
	std::string word;
	while (in >> word) {
		if (word == "bg" && in >> word)
			pids.push_back(static_cast<pid_t>(std::stol(word)));
	}
	return pids;
}

TEST_P(BackgroundHolder, CycleEndsWhileABackgroundProcessHoldsThePipe)
{
	std::vector<std::string> args;
	if (GetParam().restart)
		args.push_back("-r");
	args.insert(args.end(), {"--", "sh", "-c", "echo start; sleep 60 & echo \"bg $!\"; echo end"});
	pid_t supervisor = start(args);
	ASSERT_GT(supervisor, 0);
	size_t cycles = GetParam().restart ? 2 : 1;
	if (GetParam().restart) {
		ASSERT_TRUE(wait_until([&] { return count_of(relayed(), "end\n") >= cycles; }, 20s)) << relayed();
		kill(supervisor, SIGTERM);
	}
	/* Without restart the supervisor ends by itself although the pipe never reaches end of file. */
	auto end = wait_pid(supervisor, 20s);
	EXPECT_FALSE(end.timed_out) << "the supervisor waited for the background process";
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1);
	std::string text = relayed();
	std::vector<pid_t> holders = background_pids(text);
	ASSERT_EQ(holders.size(), cycles) << text;
	std::string expected;
	for (pid_t pid : holders)
		expected += "start\nbg " + std::to_string(pid) + "\nend\n";
	EXPECT_EQ(text, expected);
	/* The holders outlived the supervisor: it did not wait for them. */
	for (pid_t pid : holders) {
		EXPECT_TRUE(alive(pid)) << "background process " << pid;
		EXPECT_EQ(proc_fd_target(pid, 1).rfind("pipe:", 0), 0u) << "background process " << pid;
	}
	EXPECT_FALSE(exists(child_pid));
	EXPECT_FALSE(exists(super_pid));
	std::cout << "background holder (" << GetParam().name << "): " << cycles << " cycles ended, supervisor status "
		  << end.status << ", " << holders.size() << " background processes still holding the pipe\n";
}

/* The case's name, which also names the test. */
void PrintTo(const holder_case &c, std::ostream *os)
{
	reliability::print_case_name(c.name, os);
}

INSTANTIATE_TEST_SUITE_P(Modes, BackgroundHolder,
			 ::testing::Values(holder_case{"once", false}, holder_case{"restart", true}),
			 reliability::by_case_name{});

struct kill_case {
	const char *name;
	bool restart;
	int kills;
};

class KilledChild : public ChildFaults, public ::testing::WithParamInterface<kill_case> {};

TEST_P(KilledChild, SupervisorRelaysWhatTheChildLeftAndCarriesOn)
{
	const kill_case &c = GetParam();
	std::vector<std::string> args;
	if (c.restart)
		args.push_back("-r");
	/* A line, then an unfinished one, then waiting to be killed. */
	args.insert(args.end(), {"--", "sh", "-c", "echo $$; printf partial; exec sleep 60"});
	pid_t supervisor = start(args);
	ASSERT_GT(supervisor, 0);

	std::vector<pid_t> children;
	std::string expected;
	for (int k = 1; k <= c.kills; k++) {
		SCOPED_TRACE("kill " + std::to_string(k));
		std::optional<pid_t> child;
		ASSERT_TRUE(wait_until([&] {
			child = read_pidfile(child_pid);
			return child && (children.empty() || *child != children.back()) &&
			       relayed().find(std::to_string(*child) + "\n") != std::string::npos;
		}, 10s)) << relayed();
		children.push_back(*child);
		expected += std::to_string(*child) + "\npartial";
		kill(*child, SIGKILL);
		if (c.restart) {
			ASSERT_TRUE(wait_until([&] { return relayed() == expected; }, 10s)) << relayed();
		}
	}
	if (c.restart) {
		/* One more child, stopped by SIGTERM through the supervisor; its unfinished line comes at the end. */
		std::optional<pid_t> last;
		ASSERT_TRUE(wait_until([&] {
			last = read_pidfile(child_pid);
			return last && *last != children.back() && relayed() == expected + std::to_string(*last) + "\n";
		}, 10s)) << relayed();
		expected += std::to_string(*last) + "\npartial";
		EXPECT_TRUE(alive(supervisor));
		kill(supervisor, SIGTERM);
	}
	auto end = wait_pid(supervisor, 20s);
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1);
	EXPECT_EQ(relayed(), expected);
	EXPECT_FALSE(exists(child_pid));
	EXPECT_FALSE(exists(super_pid));
	std::cout << "killed child (" << c.name << "): " << c.kills << " SIGKILLs, " << relayed().size()
		  << " bytes relayed including every unfinished line, supervisor status " << end.status << "\n";
}

/* The case's name, which also names the test. */
void PrintTo(const kill_case &c, std::ostream *os)
{
	reliability::print_case_name(c.name, os);
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledChild,
			 ::testing::Values(kill_case{"once", false, 1}, kill_case{"restart", true, 3}),
			 reliability::by_case_name{});

} // namespace
