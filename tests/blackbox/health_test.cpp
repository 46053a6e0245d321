/* The health check of a ready child (-C, -I): checks that pass, fail, hang or leave processes behind,
 * when they run and when not, what the status file and the end line say, and their values. */
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <pwd.h>
#include <regex>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

// Runs the supervisor with health intervals of a second or so and judges it from outside: by its
// pid files, its status file, the end lines on its stderr, and the files that the check commands
// themselves write into the scratch directory. A test that expects an unhealthy end takes the
// first child's pid from start(), waits in next_child() for a replacement, and only then compares
// the end line. Tests that expect no end look for the same pid and an empty stderr instead. The
// table behind HealthValue covers command lines that are refused with a message and status 6.
class Health : public binary_test<::testing::Test> {
protected:
	/* The supervisor with its pid files, its stderr (the end lines) captured by the caller. */
	started start(const std::vector<std::string> &args, const spawn_options &options = {})
	{
		return start_supervisor(args, supervisor_pidfile(), child_pidfile(), options);
	}

	std::string supervisor_pidfile() const { return dir / "s.pid"; }
	std::string child_pidfile() const { return dir / "c.pid"; }
	std::string status_file() const { return dir / "status"; }
	std::string content(const std::string &name) const { return read_file(dir / name).value_or(""); }
	size_t line_count(const std::string &name) const { return lines_of(content(name)).size(); }

	/* The value of a key of the status file, or "" without one. */
	std::string status_value(const std::string &key) const
	{
		// rfind with position 0 is a prefix test, so a key matches only at the start of a line.
		// For "health" and the line "health=ok", substr(7) gives "ok". A missing file reads as
		// empty and also ends in "".
		for (const std::string &line : lines_of(read_file(status_file()).value_or("")))
			if (line.rfind(key + "=", 0) == 0)
				return line.substr(key.size() + 1);
		return "";
	}

	/* The pids a command wrote into a file of the scratch directory, one a line. */
	std::vector<pid_t> pids_in(const std::string &name) const
	{
		std::vector<pid_t> pids;
		// Empty lines are skipped because std::stol throws on text without a number.
		for (const std::string &line : lines_of(content(name)))
			if (!line.empty())
				pids.push_back(static_cast<pid_t>(std::stol(line)));
		return pids;
	}

	/* The child's pid once its pid file holds one other than not. */
	pid_t next_child(pid_t not_this)
	{
		// A missing or empty pid file counts as -1, so the wait goes on through the gap between
		// two children. After a timeout the test continues with the last value read, which may be
		// -1 or the old pid; callers that need a real child check the result.
		pid_t now = -1;
		EXPECT_TRUE(wait_until([&] {
			now = read_pidfile(child_pidfile()).value_or(-1);
			return now > 0 && now != not_this;
		}, 20s)) << "no child after " << not_this;
		return now;
	}
};

/* The supervisor's zombies: a check it has not reaped. */
std::vector<pid_t> zombies_of(pid_t supervisor)
{
	std::vector<pid_t> found;
	// State Z is a process that has ended but whose parent has not yet waited for it.
	for (pid_t pid : children_of(supervisor))
		if (proc_state(pid) == 'Z')
			found.push_back(pid);
	return found;
}

} // namespace

TEST_F(Health, ACheckThatPassesNeverStopsTheChild)
{
	// Each check appends one line, so the number of lines is the number of checks run.
	started s = start({"-a", status_file(), "-C", "echo x >> " + (dir / "checks"), "-I", "1", "sleep", "1000"});
	ASSERT_GT(s.child, 0);
	EXPECT_TRUE(wait_until([&] { return line_count("checks") >= 5; }, 15s)) << "the checks did not run every second";
	// The pid file still names the first child, which rules out a restart that left an equally
	// healthy looking successor.
	EXPECT_EQ(read_pidfile(child_pidfile()).value_or(-1), s.child);
	EXPECT_TRUE(alive(s.child));
	EXPECT_EQ(status_value("state"), "running");
	EXPECT_EQ(status_value("health"), "ok");
	EXPECT_EQ(status_value("last_exit"), "none");
	EXPECT_TRUE(zombies_of(s.supervisor).empty());
	stop_supervisor(s.supervisor);
	EXPECT_EQ(s.caller.err(), "");
}

