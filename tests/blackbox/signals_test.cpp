/* What signals do to a running supervisor: SIGTERM, SIGINT and SIGQUIT stop the child and end it,
 * SIGHUP reopens the output file, SIGUSR1, SIGUSR2 and SIGWINCH go on to the child, SIGALRM and
 * SIGXFSZ end nothing; also during the pause between two children. */
#include "harness.h"

#include <algorithm>
#include <csignal>
#include <sched.h>
#include <functional>
#include <cstdio>
#include <cstring>
#include <utility>
#include <gtest/gtest.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

bool rename_path(const std::string &from, const std::string &to)
{
	return std::rename(from.c_str(), to.c_str()) == 0;
}

} // namespace

class Signals : public binary_test<::testing::Test> {
protected:
	/* Runs tovrin with both pid files in front of args. */
	started start(const std::vector<std::string> &args, const spawn_options &options = {})
	{
		return start_supervisor(args, supervisor_pidfile(), child_pidfile(), options);
	}

	/* The normal end: status 1 and no pid files left. */
	void expect_normal_end(pid_t supervisor, milliseconds limit = 10s)
	{
		harness::expect_normal_end(supervisor, {supervisor_pidfile(), child_pidfile()}, limit);
	}

	/* Like start, with a shell line run first in the process that then becomes tovrin. */
	started start_after(const std::string &shell_line, const std::vector<std::string> &args)
	{
		spawn_options options;
		options.via_binary = false;
		std::vector<std::string> front = {"/bin/sh", "-c", shell_line + "; exec \"$0\" \"$@\"", binary(),
						  "-P", supervisor_pidfile(), "-p", child_pidfile()};
		started s;
		s.caller = spawn(concat(front, args), options);
		outcome caller_end = wait(s.caller);
		EXPECT_EQ(caller_end.status, 0) << caller_end.err;
		s.supervisor = read_pidfile(supervisor_pidfile()).value_or(-1);
		s.child = read_pidfile(child_pidfile()).value_or(-1);
		return s;
	}

	std::string supervisor_pidfile() const { return dir / "s.pid"; }
	std::string child_pidfile() const { return dir / "c.pid"; }
	std::string content(const std::string &name) const { return read_file(dir / name).value_or(""); }
};

/* ---- SIGTERM while the child runs ---- */

struct stop_case {
	const char *name;
	std::vector<std::string> options;
};

class Stop : public Signals, public ::testing::WithParamInterface<stop_case> {};

TEST_P(Stop, SigtermStopsTheChildRelaysItsLastWordsAndEnds)
{
	const stop_case &c = GetParam();
	std::string script = "trap 'echo bye; exit 0' TERM; echo up; while :; do sleep 0.02; done";
	started s = start(concat(c.options, {"-o", dir / "out", "--", "sh", "-c", script}));
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return content("out") == "up\n"; })) << content("out");

	kill(s.supervisor, SIGTERM);
	expect_normal_end(s.supervisor);
	EXPECT_FALSE(alive(s.child));
	EXPECT_EQ(content("out"), "up\nbye\n") << "last output lost, or a new child started";
}

INSTANTIATE_TEST_SUITE_P(Options, Stop,
			 ::testing::Values(stop_case{"NoRestart", {}}, stop_case{"Restart", {"-r"}},
					   stop_case{"RestartDelay", {"-R", "5"}}),
			 by_name());

/* SIGTERM reaches the command by default; one that has not exec'd yet must not lose it. */
TEST_F(Signals, SigtermToASleepingCommandEndsIt)
{
	started s = start({"-r", "-o", dir / "out", "--", "sleep", "30"});
	ASSERT_GT(s.supervisor, 0);
	kill(s.supervisor, SIGTERM);
	expect_normal_end(s.supervisor);
	EXPECT_FALSE(alive(s.child));
}

