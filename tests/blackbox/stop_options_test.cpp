/* How a supervised command is stopped and started again: SIGKILL after a kill timeout (-k), the
 * command's whole process group (-g), a growing restart pause (-b) and the command's exit status (-e). */
#include "harness.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
	return std::chrono::duration<double>(clock_type::now() - start).count();
}

bool gone(pid_t pid)
{
	return !exists("/proc/" + std::to_string(pid));
}

class StopOptions : public binary_test<::testing::Test> {
protected:
	started start(const std::vector<std::string> &args)
	{
		return start_supervisor(args, supervisor_pidfile(), child_pidfile());
	}

	/* The supervisor's end: its outcome, with the pid files checked to be gone. */
	outcome end_of(pid_t supervisor, milliseconds limit = 15s)
	{
		outcome end = wait_pid(supervisor, limit);
		EXPECT_FALSE(end.timed_out) << "supervisor still running";
		EXPECT_TRUE(end.exited) << "supervisor killed by signal " << end.status;
		EXPECT_FALSE(exists(supervisor_pidfile()));
		EXPECT_FALSE(exists(child_pidfile()));
		return end;
	}

	/* A pid that a command wrote into a file of the scratch directory. */
	pid_t pid_in(const std::string &name)
	{
		pid_t pid = -1;
		EXPECT_TRUE(wait_until([&] {
			pid = read_pidfile(dir / name).value_or(-1);
			return pid > 0;
		})) << "no pid in " << name;
		return pid;
	}

	std::string supervisor_pidfile() const { return dir / "s.pid"; }
	std::string child_pidfile() const { return dir / "c.pid"; }
	std::string content(const std::string &name) const { return read_file(dir / name).value_or(""); }
};

} // namespace

/* ---- -k: SIGKILL for a child that does not stop ---- */

struct kill_case {
	const char *name;
	int signo;                        /* what stops the supervisor */
	std::vector<std::string> options; /* besides -k 1 -e */
};

class KillTimeout : public StopOptions, public ::testing::WithParamInterface<kill_case> {};

TEST_P(KillTimeout, ChildIgnoringItsStopSignalIsKilledWhenTheTimeoutRunsOut)
{
	const kill_case &c = GetParam();
	started s = start(concat(concat({"-k", "1", "-e"}, c.options),
				 {"-o", dir / "out", "--", "sh", "-c", "trap '' TERM INT; echo up; exec sleep 60"}));
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return proc_comm(s.child) == "sleep"; }));
	ASSERT_TRUE(wait_until([&] { return content("out") == "up\n"; }));

	auto sent = clock_type::now();
	kill(s.supervisor, c.signo);
	outcome end = end_of(s.supervisor);
	double took = seconds_since(sent);
	EXPECT_EQ(end.status, 128 + SIGKILL);
	EXPECT_GE(took, 0.9) << "killed before the timeout ran out";
	EXPECT_LT(took, 6.0) << "the timeout was not kept";
	EXPECT_FALSE(alive(s.child));
	EXPECT_EQ(s.caller.err(), "tovrin: child " + std::to_string(s.child) + " did not stop in 1 s: killed\n");
	EXPECT_EQ(content("out"), "up\n");
}

INSTANTIATE_TEST_SUITE_P(Stops, KillTimeout,
			 ::testing::Values(kill_case{"Sigterm", SIGTERM, {}}, kill_case{"Sigint", SIGINT, {}},
					   kill_case{"SigtermWithRestart", SIGTERM, {"-r"}},
					   kill_case{"SigtermToTheGroup", SIGTERM, {"-g"}}),
			 by_name());

TEST_F(StopOptions, ChildThatStopsInTimeIsNotKilled)
{
	std::string script = "trap 'sleep 0.5; echo bye; exit 0' TERM; echo up; while :; do sleep 0.02; done";
	started s = start({"-k", "2", "-e", "-o", dir / "out", "--", "sh", "-c", script});
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return content("out") == "up\n"; }));
	kill(s.supervisor, SIGTERM);
	outcome end = end_of(s.supervisor);
	EXPECT_EQ(end.status, 0);
	EXPECT_EQ(content("out"), "up\nbye\n");
	EXPECT_EQ(s.caller.err(), "");
}