TEST_F(Health, BeforeTheFirstCheckHealthIsUnknownAndWithoutTheOptionTheStatusFileHasNoHealth)
{
	// With 600 s to the first check, none can finish during the test, so "unknown" is a stable
	// value here and not a moment to be caught.
	started s = start({"-a", status_file(), "-C", "true", "-I", "600", "sleep", "1000"});
	EXPECT_EQ(status_value("state"), "running");
	EXPECT_EQ(status_value("health"), "unknown");
	stop_supervisor(s.supervisor);
	EXPECT_EQ(status_value("health"), "unknown");
	EXPECT_EQ(status_value("state"), "stopped");

	std::string plain = dir / "plain";
	// The second supervisor gets a pid file of its own, and a status file of its own, so nothing
	// the first one wrote can be mistaken for its output.
	started p = start_supervisor({"-a", plain, "sleep", "1000"}, dir / "s2.pid");
	std::string text = read_file(plain).value_or("");
	EXPECT_EQ(text.find("health="), std::string::npos) << text;
	stop_supervisor(p.supervisor);
}

TEST_F(Health, ThreeFailuresInARowStopTheChildAndARestartFollowsWithItsLine)
{
	// -I gives only the interval; the end line below shows that three failures are then needed.
	// The check's output, "connection refused", must reappear in that line after the exit status.
	started s = start({"-R", "1", "-a", status_file(), "-C", "echo connection refused; exit 1", "-I", "1",
			   "sleep", "1000"});
	ASSERT_GT(s.child, 0);
	pid_t second = next_child(s.child);
	EXPECT_TRUE(wait_until([&] { return !alive(s.child); })) << "the unhealthy child still runs";
	EXPECT_EQ(s.caller.err(), "tovrin: child " + std::to_string(s.child) +
					  " unhealthy (3 checks failed, last: exit status 1: connection refused); restart in 1 s\n");
	// The pid file and the status file are separate, so a new pid in one does not mean the other
	// is up to date. Waiting for the second child's pid here makes the next two values those
	// written after the restart.
	EXPECT_TRUE(wait_until([&] { return status_value("child_pid") == std::to_string(second); }));
	EXPECT_EQ(status_value("last_exit"), "unhealthy");
	EXPECT_EQ(status_value("restarts"), "1");
	stop_supervisor(s.supervisor);
	// Stopping the supervisor ends the second child with SIGTERM, which is 15, and this replaces
	// "unhealthy". The second child fails the same check, so the stop has to come before its third
	// failure, about three seconds after its start.
	EXPECT_EQ(status_value("last_exit"), "signal 15");
}

TEST_F(Health, APassAfterAFailureStartsTheCountOver)
{
	/* Fails, passes, fails, passes ...: never two failures in a row. */
	std::string check = "n=$(cat n 2>/dev/null || echo 0); n=$((n + 1)); echo $n > n; echo $n >> checks; "
			    "[ $((n % 2)) -eq 0 ] || { echo failing; exit 1; }";
	// The check uses the relative names n and checks, so it has to run in the scratch directory.
	spawn_options options;
	options.cwd = dir.path();
	started s = start({"-r", "-a", status_file(), "-C", check, "-I", "1,2", "sleep", "1000"}, options);
	ASSERT_GT(s.child, 0);
	// Run 1 fails and gives "failing 1", run 2 passes and gives "ok". Each value lasts only about
	// a second, until the next check.
	EXPECT_TRUE(wait_until([&] { return status_value("health") == "failing 1"; }, 10s)) << content("status");
	EXPECT_TRUE(wait_until([&] { return status_value("health") == "ok"; }, 10s)) << content("status");
	// Six runs contain three failures, at 1, 3 and 5. With a limit of two, a count that a pass did
	// not reset would have stopped the child at run 3.
	EXPECT_TRUE(wait_until([&] { return line_count("checks") >= 6; }, 15s));
	EXPECT_EQ(read_pidfile(child_pidfile()).value_or(-1), s.child);
	EXPECT_TRUE(alive(s.child));
	EXPECT_EQ(status_value("restarts"), "0");
	stop_supervisor(s.supervisor);
	EXPECT_EQ(s.caller.err(), "");
}