TEST_F(Signals, SecondSigtermIsNotForwardedWhileTheChildCarriesOn)
{
	/* The child notes each SIGTERM and carries on; a marker file makes it say "marker". */
	std::string script = "trap 'echo got-term' TERM; echo up; "
			     "while [ ! -e '" + dir / "mark" + "' ]; do sleep 0.02; done; echo marker; "
			     "while :; do sleep 0.02; done";
	started s = start({"-r", "-o", dir / "out", "--", "sh", "-c", script});
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return content("out") == "up\n"; }));

	kill(s.supervisor, SIGTERM);
	ASSERT_TRUE(wait_until([&] { return content("out") == "up\ngot-term\n"; })) << content("out");
	kill(s.supervisor, SIGTERM);
	ASSERT_TRUE(signal_taken(s.supervisor, SIGTERM));
	/* A forwarded SIGTERM would be noted before the child looks for the marker again. */
	touch(dir / "mark");
	ASSERT_TRUE(wait_until([&] { return content("out").find("marker") != std::string::npos; }));
	EXPECT_EQ(content("out"), "up\ngot-term\nmarker\n");
	EXPECT_TRUE(alive(s.supervisor)) << "the supervisor did not wait for its child";
	EXPECT_TRUE(alive(s.child));
	EXPECT_TRUE(exists(supervisor_pidfile()));

	/* Once the child is gone the supervisor ends, and the first SIGTERM still forbids a restart. */
	kill(s.child, SIGKILL);
	expect_normal_end(s.supervisor);
	EXPECT_EQ(content("out"), "up\ngot-term\nmarker\n");
}

TEST_F(Signals, ChildIgnoringSigtermKeepsTheSupervisorWaiting)
{
	started s = start({"-r", "-o", dir / "out", "--", "sh", "-c", "trap '' TERM; echo up; exec sleep 60"});
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return proc_comm(s.child) == "sleep"; }));
	for (int round = 0; round < 2; round++) {
		kill(s.supervisor, SIGTERM);
		ASSERT_TRUE(signal_taken(s.supervisor, SIGTERM));
	}
	EXPECT_FALSE(wait_until([&] { return !alive(s.supervisor); }, 300ms)) << "the supervisor ended";
	EXPECT_TRUE(alive(s.child));
	EXPECT_TRUE(exists(child_pidfile()));

	kill(s.child, SIGKILL);
	expect_normal_end(s.supervisor);
	EXPECT_EQ(content("out"), "up\n") << "a new child started after SIGTERM";
}

/* ---- SIGINT and SIGQUIT: the same orderly stop as SIGTERM ---- */

struct stop_signal_case {
	const char *name;
	int signo;
	const char *word; /* what the child's trap says */
};

class OrderlyStop : public Signals, public ::testing::WithParamInterface<stop_signal_case> {};

TEST_P(OrderlyStop, ChildGetsTheSameSignalItsLastWordsAreRelayedAndNothingRestarts)
{
	const stop_signal_case &c = GetParam();
	std::string script = "for s in INT QUIT TERM; do trap \"echo got-$s; exit 0\" $s; done; echo up; "
			     "while :; do sleep 0.02; done";
	started s = start({"-r", "-o", dir / "out", "--", "sh", "-c", script});
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return content("out") == "up\n"; })) << content("out");

	kill(s.supervisor, c.signo);
	expect_normal_end(s.supervisor);
	EXPECT_FALSE(alive(s.child));
	EXPECT_EQ(content("out"), std::string("up\ngot-") + c.word + "\n") << "wrong signal, lost words or a restart";
}

/* A command that keeps the signal's default action ends by it. */
TEST_P(OrderlyStop, EndsACommandThatTakesTheDefault)
{
	const stop_signal_case &c = GetParam();
	/* SIGQUIT's default action writes a core file: none here. */
	struct rlimit no_core = {0, 0};
	ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
	started s = start({"-r", "-o", dir / "out", "--", "sleep", "30"});
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return proc_comm(s.child) == "sleep"; }));
	kill(s.supervisor, c.signo);
	expect_normal_end(s.supervisor);
	EXPECT_FALSE(alive(s.child));
}

INSTANTIATE_TEST_SUITE_P(Signals, OrderlyStop,
			 ::testing::Values(stop_signal_case{"Int", SIGINT, "INT"}, stop_signal_case{"Quit", SIGQUIT, "QUIT"},
					   stop_signal_case{"Term", SIGTERM, "TERM"}),
			 by_name());

/*
 * Started as a shell's background job, with SIGINT and SIGQUIT ignored, the
 * program keeps them ignored, and so does its command: they stop nothing,
 * and a child that ends is started again.
 */
