// The supervision cycles and the event dispatch, run in a forked child against a real queue,
// with the record each run ends with read back by the test.
#include "supervisor.h"

#include "harness.h"
#include "output_file.h"
#include "piece.h"
#include "relay.h"
#include "ended_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

char true_name[] = "true";
char *true_argv[] = {true_name, nullptr};

/* The end of the last cycle: the run ended with no child, nothing of the run open, and said its status. */
void expect_supervisor_ended(const test_child_end &end)
{
	ASSERT_TRUE(WIFEXITED(end.wait_status)) << "the test child did not exit, wait status " << end.wait_status;
	ASSERT_EQ(WEXITSTATUS(end.wait_status), ENDED_STATUS);
	ASSERT_TRUE(end.ended);
	EXPECT_EQ(end.state.returned, end.state.exit_status);
	EXPECT_EQ(end.state.queue, -1);
	EXPECT_EQ(end.state.child_pid, -1);
	EXPECT_FALSE(end.state.another_child_follows);
	EXPECT_EQ(end.state.phase, PHASE_ENDED);
	EXPECT_EQ(end.state.output_pipe[0], -1);
	EXPECT_EQ(end.state.output_pipe[1], -1);
}

/* A command that ends at once, without restart: one cycle, and the end with no child left. */
TEST(SupervisorCycle, CommandThatEndsIsReapedAndTheSupervisorEnds)
{
	test_child_end end = run_until_ended([] {
		supervisor_state state;
		state.supervised = true;
		state.command_argv = true_argv;
		state.title = true_name;
		state.no_close = 0;
		report_end(state, run_supervisor(&state));
	});
	expect_supervisor_ended(end);
	EXPECT_EQ(end.state.last_child_status, 0);
}

/* The end of the last child is kept for -e: its exit status, or 128 and its signal. */
TEST(SupervisorCycle, LastChildStatusIsKeptForTheEnd)
{
	struct status_case {
		const char *script;
		int status;
	};
	for (const status_case &c : {status_case{"exit 7", 7}, status_case{"exit 0", 0},
				     status_case{"kill -TERM $$", 128 + SIGTERM}}) {
		SCOPED_TRACE(c.script);
		test_child_end end = run_until_ended([&c] {
			static char sh[] = "sh", dash_c[] = "-c";
			static char script[64];
			std::snprintf(script, sizeof script, "%s", c.script);
			static char *argv[] = {sh, dash_c, script, nullptr};
			supervisor_state state;
			state.supervised = true;
			state.command_argv = argv;
			state.title = sh;
			state.no_close = 0;
			state.exit_with_child_status = true;
			report_end(state, run_supervisor(&state));
		});
		ASSERT_TRUE(end.ended);
		EXPECT_EQ(end.state.last_child_status, c.status);
		EXPECT_TRUE(end.state.exit_with_child_status);
	}
}

/* ---- The cycles of a supervisor in a forked child, with real commands ---- */

/*
 * The test child, a supervisor, is a child of this test; the commands it runs come back to
 * the test when it has gone, and the fixture's end reaps them.
 */
template <class Base>
class supervisor_test : public binary_test<Base> {
protected:
	static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

