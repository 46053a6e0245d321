/* Supervision cycles seen from outside: pid files, restarts and their delay, the command's
 * streams, arguments and signal state, the process title and the end of a cycle. */
#include "harness.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

using namespace harness;

namespace {

/* The value of every "Field:" line of the /proc status dumps in text. */
std::vector<std::string> status_values(const std::string &text, const std::string &field)
{
	std::vector<std::string> values;
	for (const std::string &line : lines_of(text)) {
		if (line.rfind(field + ":", 0) != 0)
			continue;
		std::string value = line.substr(field.size() + 1);
		value.erase(0, value.find_first_not_of(" \t"));
		values.push_back(value);
	}
	return values;
}

/* The text before the first NUL of the command line: what a process title shows. */
std::string shown_title(pid_t pid)
{
	std::string cmdline = proc_cmdline(pid);
	return cmdline.substr(0, cmdline.find('\0'));
}

bool title_is(pid_t pid, const std::string &expected)
{
	std::string shown = shown_title(pid);
	return shown == expected || shown == "tovrin: " + expected;
}

/*
 * Runs this test, and what it starts, on one processor while it lives: what
 * the test does right after an event then follows it as closely as it can.
 */
class one_processor {
public:
	one_processor()
	{
		if (sched_getaffinity(0, sizeof saved_, &saved_) != 0)
			return;
		cpu_set_t one;
		CPU_ZERO(&one);
		CPU_SET(static_cast<size_t>(std::max(sched_getcpu(), 0)), &one);
		pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
	}
	~one_processor()
	{
		if (pinned_)
			sched_setaffinity(0, sizeof saved_, &saved_);
	}
	one_processor(const one_processor &) = delete;
	one_processor &operator=(const one_processor &) = delete;

private:
	cpu_set_t saved_{};
	bool pinned_ = false;
};

} // namespace

class Supervision : public binary_test<::testing::Test> {
protected:
	/* Runs tovrin with a supervisor pid file in front of args; -1 when it did not start. */
	started start(const std::vector<std::string> &args, const spawn_options &options = {})
	{
		return start_supervisor(args, supervisor_pidfile(), "", options);
	}

	/* A shell line that holds the command until open_gate(), so that the test sees it running. */
	std::string gated(const std::string &script) const
	{
		return await(dir / "gate") + script;
	}
	void open_gate() const { write_file(dir / "gate", ""); }

	/* Stops a supervisor and checks that it ended the normal way. */
	void stop(pid_t supervisor)
	{
		stop_supervisor(supervisor, 15s);
	}

	std::string supervisor_pidfile() const { return dir / "s.pid"; }
	std::string child_pidfile() const { return dir / "c.pid"; }
	std::string output() const { return read_file(dir / "out").value_or(""); }
};

/* ---- pid files ---- */

struct pidfile_case {
	const char *name;
	bool supervisor_file;
	bool child_file;
	bool restart;
};

class PidFilesOnReturn : public Supervision, public ::testing::WithParamInterface<pidfile_case> {};

/* The caller's return is the moment a service manager reads the pid files: they must be complete. */
TEST_P(PidFilesOnReturn, HoldTheirPidsWhenTheCallerReturns)
{
	const pidfile_case &c = GetParam();
	one_processor pinned;
	for (int round = 0; round < 40; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		std::vector<std::string> args = {"-o", dir / "out"};
		if (c.supervisor_file)
			args = concat(args, {"-P", supervisor_pidfile()});
		if (c.child_file)
			args = concat(args, {"-p", child_pidfile()});
		if (c.restart)
			args.push_back("-r");
		args = concat(args, {"--", "sleep", "30"});
		process caller = spawn(args);
		/* Not the harness's polling wait: the files are read the moment the caller is gone. */
		int status = 0;
		ASSERT_EQ(waitpid(caller.pid, &status, 0), caller.pid);
		pid_t supervisor = c.supervisor_file ? read_pidfile(supervisor_pidfile()).value_or(-1) : -1;
		pid_t child = c.child_file ? read_pidfile(child_pidfile()).value_or(-1) : -1;
		outcome end = wait(caller, 1s);
		ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << end.err;
		if (c.supervisor_file) {
			ASSERT_GT(supervisor, 0) << "supervisor pid file not written when the caller returned";
		}
		if (c.child_file) {
			ASSERT_GT(child, 0) << "child pid file not written when the caller returned";
		}
		if (supervisor <= 0)
			supervisor = proc_ppid(child);
		if (child <= 0) {
			ASSERT_TRUE(wait_until([&] { return children_of(supervisor).size() == 1; }));
			child = children_of(supervisor).front();
		}
		EXPECT_TRUE(alive(supervisor));
		EXPECT_TRUE(alive(child));
		EXPECT_EQ(proc_ppid(child), supervisor) << "the child pid file names a process that is not the supervisor's child";

		stop(supervisor);
		EXPECT_FALSE(exists(supervisor_pidfile()));
		EXPECT_FALSE(exists(child_pidfile()));
		reap_everything();
	}
}

