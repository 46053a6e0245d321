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

#include "announce.h"
#include "descriptor.h"
#include "own_lines.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <err.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

/*
 * The fork handlers of the detach take no arguments: the record's wait is
 * reached through this pointer, set just before the detach's fork.
 */
constinit start_wait *detach_wait = nullptr;
/* The first child's last byte before its exec; a message is text and never holds it. */
constexpr char EXEC_FOLLOWS = '\0';

/* Writes all of text that to takes; what it cannot take is dropped. */
void copy_out(int to, const char *text, size_t size)
{
	for (size_t done = 0; done < size;) {
		ssize_t w = write(to, text + done, size - done);
		if (w == -1 && errno == EINTR)
			continue;
		if (w <= 0)
			return;
		done += static_cast<size_t>(w);
	}
}

/* Copies what arrives until end of file; whether anything arrived. */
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
		copy_out(to, chunk, static_cast<size_t>(n));
	}
}

/* In the caller, after the detach's fork. */
void wait_until_ready()
{
	start_wait *wait = detach_wait;
	if (wait == nullptr || !wait->detaching)
		return;
	wait->detaching = false;
	/* Nothing is left to clean up here: a signal may end the wait. */
	signal(SIGHUP, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
	close_descriptor(&wait->ready_write);
	if (pass_on(wait->caller_read, STDERR_FILENO))
		_exit(1);
	if (wait->caller_notify >= 0 && !announce_on(wait->caller_notify))
		warn("notify descriptor");
	close_descriptor(&wait->caller_notify);
}

/* In the detached process: only the caller waits. */
void forget_caller_read()
{
	start_wait *wait = detach_wait;
	if (wait == nullptr || !wait->detaching)
		return;
	wait->detaching = false;
	detach_wait = nullptr;
	close_descriptor(&wait->caller_read);
	close_descriptor(&wait->caller_notify);
}

bool awaited(const start_wait *wait)
{
	return wait->ready_write >= 0 && wait->caller_read < 0;
}

/* From here on this process's messages go to whoever waits for it. */
void point_messages_at_waiter(const supervisor_state *state)
{
	if (awaited(&state->start)) {
		int saved = errno;
		(void)dup2(state->start.ready_write, STDERR_FILENO);
		errno = saved;
	}
}

} // namespace

bool prepare_caller_wait(supervisor_state *state)
{
	start_wait *wait = &state->start;
	int ends[2] = {-1, -1};
	if (pipe2(ends, O_CLOEXEC) == -1)
		return false;
	wait->caller_read = ends[0];
	wait->ready_write = ends[1];
	wait->detaching = true;
	detach_wait = wait;
	if (pthread_atfork(nullptr, wait_until_ready, forget_caller_read) != 0) {
		wait->detaching = false;
		detach_wait = nullptr;
		close_descriptor(&wait->caller_read);
		close_descriptor(&wait->ready_write);
		errno = ENOMEM;
		return false;
	}
	return true;
}

void release_caller(supervisor_state *state)
{
	close_descriptor(&state->start.ready_write);
}

void report_start_failure(const supervisor_state *state, const char *format, ...) // NOLINT(cert-dcl50-cpp): the interface is warn()'s
{
	point_messages_at_waiter(state);
	if (!awaited(&state->start) && !stderr_takes_line(state))
		return;
	va_list args;
	va_start(args, format);
	vwarn(format, args);
	va_end(args);
}

void report_start_failurex(const supervisor_state *state, const char *format, ...) // NOLINT(cert-dcl50-cpp): the interface is warnx()'s
{
	point_messages_at_waiter(state);
	if (!awaited(&state->start) && !stderr_takes_line(state))
		return;
	va_list args;
	va_start(args, format);
	vwarnx(format, args);
	va_end(args);
}

bool start_awaited(const supervisor_state *state)
{
	return awaited(&state->start);
}

void caller_announces_on(supervisor_state *state, int fd)
{
	state->start.caller_notify = fd;
}

void want_child_report(supervisor_state *state)
{
	state->start.report_wanted = true;
}

bool prepare_child_wait(supervisor_state *state)
{
	start_wait *wait = &state->start;
	if (!awaited(wait) && !wait->report_wanted)
		return true;
	int ends[2] = {-1, -1};
	if (pipe2(ends, O_CLOEXEC) == -1)
		return false;
	wait->child_read = ends[0];
	wait->child_write = ends[1];
	wait->child_marker_seen = false;
	wait->child_wrote = false;
	/* The marker comes just before the exec closes the pipe: a child stopped in between must not hold the supervisor. */
	if (fcntl(wait->child_read, F_SETFL, O_NONBLOCK) == -1) {
		close_descriptor(&wait->child_read);
		close_descriptor(&wait->child_write);
		return false;
	}
	return true;
}

void report_start_to_supervisor(supervisor_state *state)
{
	start_wait *wait = &state->start;
	if (wait->child_write < 0)
		return;
	close_descriptor(&wait->ready_write);
	close_descriptor(&wait->child_read);
	wait->ready_write = wait->child_write;
	wait->child_write = -1;
	wait->reporting_to_supervisor = true;
}

void report_exec_follows(const supervisor_state *state)
{
	if (!state->start.reporting_to_supervisor)
		return;
	int saved = errno;
	/* The supervisor holds the read end and reads only once this process has gone: the byte fits. */
	ssize_t written = write(state->start.ready_write, &EXEC_FOLLOWS, 1);
	(void)written;
	errno = saved;
}

void child_report_forked(supervisor_state *state)
{
	close_descriptor(&state->start.child_write);
}

int child_report_descriptor(const supervisor_state *state)
{
	return state->start.child_read;
}

/*
 * A message goes to the caller; under -F to the supervisor's own standard
 * error, which never waits: what it does not take now is dropped.
 */
void pass_on_report(const supervisor_state *state, const char *text, size_t size)
{
	if (state->start.ready_write >= 0)
		copy_out(state->start.ready_write, text, size);
	else if (stderr_takes_line(state))
		copy_out(STDERR_FILENO, text, size);
}

bool child_report_ended(supervisor_state *state, bool child_gone)
{
	start_wait *wait = &state->start;
	if (wait->child_read < 0)
		return true;
	char chunk[512];
	for (;;) {
		ssize_t n = read(wait->child_read, chunk, sizeof chunk);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1 && errno == EAGAIN)
			return child_gone;
		if (n <= 0)
			return true;
		size_t start = 0;
		if (!wait->child_marker_seen && !wait->child_wrote && chunk[0] == EXEC_FOLLOWS) {
			wait->child_marker_seen = true;
			start = 1;
		}
		wait->child_wrote = wait->child_wrote || static_cast<size_t>(n) > start;
		pass_on_report(state, chunk + start, static_cast<size_t>(n) - start);
	}
}

bool child_became_command(supervisor_state *state)
{
	start_wait *wait = &state->start;
	if (wait->child_read < 0)
		return true;
	wait->report_wanted = false;
	close_descriptor(&wait->child_write);
	close_descriptor(&wait->child_read);
	wait->child_report_silent = !wait->child_wrote && !wait->child_marker_seen;
	return !wait->child_wrote && wait->child_marker_seen;
}

bool child_ended_without_word(const supervisor_state *state)
{
	return state->start.child_report_silent;
}
