/* Start-up failures after the detach under scarce descriptors: the caller learns of them, and
 * nothing is left behind. */
#include "harness.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

using namespace harness;

namespace {

class StartupFailure : public binary_test<::testing::Test> {};

bool ends_with(const std::string &text, const std::string &tail)
{
	return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

/*
 * Each limit runs out at another step: the pid files, the caller's pipe, the
 * supervisor's pipe, its event queue, its signal source, the first child's
 * report. Whatever the step, the caller's status tells the truth: 0 with a
 * running supervisor whose pid file names it, or 1 with the reason and no pid
 * file and no process left.
 */
TEST_F(StartupFailure, UnderADescriptorLimitTheCallerTellsTheTruth)
{
	struct row {
		std::string name;
		std::string prelude; /* shell commands before the exec of the program */
	};
	std::vector<row> rows;
	for (int limit = 5; limit <= 18; limit++)
		rows.push_back({"ulimit -n " + std::to_string(limit), "ulimit -n " + std::to_string(limit) + "; "});
	/* A caller that leaves almost all of its descriptors open to the program. */
	rows.push_back({"descriptors 3 to 1018 taken",
			"ulimit -n 1024; i=3; while [ $i -le 1018 ]; do eval \"exec $i</dev/null\"; i=$((i+1)); done; "});
	const std::string super_pid = dir / "s.pid";
	const std::string child_pid = dir / "c.pid";
	int started = 0, refused = 0, failed_after_detach = 0;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		spawn_options options;
		options.via_binary = false;
		const std::string line = r.prelude + "exec '" + std::string(binary()) + "' -P '" + super_pid + "' -p '" +
					 child_pid + "' -o '" + (dir / "out") + "' -- sleep 30";
		outcome caller = run({"/bin/bash", "-c", line}, options);
		ASSERT_TRUE(caller.exited);
		if (caller.status == 0) {
			started++;
			EXPECT_EQ(caller.err, "");
			auto supervisor = read_pidfile(super_pid);
			auto child = read_pidfile(child_pid);
			ASSERT_TRUE(supervisor.has_value());
			ASSERT_TRUE(child.has_value());
			EXPECT_TRUE(alive(*supervisor)) << "the pid file names a process that is gone";
			EXPECT_TRUE(alive(*child));
			EXPECT_EQ(proc_comm(*child), "sleep");
			stop_supervisor(*supervisor);
		} else {
			refused++;
			/* Refused before the detach (status 2 or 7) or failed after it (1): the reason is given. */
			EXPECT_TRUE(caller.status == 1 || caller.status == 2 || caller.status == 7) << caller.status;
			EXPECT_TRUE(ends_with(caller.err, ": Too many open files\n")) << caller.err;
			EXPECT_EQ(count_of(caller.err, "\n"), 1u) << caller.err;
			/* The event queue, and what it watches signals with, are only the supervisor's. */
			if (caller.status == 1 && (caller.err.find("kqueue: ") != std::string::npos ||
						   caller.err.find("failed to register kevent: ") != std::string::npos))
				failed_after_detach++;
			for (pid_t left : adopted()) {
				outcome end = wait_pid(left, 5s);
				EXPECT_TRUE(end.exited && end.status == 1) << "pid " << left << " stayed";
			}
			EXPECT_FALSE(exists(super_pid));
			EXPECT_FALSE(exists(child_pid));
		}
		reap_everything();
	}
	std::cout << "descriptor limits: " << rows.size() << " starts, " << started << " running with a true pid file, "
		  << refused << " refused with the reason (" << failed_after_detach
		  << " at the supervisor's event queue), nothing left behind\n";
	EXPECT_GT(started, 0) << "no limit was high enough";
	EXPECT_GT(failed_after_detach, 0) << "no limit ran out at the supervisor's event queue";
}

} // namespace
