// exec_command's order, run in a forked child: the child pid file is written before the user
// switch and before the caller is let go, and the signal settings are given back before the exec.
#include "launch.h"

#include "harness.h"
#include "ready.h"
#include "ended_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

/* In a forked child: standard output and error into files of the test. */
void send_streams_to(const std::string &out, const std::string &err)
{
	int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (out_fd < 0 || err_fd < 0 || dup2(out_fd, STDOUT_FILENO) == -1 || dup2(err_fd, STDERR_FILENO) == -1)
		_exit(2);
	close(out_fd);
	close(err_fd);
}

/* In a forked child: no longer root, so that becoming another user must fail. */
void give_up_root()
{
	const gid_t nobody = 65534;
	if (setgroups(0, nullptr) == -1 || setresgid(nobody, nobody, nobody) == -1 ||
	    setresuid(nobody, nobody, nobody) == -1)
		_exit(2);
}

struct failed_switch_case {
	std::string name;
	std::string user;
	std::string message;
};

void PrintTo(const failed_switch_case &c, std::ostream *os)
{
	*os << c.name;
}

class FailedUserSwitch : public binary_test<::testing::TestWithParam<failed_switch_case>> {};

/*
 * The pid is written first: when the user switch then fails, the child pid file names the
 * process that failed, and the message says why.
 */
TEST_P(FailedUserSwitch, ChildPidFileIsWrittenBeforeTheSwitch)
{
	const failed_switch_case &c = GetParam();
	std::string pidfile = dir / "child.pid", out = dir / "out", err = dir / "err";
	command_line command({"true"});
	test_child child = start_test_child([&] {
		send_streams_to(out, err);
		supervisor_state state;
		state.command_argv = command.argv();
		state.user = c.user.c_str();
		state.child_pidfile_handle = pidfile_open(pidfile.c_str(), 0600, nullptr);
		if (state.child_pidfile_handle == nullptr)
			_exit(2);
		/* The handle is open: what follows writes through it, whoever the process is by then. */
		if (geteuid() == 0)
			give_up_root();
		exec_command(&state);
	});
	ASSERT_GT(child.pid, 0);
	pid_t pid = child.pid;
	test_child_end end = wait_test_child(child);
	ASSERT_TRUE(WIFEXITED(end.wait_status)) << end.wait_status;
	EXPECT_EQ(WEXITSTATUS(end.wait_status), 1);
	EXPECT_FALSE(end.ended);
	EXPECT_EQ(read_pidfile(pidfile), std::optional<pid_t>(pid));
	std::string message = read_file(err).value_or("");
	EXPECT_NE(message.find(": " + c.message + "\n"), std::string::npos) << message;
	EXPECT_EQ(read_file(out).value_or("<none>"), "");
}

INSTANTIATE_TEST_SUITE_P(
	ExecCommand, FailedUserSwitch,
	::testing::Values(failed_switch_case{"UnknownUser", "tovrin-no-such-user", "unknown user: tovrin-no-such-user"},
			  failed_switch_case{"UserItCannotBecome", "root", "failed to set user environment"}),
	by_name());

uint64_t signal_mask(const std::string &status, const std::string &field)
{
	for (const std::string &line : lines_of(status)) {
		if (line.rfind(field + ":", 0) == 0)
			return std::stoull(line.substr(field.size() + 1), nullptr, 16);
	}
	ADD_FAILURE() << "no " << field << " in\n" << status;
	return 0;
}

constexpr uint64_t bit(int sig)
{
	return uint64_t{1} << (sig - 1);
}

/* Watches the three signals of a cycle on a queue, as a supervisor's child has them before its exec. */
void watch_cycle_signals()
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
}

using ExecCommand = binary_test<::testing::Test>;

/*
 * A process that ignores SIGHUP and SIGTERM and has its queue's signals blocked: the command
 * gets both signals at their defaults, and the signal mask the process was started with.
 */