INSTANTIATE_TEST_SUITE_P(Options, PidFilesOnReturn,
			 ::testing::Values(pidfile_case{"SupervisorFileOnly", true, false, false},
					   pidfile_case{"ChildFileOnly", false, true, false},
					   pidfile_case{"BothFiles", true, true, false},
					   pidfile_case{"BothFilesWithRestart", true, true, true}),
			 by_name());

TEST_F(Supervision, EachRestartedChildRewritesTheChildPidFile)
{
	/* Each child prints what the child pid file says while it runs, and its own pid. */
	std::string script = "printf '%s %s\\n' \"$(cat '" + child_pidfile() + "')\" \"$$\"";
	started s = start({"-r", "-p", child_pidfile(), "-o", dir / "out", "--", "sh", "-c", script});
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return lines_of(output()).size() >= 3; }, 20s)) << output();
	EXPECT_EQ(read_pidfile(supervisor_pidfile()), s.supervisor) << "the supervisor pid file changed";
	stop(s.supervisor);

	std::set<std::string> pids;
	for (const std::string &line : lines_of(output())) {
		std::istringstream fields(line);
		std::string in_file, own;
		fields >> in_file >> own;
		EXPECT_EQ(in_file, own) << "child pid file did not hold the running child's pid: " << line;
		pids.insert(own);
	}
	EXPECT_EQ(pids.size(), lines_of(output()).size()) << "a pid repeated: " << output();
	EXPECT_FALSE(exists(child_pidfile()));
	EXPECT_FALSE(exists(supervisor_pidfile()));
	EXPECT_FALSE(exists(child_pidfile()));
}

TEST_F(Supervision, SupervisorPidFileNamesTheParentOfTheChild)
{
	started s = start({"-p", child_pidfile(), "-o", dir / "out", "--", "sleep", "30"});
	ASSERT_GT(s.supervisor, 0);
	auto child = read_pidfile(child_pidfile());
	ASSERT_TRUE(child.has_value());
	EXPECT_EQ(proc_ppid(*child), s.supervisor);
	EXPECT_EQ(children_of(s.supervisor), std::vector<pid_t>{*child});
	EXPECT_NE(s.supervisor, s.caller.pid) << "the caller itself stayed behind";
	stop(s.supervisor);
}

/* ---- restarts ---- */

struct delay_case {
	const char *name;
	std::vector<std::string> options;
	double least_gap_seconds;
};

class RestartDelay : public Supervision, public ::testing::WithParamInterface<delay_case> {};

TEST_P(RestartDelay, NextChildStartsAfterTheDelay)
{
	const delay_case &c = GetParam();
	started s = start(concat(c.options, {"-o", dir / "out", "--", "date", "+%s.%N"}));
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return lines_of(output()).size() >= 3; }, 30s)) << output();
	stop(s.supervisor);

	std::vector<double> starts;
	for (const std::string &line : lines_of(output()))
		starts.push_back(std::strtod(line.c_str(), nullptr));
	for (size_t i = 1; i < starts.size(); i++)
		EXPECT_GE(starts[i] - starts[i - 1], c.least_gap_seconds)
			<< "child " << i << " started too soon after child " << i - 1;
}

