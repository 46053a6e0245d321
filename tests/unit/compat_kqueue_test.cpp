// The host layer's event queues: what a readiness report says of a pipe (edge and level), signals
// taken from one queue or kept for the next, errors of a change, and the signal mask a new program
// starts with. The signal state belongs to the process, so every case runs in a child of its own.
#include "compat.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using harness::in_child;

/* "" when cond holds, else what. */
std::string check(bool cond, const std::string &what)
{
	// Success is the empty string, so a case can add up its checks with += and show every failed
	// one at once. errno is whatever an earlier call left, so it tells something only when cond
	// came from a call that failed.
	return cond ? "" : what + " (errno " + std::strerror(errno) + ")\n";
}

// With no room for events, a change that fails comes back as -1 with errno set instead of as an
// event marked EV_ERROR.
int add(int kq, uintptr_t ident, short filter, unsigned short flags)
{
	struct kevent change {};
	change.ident = ident;
	change.filter = filter;
	change.flags = flags;
	return kevent(kq, &change, 1, nullptr, 0, nullptr);
}

/* The next event within timeout_ms: its count of events (0 or 1), the event in *out. */
int next(int kq, struct kevent *out, long timeout_ms)
{
	// tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns. A
	// timeout of 0 asks without waiting.
	struct timespec timeout = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000};
	*out = {};
	return kevent(kq, nullptr, 0, out, 1, &timeout);
}

// A queue and a pipe that are not yet connected; each case registers the read end with the flags
// it is about. The destructor closes all three descriptors, so copies are forbidden: a second
// owner would close the same numbers again.
struct queue_pipe {
	int kq = kqueuex(KQUEUE_CLOEXEC);
	int fds[2] = {-1, -1};
	// The ! is there because GCC still warns of an unused result behind a plain cast to void.
	queue_pipe() { (void)!pipe2(fds, O_CLOEXEC); }
	~queue_pipe()
	{
		close(kq);
		close(fds[0]);
		if (fds[1] != -1)
			close(fds[1]);
	}
	queue_pipe(const queue_pipe &) = delete;
	queue_pipe &operator=(const queue_pipe &) = delete;
};

TEST(CompatKqueue, LevelReportsRepeatWhileBytesWaitAndCountThem)
{
	queue_pipe q;
	ASSERT_NE(q.kq, -1);
	ASSERT_EQ(add(q.kq, static_cast<uintptr_t>(q.fds[0]), EVFILT_READ, EV_ADD), 0);
	struct kevent ev {};
	EXPECT_EQ(next(q.kq, &ev, 0), 0) << "a report for an empty pipe";
	ASSERT_EQ(write(q.fds[1], "hello", 5), 5);
	// Nothing is read between the rounds, so a level-triggered queue has to give the same report,
	// with the same count of 5, twice.
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(next(q.kq, &ev, 5000), 1) << "round " << round;
		EXPECT_EQ(ev.ident, static_cast<uintptr_t>(q.fds[0]));
		EXPECT_EQ(ev.filter, EVFILT_READ);
		EXPECT_EQ(ev.data, 5);
		EXPECT_EQ(ev.flags & EV_EOF, 0);
	}
}

TEST(CompatKqueue, EdgeReportsOnlyNewDataYetCountsEverythingUnread)
{
	queue_pipe q;
	ASSERT_EQ(add(q.kq, static_cast<uintptr_t>(q.fds[0]), EVFILT_READ, EV_ADD | EV_CLEAR), 0);
	ASSERT_EQ(write(q.fds[1], "abc", 3), 3);
	struct kevent ev {};
	ASSERT_EQ(next(q.kq, &ev, 5000), 1);
	EXPECT_EQ(ev.data, 3);
	// Three bytes are still unread, but nothing was written since the last report, so EV_CLEAR
	// keeps the queue quiet.
	EXPECT_EQ(next(q.kq, &ev, 0), 0) << "the same bytes reported twice";
	ASSERT_EQ(write(q.fds[1], "defg", 4), 4);
	ASSERT_EQ(next(q.kq, &ev, 5000), 1);
	EXPECT_EQ(ev.data, 7) << "the count is of every unread byte, not of the new ones";
}