TEST_F(ExecCommand, CommandStartsWithDefaultSignalsAndTheMaskOfTheStart)
{
	std::string out = dir / "out", err = dir / "err";
	command_line command({"cat", "/proc/self/status"});
	test_child_end end = run_until_ended([&] {
		send_streams_to(out, err);
		sigset_t start_mask;
		sigemptyset(&start_mask);
		sigaddset(&start_mask, SIGUSR1);
		sigprocmask(SIG_SETMASK, &start_mask, nullptr);
		signal(SIGHUP, SIG_IGN);
		signal(SIGTERM, SIG_IGN);
		watch_cycle_signals();
		supervisor_state state;
		state.command_argv = command.argv();
		exec_command(&state);
	});
	ASSERT_TRUE(WIFEXITED(end.wait_status)) << end.wait_status;
	ASSERT_EQ(WEXITSTATUS(end.wait_status), 0) << read_file(err).value_or("");
	std::string status = read_file(out).value_or("");
	uint64_t ignored = signal_mask(status, "SigIgn"), blocked = signal_mask(status, "SigBlk");
	EXPECT_EQ(ignored & (bit(SIGHUP) | bit(SIGTERM)), 0u);
	EXPECT_EQ(blocked & (bit(SIGHUP) | bit(SIGTERM) | bit(SIGCHLD)), 0u);
	EXPECT_NE(blocked & bit(SIGUSR1), 0u);
}

/*
 * A SIGTERM that reaches a supervisor's child before its exec, while the child still ignores it,
 * is not lost: it waits and ends the command as soon as the command runs.
 */
TEST_F(ExecCommand, StopSentBeforeTheExecEndsTheCommand)
{
	command_line command({"sleep", "30"});
	test_child_end end = run_until_ended([&] {
		signal(SIGHUP, SIG_IGN);
		signal(SIGTERM, SIG_IGN);
		watch_cycle_signals();
		kill(getpid(), SIGTERM);
		supervisor_state state;
		state.command_argv = command.argv();
		exec_command(&state);
	});
	ASSERT_TRUE(WIFSIGNALED(end.wait_status)) << end.wait_status;
	EXPECT_EQ(WTERMSIG(end.wait_status), SIGTERM);
}

struct release_case {
	std::string name;
	const char *user;
	int status;
	std::string message; /* what the caller prints after the program's name; empty: it is let go */
};

void PrintTo(const release_case &c, std::ostream *os)
{
	*os << c.name;
}

class CallerRelease : public binary_test<::testing::TestWithParam<release_case>> {};

/*
 * The caller of a start is let go once the child has become the command, its pid in the child
 * pid file; when the user switch fails instead, the caller prints the child's message and exits
 * 1. The test child plays the caller; its child, which runs exec_command, the process that the
 * caller waits for.
 */
TEST_P(CallerRelease, CallerGoesOnlyOnceTheChildIsTheCommand)
{
	const release_case &c = GetParam();
	std::string pidfile = dir / "child.pid", seen = dir / "seen", gate = dir / "gate", out = dir / "out",
		    err = dir / "err";
	command_line command(gated(gate, "exit 0"));
	test_child_end end = run_until_ended([&] {
		send_streams_to(out, err);
		struct pidfh *handle = pidfile_open(pidfile.c_str(), 0600, nullptr);
		supervisor_state caller;
		if (handle == nullptr || !prepare_caller_wait(&caller))
			_exit(2);
		pid_t launched = fork();
		if (launched == 0) {
			/* The record whose wait the fork handlers served: its report goes to the caller. */
			supervisor_state &state = caller;
			state.command_argv = command.argv();
			state.user = c.user;
			state.child_pidfile_handle = handle;
			exec_command(&state);
		}
		/* Here the caller has been let go. */
		std::optional<pid_t> written = read_pidfile(pidfile);
		write_file(seen, std::to_string(launched) + " " + std::to_string(written.value_or(-1)) + "\n");
		touch(gate);
		int status = 0;
		if (waitpid(launched, &status, 0) != launched || !WIFEXITED(status))
			_exit(3);
		_exit(WEXITSTATUS(status));
	});
	ASSERT_TRUE(WIFEXITED(end.wait_status)) << end.wait_status;
	EXPECT_EQ(WEXITSTATUS(end.wait_status), c.status);
	if (!c.message.empty()) {
		EXPECT_EQ(read_file(err).value_or(""), std::string(program_invocation_short_name) + ": " + c.message);
		EXPECT_FALSE(exists(seen)) << "the caller was let go";
		return;
	}
	pid_t launched = -1, written = -1;
	ASSERT_EQ(std::sscanf(read_file(seen).value_or("").c_str(), "%d %d", &launched, &written), 2);
	EXPECT_GT(launched, 0);
	EXPECT_EQ(written, launched);
}

INSTANTIATE_TEST_SUITE_P(ExecCommand, CallerRelease,
			 ::testing::Values(release_case{"CommandRuns", nullptr, 0, ""},
					   release_case{"UserSwitchFails", "tovrin-no-such-user", 1,
							"unknown user: tovrin-no-such-user\n"}),
			 by_name());

} // namespace