INSTANTIATE_TEST_SUITE_P(Options, RestartDelay,
			 ::testing::Values(delay_case{"RestartIsOneSecond", {"-r"}, 0.9},
					   delay_case{"RestartDelayTwo", {"-R", "2"}, 1.9},
					   delay_case{"RestartDelayTwoAfterRestart", {"-r", "-R", "2"}, 1.9}),
			 by_name());

struct failing_case {
	const char *name;
	std::vector<std::string> options;
	std::vector<std::string> command;
	std::string line; /* what every run of the command leaves in the output; "@" stands for the scratch directory */
};

class FailingCommand : public Supervision, public ::testing::WithParamInterface<failing_case> {};

/*
 * Also shows that the program's own messages keep their prefix after several restarts. "@/vanishing"
 * is a command that removes itself: the first child runs it, every later one fails to.
 */
TEST_P(FailingCommand, KeepsBeingRestarted)
{
	const failing_case failing = GetParam();
	failing_case c = failing;
	for (std::string *text : {&c.command[0], &c.line}) {
		if (size_t at = text->find('@'); at != std::string::npos)
			text->replace(at, 1, dir.path());
	}
	write_file(dir / "vanishing", "#!/bin/sh\nrm -f \"$0\"\n");
	ASSERT_EQ(chmod((dir / "vanishing").c_str(), 0755), 0);
	started s = start(concat(concat(c.options, {"-r", "-o", dir / "out", "--"}), c.command));
	ASSERT_GT(s.supervisor, 0);
	const size_t runs = 6;
	ASSERT_TRUE(wait_until([&] { return count_of(output(), c.line) >= runs; }, 30s))
		<< "output so far: " << output();
	EXPECT_TRUE(alive(s.supervisor));
	stop(s.supervisor);

	std::string all = output();
	size_t n = count_of(all, c.line);
	std::string expected;
	for (size_t i = 0; i < n; i++)
		expected += c.line;
	EXPECT_EQ(all, expected);
}

INSTANTIATE_TEST_SUITE_P(
	Commands, FailingCommand,
	::testing::Values(failing_case{"ExitsWithFailure", {}, {"sh", "-c", "echo attempt; exit 3"}, "attempt\n"},
			  failing_case{"KilledBySignal", {}, {"sh", "-c", "echo attempt; kill -KILL $$"}, "attempt\n"},
			  failing_case{"NotFoundLater",
				       {},
				       {"@/vanishing"},
				       "tovrin: @/vanishing: No such file or directory\n"},
			  failing_case{"NotFoundLaterStderrOnly",
				       {"-m", "2"},
				       {"@/vanishing"},
				       "tovrin: @/vanishing: No such file or directory\n"}),
	by_name());

/* The title is written over the argument area: the command's arguments must not suffer from it. */
TEST_F(Supervision, CommandGetsTheSameArgumentsAfterRestarts)
{
	std::vector<std::string> command = {"sh", "-c", "printf '<%s>' \"$0\" \"$@\"; echo", "zero", "a b", "", "-r",
					    "--", "-o", "x=y z", "\xc3\xbc"};
	const std::string line = "<zero><a b><><-r><--><-o><x=y z><\xc3\xbc>\n";
	started s = start(concat({"-r", "-t", "a much longer title than the command had", "-o", dir / "out", "--"},
				 command));
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return lines_of(output()).size() >= 5; }, 30s)) << output();
	stop(s.supervisor);
	for (const std::string &got : lines_of(output()))
		EXPECT_EQ(got + "\n", line);
}

/* ---- how a cycle ends ---- */

struct ending_case {
	const char *name;
	std::string script;
};

class CycleEnd : public Supervision, public ::testing::WithParamInterface<ending_case> {};