TEST_F(Signals, IntAndQuitIgnoredAtStartStayIgnored)
{
	started s = start_after("trap '' INT QUIT", {"-r", "-o", dir / "out", "--", "sleep", "30"});
	ASSERT_GT(s.supervisor, 0);
	ASSERT_GT(s.child, 0);
	ASSERT_TRUE(wait_until([&] { return proc_comm(s.child) == "sleep"; }));
	EXPECT_TRUE(proc_signal_set(s.child, "SigIgn", SIGINT));
	EXPECT_TRUE(proc_signal_set(s.child, "SigIgn", SIGQUIT));

	kill(s.supervisor, SIGINT);
	kill(s.supervisor, SIGQUIT);
	ASSERT_TRUE(signal_taken(s.supervisor, SIGINT));
	ASSERT_TRUE(signal_taken(s.supervisor, SIGQUIT));
	kill(s.child, SIGKILL);
	EXPECT_TRUE(wait_until([&] {
		pid_t next = read_pidfile(child_pidfile()).value_or(-1);
		return next > 0 && next != s.child && alive(next);
	}, 15s)) << "no restart: SIGINT or SIGQUIT was taken as a stop";
	EXPECT_TRUE(alive(s.supervisor));
	stop_supervisor(s.supervisor, 15s);
}

/*
 * The stop signal of -K is the child's at its default even when the program
 * was started with it ignored: otherwise a stop (SIGTERM to the supervisor)
 * would wait for -k, or for ever. The other signal stays ignored.
 */
TEST_F(Signals, AStopSignalIgnoredAtStartIsAtItsDefaultInTheChild)
{
	for (auto [name, signo, other] : {std::tuple{"QUIT", SIGQUIT, SIGINT}, std::tuple{"INT", SIGINT, SIGQUIT}}) {
		started s = start_after("trap '' INT QUIT", {"-K", name, "-o", dir / "out", "--", "sleep", "30"});
		ASSERT_GT(s.supervisor, 0);
		ASSERT_GT(s.child, 0);
		ASSERT_TRUE(wait_until([&] { return proc_comm(s.child) == "sleep"; }));
		EXPECT_FALSE(proc_signal_set(s.child, "SigIgn", signo)) << name << " stayed ignored";
		EXPECT_TRUE(proc_signal_set(s.child, "SigIgn", other));
		kill(s.supervisor, SIGTERM);
		expect_normal_end(s.supervisor, 5s);
		EXPECT_FALSE(alive(s.child));
	}
}

/* In plain operation nothing of the supervisor's settings reaches the command. */
TEST_F(Signals, PlainCommandKeepsTheDispositionsTheProgramStartedWith)
{
	spawn_options options;
	options.via_binary = false;
	outcome caller = run({"/bin/sh", "-c", "trap '' INT QUIT USR1 ALRM XFSZ; exec \"$0\" sleep 30", binary()}, options);
	ASSERT_EQ(caller.status, 0) << caller.err;
	pid_t command = detached_process();
	ASSERT_TRUE(wait_until([&] { return proc_comm(command) == "sleep"; }));
	for (int signo : {SIGINT, SIGQUIT, SIGUSR1, SIGALRM, SIGXFSZ})
		EXPECT_TRUE(proc_signal_set(command, "SigIgn", signo)) << strsignal(signo);
	for (int signo : {SIGHUP, SIGTERM, SIGUSR2, SIGPIPE, SIGCHLD})
		EXPECT_FALSE(proc_signal_set(command, "SigIgn", signo)) << strsignal(signo);
	EXPECT_EQ(proc_status_field(command, "SigBlk"), "0000000000000000");
	kill(command, SIGKILL);
}

/* ---- signals meant for the command, and signals that end nothing ---- */

TEST_F(Signals, Usr1Usr2AndWinchArePassedOnToTheChild)
{
	std::string script = "for s in USR1 USR2 WINCH; do trap \"echo got-$s\" $s; done; echo up; "
			     "while :; do sleep 0.02; done";
	started s = start({"-o", dir / "out", "--", "sh", "-c", script});
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return content("out") == "up\n"; })) << content("out");
	std::string expected = "up\n";
	for (auto [signo, name] : {std::pair{SIGUSR1, "USR1"}, std::pair{SIGUSR2, "USR2"}, std::pair{SIGWINCH, "WINCH"}}) {
		SCOPED_TRACE(name);
		kill(s.supervisor, signo);
		expected += std::string("got-") + name + "\n";
		EXPECT_TRUE(wait_until([&] { return content("out") == expected; })) << content("out");
		EXPECT_TRUE(alive(s.supervisor));
		EXPECT_TRUE(alive(s.child));
	}
	kill(s.supervisor, SIGTERM);
	expect_normal_end(s.supervisor);
}