// The data and the end of the pipe come in one report, so a reader that sees EV_EOF still has
// bytes to fetch before it closes the descriptor.
TEST(CompatKqueue, ClosedWriterIsEndOfFile)
{
	queue_pipe q;
	ASSERT_EQ(add(q.kq, static_cast<uintptr_t>(q.fds[0]), EVFILT_READ, EV_ADD | EV_CLEAR), 0);
	ASSERT_EQ(write(q.fds[1], "last", 4), 4);
	close(q.fds[1]);
	// Tells the destructor that this end is closed already; the number could belong to another
	// descriptor by then.
	q.fds[1] = -1;
	struct kevent ev {};
	ASSERT_EQ(next(q.kq, &ev, 5000), 1);
	EXPECT_NE(ev.flags & EV_EOF, 0);
	EXPECT_EQ(ev.data, 4) << "bytes still to read at end of file";
}

TEST(CompatKqueue, AddingTheSameDescriptorAgainChangesHowItIsReported)
{
	queue_pipe q;
	ASSERT_EQ(add(q.kq, static_cast<uintptr_t>(q.fds[0]), EVFILT_READ, EV_ADD | EV_CLEAR), 0);
	ASSERT_EQ(add(q.kq, static_cast<uintptr_t>(q.fds[0]), EVFILT_READ, EV_ADD), 0);
	ASSERT_EQ(write(q.fds[1], "x", 1), 1);
	struct kevent ev {};
	ASSERT_EQ(next(q.kq, &ev, 5000), 1);
	// The byte is neither read nor followed by another, so a second report can come only if the
	// later EV_ADD, without EV_CLEAR, replaced the first registration.
	EXPECT_EQ(next(q.kq, &ev, 5000), 1) << "still edge-triggered after the change to level";
}

