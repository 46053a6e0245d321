/* Sinks that stop reading: a standard output (pipe, socket, terminal) nobody reads, a FIFO put in place of
 * the output file before SIGHUP, a system logger that stops receiving. The supervisor keeps serving its
 * signals, loses nothing to a merely slow reader, ends within its bounded wait, and leaves the caller's
 * open file as it was. */
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

/* The warning of a stop that gave up on a sink, for the default wait. */
std::string gave_up(const std::string &sink)
{
	return "tovrin: " + sink + ": output not taken in 10 s, dropped\n";
}

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

/* Where a process sleeps in the kernel. */
std::string wchan(pid_t pid)
{
	return read_file("/proc/" + std::to_string(pid) + "/wchan").value_or("");
}

/* What a process has written so far, in bytes; -1 when unknown. */
long long bytes_written(pid_t pid)
{
	std::string io = read_file("/proc/" + std::to_string(pid) + "/io").value_or("");
	size_t at = io.find("wchar: ");
	return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

/* The caller's end of a standard output of some kind; the test holds the other end. */
enum class kind { pipe, socket, terminal };

struct stdout_pair {
	int program = -1;   /* becomes the program's standard output */
	int test = -1;      /* what the test reads */
	~stdout_pair()
	{
		for (int fd : {program, test})
			if (fd != -1)
				close(fd);
	}
};

bool make_pair(kind k, stdout_pair *p)
{
	int fds[2];
	switch (k) {
	case kind::pipe:
		if (pipe2(fds, O_CLOEXEC) != 0)
			return false;
		p->test = fds[0];
		p->program = fds[1];
		return true;
	case kind::socket:
		/* As a service manager's log stream is. */
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
			return false;
		p->test = fds[0];
		p->program = fds[1];
		return true;
	case kind::terminal: {
		p->test = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (p->test == -1 || grantpt(p->test) != 0 || unlockpt(p->test) != 0)
			return false;
		const char *name = ptsname(p->test);
		if (name == nullptr)
			return false;
		p->program = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
		struct termios raw {};
		if (p->program == -1 || tcgetattr(p->program, &raw) != 0)
			return false;
		/* Bytes as they are written, no newline translation. */
		cfmakeraw(&raw);
		return tcsetattr(p->program, TCSANOW, &raw) == 0;
	}
	}
	return false;
}

struct stdout_case {
	const char *name;
	kind what;
	bool caller_nonblocking;   /* the caller left O_NONBLOCK on its open file */
};

void PrintTo(const stdout_case &c, std::ostream *os)
{
	*os << c.name;
}

/* The pair of the case's kind, the caller's end left non-blocking where the case says; false (errno
 * set) when it cannot be made. *flags: that end's status flags, which the supervisor must leave alone. */
bool make_case_pair(const stdout_case &c, stdout_pair *p, int *flags)
{
	if (!make_pair(c.what, p))
		return false;
	if (c.caller_nonblocking && fcntl(p->program, F_SETFL, fcntl(p->program, F_GETFL) | O_NONBLOCK) != 0)
		return false;
	*flags = fcntl(p->program, F_GETFL);
	return true;
}

class StuckSink : public binary_test<::testing::Test> {
protected:
	void TearDown() override
	{
		for (pid_t pid : recorded)
			signal_pid(pid, SIGKILL);
		binary_test::TearDown();
	}

	std::string supervisor_pidfile() const { return dir / "s.pid"; }
	std::string child_pidfile() const { return dir / "c.pid"; }
	std::string errors() const { return read_file(dir / "caller.err").value_or(""); }

		/*
	 * Starts tovrin with both pid files and stdout_fd as its standard output
	 * (a file when -1), its standard error in caller.err; waits for the caller.
	 */
	void start(const std::vector<std::string> &args, int stdout_fd = -1)
	{
		int out = stdout_fd != -1 ? stdout_fd
					  : open((dir / "caller.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
		int err = open((dir / "caller.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
		ASSERT_NE(out, -1);
		ASSERT_NE(err, -1);
		launch(args, out, err, false, false);
		if (out != stdout_fd)
			close(out);
		close(err);
	}

	/*
	 * Starts tovrin with both pid files, out and err as its standard output
	 * and error (one descriptor for both, as a run script's 2>&1 into a
	 * logger), under a file-size limit of one block where asked; in the
	 * foreground the caller is the supervisor and is not waited for.
	 */
	void launch(const std::vector<std::string> &args, int out, int err, bool size_limit, bool foreground)
	{
		std::vector<std::string> strings = concat({binary(), "-P", supervisor_pidfile(), "-p", child_pidfile()}, args);
		if (foreground)
			strings.insert(strings.begin() + 1, "-F");
		std::vector<char *> argv = argv_pointers(strings);
		std::fflush(nullptr);
		pid_t pid = fork();
		ASSERT_NE(pid, -1);
		if (pid == 0) {
			int in = open("/dev/null", O_RDONLY);
			if (in == -1 || dup2(in, 0) == -1 || dup2(out, 1) == -1 || dup2(err, 2) == -1)
				child_fail("standard descriptors");
			for (int other = 3; other < 1024; other++)
				close(other);
			struct rlimit one_block = {1024, 1024};
			if (size_limit && setrlimit(RLIMIT_FSIZE, &one_block) != 0)
				child_fail("setrlimit");
			sigset_t none;
			sigemptyset(&none);
			sigprocmask(SIG_SETMASK, &none, nullptr);
			signal(SIGPIPE, SIG_DFL);
			execv(argv[0], argv.data());
			child_fail("execv");
		}
		if (foreground) {
			recorded.push_back(pid);
		} else {
			outcome caller = wait_pid(pid);
			ASSERT_TRUE(caller.exited && caller.status == 0) << "caller: " << caller.status << ", " << errors();
		}
		supervisor = wait_pidfile(supervisor_pidfile()).value_or(-1);
		child = wait_pidfile(child_pidfile()).value_or(-1);
		ASSERT_GT(supervisor, 0);
		ASSERT_GT(child, 0);
		if (!foreground)
			recorded.push_back(supervisor);
	}

	/*
	 * The child waits in its write to the pipe: the sinks have stopped the relay's reading. Given
	 * the test's end of the sink, also that the sink is full: what waits there for the test has
	 * stopped growing. (A child can fill its pipe before the supervisor first reads it, while the
	 * sink still has room for all of it.)
	 */
	void expect_backpressure(int test_end = -1)
	{
		int last_unread = -1, steady = 0;
		EXPECT_TRUE(wait_until([&] {
			std::string where = wchan(child);
			if (where != "pipe_write" && where != "anon_pipe_write")
				return false;
			if (test_end == -1)
				return true;
			int unread = -1;
			if (ioctl(test_end, FIONREAD, &unread) == -1)
				return true;
			steady = unread == last_unread ? steady + 1 : 0;
			last_unread = unread;
			return steady >= 5;
		}, 20s))
			<< "the child never had to wait; it sleeps in " << wchan(child);
	}

	/* The stop signal reaches the child at once, then the supervisor ends as usual within its bounded wait. */
	void expect_stop_served(int signo = SIGTERM)
	{
		kill(supervisor, signo);
		EXPECT_TRUE(wait_until([&] { return !alive(child); }, 3s))
			<< "SIGTERM not served: the supervisor sleeps in " << wchan(supervisor);
		expect_normal_end(supervisor, {supervisor_pidfile(), child_pidfile()}, 30s);
	}

	pid_t supervisor = -1, child = -1;
	std::vector<pid_t> recorded;
};

/* ---- A standard output nobody reads ---- */

class StuckStdout : public StuckSink, public ::testing::WithParamInterface<stdout_case> {};

TEST_P(StuckStdout, SigtermIsServedAndTheStopIsBounded)
{
	const stdout_case &c = GetParam();
	stdout_pair p;
	int flags = 0;
	ASSERT_TRUE(make_case_pair(c, &p, &flags)) << "errno " << errno;

	start({"sh", "-c", "exec yes stuck"}, p.program);
	expect_backpressure(c.what == kind::terminal ? -1 : p.test);
	EXPECT_EQ(fcntl(p.program, F_GETFL), flags) << "the caller's open file was changed";
	expect_stop_served();
	EXPECT_EQ(fcntl(p.program, F_GETFL), flags) << "the caller's open file was changed";
	EXPECT_EQ(count_of(errors(), gave_up("standard output")), 1u) << errors();
}

INSTANTIATE_TEST_SUITE_P(Kinds, StuckStdout,
			 ::testing::Values(stdout_case{"Pipe", kind::pipe, false},
					   stdout_case{"NonBlockingPipe", kind::pipe, true},
					   stdout_case{"Socket", kind::socket, false},
					   stdout_case{"Terminal", kind::terminal, false}),
			 by_name());

/* With a kill timeout, that is the wait; SIGINT stops as SIGTERM does. */
TEST_F(StuckSink, KillTimeoutBoundsTheWait)
{
	stdout_pair p;
	ASSERT_TRUE(make_pair(kind::pipe, &p)) << "errno " << errno;
	start({"-k", "2", "sh", "-c", "exec yes stuck"}, p.program);
	expect_backpressure();
	auto asked = std::chrono::steady_clock::now();
	expect_stop_served(SIGINT);
	auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - asked);
	EXPECT_LT(took, 8s) << "the wait was not the kill timeout's";
	EXPECT_EQ(count_of(errors(), "tovrin: standard output: output not taken in 2 s, dropped\n"), 1u) << errors();
}

/*
 * The child has ended and its output waits for the stuck sink; meanwhile an orphan that the supervisor
 * adopted (-g makes it the reaper) ends and is reaped. Nothing is left to collect then, which is no
 * fault: the only message is the one about the output that was dropped.
 */
TEST_F(StuckSink, OrphanReapedWhileOutputWaitsGivesNoWarning)
{
	std::string setsid = find_tool("setsid");
	if (setsid.empty())
		GTEST_SKIP() << "setsid is not installed (Debian package util-linux)";
	stdout_pair p;
	ASSERT_TRUE(make_pair(kind::pipe, &p)) << "errno " << errno;
	const std::string go = dir / "go";
	/*
	 * More than the stuck standard output takes, so that output waits; less than that and the child
	 * pipe at its first size hold, so that the command gets to its end however the reads fell.
	 */
	start({"-g", "-k", "3", "sh", "-c", "head -c 100000 /dev/zero; " + await(go) + setsid + " sleep 1 & exit 0"},
	      p.program);
	touch(go);
	expect_normal_end(supervisor, {supervisor_pidfile(), child_pidfile()}, 20s);
	EXPECT_EQ(errors(), "tovrin: standard output: output not taken in 3 s, dropped\n");
}

/* ---- A standard output read slowly ---- */

class SlowStdout : public StuckSink, public ::testing::WithParamInterface<stdout_case> {};

/* Every byte arrives in order however often the reader pauses; the caller's open file keeps its flags. */
TEST_P(SlowStdout, NothingIsLost)
{
	const stdout_case &c = GetParam();
	stdout_pair p;
	int flags = 0;
	ASSERT_TRUE(make_case_pair(c, &p, &flags)) << "errno " << errno;

	std::string expected;
	for (int i = 1; i <= 200000; i++)
		expected += std::to_string(i) + "\n";
	start({"seq", "1", "200000"}, p.program);
	EXPECT_EQ(fcntl(p.program, F_GETFL), flags) << "the caller's open file was changed";
	/* The test's copy goes, so that the end of the supervisor is the end of the stream. */
	close(p.program);
	p.program = -1;

	std::string got;
	std::vector<char> buf(4096);
	size_t since_pause = 0;
	bool at_end = false;
	EXPECT_TRUE(wait_until(
		[&] {
			struct pollfd pf = {p.test, POLLIN, 0};
			if (poll(&pf, 1, 20) > 0) {
				ssize_t n = read(p.test, buf.data(), buf.size());
				if (n > 0) {
					got.append(buf.data(), static_cast<size_t>(n));
					since_pause += static_cast<size_t>(n);
				} else {
					/* End of file; a terminal's reader gets EIO once the last writer has gone. */
					at_end = n == 0 || errno == EIO;
				}
			}
			/* The pause is the point: a reader slower than the writer, so that the sink fills up. */
			if (since_pause >= 128 * 1024) {
				since_pause = 0;
				std::this_thread::sleep_for(100ms);
			}
			return at_end;
		},
		60s));
	EXPECT_EQ(got.size(), expected.size());
	EXPECT_TRUE(got == expected) << "the output differs from the child's";
	expect_normal_end(supervisor, {supervisor_pidfile(), child_pidfile()});
	EXPECT_EQ(errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SlowStdout,
			 ::testing::Values(stdout_case{"Pipe", kind::pipe, false},
					   stdout_case{"NonBlockingPipe", kind::pipe, true},
					   stdout_case{"Socket", kind::socket, false},
					   stdout_case{"Terminal", kind::terminal, false}),
			 by_name());

/* ---- A standard error nobody reads ---- */

/* What fills standard error: warnings of writes at a file-size limit, or the kill timeout's notice. */
enum class filler { file_size_limit, kill_notice };

struct stderr_case {
	const char *name;
	kind what;
	filler by;
	bool foreground;
};

void PrintTo(const stderr_case &c, std::ostream *os)
{
	*os << c.name;
}

class StuckStderr : public StuckSink, public ::testing::WithParamInterface<stderr_case> {};

/*
 * The supervisor never waits for a standard error nobody reads: what it
 * cannot take at once is dropped, SIGTERM is served, the child is reaped and
 * the pid files are removed; the caller's open file keeps its flags.
 */
TEST_P(StuckStderr, WarningsNeverKeepTheSupervisorFromItsWork)
{
	const stderr_case &c = GetParam();
	stdout_pair p;
	int flags = 0;
	ASSERT_TRUE(make_case_pair(stdout_case{c.name, c.what, false}, &p, &flags)) << "errno " << errno;
	if (c.by == filler::file_size_limit)
		launch({"-o", dir / "m.log", "--", "yes"}, p.program, p.program, true, c.foreground);
	else
		launch({"-k", "1", "--", "sh", "-c", "trap '' TERM; exec yes"}, p.program, p.program, false, c.foreground);

	/*
	 * Standard error is full: the next warning would have to wait. Where it
	 * is standard output too, the child then waits for the relay; a
	 * terminal's room comes and goes as the kernel moves its output on.
	 */
	struct pollfd room = {p.program, POLLOUT, 0};
	if (c.by == filler::kill_notice) {
		expect_backpressure();
	} else if (c.what != kind::terminal) {
		EXPECT_TRUE(wait_until([&] { return poll(&room, 1, 0) == 0; }, 20s)) << "standard error never filled";
	}
	if (c.by == filler::file_size_limit) {
		EXPECT_TRUE(wait_until([&] { return file_size(dir / "m.log") == 1024; }));
		/* Warnings keep coming while the child writes on: the supervisor still reads what it writes. */
		const long long before = bytes_written(child);
		EXPECT_TRUE(wait_until([&] { return bytes_written(child) > before + 8 * 1024 * 1024; }, 20s))
			<< "the supervisor stopped relaying: it sleeps in " << wchan(supervisor);
	}
	kill(supervisor, SIGTERM);
	EXPECT_TRUE(wait_until([&] { return !alive(child); }, 10s))
		<< "the child was not stopped: the supervisor sleeps in " << wchan(supervisor);
	if (c.foreground) {
		outcome end = wait_pid(supervisor, 20s);
		EXPECT_TRUE(end.exited) << "the supervisor sleeps in " << wchan(supervisor);
		EXPECT_EQ(end.status, 1);
		EXPECT_FALSE(exists(supervisor_pidfile()));
		EXPECT_FALSE(exists(child_pidfile()));
	} else {
		expect_normal_end(supervisor, {supervisor_pidfile(), child_pidfile()}, 20s);
	}
	EXPECT_FALSE(alive(child));
	EXPECT_EQ(fcntl(p.program, F_GETFL), flags) << "the caller's open file was changed";
}

INSTANTIATE_TEST_SUITE_P(
	Kinds, StuckStderr,
	::testing::Values(stderr_case{"FileSizeLimitPipe", kind::pipe, filler::file_size_limit, true},
			  stderr_case{"FileSizeLimitSocket", kind::socket, filler::file_size_limit, true},
			  stderr_case{"FileSizeLimitTerminal", kind::terminal, filler::file_size_limit, true},
			  stderr_case{"FileSizeLimitPipeInTheBackground", kind::pipe, filler::file_size_limit, false},
			  stderr_case{"KillNoticePipe", kind::pipe, filler::kill_notice, true},
			  stderr_case{"KillNoticeSocket", kind::socket, filler::kill_notice, true},
			  stderr_case{"KillNoticeTerminal", kind::terminal, filler::kill_notice, true},
			  stderr_case{"KillNoticePipeInTheBackground", kind::pipe, filler::kill_notice, false}),
	by_name());

/* A command whose standard error is not captured gets the caller's, as it was, however the supervisor writes its own. */
TEST_F(StuckSink, CommandGetsTheCallersStandardErrorAsItWas)
{
	stdout_pair p;
	ASSERT_TRUE(make_pair(kind::pipe, &p)) << "errno " << errno;
	const int flags = fcntl(p.program, F_GETFL);
	std::vector<std::string> args = {"-o", dir / "o.log", "-m", "1", "--", "sh", "-c",
					 "cat /proc/self/fdinfo/2 >&1; exec sleep 30"};
	launch(args, p.program, p.program, false, false);
	ASSERT_TRUE(wait_until([&] { return contains(read_file(dir / "o.log").value_or(""), "flags:"); }));
	std::string info = read_file(dir / "o.log").value_or("");
	size_t at = info.find("flags:");
	ASSERT_NE(at, std::string::npos);
	unsigned long child_flags = std::stoul(info.substr(at + 6), nullptr, 8);
	EXPECT_EQ(child_flags & O_NONBLOCK, 0u) << "the command's standard error does not block";
	EXPECT_EQ(proc_fd_target(child, 2), proc_fd_target(getpid(), p.program));
	EXPECT_EQ(fcntl(p.program, F_GETFL), flags);
	expect_stop_served();
}

/* ---- A FIFO in place of the output file ---- */

/* The reopen on SIGHUP does not wait for a reader: it fails, the old file is kept, and signals are served. */
TEST_F(StuckSink, FifoWithoutReaderIsAFailedReopen)
{
	const std::string out = dir / "out", rotated = dir / "out.1", go = dir / "go", end = dir / "end";
	start({"-H", "-o", out, "sh", "-c", "echo one; " + await(go) + "echo two; " + await(end)});
	ASSERT_TRUE(wait_until([&] { return read_file(out) == "one\n"; }));
	ASSERT_EQ(std::rename(out.c_str(), rotated.c_str()), 0);
	ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
	kill(supervisor, SIGHUP);
	EXPECT_TRUE(wait_until([&] { return contains(errors(), "tovrin: open " + out + ": No such device or address\n"); }, 3s))
		<< "stderr: " << errors() << "; the supervisor sleeps in " << wchan(supervisor);
	touch(go);
	EXPECT_TRUE(wait_until([&] { return read_file(rotated) == "one\ntwo\n"; }))
		<< "the old file: " << read_file(rotated).value_or("(none)");
	EXPECT_FALSE(fifo_has_reader(out));
	expect_stop_served();
}

/* ---- A system logger that stops receiving ---- */

/* The logger's socket is never read: signals are served, the file sink is reopened, the stop is bounded. */
TEST_F(StuckSink, SystemLoggerThatStopsReading)
{
	if (auto why = namespaces_unavailable())
		GTEST_SKIP() << *why;
	syslog_capture log(dir / "log");
	spawn_options o;
	o.syslog_socket = log.path();
	const std::string out = dir / "out", rotated = dir / "out.1";
	started s = start_supervisor({"-S", "-H", "-o", out, "sh", "-c", "exec yes line"}, supervisor_pidfile(),
				     child_pidfile(), o);
	ASSERT_GT(s.supervisor, 0);
	supervisor = s.supervisor;
	child = s.child;
	recorded.push_back(supervisor);
	expect_backpressure();

	ASSERT_EQ(std::rename(out.c_str(), rotated.c_str()), 0);
	kill(supervisor, SIGHUP);
	EXPECT_TRUE(wait_until([&] { return exists(out); }, 3s))
		<< "SIGHUP not served: the supervisor sleeps in " << wchan(supervisor);
	expect_stop_served();
	EXPECT_EQ(count_of(s.caller.err(), gave_up("the system log")), 1u) << s.caller.err();

	/* What the logger got before it stopped is whole messages of whole lines. */
	std::vector<std::string> got = log.drain(100ms);
	EXPECT_FALSE(got.empty());
	for (const std::string &d : got) {
		auto m = parse_log_message(d);
		ASSERT_TRUE(m.has_value()) << d;
		EXPECT_EQ(m->text, "line\n");
		EXPECT_EQ(m->pid, supervisor);
	}
}

} // namespace