TEST_F(Signals, AlarmEndsNeitherTheSupervisorNorItsChild)
{
	std::string script = "echo before; " + await(dir / "go") + "echo after; exec sleep 30";
	started s = start({"-o", dir / "out", "--", "sh", "-c", script});
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return content("out") == "before\n"; }));
	kill(s.supervisor, SIGALRM);
	ASSERT_TRUE(signal_taken(s.supervisor, SIGALRM));
	touch(dir / "go");
	EXPECT_TRUE(wait_until([&] { return content("out") == "before\nafter\n"; })) << content("out");
	EXPECT_TRUE(alive(s.supervisor));
	kill(s.supervisor, SIGTERM);
	expect_normal_end(s.supervisor);
}

/*
 * At a file-size limit the supervisor's write fails (EFBIG) instead of the
 * kernel ending it by SIGXFSZ; the command still gets SIGXFSZ's default.
 */
TEST_F(Signals, FileSizeLimitGivesWriteWarningsNotTheEnd)
{
	std::string line(99, 'x');
	std::string script = "i=0; while [ $i -lt 100 ]; do echo " + line + "; i=$((i+1)); done; " +
			     await(dir / "go") + "echo done >&2";
	/* A limit of 4 blocks: 2048 or 4096 bytes, by the shell's unit. */
	started s = start_after("ulimit -f 4", {"-m", "1", "-o", dir / "out", "--", "sh", "-c", script});
	ASSERT_GT(s.supervisor, 0);
	const std::string warning = "tovrin: write: File too large\n";
	ASSERT_TRUE(wait_until([&] { return s.caller.err().find(warning) != std::string::npos; })) << s.caller.err();
	EXPECT_FALSE(proc_signal_set(s.child, "SigIgn", SIGXFSZ)) << "the command got SIGXFSZ ignored";
	touch(dir / "go");
	/* The child's "done" goes to the supervisor's standard error, after the warnings. */
	ASSERT_TRUE(wait_until([&] { return s.caller.err().find("done\n") != std::string::npos; })) << s.caller.err();
	expect_normal_end(s.supervisor);
	/* The child's line may fall between the pieces a warning is written in: both write to one file. */
	std::string errors = s.caller.err();
	errors.erase(errors.find("done\n"), 5);
	for (const std::string &l : lines_of(errors))
		EXPECT_EQ(l + "\n", warning);
	long long size = file_size(dir / "out");
	EXPECT_GT(size, 0);
	EXPECT_LE(size, 4096);
	std::string expected;
	for (int i = 0; i < 100; i++)
		expected += line + "\n";
	EXPECT_EQ(content("out"), expected.substr(0, static_cast<size_t>(size)));
}

struct early_stop_case {
	const char *name;
	bool child_pidfile;
};

class RightAfterStart : public Signals, public ::testing::WithParamInterface<early_stop_case> {};

/* Once the caller has returned, the supervisor must answer SIGTERM: a script may send it at once. */
TEST_P(RightAfterStart, SigtermAsSoonAsTheCallerReturnsIsNotLost)
{
	const early_stop_case &c = GetParam();
	/* One processor for this test and what it starts: the signal then comes as early as it can. */
	cpu_set_t saved;
	ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(static_cast<size_t>(std::max(sched_getcpu(), 0)), &one);
	ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
	struct restore_affinity {
		cpu_set_t set;
		~restore_affinity() { sched_setaffinity(0, sizeof set, &set); }
	} restore{saved};
	for (int round = 0; round < 300; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		std::vector<std::string> args = {"-P", supervisor_pidfile()};
		if (c.child_pidfile)
			args = concat(args, {"-p", child_pidfile()});
		process caller = spawn(concat(args, {"-r", "-o", dir / "out", "--", "sleep", "30"}));
		/* Not the harness's polling wait: the signal is to follow the return as closely as it can. */
		int status = 0;
		ASSERT_EQ(waitpid(caller.pid, &status, 0), caller.pid);
		pid_t supervisor = read_pidfile(supervisor_pidfile()).value_or(-1);
		if (supervisor > 0)
			kill(supervisor, SIGTERM);
		outcome caller_end = wait(caller, 1s);
		ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << caller_end.err;
		ASSERT_GT(supervisor, 0);
		outcome end = wait_pid(supervisor, 10s);
		ASSERT_FALSE(end.timed_out) << "SIGTERM sent right after the caller returned was lost";
		EXPECT_EQ(end.status, 1);
		EXPECT_FALSE(exists(supervisor_pidfile()));
		reap_everything();
	}
}