TEST_F(Health, ACheckThatHangsIsKilledAtTheIntervalAndCountsAsAFailure)
{
	// exec lets the sleep take over the shell's process, so the pid written by $$ is that of the
	// process that hangs.
	std::string check = "echo $$ >> " + (dir / "hung") + "; exec sleep 1000";
	started s = start({"-r", "-C", check, "-I", "1,2", "sleep", "1000"});
	ASSERT_GT(s.child, 0);
	next_child(s.child);
	// The interval of 1 s is also the time limit of a check, and it appears in the message as
	// such.
	EXPECT_EQ(s.caller.err(), "tovrin: child " + std::to_string(s.child) +
					  " unhealthy (2 checks failed, last: timed out after 1 s); restart in 1 s\n");
	std::vector<pid_t> hung = pids_in("hung");
	// The new child may already have a check of its own in the list, so more than two entries are
	// fine. Only the first two, which belong to the first child, are examined.
	ASSERT_GE(hung.size(), 2U);
	for (size_t i = 0; i < 2; i++)
		EXPECT_TRUE(wait_until([&] { return !alive(hung[i]); })) << "check " << hung[i] << " was not killed";
	EXPECT_TRUE(wait_until([&] { return zombies_of(s.supervisor).empty(); })) << "a killed check is not reaped";
	stop_supervisor(s.supervisor);
}

TEST_F(Health, WhatACheckLeavesBehindIsKilledAndNothingIsLeftAsAZombie)
{
	// $! is the background sleep and $$ the check's shell. The shell ends at once with success, so
	// the sleep is left behind by a check that passed.
	std::string check = "sleep 1000 & echo $! >> " + (dir / "left") + "; echo $$ >> " + (dir / "checks");
	started s = start({"-C", check, "-I", "1", "sleep", "1000"});
	ASSERT_GT(s.child, 0);
	EXPECT_TRUE(wait_until([&] { return line_count("left") >= 3; }, 15s));
	/* All but the last check's, which may still run. */
	std::vector<pid_t> left = pids_in("left");
	left.pop_back();
	EXPECT_TRUE(wait_until([&] { return std::none_of(left.begin(), left.end(), alive); }))
		<< "what a check started still runs";
	EXPECT_TRUE(wait_until([&] { return zombies_of(s.supervisor).empty(); })) << "a check is not reaped";
	stop_supervisor(s.supervisor);
	// The list is read again because checks may have run since, and because the last check's
	// sleep, left out above, must be gone by now too.
	left = pids_in("left");
	EXPECT_TRUE(wait_until([&] { return std::none_of(left.begin(), left.end(), alive); }))
		<< "what a check started outlived the supervisor";
	for (pid_t pid : pids_in("checks"))
		EXPECT_FALSE(alive(pid)) << "check " << pid << " outlived the supervisor";
}

TEST_F(Health, UnderReadinessTheChecksStartOnlyOnceTheChildIsReady)
{
	std::string ready = dir / "ready";
	// The file "early" is created only if a check runs while "ready" is missing, so its absence at
	// the end proves the order.
	std::string check = "[ -e " + ready + " ] || echo early >> " + (dir / "early") + "; echo x >> " + (dir / "checks");
	// The command touches the file before it writes to descriptor 3, so a check started on that
	// notice is bound to find it. The 3 s of sleep leave room for checks at a 1 s interval to run
	// too early, if they were not held back.
	started s = start({"-w", "fd:3", "-C", check, "-I", "1", "sh", "-c",
			   "sleep 3; touch " + ready + "; echo >&3; exec sleep 1000"});
	ASSERT_GT(s.child, 0);
	EXPECT_TRUE(exists(ready)) << "the caller returned before the child was ready";
	EXPECT_TRUE(wait_until([&] { return line_count("checks") >= 2; }, 10s));
	EXPECT_FALSE(exists(dir / "early")) << "a check ran before the child was ready";
	stop_supervisor(s.supervisor);
}

