/*
 * The caller's wait at start.
 *
 * The caller returns to its own caller only when the command runs: in plain
 * mode the detached process has become it; supervised, the supervisor pid
 * file holds its pid and the first child has become the command, its pid
 * (with -p) in the child pid file. A close-on-exec pipe carries the news:
 * the detached side holds the write end, and the caller reads until the last
 * copy of it closes. Bytes read instead are the message of a start that
 * failed after the detach: the caller prints them and exits 1. So whatever
 * fails reports before it lets the caller go, and a process that fails lets
 * it go only once it has cleaned up (the supervisor removes its pid files).
 *
 * The supervisor learns in the same way whether its first child became the
 * command: the child reports into a close-on-exec pipe of its own, which its
 * exec closes, and the supervisor passes a failure on to the caller. An end
 * of file alone cannot tell an exec from a death (a child killed while it
 * looks up its user closes the pipe too), so the child's last act before
 * its exec is a marker byte: an end of file without it is a child that
 * ended before it got there, and the supervisor tells the caller how it
 * ended. Under -F the supervisor is the one who waits: it hears the first
 * child's failure in the same way, on its own standard error.
 *
 * The caller waits inside the detach itself: a fork handler runs in the
 * parent between the detach's fork and its exit, so no process is added for
 * the wait, and in the detached process the read end is closed at once. The
 * handlers act on the detach's fork alone; the supervisor's forks of its
 * children call what they need by name.
 */
#include "ready.h"

#include "readiness.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <err.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

/* The caller's end: open only in the caller, and only until the detach. */
int caller_read = -1;
/* Where this process reports its start; the last copy closing releases the waiting side. */
int ready_write = -1;
/* The first child's report to the supervisor, between prepare_child_wait and child_became_command. */
int child_read = -1;
int child_write = -1;
/* Between prepare_caller_wait and the detach's fork: the fork handlers act on that fork alone. */
bool detaching = false;
/* -n: the caller writes a newline to it as it returns 0; the detached process closes its copy. */
int caller_notify = -1;
/*
 * With no caller waiting (-F), the supervisor waits for its first child's
 * start itself: the child reports to it as it would to a caller.
 */
bool report_wanted = false;
/* In the supervisor's first child: the report goes to the supervisor, which looks for the marker. */
bool reporting_to_supervisor = false;
/* The first child's report ended without the marker and without a message. */
bool child_report_silent = false;
/* The first child's last byte before its exec; a message is text and never holds it. */
constexpr char EXEC_FOLLOWS = '\0';

void close_descriptor(int *fd)
{
	if (*fd >= 0) {
		close(*fd);
		*fd = -1;
	}
}

/*
 * Copies what arrives until end of file; whether anything arrived. What
 * cannot be written is dropped: the reading goes on to the end all the same.
 * With exec_follows, a marker that leads the stream is taken off and noted.
 */
bool pass_on(int from, int to, bool *exec_follows = nullptr)
{
	bool any = false;
	char chunk[512];
	for (;;) {
		ssize_t n = read(from, chunk, sizeof chunk);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			return any;
		ssize_t start = 0;
		if (exec_follows != nullptr && !any && !*exec_follows && chunk[0] == EXEC_FOLLOWS) {
			*exec_follows = true;
			start = 1;
		}
		any = any || n > start;
		for (ssize_t done = start; done < n;) {
			ssize_t w = write(to, chunk + done, static_cast<size_t>(n - done));
			if (w == -1 && errno == EINTR)
				continue;
			if (w <= 0)
				break;
			done += w;
		}
	}
}

/* In the caller, after the detach's fork. */
void wait_until_ready()
{
	if (!detaching)
		return;
	detaching = false;
	/* Nothing is left to clean up here: a signal may end the wait. */
	signal(SIGHUP, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
	close_descriptor(&ready_write);
	if (pass_on(caller_read, STDERR_FILENO))
		_exit(1);
	if (caller_notify >= 0 && !announce_on(caller_notify))
		warn("notify descriptor");
	close_descriptor(&caller_notify);
}

/* In the detached process: only the caller waits. */
void forget_caller_read()
{
	if (!detaching)
		return;
	detaching = false;
	close_descriptor(&caller_read);
	close_descriptor(&caller_notify);
}

/* From here on this process's messages go to whoever waits for it. */
void point_messages_at_waiter()
{
	if (start_awaited()) {
		int saved = errno;
		(void)dup2(ready_write, STDERR_FILENO);
		errno = saved;
	}
}

} // namespace

bool prepare_caller_wait()
{
	int ends[2] = {-1, -1};
	if (pipe2(ends, O_CLOEXEC) == -1)
		return false;
	caller_read = ends[0];
	ready_write = ends[1];
	detaching = true;
	if (pthread_atfork(nullptr, wait_until_ready, forget_caller_read) != 0) {
		detaching = false;
		close_descriptor(&caller_read);
		close_descriptor(&ready_write);
		errno = ENOMEM;
		return false;
	}
	return true;
}

void release_caller()
{
	close_descriptor(&ready_write);
}

void report_start_failure(const char *format, ...) // NOLINT(cert-dcl50-cpp): the interface is warn()'s
{
	point_messages_at_waiter();
	va_list args;
	va_start(args, format);
	vwarn(format, args);
	va_end(args);
}

void report_start_failurex(const char *format, ...) // NOLINT(cert-dcl50-cpp): the interface is warnx()'s
{
	point_messages_at_waiter();
	va_list args;
	va_start(args, format);
	vwarnx(format, args);
	va_end(args);
}

bool start_awaited()
{
	return ready_write >= 0 && caller_read < 0;
}

void caller_announces_on(int fd)
{
	caller_notify = fd;
}

void want_child_report()
{
	report_wanted = true;
}

bool prepare_child_wait()
{
	if (!start_awaited() && !report_wanted)
		return true;
	int ends[2] = {-1, -1};
	if (pipe2(ends, O_CLOEXEC) == -1)
		return false;
	child_read = ends[0];
	child_write = ends[1];
	return true;
}

void report_start_to_supervisor()
{
	if (child_write < 0)
		return;
	close_descriptor(&ready_write);
	close_descriptor(&child_read);
	ready_write = child_write;
	child_write = -1;
	reporting_to_supervisor = true;
}

void report_exec_follows()
{
	if (!reporting_to_supervisor)
		return;
	int saved = errno;
	/* The supervisor holds the read end and reads only once this process has gone: the byte fits. */
	ssize_t written = write(ready_write, &EXEC_FOLLOWS, 1);
	(void)written;
	errno = saved;
}

void child_report_forked()
{
	close_descriptor(&child_write);
}

int child_report_descriptor()
{
	return child_read;
}

/* Reads to the end: the child has exec'd or ends right after its report. */
bool child_became_command()
{
	if (child_read < 0)
		return true;
	report_wanted = false;
	close_descriptor(&child_write);
	bool exec_follows = false;
	bool failed = pass_on(child_read, ready_write >= 0 ? ready_write : STDERR_FILENO, &exec_follows);
	close_descriptor(&child_read);
	child_report_silent = !failed && !exec_follows;
	return !failed && exec_follows;
}

bool child_ended_without_word()
{
	return child_report_silent;
}