TEST(CompatKqueue, WaitLastsAtLeastTheTimeAskedFor)
{
	queue_pipe q;
	ASSERT_EQ(add(q.kq, static_cast<uintptr_t>(q.fds[0]), EVFILT_READ, EV_ADD), 0);
	/* A timeout below a millisecond is rounded up, not down to a wait of nothing. */
	for (long ns : {999999L, 20000000L}) {
		struct timespec before {}, after {};
		// The monotonic clock does not jump when the system time is set, which could otherwise
		// make the wait look too short.
		clock_gettime(CLOCK_MONOTONIC, &before);
		struct timespec timeout = {0, ns};
		struct kevent ev {};
		EXPECT_EQ(kevent(q.kq, nullptr, 0, &ev, 1, &timeout), 0);
		clock_gettime(CLOCK_MONOTONIC, &after);
		// Both fields count, as the nanoseconds may run backwards across a second: from 1.999 s to
		// 2.001 s is 1000000000 - 998000000 = 2000000 ns.
		long long waited = (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
		// Only the lower bound is tested, since a busy machine may wake the process late.
		EXPECT_GE(waited, ns) << "a timeout of " << ns << " ns";
	}
}

struct bad_change {
	const char *name;
	short filter;
	uintptr_t ident; /* UINTPTR_MAX: the pipe's read end */
	unsigned short flags;
	int error;
};

class CompatKqueueChange : public ::testing::TestWithParam<bad_change> {};

TEST_P(CompatKqueueChange, FailsWithItsError)
{
	const bad_change &c = GetParam();
	queue_pipe q;
	// The table is built before the pipe exists, so its rows name the read end by a marker that is
	// replaced here.
	uintptr_t ident = c.ident == UINTPTR_MAX ? static_cast<uintptr_t>(q.fds[0]) : c.ident;
	// Cleared so that a value left by an earlier call cannot pass for the expected error.
	errno = 0;
	EXPECT_EQ(add(q.kq, ident, c.filter, c.flags), -1);
	EXPECT_EQ(errno, c.error) << std::strerror(errno);
}

// Each row is one change that has to be refused. Cut to a 32-bit int, 1 << 40 would be 0, which
// can be an open descriptor, so that row holds only if the range is checked before narrowing. NSIG
// is one above the highest signal number, and 999 relies on no such descriptor being open.
INSTANTIATE_TEST_SUITE_P(
	Changes, CompatKqueueChange,
	::testing::Values(bad_change{"WithoutAdd", EVFILT_READ, UINTPTR_MAX, 0, EINVAL},
			  bad_change{"UnknownFilter", 42, UINTPTR_MAX, EV_ADD, EINVAL},
			  bad_change{"ClosedDescriptor", EVFILT_READ, 999, EV_ADD, EBADF},
			  bad_change{"DescriptorBeyondInt", EVFILT_READ, uintptr_t{1} << 40, EV_ADD, EBADF},
			  bad_change{"SignalZero", EVFILT_SIGNAL, 0, EV_ADD, EINVAL},
			  bad_change{"SignalBeyondTheLast", EVFILT_SIGNAL, NSIG, EV_ADD, EINVAL}),
	harness::by_name());

/* Whether sig is blocked in this process. */
bool blocked(int sig)
{
	sigset_t mask;
	// With no new set given, the mask is only read and SIG_BLOCK has no effect.
	sigprocmask(SIG_BLOCK, nullptr, &mask);
	return sigismember(&mask, sig) == 1;
}

TEST(CompatKqueue, WatchedSignalIsBlockedAndReportedWithItsNumber)
{
	EXPECT_EQ(in_child([] {
		int kq = kqueuex(KQUEUE_CLOEXEC);
		std::string problems = check(add(kq, SIGUSR1, EVFILT_SIGNAL, EV_ADD) == 0, "adding SIGUSR1");
		problems += check(blocked(SIGUSR1), "SIGUSR1 is not blocked");
		/* Delivered with its default action, it would end this child. */
		kill(getpid(), SIGUSR1);
		struct kevent ev {};
		problems += check(next(kq, &ev, 5000) == 1, "no report of SIGUSR1");
		problems += check(ev.filter == EVFILT_SIGNAL && ev.ident == SIGUSR1 && ev.data == 1,
				  "the report is not of one SIGUSR1");
		// Taking the report must also consume the pending signal.
		problems += check(next(kq, &ev, 0) == 0, "a signal reported twice");
		return problems;
	}),
		  "");
}

TEST(CompatKqueue, SignalBetweenTwoQueuesWaitsForTheNext)
{
	EXPECT_EQ(in_child([] {
		int first = kqueuex(KQUEUE_CLOEXEC);
		std::string problems = check(add(first, SIGTERM, EVFILT_SIGNAL, EV_ADD) == 0, "adding SIGTERM");
		problems += check(add(first, SIGHUP, EVFILT_SIGNAL, EV_ADD) == 0, "adding SIGHUP");
		// Closing the queue must leave both signals blocked: their default action would end this
		// child at the kill calls below.
		close(first);
		/* No queue is open: the signals must wait, neither delivered nor lost. */
		kill(getpid(), SIGTERM);
		kill(getpid(), SIGHUP);
		int second = kqueuex(KQUEUE_CLOEXEC);
		problems += check(add(second, SIGTERM, EVFILT_SIGNAL, EV_ADD) == 0, "adding SIGTERM again");
		problems += check(add(second, SIGHUP, EVFILT_SIGNAL, EV_ADD) == 0, "adding SIGHUP again");
		bool term = false, hup = false;
		struct kevent ev {};
		// The two signals may come in either order, so the loop runs until both were seen or 5
		// seconds pass without a report.
		while (next(second, &ev, 5000) == 1) {
			term = term || ev.ident == SIGTERM;
			hup = hup || ev.ident == SIGHUP;
			if (term && hup)
				break;
		}
		problems += check(term, "SIGTERM sent between the queues was lost");
		problems += check(hup, "SIGHUP sent between the queues was lost");
		return problems;
	}),
		  "");
}

TEST(CompatKqueue, SignalsAndOutputComeFromOneWait)
{
	EXPECT_EQ(in_child([] {
		queue_pipe q;
		std::string problems = check(add(q.kq, SIGCHLD, EVFILT_SIGNAL, EV_ADD) == 0, "adding SIGCHLD");
		problems += check(add(q.kq, static_cast<uintptr_t>(q.fds[0]), EVFILT_READ, EV_ADD | EV_CLEAR) == 0,
				  "adding the pipe");
		(void)!write(q.fds[1], "out\n", 4);
		// The default action of SIGCHLD is to be ignored, so it would vanish here if adding it had
		// not blocked it.
		kill(getpid(), SIGCHLD);
		struct kevent events[4] = {};
		struct timespec timeout = {5, 0};
		bool output = false, signal = false;
		// One wait may bring both events or just one of them, hence several rounds. A failed wait
		// gives -1, which skips the inner loop.
		for (int round = 0; round < 4 && !(output && signal); round++) {
			int n = kevent(q.kq, nullptr, 0, events, 4, &timeout);
			for (int i = 0; i < n; i++) {
				output = output || (events[i].filter == EVFILT_READ && events[i].data == 4);
				signal = signal || (events[i].filter == EVFILT_SIGNAL && events[i].ident == SIGCHLD);
			}
		}
		problems += check(output, "the output was not reported");
		problems += check(signal, "SIGCHLD was not reported");
		return problems;
	}),
		  "");
}

/* The SigBlk line of a program that a forked child started, after giving back the queue's mask. */
std::string mask_of_new_program()
{
	int out[2];
	if (pipe(out) == -1)
		return "";
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], STDOUT_FILENO);
		close(out[0]);
		close(out[1]);
		// A signal mask survives both fork and exec, so without this call grep would start with
		// the queue's signals blocked.
		if (unblock_queue_signals() == -1)
			_exit(126);
		// After the exec, /proc/self is grep itself, so the line it prints is the mask the new
		// program really started with.
		char *const argv[] = {const_cast<char *>("grep"), const_cast<char *>("^SigBlk:"),
				      const_cast<char *>("/proc/self/status"), nullptr};
		execvp(argv[0], argv);
		// The exit statuses are not looked at; a child that fails before grep prints shows up as
		// an empty text.
		_exit(127);
	}
	// While this process holds the write end open, the read loop below would never meet end of
	// file.
	close(out[1]);
	std::string text;
	char buf[256];
	ssize_t n = 0;
	while ((n = read(out[0], buf, sizeof buf)) > 0)
		text.append(buf, static_cast<size_t>(n));
	close(out[0]);
	waitpid(pid, nullptr, 0);
	return text;
}