TEST_F(Health, NoCheckRunsWhileNoChildIsUpAndOneStillRunningAtTheChildsEndIsKilled)
{
	/* Each check names the child it finds in the pid file, which is empty between two children. */
	std::string check = "echo \"[$(cat " + child_pidfile() + ")]\" >> " + (dir / "seen") + "; exit 1";
	// One failed check is enough to end a child, so three children follow each other quickly and
	// there are two gaps in which a stray check could run.
	started s = start({"-R", "2", "-C", check, "-I", "1,1", "sleep", "1000"});
	ASSERT_GT(s.child, 0);
	pid_t second = next_child(s.child);
	pid_t third = next_child(second);
	EXPECT_GT(third, 0);
	stop_supervisor(s.supervisor);
	// A missing pid file would give "[]" as well, since cat then prints nothing to standard
	// output.
	for (const std::string &line : lines_of(content("seen")))
		EXPECT_NE(line, "[]") << "a check ran while no child was up:\n" << content("seen");

	/* The child ends on its own while its check hangs. */
	std::string hung = dir / "hung";
	// The command waits until the check has written its pid and then exits with 3, so the child's
	// end is sure to fall while the check is running. Without a restart option the supervisor ends
	// too, which the wait below relies on.
	started h = start_supervisor({"-C", "echo $$ > " + hung + "; exec sleep 1000", "-I", "1", "sh", "-c",
				      "until [ -s " + hung + " ]; do sleep 0.1; done; exit 3"},
				     dir / "s2.pid");
	outcome end = wait_pid(h.supervisor, 15s);
	EXPECT_TRUE(end.exited);
	std::vector<pid_t> check_pid = pids_in("hung");
	ASSERT_EQ(check_pid.size(), 1U);
	EXPECT_TRUE(wait_until([&] { return !alive(check_pid[0]); })) << "the check outlived the child";
}

TEST_F(Health, TheLineKeepsTheFirst256BytesOfTheOutputOnOneLine)
{
	// The doubled backslashes reach the shell as \n and \0. The check writes 13 bytes in two lines
	// and then 1000 times the letter a, 1013 bytes in all.
	std::string check = "printf 'first\\nsecond\\n'; head -c 1000 /dev/zero | tr '\\0' a; exit 4";
	started s = start({"-r", "-C", check, "-I", "1,1", "sleep", "1000"});
	next_child(s.child);
	// Each newline becomes a space, so "first second " is still 13 bytes long, and 243 letters
	// fill up the 256.
	std::string kept = "first second " + std::string(256 - 13, 'a');
	EXPECT_EQ(s.caller.err(), "tovrin: child " + std::to_string(s.child) + " unhealthy (1 check failed, last: exit status 4: " +
					  kept + "); restart in 1 s\n");
	stop_supervisor(s.supervisor);
}

TEST_F(Health, ACheckThatWritesMuchIsReadAndNeverWaitsForItsPipe)
{
	/* Far more than a pipe holds: unread, the check would wait until it is killed as too slow. */
	started s = start({"-a", status_file(), "-C", "head -c 4000000 /dev/zero; echo x >> " + (dir / "checks"), "-I",
			   "2,1", "sleep", "1000"});
	ASSERT_GT(s.child, 0);
	// The echo runs only after head has ended, so a line in the file means the output did not
	// block the check.
	EXPECT_TRUE(wait_until([&] { return line_count("checks") >= 2; }, 15s));
	EXPECT_TRUE(wait_until([&] { return status_value("health") == "ok"; })) << content("status");
	// With one failure allowed to end the child, a single check killed at 2 s would show here as a
	// new pid and below as an end line.
	EXPECT_EQ(read_pidfile(child_pidfile()).value_or(-1), s.child);
	stop_supervisor(s.supervisor);
	EXPECT_EQ(s.caller.err(), "");
}