/* Between two children there is nothing to wait for: the stop ends the supervisor at once. */
TEST_F(StopOptions, StopDuringTheRestartDelayEndsAtOnceWithTheLastStatus)
{
	/* The child ends at once: its pid may be gone from its pid file before the caller has returned. */
	started s = start_supervisor({"-p", child_pidfile(), "-k", "30", "-e", "-R", "60", "-o", dir / "out", "--", "sh",
				      "-c", "echo $$ > " + dir / "child" + "; echo started; exit 7"},
				     supervisor_pidfile());
	ASSERT_GT(s.supervisor, 0);
	pid_t child = pid_in("child");
	/*
	 * The end is told once the child's output is in: from then on the delay
	 * runs. (A stop that comes while the output is still read ends the
	 * supervisor without the line.)
	 */
	std::string told = "tovrin: child " + std::to_string(child) + " exited with status 7; restart in 60 s\n";
	ASSERT_TRUE(wait_until([&] { return s.caller.err() == told; })) << s.caller.err();
	EXPECT_EQ(file_size(child_pidfile()), 0) << "the supervisor empties the child pid file once it has reaped the child";
	kill(s.supervisor, SIGTERM);
	outcome end = end_of(s.supervisor, 20s);
	EXPECT_EQ(end.status, 7);
	EXPECT_EQ(content("out"), "started\n");
	EXPECT_EQ(s.caller.err(), told);
}

/* ---- -e: the command's status ---- */

struct status_case {
	const char *name;
	std::vector<std::string> options;
	std::string script; /* "up" on standard output once it waits to be stopped */
	int stop_signal;    /* 0: the command ends by itself */
	int status;
};

class ExitStatus : public StopOptions, public ::testing::WithParamInterface<status_case> {};