INSTANTIATE_TEST_SUITE_P(PidFiles, RightAfterStart,
			 ::testing::Values(early_stop_case{"SupervisorPidFileOnly", false},
					   early_stop_case{"BothPidFiles", true}),
			 by_name());

/*
 * A SIGTERM forwarded to a child that has not yet become the command must not
 * be lost. The child is stopped as soon as its pid file appears; when it is
 * caught before it restored the command's dispositions (SIGTERM still
 * ignored), the supervisor is told to stop, and it continues the child.
 */
TEST_F(Signals, SigtermForwardedBeforeTheCommandStartsIsNotLost)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "switching users needs root";
	temporary_user user("tvsigh4", "/bin/sh");
	ASSERT_TRUE(user.ok());
	int caught_early = 0;
	for (int attempt = 0; attempt < 40 && caught_early < 3; attempt++) {
		SCOPED_TRACE("attempt " + std::to_string(attempt));
		process caller = spawn({"-P", supervisor_pidfile(), "-p", child_pidfile(), "-u", user.name(), "-o",
					dir / "out", "--", "sleep", "30"});
		pid_t child = -1;
		auto deadline = std::chrono::steady_clock::now() + 10s;
		while (child <= 0 && std::chrono::steady_clock::now() < deadline)
			child = read_pidfile(child_pidfile()).value_or(-1);
		ASSERT_GT(child, 0) << "no child pid file";
		kill(child, SIGSTOP);
		ASSERT_TRUE(wait_until([&] { return proc_status_field(child, "State").rfind("T", 0) == 0 || !alive(child); }));
		std::string ignored = proc_status_field(child, "SigIgn");
		bool early = !ignored.empty() && (std::stoull(ignored, nullptr, 16) & (1ULL << (SIGTERM - 1))) != 0;

		/* The caller still waits for the stopped child: the supervisor's pid is already written. */
		pid_t supervisor = wait_pidfile(supervisor_pidfile()).value_or(-1);
		ASSERT_GT(supervisor, 0);
		kill(supervisor, SIGTERM);
		ASSERT_TRUE(signal_taken(supervisor, SIGTERM));
		/* The supervisor continues what it told to stop; the test does not. */
		EXPECT_TRUE(wait_until([&] { return !alive(child); }, 5s)) << "the forwarded SIGTERM was lost";
		expect_normal_end(supervisor);
		/* Caught before its exec, the child never became the command, and the caller hears how it ended. */
		caught_early += early ? 1 : 0;
		expect_caller_after_first_child_killed(wait(caller), early, SIGTERM);
		reap_everything();
	}
	std::printf("child caught before the command started: %d times\n", caught_early);
	if (caught_early == 0)
		GTEST_SKIP() << "the child was never caught before it became the command";
}

/*
 * The first child's last word before its exec is a marker byte; a child
 * held just after it (stopped, or under a debugger) must not keep the
 * supervisor from its signals. The test traces tovrin -F up to its first
 * fork, then the child alone up to the end of its write of the marker, and
 * holds it there.
 */
