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
 * exec closes, and the supervisor passes a failure on to the caller.
 *
 * The caller waits inside the detach itself: a fork handler runs in the
 * parent between the detach's fork and its exit, so no process is added for
 * the wait, and in the detached process the read end is closed at once. The
 * handlers act on the detach's fork alone; the supervisor's forks of its
 * children call what they need by name.
 */
#include "ready.h"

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
 * With no caller waiting, the supervisor may still want to know when its
 * first child is the command (to tell its service manager). Such a child
 * reports only a failure, by a mark, its message going where it goes anyway.
 */
bool report_wanted = false;
int failure_mark = -1;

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
 */
bool pass_on(int from, int to)
{
	bool any = false;
	char chunk[512];
	for (;;) {
		ssize_t n = read(from, chunk, sizeof chunk);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			return any;
		any = true;
		for (ssize_t done = 0; done < n;) {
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
	if (caller_notify >= 0 && write(caller_notify, "\n", 1) != 1)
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

/* After the message: the supervisor learns that this child failed before its exec. */
void mark_failure()
{
	if (failure_mark >= 0) {
		int saved = errno;
		(void)write(failure_mark, "!", 1);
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
	mark_failure();
}

void report_start_failurex(const char *format, ...) // NOLINT(cert-dcl50-cpp): the interface is warnx()'s
{
	point_messages_at_waiter();
	va_list args;
	va_start(args, format);
	vwarnx(format, args);
	va_end(args);
	mark_failure();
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
	if (!start_awaited()) {
		close_descriptor(&child_read);
		failure_mark = child_write;
		child_write = -1;
		return;
	}
	close_descriptor(&ready_write);
	close_descriptor(&child_read);
	ready_write = child_write;
	child_write = -1;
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
	bool failed = pass_on(child_read, ready_write);
	close_descriptor(&child_read);
	return !failed;
}