TEST_P(ExitStatus, IsTheLastChildsUnderE)
{
	const status_case &c = GetParam();
	/* A command that ends by itself waits for the test to have read the pid files. */
	std::string script = c.stop_signal != 0 ? c.script : await(dir / "go") + c.script;
	started s = start(concat(c.options, {"-o", dir / "out", "--", "sh", "-c", script}));
	ASSERT_GT(s.supervisor, 0);
	if (c.stop_signal != 0) {
		bool execs = c.script.find("exec ") != std::string::npos;
		ASSERT_TRUE(wait_until([&] { return content("out") == "up\n" && (!execs || proc_comm(s.child) == "sleep"); }))
			<< content("out");
		kill(s.supervisor, c.stop_signal);
	} else {
		touch(dir / "go");
	}
	outcome end = end_of(s.supervisor);
	EXPECT_EQ(end.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
	Ends, ExitStatus,
	::testing::Values(
		status_case{"ExitZero", {"-e"}, "exit 0", 0, 0},
		status_case{"ExitSeven", {"-e"}, "exit 7", 0, 7},
		status_case{"ExitOne", {"-e"}, "exit 1", 0, 1},
		status_case{"KilledBySignal", {"-e"}, "kill -USR1 $$", 0, 128 + SIGUSR1},
		status_case{"StoppedBySigterm", {"-e"}, "echo up; exec sleep 60", SIGTERM, 128 + SIGTERM},
		status_case{"StoppedBySigint", {"-e", "-r"}, "echo up; exec sleep 60", SIGINT, 128 + SIGINT},
		status_case{"CatchesSigtermAndExits", {"-e"}, "trap 'exit 3' TERM; echo up; sleep 60 & wait", SIGTERM, 3},
		status_case{"KilledAfterTheTimeout", {"-e", "-k", "1"}, "trap '' TERM; echo up; exec sleep 60", SIGTERM,
			    128 + SIGKILL},
		status_case{"WithoutItExitSevenGivesOne", {}, "exit 7", 0, 1},
		status_case{"WithoutItASigtermStopGivesOne", {"-k", "1"}, "echo up; exec sleep 60", SIGTERM, 1}),
	by_name());

/* ---- -g: the command's whole process group ---- */

struct group_case {
	const char *name;
	bool group;
};

class GroupStop : public StopOptions, public ::testing::WithParamInterface<group_case> {};

/* The command leaves a process in the background; the stop reaches it only under -g. */
TEST_P(GroupStop, ReachesABackgroundProcessOnlyWithTheOption)
{
	const group_case &c = GetParam();
	std::vector<std::string> options = c.group ? std::vector<std::string>{"-g"} : std::vector<std::string>{};
	started s = start(concat(options, {"-o", dir / "out", "--", "sh", "-c",
					   "sleep 300 & echo $! > " + dir / "gc" + "; echo up; wait"}));
	ASSERT_GT(s.supervisor, 0);
	pid_t grandchild = pid_in("gc");
	ASSERT_GT(grandchild, 0);
	ASSERT_TRUE(wait_until([&] { return proc_comm(grandchild) == "sleep"; }));
	EXPECT_EQ(proc_stat_fields(s.child).at(2) == std::to_string(s.child), c.group)
		<< "process group " << proc_stat_fields(s.child).at(2);

	kill(s.supervisor, SIGTERM);
	outcome end = end_of(s.supervisor);
	EXPECT_EQ(end.status, 1);
	if (c.group) {
		EXPECT_TRUE(gone(grandchild)) << "the background process was not stopped and reaped";
	} else {
		EXPECT_TRUE(alive(grandchild)) << "without -g only the child is signalled";
		kill(grandchild, SIGKILL);
	}
}

INSTANTIATE_TEST_SUITE_P(Groups, GroupStop,
			 ::testing::Values(group_case{"WithGroup", true}, group_case{"WithoutGroup", false}), by_name());

/* Each child leaves a process behind; the next child starts only once it is gone and reaped. */
TEST_F(StopOptions, GroupIsEmptyAndReapedBeforeEachRestart)
{
	/* Each line: the child's pid and the pid of what it left. */
	std::string script = "sleep 300 & echo $$ $! >> " + dir / "left" + "; exit 0";
	/* Each child ends at once: its pid may be gone from its pid file before the caller has returned. */
	started s = start_supervisor({"-p", child_pidfile(), "-g", "-r", "-o", dir / "out", "--", "sh", "-c", script},
				     supervisor_pidfile());
	ASSERT_GT(s.supervisor, 0);
	auto left_by = [&] {
		std::vector<std::pair<pid_t, pid_t>> rows;
		for (const std::string &line : lines_of(content("left"))) {
			std::istringstream in(line);
			pid_t child = -1, left = -1;
			in >> child >> left;
			rows.emplace_back(child, left);
		}
		return rows;
	};
	pid_t last_child = s.child;
	for (int cycle = 1; cycle <= 3; cycle++) {
		SCOPED_TRACE("cycle " + std::to_string(cycle));
		pid_t next = -1;
		ASSERT_TRUE(wait_until([&] {
			next = read_pidfile(child_pidfile()).value_or(-1);
			return next > 0 && next != last_child;
		}, 15s)) << "no new child";
		for (auto [child, left] : left_by()) {
			if (child != next) {
				EXPECT_TRUE(gone(left)) << "process " << left << " of child " << child << " is still there";
			}
		}
		last_child = next;
	}
	/* The caller may have found the first child's pid file empty: the last child seen may be the third, just started. */
	EXPECT_TRUE(wait_until([&] { return left_by().size() >= 3; })) << content("left");
	kill(s.supervisor, SIGTERM);
	end_of(s.supervisor);
	EXPECT_GE(left_by().size(), 3u);
	for (auto [child, left] : left_by())
		EXPECT_TRUE(gone(left)) << "process " << left << " of child " << child << " left after the stop";
}

TEST_F(StopOptions, GroupMemberIgnoringSigtermIsKilledAfterTheTimeout)
{
	/* The child ends when told to, so that it is still there when its pid file is read. */
	std::string script = "(trap '' TERM; exec sleep 300) & echo $! > " + dir / "gc" + "; " + await(dir / "go") + "exit 5";
	started s = start({"-g", "-k", "1", "-e", "-o", dir / "out", "--", "sh", "-c", script});
	ASSERT_GT(s.supervisor, 0);
	pid_t grandchild = pid_in("gc");
	auto started_at = clock_type::now();
	touch(dir / "go");
	outcome end = end_of(s.supervisor);
	EXPECT_GE(seconds_since(started_at), 0.9);
	EXPECT_EQ(end.status, 5);
	EXPECT_EQ(s.caller.err(), "tovrin: process group " + std::to_string(s.child) + " did not stop in 1 s: killed\n");
	EXPECT_TRUE(wait_until([&] { return !alive(grandchild); }));
}

/*
 * A member that writes more than the pipe holds while it stops: its output is read during the
 * group's end, so it ends, every byte reaches the file, and the supervisor ends after it.
 */
TEST_F(StopOptions, GroupMemberWritingWhileItStopsIsRelayedAndEnds)
{
	constexpr std::size_t burst = 1 << 20;
	std::string script = "sh -c 'trap \"head -c " + std::to_string(burst) +
			     " /dev/zero; exit 0\" TERM; echo $$ > " + dir / "gc" +
			     "; while :; do sleep 0.05; done' & while [ ! -s " + dir / "gc" + " ]; do sleep 0.02; done; " +
			     await(dir / "go") + "exit 0";
	started s = start({"-g", "-o", dir / "out", "--", "sh", "-c", script});
	ASSERT_GT(s.supervisor, 0);
	pid_t member = pid_in("gc");
	touch(dir / "go");
	end_of(s.supervisor);
	EXPECT_TRUE(gone(member) || !alive(member));
	/* The shell may add a line of its own about the sleep that the group's SIGTERM ended. */
	std::string out = content("out");
	EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\0')), burst) << out.size() << " bytes";
}

TEST_F(StopOptions, SignalsPassedOnReachTheGroup)
{
	std::string script = "(trap 'echo member-usr1' USR1; echo member-up; while :; do sleep 0.02; done) & "
			     "trap 'echo child-usr1' USR1; echo child-up; while :; do sleep 0.02; done";
	started s = start({"-g", "-o", dir / "out", "--", "sh", "-c", script});
	ASSERT_GT(s.supervisor, 0);
	auto has = [&](const std::string &line) { return content("out").find(line + "\n") != std::string::npos; };
	ASSERT_TRUE(wait_until([&] { return has("member-up") && has("child-up"); })) << content("out");
	kill(s.supervisor, SIGUSR1);
	EXPECT_TRUE(wait_until([&] { return has("member-usr1") && has("child-usr1"); })) << content("out");
	kill(s.supervisor, SIGTERM);
	end_of(s.supervisor);
}

/* A process that leaves the group escapes its signals, but the supervisor still reaps it. */
TEST_F(StopOptions, ProcessThatLeftTheGroupIsReapedByTheSupervisor)
{
	std::string script = "setsid sh -c 'echo $$ > " + dir / "esc" + "; exec sleep 2' & " + await(dir / "go") + "exit 0";
	started s = start({"-g", "-R", "60", "-o", dir / "out", "--", "sh", "-c", script});
	ASSERT_GT(s.supervisor, 0);
	pid_t escaped = pid_in("esc");
	ASSERT_GT(escaped, 0);
	touch(dir / "go");
	EXPECT_TRUE(wait_until([&] { return gone(s.child); })) << "the child did not end";
	/* The group was told to stop; the escaped process lives on, now the supervisor's. */
	EXPECT_TRUE(alive(escaped) || gone(escaped));
	if (alive(escaped)) {
		EXPECT_EQ(proc_ppid(escaped), s.supervisor);
	}
	EXPECT_TRUE(wait_until([&] { return gone(escaped); }, 10s)) << "the escaped process was not reaped";
	EXPECT_TRUE(alive(s.supervisor));
	kill(s.supervisor, SIGTERM);
	end_of(s.supervisor);
}

/* ---- -b: a growing pause for a command that keeps failing ---- */

/*
 * After a long run the pauses start over at the delay and double from there again, as after the
 * first start: 1, 2, 4, 4, then 1, 2.
 */
TEST_F(StopOptions, BackoffDoublesThePauseUpToItsMaximumAndALongRunResetsIt)
{
	/* Each start, and the end of the fifth child (which runs longer than 4 s), on the kernel's clock. */
	std::string stamps = dir / "stamps", count = dir / "count";
	std::string now = "$(cut -d' ' -f1 /proc/uptime)";
	std::string script = "n=$(($(cat " + count + " 2>/dev/null || echo 0) + 1)); echo $n > " + count +
			     "; echo \"start $n " + now + "\" >> " + stamps + "; if [ $n -eq 5 ]; then sleep 4.5; echo \"end $n " +
			     now + "\" >> " + stamps + "; fi; exit 1";
	/* No child pid file: the first child ends at once, and its file goes with it, maybe before it is read. */
	started s = start_supervisor({"-b", "4", "-o", dir / "out", "--", "sh", "-c", script}, supervisor_pidfile(), "");
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return content("stamps").find("start 7 ") != std::string::npos; }, 40s))
		<< content("stamps");
	kill(s.supervisor, SIGTERM);
	end_of(s.supervisor);

	std::map<std::string, double> at;
	for (const std::string &line : lines_of(content("stamps"))) {
		std::istringstream in(line);
		std::string what, n;
		double t = 0;
		in >> what >> n >> t;
		at[what + " " + n] = t;
	}
	struct pause {
		const char *from, *to;
		double secs;
	};
	for (const pause &p : {pause{"start 1", "start 2", 1}, pause{"start 2", "start 3", 2}, pause{"start 3", "start 4", 4},
			       pause{"start 4", "start 5", 4}, pause{"end 5", "start 6", 1}, pause{"start 6", "start 7", 2}}) {
		ASSERT_TRUE(at.count(p.from) == 1 && at.count(p.to) == 1) << content("stamps");
		double gap = at[p.to] - at[p.from];
		EXPECT_NEAR(gap, p.secs, 0.5) << p.from << " to " << p.to;
		std::printf("%s to %s: %.2f s (pause %.0f s)\n", p.from, p.to, gap, p.secs);
	}
}