TEST_F(Signals, SigtermIsTakenWhileTheFirstChildIsHeldBetweenItsLastWordAndItsExec)
{
	std::vector<std::string> args = {binary(), "-F", "-P", supervisor_pidfile(), "-o", dir / "out", "--", "sleep", "30"};
	std::vector<char *> argv;
	for (std::string &arg : args)
		argv.push_back(arg.data());
	argv.push_back(nullptr);
	std::fflush(nullptr);
	pid_t supervisor = fork();
	ASSERT_NE(supervisor, -1);
	if (supervisor == 0) {
		ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
		raise(SIGSTOP);
		execv(argv[0], argv.data());
		_exit(127);
	}
	/* Each stop of a tracee; false once it is gone. */
	auto next_stop = [](pid_t pid, int *status) { return waitpid(pid, status, __WALL) == pid && WIFSTOPPED(*status); };
	int status = 0;
	ASSERT_TRUE(next_stop(supervisor, &status));
	ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, supervisor, nullptr, PTRACE_O_TRACEFORK | PTRACE_O_TRACEEXEC | PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
	/* The supervisor up to its fork of the child, its own signals passed on; then it goes free. */
	pid_t child = -1;
	int passed = 0;
	while (child < 0) {
		ASSERT_EQ(ptrace(PTRACE_CONT, supervisor, nullptr, passed), 0);
		ASSERT_TRUE(next_stop(supervisor, &status)) << "the supervisor ended before its first fork";
		passed = 0;
		if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_FORK << 8))) {
			unsigned long forked = 0;
			ASSERT_EQ(ptrace(PTRACE_GETEVENTMSG, supervisor, nullptr, &forked), 0);
			child = static_cast<pid_t>(forked);
		} else if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
			passed = WSTOPSIG(status);
		}
	}
	ASSERT_EQ(ptrace(PTRACE_DETACH, supervisor, nullptr, 0), 0);
	/* The child from one system call to the next, until its one-byte write of a zero has returned. */
	ASSERT_TRUE(next_stop(child, &status));
	bool in_marker = false, held = false;
	passed = 0;
	while (!held) {
		ASSERT_EQ(ptrace(PTRACE_SYSCALL, child, nullptr, passed), 0);
		ASSERT_TRUE(next_stop(child, &status)) << "the child ended before its marker";
		passed = 0;
		if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
			ASSERT_NE(status >> 8, SIGTRAP | (PTRACE_EVENT_EXEC << 8)) << "the child's exec came without a marker before it";
			if (status >> 16 == 0)
				passed = WSTOPSIG(status);
			continue;
		}
		struct __ptrace_syscall_info call {};
		ASSERT_GT(ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof call, &call), 0);
		if (call.op == PTRACE_SYSCALL_INFO_ENTRY) {
			in_marker = false;
			if (call.entry.nr == SYS_write && call.entry.args[2] == 1) {
				errno = 0;
				long word = ptrace(PTRACE_PEEKDATA, child, call.entry.args[1], nullptr);
				in_marker = errno == 0 && (word & 0xff) == 0;
			}
		} else if (call.op == PTRACE_SYSCALL_INFO_EXIT) {
			held = in_marker;
		}
	}
	kill(supervisor, SIGTERM);
	EXPECT_TRUE(signal_taken(supervisor, SIGTERM, 5s)) << "the supervisor waits on its held child, deaf to SIGTERM";
	/* Let go, the child ends by the SIGTERM passed on to it, or the supervisor's end kills it. */
	ASSERT_EQ(ptrace(PTRACE_DETACH, child, nullptr, 0), 0);
	outcome end = wait_pid(supervisor, 20s);
	EXPECT_FALSE(end.timed_out) << "the supervisor did not end";
	EXPECT_TRUE(wait_until([&] { return !alive(child); })) << "child " << child << " left behind";
	EXPECT_FALSE(exists(supervisor_pidfile()));
}

/* ---- SIGHUP while the child runs ---- */

struct hup_case {
	const char *name;
	bool reopen;    /* -H given */
	bool to_file;   /* -o given, else the output goes to standard output */
};

class Hangup : public Signals, public ::testing::WithParamInterface<hup_case> {};