TEST_P(CycleEnd, WithoutRestartTheSupervisorEndsWithStatusOne)
{
	const ending_case &c = GetParam();
	started s = start({"-p", child_pidfile(), "-o", dir / "out", "--", "sh", "-c", gated(c.script)});
	ASSERT_GT(s.supervisor, 0);
	EXPECT_TRUE(exists(child_pidfile()));
	open_gate();
	outcome end = wait_pid(s.supervisor, 15s);
	EXPECT_FALSE(end.timed_out);
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1);
	EXPECT_EQ(output(), "last\n");
	EXPECT_FALSE(exists(supervisor_pidfile()));
	EXPECT_FALSE(exists(child_pidfile()));
}

TEST_P(CycleEnd, WithRestartANewChildFollows)
{
	const ending_case &c = GetParam();
	started s = start({"-r", "-o", dir / "out", "--", "sh", "-c", c.script});
	ASSERT_GT(s.supervisor, 0);
	EXPECT_TRUE(wait_until([&] { return output() == "last\nlast\n"; }, 20s)) << output();
	stop(s.supervisor);
}

INSTANTIATE_TEST_SUITE_P(Endings, CycleEnd,
			 ::testing::Values(ending_case{"ExitZero", "echo last; exit 0"},
					   ending_case{"ExitSeven", "echo last; exit 7"},
					   ending_case{"KilledByKill", "echo last; kill -KILL $$"},
					   ending_case{"KilledByTerm", "echo last; kill -TERM $$"},
					   ending_case{"KilledByAbort", "echo last; ulimit -c 0; kill -ABRT $$"}),
			 by_name());

struct drain_case {
	const char *name;
	std::vector<std::string> options;
	std::string script;
	std::string expected; /* one run's output */
};

class DrainAtEnd : public Supervision, public ::testing::WithParamInterface<drain_case> {};