TEST_F(Health, TheCheckRunsInTheChildsDirectoryWithNothingToReadAndOutOfItsGroup)
{
	// The four words are the directory, what standard input points to, the shell's pid, and field
	// 5 of its stat file, the process group. $$ stays the outer shell's pid inside $(...). The
	// check fails on purpose, because its output is read from the end line.
	std::string check = "echo $(pwd) $(readlink /proc/$$/fd/0) $$ $(cut -d' ' -f5 /proc/$$/stat); exit 1";
	spawn_options options;
	options.cwd = dir.path();
	started s = start({"-g", "-r", "-C", check, "-I", "1,1", "sleep", "1000"}, options);
	next_child(s.child);
	std::smatch m;
	std::string err = s.caller.err();
	ASSERT_TRUE(std::regex_search(err, m, std::regex("last: exit status 1: (\\S+) (\\S+) (\\d+) (\\d+)\\)")))
		<< err;
	EXPECT_EQ(m[1].str(), dir.path());
	EXPECT_EQ(m[2].str(), "/dev/null");
	// A process group has the pid of its leader as its number, so equal numbers mean that the
	// check's shell leads its group.
	EXPECT_EQ(m[4].str(), m[3].str()) << "the check leads no group of its own";
	EXPECT_NE(m[4].str(), std::to_string(s.child)) << "the check is in the child's group";
	stop_supervisor(s.supervisor);
}

TEST_F(Health, UnhealthyEndsAreCountedByTheRestartLimit)
{
	// Each child lives about a second and the restart takes another, so both ends fall well inside
	// the 60 s.
	started s = start({"-r", "-L", "2/60", "-C", "exit 1", "-I", "1,1", "sleep", "1000"});
	ASSERT_GT(s.child, 0);
	pid_t second = next_child(s.child);
	// The supervisor gives up by itself, so the test waits for it and does not stop it. The second
	// child's pid had to be read before, as the last line names it.
	outcome end = wait_pid(s.supervisor, 20s);
	ASSERT_TRUE(end.exited);
	EXPECT_EQ(end.status, 8);
	EXPECT_EQ(s.caller.err(), "tovrin: child " + std::to_string(s.child) +
					  " unhealthy (1 check failed, last: exit status 1); restart in 1 s\n"
					  "tovrin: child " + std::to_string(second) +
					  " unhealthy (1 check failed, last: exit status 1); giving up (2 ends in 60 s)\n");
}

TEST_F(Health, UnhealthyEndsDoubleTheBackoffWhileTheChildIsHealthyOnlyBriefly)
{
	started s = start({"-b", "2", "-C", "exit 1", "-I", "1,1", "sleep", "1000"});
	ASSERT_GT(s.child, 0);
	pid_t second = next_child(s.child);
	// A third child exists only after two ends, so both delays have been announced by then. Its
	// own failure may add a further line, hence the "at least 2" below.
	pid_t third = next_child(second);
	EXPECT_GT(third, 0);
	EXPECT_TRUE(wait_until([&] { return count_of(s.caller.err(), "\n") >= 2; }));
	std::vector<std::string> lines = lines_of(s.caller.err());
	ASSERT_GE(lines.size(), 2U);
	EXPECT_NE(lines[0].find("; restart in 1 s"), std::string::npos) << lines[0];
	EXPECT_NE(lines[1].find("; restart in 2 s"), std::string::npos) << lines[1];
	stop_supervisor(s.supervisor);
}