/* The child writes "before", then "after" once the test has moved the file and sent SIGHUP. */
TEST_P(Hangup, OutputAfterSighup)
{
	const hup_case &c = GetParam();
	std::vector<std::string> args;
	if (c.reopen)
		args.push_back("-H");
	if (c.to_file)
		args = concat(args, {"-o", dir / "out"});
	std::string script = "echo before; " + await(dir / "go") + "echo after; exec sleep 30";
	started s = start(concat(args, {"--", "sh", "-c", script}));
	ASSERT_GT(s.supervisor, 0);
	auto sink = [&] { return c.to_file ? content("out") + content("out.1") : s.caller.out(); };
	ASSERT_TRUE(wait_until([&] { return sink() == "before\n"; })) << sink();

	if (c.to_file) {
		ASSERT_TRUE(rename_path(dir / "out", dir / "out.1"));
	}
	kill(s.supervisor, SIGHUP);
	ASSERT_TRUE(signal_taken(s.supervisor, SIGHUP));
	touch(dir / "go");
	ASSERT_TRUE(wait_until([&] { return sink().find("after") != std::string::npos; })) << sink();
	EXPECT_TRUE(alive(s.supervisor));

	if (!c.to_file) {
		EXPECT_EQ(s.caller.out(), "before\nafter\n");
	} else if (c.reopen) {
		EXPECT_EQ(content("out.1"), "before\n");
		EXPECT_EQ(content("out"), "after\n");
		struct stat st {};
		ASSERT_EQ(stat((dir / "out").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0600u);
	} else {
		EXPECT_EQ(content("out.1"), "before\nafter\n");
		EXPECT_FALSE(exists(dir / "out")) << "reopened without -H";
	}
	kill(s.supervisor, SIGTERM);
	expect_normal_end(s.supervisor);
}

INSTANTIATE_TEST_SUITE_P(Options, Hangup,
			 ::testing::Values(hup_case{"ReopenMovedFile", true, true},
					   hup_case{"WithoutReopenKeepsMovedFile", false, true},
					   hup_case{"ReopenWithoutFileChangesNothing", true, false},
					   hup_case{"NeitherChangesNothing", false, false}),
			 by_name());

struct failed_reopen_case {
	const char *name;
	std::string output;                    /* -o, under the scratch directory */
	std::string moved_to;                  /* where the test moves it to */
	std::function<void(const std::string &dir)> block;   /* puts something in the way */
	std::function<void(const std::string &dir)> unblock; /* takes it away again */
	std::string message;
};

class FailedReopen : public Signals, public ::testing::WithParamInterface<failed_reopen_case> {};

/* A reopen that fails keeps writing to the old file and says why; a later SIGHUP tries again. */
TEST_P(FailedReopen, KeepsTheOldFileAndReports)
{
	const failed_reopen_case &c = GetParam();
	ASSERT_EQ(mkdir((dir / "logs").c_str(), 0700), 0);
	std::string script = "echo before; " + await(dir / "go1") + "echo after; " + await(dir / "go2") +
			     "echo again; exec sleep 30";
	started s = start({"-H", "-o", dir / c.output, "--", "sh", "-c", script});
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return content(c.output) == "before\n"; }));

	ASSERT_TRUE(rename_path(dir / c.output.substr(0, c.output.find('/')), dir / c.moved_to));
	c.block(dir.path());
	kill(s.supervisor, SIGHUP);
	ASSERT_TRUE(wait_until([&] { return s.caller.err().find("\n") != std::string::npos; }))
		<< "no message on standard error";
	const std::string refused = "tovrin: open " + dir / c.output + ": " + c.message + "\n";
	EXPECT_EQ(s.caller.err(), refused);
	touch(dir / "go1");
	std::string old_file = dir / (c.moved_to + c.output.substr(c.output.find('/')));
	EXPECT_TRUE(wait_until([&] { return read_file(old_file).value_or("") == "before\nafter\n"; }))
		<< "old file: " << read_file(old_file).value_or("(none)");

	c.unblock(dir.path());
	kill(s.supervisor, SIGHUP);
	ASSERT_TRUE(wait_until([&] { return exists(dir / c.output); })) << "a later SIGHUP did not reopen";
	touch(dir / "go2");
	EXPECT_TRUE(wait_until([&] { return content(c.output) == "again\n"; })) << content(c.output);
	EXPECT_EQ(read_file(old_file).value_or(""), "before\nafter\n");
	EXPECT_EQ(s.caller.err(), refused);

	kill(s.supervisor, SIGTERM);
	expect_normal_end(s.supervisor);
}

INSTANTIATE_TEST_SUITE_P(
	Obstacles, FailedReopen,
	::testing::Values(
		failed_reopen_case{"DirectoryReplacedByFile", "logs/out", "logs.away",
				   [](const std::string &d) { write_file(d + "/logs", "not a directory"); },
				   [](const std::string &d) {
					   unlink((d + "/logs").c_str());
					   mkdir((d + "/logs").c_str(), 0700);
				   },
				   "Not a directory"},
		failed_reopen_case{"DirectoryMovedAway", "logs/out", "logs.away", [](const std::string &) {},
				   [](const std::string &d) { mkdir((d + "/logs").c_str(), 0700); },
				   "No such file or directory"},
		failed_reopen_case{"FileReplacedByDirectory", "logs/out", "logs.away",
				   [](const std::string &d) {
					   mkdir((d + "/logs").c_str(), 0700);
					   mkdir((d + "/logs/out").c_str(), 0700);
				   },
				   [](const std::string &d) { rmdir((d + "/logs/out").c_str()); }, "Is a directory"}),
	by_name());