/* ---- A stopped process, zombies and stubborn members at the end ---- */

struct stopped_case {
	const char *name;
	std::vector<std::string> options;
	bool member; /* what is stopped is a member that the child leaves behind, else the child itself */
};

class StoppedProcess : public StopOptions, public ::testing::WithParamInterface<stopped_case> {};

/*
 * What is stopped (kill -STOP) acts on the stop signal only once continued: the supervisor continues
 * it. The kill timeout is far off, so that only the continuation can end it in time.
 */
TEST_P(StoppedProcess, IsContinuedAfterTheStopSignalAndEnds)
{
	const stopped_case &c = GetParam();
	std::string script = c.member ? "sleep 300 & echo $! > " + dir / "gc" + "; " + await(dir / "go") + "exit 0"
				      : "echo $$ > " + dir / "gc" + "; exec sleep 300";
	started s = start(concat(concat({"-k", "60"}, c.options), {"-o", dir / "out", "--", "sh", "-c", script}));
	ASSERT_GT(s.supervisor, 0);
	pid_t stopped = pid_in("gc");
	ASSERT_GT(stopped, 0);
	ASSERT_TRUE(wait_until([&] { return proc_comm(stopped) == "sleep"; }));
	kill(stopped, SIGSTOP);
	ASSERT_TRUE(wait_until([&] { return proc_state(stopped) == 'T'; })) << "state " << proc_state(stopped);
	if (c.member)
		touch(dir / "go");
	else
		kill(s.supervisor, SIGTERM);
	end_of(s.supervisor, 20s);
	EXPECT_TRUE(gone(stopped) || !alive(stopped)) << "state " << proc_state(stopped);
	EXPECT_EQ(s.caller.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Stops, StoppedProcess,
			 ::testing::Values(stopped_case{"Child", {}, false}, stopped_case{"ChildOfTheGroup", {"-g"}, false},
					   stopped_case{"MemberAtTheGroupsEnd", {"-g"}, true}),
			 by_name());

/*
 * A member whose parent left the group (setsid) and never waits for it stays a zombie in the group:
 * it is no live member, and the group's end does not wait for it. The kill timeout is far off.
 */
TEST_F(StopOptions, ZombieWhoseParentLeftTheGroupDoesNotHoldItsEnd)
{
	std::string setsid = find_tool("setsid");
	if (setsid.empty())
		GTEST_SKIP() << "setsid is not installed (Debian package util-linux)";
	std::string script = "sh -c 'echo $$ > " + dir / "esc" + "; sleep 1 & exec " + setsid + " sleep 30' & " +
			     await(dir / "esc") + "sleep 2; exit 0";
	started s = start({"-g", "-k", "60", "-o", dir / "out", "--", "sh", "-c", script});
	ASSERT_GT(s.supervisor, 0);
	pid_t escaped = pid_in("esc");
	ASSERT_GT(escaped, 0);
	end_of(s.supervisor, 20s);
	EXPECT_EQ(s.caller.err(), "");
	signal_pid(escaped, SIGKILL);
}

/* Without -k, what is left of the group after SIGTERM is killed after the bound of every end, 10 s. */
TEST_F(StopOptions, GroupMemberIgnoringSigtermIsKilledAfterTenSecondsWithoutATimeout)
{
	std::string script = "(trap '' TERM; exec sleep 300) & echo $! > " + dir / "gc" + "; " + await(dir / "go") + "exit 5";
	started s = start({"-g", "-e", "-o", dir / "out", "--", "sh", "-c", script});
	ASSERT_GT(s.supervisor, 0);
	pid_t member = pid_in("gc");
	touch(dir / "go");
	outcome end = end_of(s.supervisor, 25s);
	EXPECT_EQ(end.status, 5);
	EXPECT_EQ(s.caller.err(), "tovrin: process group " + std::to_string(s.child) + " did not stop in 10 s: killed\n");
	EXPECT_TRUE(wait_until([&] { return !alive(member); }));
}

namespace {

/* ---- The supervisor's death ---- */

struct supervisor_death_case {
	std::string name;
	std::vector<std::string> options;
	bool as_another_user;
	std::string received; /* what the child says it got, or empty for a plain sleep */
};

class SupervisorDeath : public binary_test<::testing::TestWithParam<supervisor_death_case>> {};

/*
 * A SIGKILL of the supervisor leaves no command running unsupervised: the
 * child gets its stop signal (-K's), also under another user (-u), whose
 * switch would have cleared a request made before it.
 */
TEST_P(SupervisorDeath, SendsTheChildItsStopSignal)
{
	const supervisor_death_case &c = GetParam();
	std::optional<temporary_user> user;
	std::vector<std::string> options = c.options;
	if (c.as_another_user) {
		if (geteuid() != 0)
			GTEST_SKIP() << "switching the command's user needs root";
		user.emplace("tovrindeath", "");
		if (!user->ok())
			GTEST_SKIP() << "useradd could not create a test user";
		chmod(dir.path().c_str(), 0777);
		options = concat(options, {"-u", user->name()});
	}
	std::string marker = dir / "got";
	std::string command = "echo up; exec sleep 30";
	if (!c.received.empty())
		command = "trap 'echo got " + c.received + " > \"" + marker + "\"; exit 0' " + c.received +
			  "; echo up; while :; do sleep 0.05; done";
	started s = start_supervisor(concat(options, {"-o", dir / "out", "--", "sh", "-c", command}), dir / "s.pid",
				     dir / "c.pid");
	ASSERT_GT(s.supervisor, 0);
	ASSERT_GT(s.child, 0);
	/* Once the command has set its trap. */
	ASSERT_TRUE(wait_until([&] { return read_file(dir / "out").value_or("") == "up\n"; }));
	ASSERT_EQ(kill(s.supervisor, SIGKILL), 0);
	wait_pid(s.supervisor);
	EXPECT_TRUE(wait_until([&] { return !alive(s.child); }, 5s)) << "the command runs on unsupervised";
	if (!c.received.empty()) {
		EXPECT_EQ(read_file(marker).value_or(""), "got " + c.received + "\n");
	}
	signal_pid(s.child, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
	StopOptions, SupervisorDeath,
	::testing::Values(supervisor_death_case{"DefaultStopSignal", {}, false, ""},
			  supervisor_death_case{"StopSignalOfK", {"-K", "USR1"}, false, "USR1"},
			  supervisor_death_case{"WithRestart", {"-r", "-K", "QUIT"}, false, "QUIT"},
			  supervisor_death_case{"AsAnotherUser", {"-K", "USR2"}, true, "USR2"}),
	by_name());

} // namespace