TEST_F(Health, TheChildIsStoppedWithTheStopSignalAndKilledAfterTheKillTimeout)
{
	/* The command ignores its stop signal: only -k's SIGKILL ends it. */
	started s = start({"-r", "-K", "USR1", "-k", "1", "-C", "exit 1", "-I", "1,1", "sh", "-c",
			   "trap '' USR1; echo $$ > " + (dir / "own") + "; while :; do sleep 0.1; done"});
	ASSERT_GT(s.child, 0);
	next_child(s.child);
	// Two lines are expected for the one end, the kill and the unhealthy end; the test does not
	// fix their order.
	EXPECT_TRUE(wait_until([&] { return count_of(s.caller.err(), "\n") >= 2; }, 15s)) << s.caller.err();
	EXPECT_NE(s.caller.err().find("child " + std::to_string(s.child) + " did not stop in 1 s: killed"),
		  std::string::npos)
		<< s.caller.err();
	EXPECT_NE(s.caller.err().find("child " + std::to_string(s.child) + " unhealthy (1 check failed"), std::string::npos)
		<< s.caller.err();
	stop_supervisor(s.supervisor);
}

TEST_F(Health, TheCheckRunsAsTheChildsUser)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "switching users needs root";
	const struct passwd *nobody = getpwnam("nobody");
	if (nobody == nullptr)
		GTEST_SKIP() << "no user nobody";
	started s = start({"-u", "nobody", "-r", "-C", "echo $(id -u) $(id -g) $USER; exit 1", "-I", "1,1", "sleep", "1000"});
	next_child(s.child);
	// The closing bracket after the name makes sure that the output ends there. $USER shows that
	// the environment follows the user, not only the ids.
	EXPECT_NE(s.caller.err().find("last: exit status 1: " + std::to_string(nobody->pw_uid) + " " +
				      std::to_string(nobody->pw_gid) + " nobody)"),
		  std::string::npos)
		<< s.caller.err();
	stop_supervisor(s.supervisor);
}

TEST_F(Health, AsTheFirstProcessOfAPidNamespaceTheChecksAndWhatTheyLeaveAreReaped)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "a new PID namespace needs root";
	std::optional<std::string> unshare = find_program("unshare");
	if (!unshare)
		GTEST_SKIP() << "unshare is not installed (Debian package util-linux)";
	// Even root may be refused a new namespace, for example in a container, so a harmless command
	// is tried first and a refusal skips the test.
	outcome probe = wait(spawn_tool({*unshare, "--pid", "--fork", "true"}));
	if (!probe.exited || probe.status != 0)
		GTEST_SKIP() << "unshare --pid is refused here: " << probe.err;
	/* Each check leaves a process behind, which the namespace's first process inherits. */
	std::string check = "sleep 1000 & echo x >> " + (dir / "checks");
	// --fork makes the supervisor the first process of the new namespace, and --kill-child ends it
	// if unshare dies first.
	process p = spawn_tool({*unshare, "--pid", "--fork", "--kill-child", binary(), "-F", "-C", check, "-I", "1",
				"sleep", "1000"});
	pid_t init = -1;
	ASSERT_TRUE(wait_until([&] {
		std::vector<pid_t> children = children_of(p.pid);
		// NSpid lists the pid in each nested namespace, outermost first and separated by tabs. A
		// value ending in a tab and 1 is process 1 of the innermost; 11 does not match because of
		// the tab.
		if (children.size() == 1 && proc_status_field(children[0], "NSpid").ends_with("\t1"))
			init = children[0];
		return init > 0;
	})) << "no tovrin as process 1: " << p.err();
	ASSERT_TRUE(wait_until([&] { return line_count("checks") >= 3; }, 15s)) << p.err();
	/* Only the command is left, and now and then a check that runs. */
	EXPECT_TRUE(wait_until([&] {
		// Sleeps that lose their parent become children of process 1 under the same name as the
		// command. Exactly one "sleep" therefore means that only the command is left, while the
		// shell of a running check does not disturb the count.
		std::vector<pid_t> children = children_of(init);
		return zombies_of(init).empty() &&
		       std::count_if(children.begin(), children.end(), [](pid_t pid) { return proc_comm(pid) == "sleep"; }) == 1;
	})) << "what the checks left is not killed and reaped: " << children_of(init).size() << " children, "
	    << zombies_of(init).size() << " zombies";
	// The pid is the one seen from outside the namespace. Process 1 is ended by SIGTERM only if it
	// has a handler for it.
	signal_pid(init, SIGTERM);
	outcome end = wait(p);
	EXPECT_TRUE(end.exited);
	// unshare passes on the exit status of the process it forked, so this is the supervisor's
	// status.
	EXPECT_EQ(end.status, 1) << end.err;
}