/* With -c the supervisor leaves its starting directory; a relative output file still names the same file. */
TEST_F(Signals, ReopenUnderChangeDirNamesTheStartupFile)
{
	const std::string name = "tovrin-reopen-" + std::to_string(getpid()) + ".log";
	spawn_options in_dir;
	in_dir.cwd = dir.path();
	std::string script = "echo before; " + await(dir / "go") + "echo after; exec sleep 30";
	started s = start({"-c", "-H", "-o", name, "--", "sh", "-c", script}, in_dir);
	ASSERT_GT(s.supervisor, 0);
	EXPECT_EQ(proc_cwd(s.supervisor), "/");
	ASSERT_TRUE(wait_until([&] { return content(name) == "before\n"; })) << content(name);

	ASSERT_TRUE(rename_path(dir / name, dir / (name + ".1")));
	kill(s.supervisor, SIGHUP);
	ASSERT_TRUE(signal_taken(s.supervisor, SIGHUP));
	touch(dir / "go");
	EXPECT_TRUE(wait_until([&] { return content(name) == "after\n"; })) << "starting directory: " << content(name);
	EXPECT_EQ(content(name + ".1"), "before\n");
	EXPECT_FALSE(exists("/" + name)) << "reopened in the root directory";
	unlink(("/" + name).c_str());

	kill(s.supervisor, SIGTERM);
	expect_normal_end(s.supervisor);
}

/* ---- signals between two children ---- */

struct pause_case {
	const char *name;
	bool wait_for_reaping; /* send once the child is gone, or as soon as its output is seen */
};

class BetweenChildren : public Signals, public ::testing::WithParamInterface<pause_case> {
protected:
	/* The child ends at once: its pid may be gone from its pid file before the caller has returned. */
	started start(const std::vector<std::string> &args)
	{
		return start_supervisor(concat({"-p", child_pidfile()}, args), supervisor_pidfile());
	}

	/* Waits until the child has written its line to out and, where the case says, is reaped. */
	void wait_for_the_pause(const started &s)
	{
		ASSERT_GT(s.supervisor, 0);
		ASSERT_TRUE(wait_until([&] { return content("out") == "started\n"; }));
		/* The supervisor empties the child pid file once it has reaped the child. */
		if (GetParam().wait_for_reaping) {
			ASSERT_TRUE(wait_until([&] { return file_size(child_pidfile()) == 0; }));
		}
	}
};

TEST_P(BetweenChildren, SigtermDuringTheRestartDelayEndsTheSupervisor)
{
	started s = start({"-R", "30", "-o", dir / "out", "--", "sh", "-c", "echo started"});
	ASSERT_NO_FATAL_FAILURE(wait_for_the_pause(s));

	kill(s.supervisor, SIGTERM);
	/* Far less than the 30 s delay: the supervisor acted on the signal. */
	expect_normal_end(s.supervisor, 15s);
	EXPECT_EQ(content("out"), "started\n") << "another child started";
}

TEST_P(BetweenChildren, SighupDuringTheRestartDelayReopens)
{
	started s = start({"-H", "-R", "5", "-o", dir / "out", "--", "sh", "-c", "echo started"});
	ASSERT_NO_FATAL_FAILURE(wait_for_the_pause(s));

	ASSERT_TRUE(rename_path(dir / "out", dir / "out.1"));
	kill(s.supervisor, SIGHUP);
	/* The reopen creates the file; the next child's output alone would not. */
	EXPECT_TRUE(wait_until([&] { return exists(dir / "out"); })) << "SIGHUP in the pause was not acted on";
	EXPECT_TRUE(wait_until([&] { return content("out") == "started\n"; }, 15s)) << "next child's output";
	EXPECT_EQ(content("out.1"), "started\n");

	kill(s.supervisor, SIGTERM);
	expect_normal_end(s.supervisor);
}

TEST_P(BetweenChildren, SignalsForTheCommandAreDroppedAndSigalrmEndsNothing)
{
	started s = start({"-R", "30", "-o", dir / "out", "--", "sh", "-c", "echo started"});
	ASSERT_NO_FATAL_FAILURE(wait_for_the_pause(s));
	for (int signo : {SIGUSR1, SIGUSR2, SIGWINCH, SIGALRM}) {
		SCOPED_TRACE(strsignal(signo));
		kill(s.supervisor, signo);
		ASSERT_TRUE(signal_taken(s.supervisor, signo));
		EXPECT_TRUE(alive(s.supervisor));
	}
	kill(s.supervisor, SIGTERM);
	expect_normal_end(s.supervisor, 15s);
	EXPECT_EQ(content("out"), "started\n") << "another child started";
}

INSTANTIATE_TEST_SUITE_P(Moments, BetweenChildren,
			 ::testing::Values(pause_case{"AfterTheChildIsReaped", true},
					   pause_case{"RightAfterItsOutput", false}),
			 by_name());