TEST(CompatKqueue, UnblockingGivesANewProgramTheMaskThisProcessStartedWith)
{
	EXPECT_EQ(in_child([] {
		/* What the process was started with: SIGUSR2 blocked, nothing else. */
		sigset_t start;
		sigemptyset(&start);
		sigaddset(&start, SIGUSR2);
		// SIG_SETMASK replaces the whole mask, so whatever the test runner had blocked does not
		// get into the comparison.
		sigprocmask(SIG_SETMASK, &start, nullptr);
		// Taken before this case makes a queue, this is the line that the later one must equal.
		std::string before = mask_of_new_program();
		int kq = kqueuex(KQUEUE_CLOEXEC);
		std::string problems = check(add(kq, SIGHUP, EVFILT_SIGNAL, EV_ADD) == 0, "adding SIGHUP");
		problems += check(add(kq, SIGTERM, EVFILT_SIGNAL, EV_ADD) == 0, "adding SIGTERM");
		problems += check(blocked(SIGHUP) && blocked(SIGTERM), "the watched signals are not blocked");
		std::string after = mask_of_new_program();
		// Two empty texts would be equal, so an empty first one, which means that grep gave
		// nothing, has to count as a failure.
		if (before.empty() || after != before)
			problems += "the new program's mask is \"" + after + "\", not \"" + before + "\"\n";
		return problems;
	}),
		  "");
}

} // namespace