/* ---- Values ---- */

struct health_value_case {
	const char *name;
	// The options only; the test appends the command "true", so that a missing command is not what
	// gets refused.
	std::vector<std::string> args;
	// Without the "tovrin: " in front and the newline at the end, which the test adds.
	const char *message;
};

// GoogleTest finds this by the type of its argument, so it has to stay in the same namespace as
// the struct. Without it, a failing case would be shown as raw bytes.
void PrintTo(const health_value_case &c, std::ostream *os) { *os << c.name; }

class HealthValue : public binary_test<::testing::TestWithParam<health_value_case>> {};

TEST_P(HealthValue, EndsTheRunWithItsMessageAndStatus6)
{
	const health_value_case &c = GetParam();
	outcome o = run(concat(c.args, {"true"}));
	ASSERT_TRUE(o.exited);
	EXPECT_EQ(o.status, 6);
	EXPECT_EQ(o.err, std::string("tovrin: ") + c.message + "\n");
	EXPECT_EQ(o.out, "");
	EXPECT_TRUE(adopted().empty()) << "a refused command line must not leave a process behind";
}

// Bad intervals and bad retry counts share this one message.
constexpr const char *INTERVAL = "invalid health interval";
// Expected only where the value itself is valid: "-I 0" without -C gives the message above, so the
// value is judged first.
constexpr const char *ALONE = "health interval without health command";

// 2147483648 is one more than the largest signed 32-bit number, 2147483647, and is refused for
// both the interval and the retries.
INSTANTIATE_TEST_SUITE_P(
	CommandLine, HealthValue,
	::testing::Values(health_value_case{"ZeroInterval", {"-C", "true", "-I", "0"}, INTERVAL},
			  health_value_case{"ZeroRetries", {"-C", "true", "-I", "5,0"}, INTERVAL},
			  health_value_case{"NegativeInterval", {"-C", "true", "-I", "-5"}, INTERVAL},
			  health_value_case{"EmptyInterval", {"-C", "true", "-I", ""}, INTERVAL},
			  health_value_case{"CommaWithoutRetries", {"-C", "true", "-I", "5,"}, INTERVAL},
			  health_value_case{"RetriesWithoutInterval", {"-C", "true", "-I", ",3"}, INTERVAL},
			  health_value_case{"TrailingText", {"-C", "true", "-I", "5s"}, INTERVAL},
			  health_value_case{"ThreeNumbers", {"-C", "true", "-I", "5,3,1"}, INTERVAL},
			  health_value_case{"Hexadecimal", {"-C", "true", "-I", "0x10"}, INTERVAL},
			  health_value_case{"IntervalBeyond32Bits", {"-C", "true", "-I", "2147483648"}, INTERVAL},
			  health_value_case{"RetriesBeyond32Bits", {"-C", "true", "-I", "5,2147483648"}, INTERVAL},
			  health_value_case{"LongBadInterval", {"-C", "true", "--health-interval=x"}, INTERVAL},
			  health_value_case{"BadIntervalBeforeNoCommand", {"-I", "0"}, INTERVAL},
			  health_value_case{"IntervalWithoutCommand", {"-I", "5"}, ALONE},
			  health_value_case{"LongIntervalWithoutCommand", {"--health-interval", "5,1", "-r"}, ALONE}),
	by_name());
