/*
 * Crash loop: a command that exits at once, restarted cycle after cycle. The supervisor's
 * descriptors, memory and children must stay the same, and every child must be reaped.
 */
#include "harness.h"
#include "reliability.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <iostream>
#include <set>
#include <string>

using namespace harness;

namespace {

constexpr int CYCLES = 30;
/* Pages that the first cycles touch for the first time are not growth. */
constexpr int SETTLING_CYCLES = 3;
constexpr long RSS_SLACK_KB = 128;

struct sample {
	int cycle;
	int fds;
	long rss_kb;
	size_t children;
};

class CrashLoop : public binary_test<::testing::Test> {};

TEST_F(CrashLoop, ResourcesStayConstantAndEveryChildIsReaped)
{
	const std::string child_pid = dir / "c.pid";
	const std::string super_pid = dir / "s.pid";
	const std::string out = dir / "out";
	auto caller = run({"-r", "-p", child_pid, "-P", super_pid, "-o", out, "--", "sh", "-c", "echo $$"});
	ASSERT_TRUE(caller.exited);
	ASSERT_EQ(caller.status, 0) << caller.err;
	auto supervisor = read_pidfile(super_pid);
	ASSERT_TRUE(supervisor.has_value());

	std::vector<pid_t> children;
	std::vector<sample> samples;
	int unreaped = 0, missed_samples = 0;
	for (int cycle = 1; cycle <= CYCLES; cycle++) {
		SCOPED_TRACE("cycle " + std::to_string(cycle));
		/* The new child's one line, its pid, has been relayed (its pid file is emptied at its end). */
		std::optional<pid_t> child;
		ASSERT_TRUE(wait_until(
			[&] {
				std::vector<std::string> lines = lines_of(read_file(out).value_or(""));
				if (lines.size() < children.size() + 1)
					return false;
				child = static_cast<pid_t>(std::stol(lines[children.size()]));
				return std::find(children.begin(), children.end(), *child) == children.end();
			},
			10s))
			<< "no new child after " << children.size() << " cycles";
		children.push_back(*child);
		/* Reaped: a zombie would keep its /proc entry. */
		if (!wait_until([&] { return !exists("/proc/" + std::to_string(*child)); }, 5s)) {
			unreaped++;
			ADD_FAILURE() << "child " << *child << " was not reaped (state " << reliability::proc_state(*child)
				      << ")";
		}
		ASSERT_TRUE(alive(*supervisor)) << "the supervisor ended";

		/*
		 * In the restart delay: no child, its pid gone from the child pid file, and
		 * asleep on the new cycle's queue. Between the cycles the old pipe and queue
		 * are closed before the new ones open, so a sample taken there would count
		 * fewer descriptors.
		 */
		auto in_delay = [&] {
			return waiting_for_events(*supervisor) && file_size(child_pid) == 0 &&
			       children_of(*supervisor).empty();
		};
		wait_until(in_delay, 500ms);
		sample s{cycle, proc_fd_count(*supervisor), reliability::rss_kb(*supervisor),
			 children_of(*supervisor).size()};
		bool still_in_delay = in_delay();
		if (still_in_delay)
			samples.push_back(s);
		else
			missed_samples++;
	}

	ASSERT_FALSE(samples.empty());
	int first_fds = samples.front().fds;
	long settled_rss = -1;
	long max_rss = 0;
	size_t leftover_children = 0;
	for (const sample &s : samples) {
		leftover_children += s.children;
		EXPECT_EQ(s.fds, first_fds) << "descriptors in cycle " << s.cycle;
		EXPECT_EQ(s.children, 0u) << "children (zombies) in cycle " << s.cycle;
		if (s.cycle > SETTLING_CYCLES) {
			if (settled_rss < 0)
				settled_rss = s.rss_kb;
			max_rss = std::max(max_rss, s.rss_kb);
		}
	}
	ASSERT_GE(settled_rss, 0);
	EXPECT_LE(max_rss - settled_rss, RSS_SLACK_KB) << "resident memory grew";

	/* Every child's output reached the file, in order. */
	std::vector<std::string> expected;
	for (pid_t pid : children)
		expected.push_back(std::to_string(pid));
	std::vector<std::string> relayed = lines_of(read_file(out).value_or(""));
	relayed.resize(std::min(relayed.size(), expected.size()));
	EXPECT_EQ(relayed, expected);

	/* SIGTERM in the restart delay ends the supervisor at once. */
	stop_supervisor(*supervisor);
	EXPECT_FALSE(exists(child_pid));
	EXPECT_FALSE(exists(super_pid));

	std::cout << "crash loop: " << children.size() << " cycles, " << unreaped << " children unreaped, "
		  << samples.size() << " samples (" << missed_samples << " missed), descriptors " << first_fds
		  << " throughout, VmRSS " << samples.front().rss_kb << " kB at cycle 1, " << settled_rss
		  << " kB at cycle " << SETTLING_CYCLES + 1 << ", at most " << max_rss << " kB after, "
		  << leftover_children << " zombies\n";
}

} // namespace