/* A process the command left behind keeps the pipe open; what was written is still relayed. */
TEST_P(DrainAtEnd, LeftoverWriterDoesNotHoldTheSupervisor)
{
	const drain_case &c = GetParam();
	bool restarts = !c.options.empty();
	started s = start(concat(c.options, {"-o", dir / "out", "--", "sh", "-c", gated(c.script)}));
	ASSERT_GT(s.supervisor, 0);
	open_gate();
	if (!restarts) {
		outcome end = wait_pid(s.supervisor, 15s);
		EXPECT_FALSE(end.timed_out) << "supervisor waited for the leftover process";
		EXPECT_EQ(end.status, 1);
		EXPECT_EQ(output(), c.expected);
	} else {
		EXPECT_TRUE(wait_until([&] { return output() == c.expected + c.expected; }, 20s))
			<< "no second child; output: " << output();
		stop(s.supervisor);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Leftovers, DrainAtEnd,
	::testing::Values(drain_case{"Ends", {}, "sleep 30 & echo done", "done\n"},
			  drain_case{"EndsWithUnfinishedLine", {}, "sleep 30 & printf 'done'", "done"},
			  drain_case{"Restarts", {"-R", "1"}, "sleep 30 & echo done", "done\n"},
			  drain_case{"LeftoverOnStderr", {}, "sleep 30 >/dev/null & echo done", "done\n"}),
	by_name());

/* ---- the command's streams ---- */

struct mask_case {
	const char *mask;
	std::string in_file;
	std::string on_stdout; /* the supervisor's own streams, inherited by the child */
	std::string on_stderr;
};

class OutputMask : public Supervision, public ::testing::WithParamInterface<mask_case> {};

TEST_P(OutputMask, CapturesJustItsStreams)
{
	const mask_case &c = GetParam();
	started s = start({"-m", c.mask, "-o", dir / "out", "--", "sh", "-c", gated("echo to-out; echo to-err >&2")});
	ASSERT_GT(s.supervisor, 0);
	open_gate();
	outcome end = wait_pid(s.supervisor, 15s);
	EXPECT_FALSE(end.timed_out);
	EXPECT_EQ(end.status, 1);
	EXPECT_EQ(output(), c.in_file);
	EXPECT_EQ(s.caller.out(), c.on_stdout);
	EXPECT_EQ(s.caller.err(), c.on_stderr);
}

INSTANTIATE_TEST_SUITE_P(Masks, OutputMask,
			 ::testing::Values(mask_case{"0", "", "to-out\n", "to-err\n"},
					   mask_case{"1", "to-out\n", "", "to-err\n"},
					   mask_case{"2", "to-err\n", "to-out\n", ""},
					   mask_case{"3", "to-out\nto-err\n", "", ""}),
			 [](const auto &p) { return std::string("Mask") + p.param.mask; });

struct wiring_case {
	const char *mask;
	bool stdout_is_pipe;
	bool stderr_is_pipe;
};

class CommandDescriptors : public Supervision, public ::testing::WithParamInterface<wiring_case> {};

/* Nothing of the supervisor (queue, pipe ends, output file, pid files) leaks into the command. */
TEST_P(CommandDescriptors, OnlyTheStandardStreamsReachTheCommand)
{
	const wiring_case &c = GetParam();
	started s = start({"-R", "1", "-m", c.mask, "-p", child_pidfile(), "-o", dir / "out", "--", "sleep", "30"});
	ASSERT_GT(s.supervisor, 0);
	for (int generation = 0; generation < 2; generation++) {
		SCOPED_TRACE("child " + std::to_string(generation));
		std::optional<pid_t> child = read_pidfile(child_pidfile());
		ASSERT_TRUE(child.has_value());
		ASSERT_TRUE(wait_until([&] { return proc_comm(*child) == "sleep"; }));
		/* The name changes before the exec closes the close-on-exec descriptors: a leak never settles at 3. */
		EXPECT_TRUE(wait_until([&] { return proc_fd_count(*child) == 3; }, 5s)) << proc_fd_count(*child);
		std::string out = proc_fd_target(*child, 1);
		std::string err = proc_fd_target(*child, 2);
		EXPECT_EQ(out.rfind("pipe:", 0) == 0, c.stdout_is_pipe) << out;
		EXPECT_EQ(err.rfind("pipe:", 0) == 0, c.stderr_is_pipe) << err;
		if (c.stdout_is_pipe && c.stderr_is_pipe) {
			EXPECT_EQ(out, err);
		}
		if (generation == 0) {
			/* The next child comes after this one is killed. */
			signal_pid(*child, SIGKILL);
			ASSERT_TRUE(wait_until([&] {
				auto next = read_pidfile(child_pidfile());
				return next && *next != *child;
			}, 15s));
		}
	}
	stop(s.supervisor);
}

INSTANTIATE_TEST_SUITE_P(Masks, CommandDescriptors,
			 ::testing::Values(wiring_case{"0", false, false}, wiring_case{"1", true, false},
					   wiring_case{"2", false, true}, wiring_case{"3", true, true}),
			 [](const auto &p) { return std::string("Mask") + p.param.mask; });

struct child_failure_case {
	const char *name;
	std::vector<std::string> options;
	std::vector<std::string> command;
	std::string message;
};

class ChildFailure : public Supervision, public ::testing::WithParamInterface<child_failure_case> {};

/*
 * The first child failing before it becomes the command fails the start: the caller prints the
 * message and exits 1, whatever the mask; nothing is restarted and nothing is left.
 */
TEST_P(ChildFailure, FirstFailureReachesTheCallerWhateverTheMask)
{
	const child_failure_case &c = GetParam();
	std::vector<std::string> options = c.options;
	for (std::string &word : options) {
		if (word.rfind('@', 0) == 0)
			word = dir / word.substr(1);
	}
	outcome caller = run(concat({"-P", supervisor_pidfile()}, concat(concat(options, {"-o", dir / "out", "--"}), c.command)));
	ASSERT_TRUE(caller.exited);
	EXPECT_EQ(caller.status, 1);
	EXPECT_EQ(caller.err, c.message);
	EXPECT_EQ(caller.out, "");
	for (pid_t supervisor : adopted()) {
		outcome end = wait_pid(supervisor, 15s);
		EXPECT_TRUE(end.exited && end.status == 1);
	}
	EXPECT_EQ(output(), "");
	EXPECT_FALSE(exists(supervisor_pidfile()));
}

INSTANTIATE_TEST_SUITE_P(
	Failures, ChildFailure,
	::testing::Values(
		child_failure_case{"UnknownUser", {"-u", "no-such-user-tovrin"}, {"true"},
				   "tovrin: unknown user: no-such-user-tovrin\n"},
		child_failure_case{"UnknownUserWithRestart", {"-r", "-u", "no-such-user-tovrin"}, {"true"},
				   "tovrin: unknown user: no-such-user-tovrin\n"},
		child_failure_case{"CommandNotFound", {}, {"no-such-command-tovrin"},
				   "tovrin: no-such-command-tovrin: No such file or directory\n"},
		child_failure_case{"CommandNotExecutable", {}, {"/etc/passwd"}, "tovrin: /etc/passwd: Permission denied\n"},
		child_failure_case{"UnknownUserStdoutOnly", {"-m", "1", "-u", "no-such-user-tovrin"}, {"true"},
				   "tovrin: unknown user: no-such-user-tovrin\n"},
		child_failure_case{"CommandNotFoundNothingCaptured", {"-m", "0", "-p", "@c.pid"}, {"no-such-command-tovrin"},
				   "tovrin: no-such-command-tovrin: No such file or directory\n"},
		child_failure_case{"CommandNotFoundStderrOnly", {"-m", "2"}, {"no-such-command-tovrin"},
				   "tovrin: no-such-command-tovrin: No such file or directory\n"}),
	by_name());

/* ---- the command's signal state ---- */

struct mask_start_case {
	const char *name;
	std::vector<std::string> env_options; /* how env starts the program */
	std::string blocked;                  /* the command's SigBlk */
	std::string ignored;                  /* the command's SigIgn */
};

class CommandSignals : public Supervision, public ::testing::WithParamInterface<mask_start_case> {};

/* cat is exec'd directly, so its status shows what the supervisor handed on, not a shell's doing. */
TEST_P(CommandSignals, StartWithTheProgramsMaskAndDefaultHupTerm)
{
	const mask_start_case &c = GetParam();
	spawn_options how;
	how.via_binary = false;
	std::vector<std::string> args = concat(concat({"/usr/bin/env"}, c.env_options), {binary()});
	args = concat(args, {"-P", supervisor_pidfile(), "-R", "1", "-o", dir / "out", "--", "cat", "/proc/self/status"});
	process caller = spawn(args, how);
	outcome caller_end = wait(caller);
	ASSERT_EQ(caller_end.status, 0) << caller_end.err;
	auto supervisor = read_pidfile(supervisor_pidfile());
	ASSERT_TRUE(supervisor.has_value());
	/* The second child comes after a cycle in which the supervisor watched its signals. */
	ASSERT_TRUE(wait_until([&] { return status_values(output(), "SigBlk").size() >= 2; }, 20s)) << output();
	stop(*supervisor);

	std::vector<std::string> blocked = status_values(output(), "SigBlk");
	std::vector<std::string> ignored = status_values(output(), "SigIgn");
	ASSERT_EQ(blocked.size(), ignored.size());
	for (size_t i = 0; i < blocked.size(); i++) {
		SCOPED_TRACE("child " + std::to_string(i));
		EXPECT_EQ(blocked[i], c.blocked);
		EXPECT_EQ(ignored[i], c.ignored);
		unsigned long long ignored_bits = std::stoull(ignored[i], nullptr, 16);
		EXPECT_EQ(ignored_bits & (1ULL << (SIGHUP - 1)), 0u) << "SIGHUP ignored by the command";
		EXPECT_EQ(ignored_bits & (1ULL << (SIGTERM - 1)), 0u) << "SIGTERM ignored by the command";
	}
}

INSTANTIATE_TEST_SUITE_P(
	StartingMasks, CommandSignals,
	::testing::Values(mask_start_case{"NothingBlocked", {}, "0000000000000000", "0000000000000000"},
			  mask_start_case{"Usr1Blocked", {"--block-signal=USR1"}, "0000000000000200", "0000000000000000"},
			  mask_start_case{"HupAndUsr2Ignored", {"--ignore-signal=HUP,USR2"}, "0000000000000000",
					  "0000000000000800"},
			  mask_start_case{"TermBlocked", {"--block-signal=TERM"}, "0000000000004000", "0000000000000000"},
			  mask_start_case{"IntQuitAlrmXfszIgnored", {"--ignore-signal=INT,QUIT,ALRM,XFSZ"},
					  "0000000000000000", "0000000001002006"},
			  mask_start_case{"Usr1Usr2WinchBlocked", {"--block-signal=USR1,USR2,WINCH"}, "0000000008000a00",
					  "0000000000000000"}),
	by_name());

/* ---- process title ---- */

struct title_case {
	const char *name;
	std::vector<std::string> options;
	std::string command;
	std::string title;
};

class Title : public Supervision, public ::testing::WithParamInterface<title_case> {};

TEST_P(Title, ShowsTitleAndChildPid)
{
	const title_case &c = GetParam();
	started s = start(concat(c.options, {"-p", child_pidfile(), "-o", dir / "out", "--", c.command, "30"}));
	ASSERT_GT(s.supervisor, 0);
	auto child = read_pidfile(child_pidfile());
	ASSERT_TRUE(child.has_value());
	std::string expected = c.title + "[" + std::to_string(*child) + "]";
	EXPECT_TRUE(wait_until([&] { return title_is(s.supervisor, expected); }, 5s))
		<< "shown: '" << shown_title(s.supervisor) << "', expected '" << expected << "'";
	/* The process name holds as much of the title as fits. */
	EXPECT_EQ(proc_comm(s.supervisor), expected.substr(0, 15));
	stop(s.supervisor);
}

INSTANTIATE_TEST_SUITE_P(
	Titles, Title,
	::testing::Values(title_case{"CommandName", {}, "sleep", "sleep"},
			  title_case{"CommandPath", {}, "/bin/sleep", "/bin/sleep"},
			  title_case{"Given", {"-t", "worker"}, "sleep", "worker"},
			  title_case{"GivenWithSpaces", {"--title", "web worker 3"}, "sleep", "web worker 3"},
			  title_case{"GivenLong",
					 {"-t", "a title that is a good deal longer than the whole command line was"},
					 "sleep",
					 "a title that is a good deal longer than the whole command line was"}),
	by_name());

TEST_F(Supervision, TitleFollowsEachNewChild)
{
	started s = start({"-r", "-p", child_pidfile(), "-o", dir / "out", "--", "sleep", "0.5"});
	ASSERT_GT(s.supervisor, 0);
	std::set<pid_t> seen;
	ASSERT_TRUE(wait_until([&] {
		auto child = read_pidfile(child_pidfile());
		if (child && title_is(s.supervisor, "sleep[" + std::to_string(*child) + "]"))
			seen.insert(*child);
		return seen.size() >= 3;
	}, 30s)) << "titles matched for " << seen.size() << " children; shown: " << shown_title(s.supervisor);
	stop(s.supervisor);
}

/* ---- resources across cycles ---- */

TEST_F(Supervision, DescriptorCountStaysTheSameAcrossRestarts)
{
	started s = start({"-R", "1", "-p", child_pidfile(), "-o", dir / "out", "--", "sleep", "0.3"});
	ASSERT_GT(s.supervisor, 0);
	/* The caller returned: the first child runs and the supervisor holds what a cycle holds. */
	int baseline = proc_fd_count(s.supervisor);
	ASSERT_GT(baseline, 0);
	pid_t last = read_pidfile(child_pidfile()).value_or(-1);
	for (int restart = 1; restart <= 20; restart++) {
		SCOPED_TRACE("restart " + std::to_string(restart));
		ASSERT_TRUE(wait_until([&] {
			auto child = read_pidfile(child_pidfile());
			return child && *child != last;
		}, 15s)) << "no new child";
		last = read_pidfile(child_pidfile()).value_or(-1);
		/* While the child runs the count settles; a leak keeps it above the first cycle's. */
		int seen = -1;
		EXPECT_TRUE(wait_until([&] { return (seen = proc_fd_count(s.supervisor)) == baseline; }, 5s))
			<< "descriptors: " << seen << ", first cycle: " << baseline;
	}
	stop(s.supervisor);
}