	/*
	 * In the test child: what the program's start leaves to the supervisor. Its standard
	 * streams, which the child inherits, go into a file.
	 */
	void take_program_start() const
	{
		signal(SIGHUP, SIG_IGN);
		signal(SIGTERM, SIG_IGN);
		int fd = open(messages_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
		if (fd >= 0) {
			dup2(fd, STDOUT_FILENO);
			dup2(fd, STDERR_FILENO);
			close(fd);
		}
	}

	std::string messages_path() const { return this->dir / "messages"; }
	std::string messages() const { return read_file(messages_path()).value_or(""); }
};

using SupervisorRun = supervisor_test<::testing::Test>;

/* A supervised run of the command, with nothing relayed until a sink is given. */
supervisor_state supervised(command_line &command)
{
	supervisor_state state;
	state.supervised = true;
	state.command_argv = command.argv();
	state.title = command.argv()[0];
	state.no_close = 0;
	return state;
}

/* Relays to the output file at path, opened as the start opens it. */
void relay_to_file(supervisor_state *state, const std::string &path)
{
	state->output_file = path.c_str();
	state->byte_sinks[0].path = state->output_file;
	state->byte_sinks[0].fd = open_output_file(state, &state->byte_sinks[0]);
	if (state->byte_sinks[0].fd == -1)
		_exit(2);
}

size_t line_count(const std::string &path)
{
	return lines_of(read_file(path).value_or("")).size();
}

/* The supervisor has taken sig off its queue, acted on it, and waits again. */
void expect_signal_handled(pid_t supervisor, int sig)
{
	ASSERT_TRUE(signal_taken(supervisor, sig, 20s)) << "signal " << sig << " still pending";
	ASSERT_TRUE(wait_until([&] { return waiting_for_events(supervisor); }, 20s));
}

/* Waits until the supervisor is in the restart delay: its child reaped, the next queue waited on. */
bool in_restart_delay(pid_t supervisor)
{
	return wait_until([&] { return children_of(supervisor).empty() && waiting_for_events(supervisor); }, 20s);
}

struct cycle_end_case {
	std::string name;
	std::string script;
	int output_mask;
	std::string relayed;
	std::string inherited; /* what went to the streams the child inherited */
};

void PrintTo(const cycle_end_case &c, std::ostream *os)
{
	*os << c.name;
}

using OneCycle = supervisor_test<::testing::TestWithParam<cycle_end_case>>;

/*
 * However the child ends, what it left in the pipe is relayed and the cycle's pipe and queue are
 * gone; a stream the mask leaves out stays the one the child inherited.
 */
TEST_P(OneCycle, WhatTheChildLeftIsRelayedAndNothingOfTheCycleStaysOpen)
{
	const cycle_end_case &c = GetParam();
	command_line command({"sh", "-c", c.script});
	std::string out = dir / "out";
	test_child_end end = run_until_ended([&] {
		take_program_start();
		supervisor_state state = supervised(command);
		state.output_mask = c.output_mask;
		relay_to_file(&state, out);
		report_end(state, run_supervisor(&state));
	});
	expect_supervisor_ended(end);
	/* The output file was closed with the rest at the end. */
	EXPECT_EQ(end.state.output_file_fd, -1);
	EXPECT_EQ(read_file(out).value_or("<none>"), c.relayed);
	EXPECT_EQ(messages(), c.inherited);
}

INSTANTIATE_TEST_SUITE_P(
	SupervisorCycle, OneCycle,
	::testing::Values(
		cycle_end_case{"ExitWithAnUnfinishedLine", "printf 'one\\ntwo'; exit 3", 3, "one\ntwo", ""},
		cycle_end_case{"KilledBySignal", "echo one; kill -KILL $$", 3, "one\n", ""},
		cycle_end_case{"StandardOutputOnly", "echo out; echo err >&2", 1, "out\n", "err\n"},
		cycle_end_case{"StandardErrorOnly", "echo out; echo err >&2", 2, "err\n", "out\n"},
		cycle_end_case{"BothStreams", "echo out; echo err >&2", 3, "out\nerr\n", ""},
		cycle_end_case{"NeitherStream", "echo out; echo err >&2", 0, "", "out\nerr\n"}),
	by_name());

/* Relays to a second output file at path through a second stream: the child's standard error on a pipe of its own. */
void relay_errors_to_file(supervisor_state *state, const std::string &path)
{
	state->stream_count = 2;
	state->byte_sink_count = 2;
	state->streams[1].sink = 1;
	state->byte_sinks[1].path = path.c_str();
	state->byte_sinks[1].fd = open_output_file(state, &state->byte_sinks[1]);
	if (state->byte_sinks[1].fd == -1)
		_exit(2);
}

/*
 * A second stream is one more instance of the record: two pipes, each relayed into a byte
 * sink of its own through the supervisor's own entry points. The child writes both streams
 * interleaved and fast, with lines longer than a piece and an unfinished last line on each;
 * each file gets exactly its stream's bytes, in order.
 */
TEST_F(SupervisorRun, TwoStreamsAreRelayedIntoTwoSinksEachExact)
{
	std::string out = dir / "out", errors = dir / "errors";
	std::string long_line(3 * PIECE_MAX + 17, 'x');
	std::string script = "i=0; while [ $i -lt 300 ]; do echo \"out $i\"; echo \"err $i\" >&2; i=$((i + 1)); done; "
			     "echo " + long_line + "; echo " + long_line + "e >&2; printf 'out end'; printf 'err end' >&2";
	command_line command({"sh", "-c", script});
	test_child_end end = run_until_ended([&] {
		take_program_start();
		supervisor_state state = supervised(command);
		relay_to_file(&state, out);
		relay_errors_to_file(&state, errors);
		report_end(state, run_supervisor(&state));
	});
	expect_supervisor_ended(end);
	std::string want_out, want_errors;
	for (int i = 0; i < 300; i++) {
		want_out += "out " + std::to_string(i) + "\n";
		want_errors += "err " + std::to_string(i) + "\n";
	}
	want_out += long_line + "\nout end";
	want_errors += long_line + "e\nerr end";
	EXPECT_EQ(read_file(out).value_or("<none>"), want_out);
	EXPECT_EQ(read_file(errors).value_or("<none>"), want_errors);
	EXPECT_EQ(messages(), "");
}

/*
 * With restart, each child after the delay is a new process that writes its own pid into the
 * child pid file. The second child waits to be stopped, so no third one can start.
 */
TEST_F(SupervisorRun, RestartRunsANewChildAfterTheDelay)
{
	std::string runs = dir / "runs", pidfile = dir / "child.pid";
	command_line command({"sh", "-c",
			      "echo \"$$ $(cut -d' ' -f1 /proc/uptime)\" >> '" + runs + "'; [ $(wc -l < '" + runs +
				      "') -lt 2 ] || { " + await(dir / "never") + "}"});
	test_child child = start_test_child([&] {
		take_program_start();
		supervisor_state state = supervised(command);
		state.restart = true;
		state.restart_delay_secs = 1;
		state.child_pidfile_handle = pidfile_open(pidfile.c_str(), 0600, nullptr);
		if (state.child_pidfile_handle == nullptr)
			_exit(2);
		report_end(state, run_supervisor(&state));
	});
	ASSERT_TRUE(wait_until([&] { return line_count(runs) >= 2; }, 20s));
	/* The second child waits for ever: its pid is in the file until the stop ends it. */
	pid_t second_in_file = -1;
	EXPECT_TRUE(wait_until([&] {
		std::vector<std::string> seen = lines_of(read_file(runs).value_or(""));
		second_in_file = read_pidfile(pidfile).value_or(-1);
		return seen.size() >= 2 && std::to_string(second_in_file) == seen[1].substr(0, seen[1].find(' '));
	}));
	kill(child.pid, SIGTERM);
	test_child_end end = wait_test_child(child);
	expect_supervisor_ended(end);

	std::vector<std::string> lines = lines_of(read_file(runs).value_or(""));
	ASSERT_EQ(lines.size(), 2u);
	pid_t first = 0, second = 0;
	double first_start = 0, second_start = 0;
	ASSERT_EQ(std::sscanf(lines[0].c_str(), "%d %lf", &first, &first_start), 2);
	ASSERT_EQ(std::sscanf(lines[1].c_str(), "%d %lf", &second, &second_start), 2);
	EXPECT_NE(first, second);
	/* The delay runs after the first child has ended; the clock counts hundredths. */
	EXPECT_GE(second_start - first_start, 0.98);
	EXPECT_EQ(second_in_file, second);
}

/* SIGTERM while the child is being stopped: the child is told once, and the supervisor waits for it. */
TEST_F(SupervisorRun, StopWhileStoppingIsNotPassedOnAgain)
{
	std::string runs = dir / "runs", terms = dir / "terms", gate = dir / "gate", out = dir / "out";
	command_line command({"sh", "-c",
			      "trap 'echo term >> \"" + terms + "\"' TERM; echo $$ >> '" + runs + "'; " + await(gate) +
				      "echo after"});
	test_child child = start_test_child([&] {
		take_program_start();
		supervisor_state state = supervised(command);
		state.restart = true;
		relay_to_file(&state, out);
		report_end(state, run_supervisor(&state));
	});
	ASSERT_TRUE(wait_until([&] { return line_count(runs) == 1; }, 20s));
	kill(child.pid, SIGTERM);
	ASSERT_TRUE(wait_until([&] { return line_count(terms) == 1; }, 20s));
	kill(child.pid, SIGTERM);
	expect_signal_handled(child.pid, SIGTERM);
	/* A second SIGTERM passed on would reach the command's trap before it sees the gate. */
	touch(gate);
	test_child_end end = wait_test_child(child);
	expect_supervisor_ended(end);
	EXPECT_EQ(read_file(terms).value_or(""), "term\n");
	EXPECT_EQ(line_count(runs), 1u);
	EXPECT_EQ(read_file(out).value_or(""), "after\n");
}

/* The restart delay waits on the next cycle's queue: SIGTERM ends it at once, with no new child. */
TEST_F(SupervisorRun, StopDuringTheRestartDelayEndsWithoutANewChild)
{
	std::string runs = dir / "runs";
	command_line command({"sh", "-c", "echo $$ >> '" + runs + "'"});
	test_child child = start_test_child([&] {
		take_program_start();
		supervisor_state state = supervised(command);
		state.restart = true;
		state.restart_delay_secs = 3600;
		report_end(state, run_supervisor(&state));
	});
	ASSERT_TRUE(wait_until([&] { return line_count(runs) == 1; }, 20s));
	ASSERT_TRUE(in_restart_delay(child.pid));
	kill(child.pid, SIGTERM);
	test_child_end end = wait_test_child(child);
	expect_supervisor_ended(end);
	EXPECT_EQ(line_count(runs), 1u);
}

/* SIGHUP during the restart delay reopens the output file then, not when the next child starts. */
TEST_F(SupervisorRun, HangupDuringTheRestartDelayReopensAtOnce)
{
	std::string out = dir / "out", moved = dir / "moved";
	command_line command({"sh", "-c", "echo one"});
	test_child child = start_test_child([&] {
		take_program_start();
		supervisor_state state = supervised(command);
		state.restart = true;
		state.restart_delay_secs = 3600;
		state.reopen_on_sighup = true;
		relay_to_file(&state, out);
		report_end(state, run_supervisor(&state));
	});
	ASSERT_TRUE(wait_until([&] { return read_file(out) == "one\n"; }, 20s));
	ASSERT_TRUE(in_restart_delay(child.pid));
	ASSERT_EQ(rename(out.c_str(), moved.c_str()), 0);
	kill(child.pid, SIGHUP);
	EXPECT_TRUE(wait_until([&] { return exists(out); }, 20s));
	kill(child.pid, SIGTERM);
	test_child_end end = wait_test_child(child);
	expect_supervisor_ended(end);
	/* The output file was closed with the rest at the end. */
	EXPECT_EQ(end.state.output_file_fd, -1);
	EXPECT_EQ(read_file(moved).value_or(""), "one\n");
	EXPECT_EQ(read_file(out).value_or("<none>"), "");
}

/*
 * No process may be made (a process limit of 0 for an unprivileged user): each cycle warns and
 * ends with its pipe and queue closed, and the next one comes after the delay until SIGTERM.
 */
TEST_F(SupervisorRun, FailedForkIsWarnedAboutAndTriedAgainAfterTheDelay)
{
	command_line command({"true"});
	test_child child = start_test_child([&] {
		take_program_start();
		const uid_t nobody = 65534;
		if (geteuid() == 0 && (setgroups(0, nullptr) == -1 || setresgid(nobody, nobody, nobody) == -1 ||
				       setresuid(nobody, nobody, nobody) == -1))
			_exit(2);
		struct rlimit none = {0, 0};
		if (setrlimit(RLIMIT_NPROC, &none) == -1)
			_exit(2);
		supervisor_state state = supervised(command);
		state.restart = true;
		report_end(state, run_supervisor(&state));
	});
	const std::string warning = "fork: Resource temporarily unavailable\n";
	ASSERT_TRUE(wait_until([&] { return count_of(messages(), warning) >= 2; }, 20s)) << messages();
	kill(child.pid, SIGTERM);
	test_child_end end = wait_test_child(child);
	expect_supervisor_ended(end);
}

/* ---- SIGHUP and the output file while a child runs ---- */

/* What is done to the output file's name before SIGHUP. */
enum class name_change { moved, removed_with_directory };

struct reopen_case {
	std::string name;
	bool reopen_on_sighup;
	name_change change;
	bool later_output_under_the_name; /* else it goes on into the old file */
	std::string message;              /* the warning expected, empty for none */
};

void PrintTo(const reopen_case &c, std::ostream *os)
{
	*os << c.name;
}

using Reopen = supervisor_test<::testing::TestWithParam<reopen_case>>;

/* Everything in the file behind fd, from its start. */
std::string read_all(int fd)
{
	std::string text;
	char buf[4096];
	off_t at = 0;
	for (;;) {
		ssize_t n = pread(fd, buf, sizeof buf, at);
		if (n <= 0)
			return text;
		text.append(buf, static_cast<size_t>(n));
		at += n;
	}
}

TEST_P(Reopen, HangupWhileTheChildRuns)
{
	const reopen_case &c = GetParam();
	std::string logs = dir / "logs", out = logs + "/out", moved = dir / "moved", gate = dir / "gate";
	ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
	command_line command({"sh", "-c", "echo before; " + await(gate) + "echo after"});
	test_child child = start_test_child([&] {
		take_program_start();
		supervisor_state state = supervised(command);
		state.reopen_on_sighup = c.reopen_on_sighup;
		relay_to_file(&state, out);
		report_end(state, run_supervisor(&state));
	});
	ASSERT_TRUE(wait_until([&] { return read_file(out) == "before\n"; }, 20s));
	/* The first file, whatever becomes of its name. */
	int first_file = open(out.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(first_file, 0);
	if (c.change == name_change::moved) {
		ASSERT_EQ(rename(out.c_str(), moved.c_str()), 0);
	} else {
		ASSERT_EQ(unlink(out.c_str()), 0);
		ASSERT_EQ(rmdir(logs.c_str()), 0);
	}
	kill(child.pid, SIGHUP);
	expect_signal_handled(child.pid, SIGHUP);
	touch(gate);
	test_child_end end = wait_test_child(child);
	expect_supervisor_ended(end);
	/* The output file was closed with the rest at the end. */
	EXPECT_EQ(end.state.output_file_fd, -1);

	if (c.later_output_under_the_name) {
		EXPECT_EQ(read_all(first_file), "before\n");
		EXPECT_EQ(read_file(out).value_or("<none>"), "after\n");
	} else {
		EXPECT_EQ(read_all(first_file), "before\nafter\n");
		EXPECT_FALSE(exists(out));
	}
	close(first_file);
	if (c.message.empty())
		EXPECT_EQ(messages(), "");
	else
		EXPECT_NE(messages().find("open " + out + ": " + c.message), std::string::npos) << messages();
}

INSTANTIATE_TEST_SUITE_P(
	SupervisorEvents, Reopen,
	::testing::Values(reopen_case{"MovedFileIsFollowedByANewOneOfTheName", true, name_change::moved, true, ""},
			  reopen_case{"FailedOpenKeepsTheOldFile", true, name_change::removed_with_directory, false,
				      "No such file or directory"},
			  reopen_case{"WithoutReopeningTheOldFileStays", false, name_change::moved, false, ""}),
	by_name());

/* A failed reopen leaves the file open, so that the next SIGHUP, once the name can be opened, works. */
TEST_F(SupervisorRun, HangupAfterAFailedReopenTriesAgain)
{
	std::string logs = dir / "logs", out = logs + "/out", gate = dir / "gate";
	ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
	command_line command({"sh", "-c", "echo before; " + await(gate) + "echo after"});
	test_child child = start_test_child([&] {
		take_program_start();
		supervisor_state state = supervised(command);
		state.reopen_on_sighup = true;
		relay_to_file(&state, out);
		report_end(state, run_supervisor(&state));
	});
	ASSERT_TRUE(wait_until([&] { return read_file(out) == "before\n"; }, 20s));
	ASSERT_EQ(unlink(out.c_str()), 0);
	ASSERT_EQ(rmdir(logs.c_str()), 0);
	kill(child.pid, SIGHUP);
	expect_signal_handled(child.pid, SIGHUP);
	ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
	kill(child.pid, SIGHUP);
	expect_signal_handled(child.pid, SIGHUP);
	touch(gate);
	test_child_end end = wait_test_child(child);
	expect_supervisor_ended(end);
	EXPECT_EQ(read_file(out).value_or("<none>"), "after\n");
	EXPECT_EQ(count_of(messages(), "open " + out + ": No such file or directory"), 1u) << messages();
}

/* ---- SIGCHLD and signals outside a cycle ---- */

/*
 * A child of the supervisor that is not the command (here one forked before the cycles; an
 * orphan that the supervisor adopts is another) ends: it is collected and the cycle goes on.
 */
TEST_F(SupervisorRun, OtherChildEndingDoesNotEndTheCycle)
{
	std::string other_pid = dir / "other.pid", other_gate = dir / "other-gate", runs = dir / "runs",
		    gate = dir / "gate", out = dir / "out";
	command_line command({"sh", "-c", "echo $$ >> '" + runs + "'; " + await(gate) + "echo after"});
	test_child child = start_test_child([&] {
		take_program_start();
		pid_t other = fork();
		if (other == 0) {
			for (int i = 0; i < 3000 && access(other_gate.c_str(), F_OK) != 0; i++)
				std::this_thread::sleep_for(10ms);
			_exit(0);
		}
		write_file(other_pid, std::to_string(other) + "\n");
		supervisor_state state = supervised(command);
		relay_to_file(&state, out);
		report_end(state, run_supervisor(&state));
	});
	ASSERT_TRUE(wait_until([&] { return line_count(runs) == 1 && read_pidfile(other_pid); }, 20s));
	pid_t other = *read_pidfile(other_pid);
	pid_t command_pid = static_cast<pid_t>(std::stol(read_file(runs).value_or("0")));
	touch(other_gate);
	/* Gone from the process table: the supervisor has collected it. */
	ASSERT_TRUE(wait_until([&] { return !exists("/proc/" + std::to_string(other)); }, 20s));
	expect_signal_handled(child.pid, SIGCHLD);
	EXPECT_TRUE(alive(child.pid));
	EXPECT_TRUE(alive(command_pid));
	touch(gate);
	test_child_end end = wait_test_child(child);
	expect_supervisor_ended(end);
	EXPECT_EQ(read_file(out).value_or(""), "after\n");
}

/* Registers the signals that a cycle watches on a queue of its own, and closes it again. */
void watch_and_forget_signals()
{
	int queue = kqueuex(KQUEUE_CLOEXEC);
	for (int signo : {SIGHUP, SIGTERM, SIGCHLD}) {
		struct kevent change {};
		change.ident = static_cast<uintptr_t>(signo);
		change.filter = EVFILT_SIGNAL;
		change.flags = EV_ADD;
		if (kevent(queue, &change, 1, nullptr, 0, nullptr) == -1)
			_exit(2);
	}
	close(queue);
}

/*
 * Between two cycles no queue exists. A SIGTERM sent then waits and is taken by the next cycle,
 * which stops its child (even before the child runs the command) and ends without restart.
 */
TEST_F(SupervisorRun, StopSentBetweenCyclesWaitsForTheNextQueue)
{
	std::string runs = dir / "runs", gate = dir / "gate", out = dir / "out";
	command_line command({"sh", "-c", "echo $$ >> '" + runs + "'; " + await(gate) + "echo after"});
	int ready[2], go[2];
	ASSERT_EQ(pipe(ready), 0);
	ASSERT_EQ(pipe(go), 0);
	test_child child = start_test_child([&] {
		take_program_start();
		close(ready[0]);
		close(go[1]);
		watch_and_forget_signals();
		char byte = 0;
		if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1)
			_exit(2);
		supervisor_state state = supervised(command);
		state.restart = true;
		relay_to_file(&state, out);
		report_end(state, run_supervisor(&state));
	});
	close(ready[1]);
	close(go[0]);
	char byte = 0;
	ASSERT_EQ(read(ready[0], &byte, 1), 1);
	kill(child.pid, SIGTERM);
	EXPECT_TRUE(wait_until([&] { return signal_pending(child.pid, SIGTERM); }, 20s));
	ASSERT_EQ(write(go[1], &byte, 1), 1);
	test_child_end end = wait_test_child(child);
	close(ready[0]);
	close(go[1]);
	expect_supervisor_ended(end);
	EXPECT_LE(line_count(runs), 1u);
	EXPECT_EQ(read_file(out).value_or(""), "");
}

/* ---- Child output and the queue ---- */

/* The relay reads in bounded turns: a command that writes without pause is still stopped. */
TEST_F(SupervisorRun, CommandThatWritesWithoutPauseIsStopped)
{
	command_line command({"yes"});
	std::string discard = "/dev/null";
	test_child child = start_test_child([&] {
		take_program_start();
		supervisor_state state = supervised(command);
		state.restart = true;
		relay_to_file(&state, discard);
		report_end(state, run_supervisor(&state));
	});
	ASSERT_TRUE(wait_until(
		[&] {
			std::vector<pid_t> kids = children_of(child.pid);
			return kids.size() == 1 && proc_comm(kids[0]) == "yes";
		},
		20s));
	kill(child.pid, SIGTERM);
	test_child_end end = wait_test_child(child);
	expect_supervisor_ended(end);
}

/* Lines of 100 bytes, numbered from first. */
std::string numbered_lines(int first, int count)
{
	std::string text;
	char line[101];
	for (int i = first; i < first + count; i++) {
		std::snprintf(line, sizeof line, "line %06d %s", i, std::string(87, 'x').c_str());
		text += line;
		text += '\n';
	}
	return text;
}

bool write_all(int fd, const std::string &text)
{
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

/* Reads from fd into text until it holds more than size bytes, or the limit passes. */
bool read_beyond(int fd, std::string *text, size_t size, milliseconds limit)
{
	auto deadline = std::chrono::steady_clock::now() + limit;
	char buf[1024];
	while (text->size() <= size) {
		auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0)
			return false;
		struct pollfd readable = {fd, POLLIN, 0};
		if (poll(&readable, 1, static_cast<int>(left.count())) <= 0)
			continue;
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			return false;
		text->append(buf, static_cast<size_t>(n));
	}
	return true;
}

/*
 * The machine's loop driven directly, from a running child. The queue reports the output pipe
 * once only (a one-shot watch), once the test says so ("reports"), so that the test decides
 * which output is reported; the sink is a small pipe the test reads, so that the test also
 * decides how far the relay gets.
 *
 * One report comes, for a first run of output of more than a turn. While the relay is still on
 * that run, more output is added without a report. That turn ends with output left, and the
 * rest must be relayed from the queue's next quiet moment on, while the command still runs.
 */
TEST_F(SupervisorRun, OutputLeftOverFromATurnIsRelayedWithoutANewReport)
{
	int output[2], sink[2], reports[2];
	ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(sink, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(reports, O_CLOEXEC), 0);
	if (fcntl(output[1], F_SETPIPE_SZ, 512 * 1024) < 512 * 1024)
		GTEST_SKIP() << "cannot make a pipe of 512 KiB here";
	fcntl(sink[1], F_SETPIPE_SZ, 4096);
	const std::string first_run = numbered_lines(0, 2000), second_run = numbered_lines(2000, 200);
	std::string gate = dir / "gate";

	test_child child = start_test_child([&] {
		take_program_start();
		close(output[1]);
		close(sink[0]);
		close(reports[1]);
		int queue = kqueuex(KQUEUE_CLOEXEC);
		/* The first run of output is in the pipe once the test says so. */
		char said = 0;
		if (read(reports[0], &said, 1) != 1)
			_exit(2);
		struct kevent change {};
		change.ident = static_cast<uintptr_t>(output[0]);
		change.filter = EVFILT_READ;
		change.flags = EV_ADD | EV_ONESHOT;
		if (kevent(queue, &change, 1, nullptr, 0, nullptr) == -1)
			_exit(2);
		for (int signo : {SIGHUP, SIGTERM, SIGCHLD}) {
			change = {};
			change.ident = static_cast<uintptr_t>(signo);
			change.filter = EVFILT_SIGNAL;
			change.flags = EV_ADD;
			if (kevent(queue, &change, 1, nullptr, 0, nullptr) == -1)
				_exit(2);
		}
		supervisor_state state;
		state.supervised = true;
		state.no_close = 0;
		state.streams[0].pipe[0] = output[0];
		state.byte_sinks[0].fd = sink[1];
		state.run.queue = queue;
		state.run.phase = PHASE_RUNNING;
		state.run.child_pid = fork();
		if (state.run.child_pid == 0) {
			for (int i = 0; i < 3000 && access(gate.c_str(), F_OK) != 0; i++)
				std::this_thread::sleep_for(10ms);
			_exit(0);
		}
		report_end(state, dispatch_events(&state));
	});
	close(output[0]);
	close(sink[1]);
	close(reports[0]);

	ASSERT_TRUE(write_all(output[1], first_run));
	ASSERT_TRUE(write_all(reports[1], "r"));
	/*
	 * More than one read's worth has come through: the relay is inside the reported run, and
	 * the full sink holds it there until this test reads on.
	 */
	std::string relayed;
	ASSERT_TRUE(read_beyond(sink[0], &relayed, LBUF_SIZE, 20s));
	ASSERT_TRUE(write_all(output[1], second_run));
	ASSERT_TRUE(read_beyond(sink[0], &relayed, first_run.size() + second_run.size() - 1, 20s))
		<< relayed.size() << " bytes relayed while the command runs";
	touch(gate);
	test_child_end end = wait_test_child(child);
	close(output[1]);
	close(reports[1]);
	read_beyond(sink[0], &relayed, first_run.size() + second_run.size(), 2s);
	close(sink[0]);
	expect_supervisor_ended(end);
	EXPECT_TRUE(relayed == first_run + second_run) << relayed.size() << " bytes relayed";
}

} // namespace
