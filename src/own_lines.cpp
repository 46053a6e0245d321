/*
 * The supervisor's own lines on standard error, which never wait: a reader
 * of standard error that has stopped reading must not keep the supervisor
 * from its queue, its signals or its child.
 */
#include "own_lines.h"

#include <cerrno>
#include <cstdarg>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

void give_back_caller_stderr(supervisor_state *state)
{
	own_lines_state *own = &state->own_lines;
	if (own->caller_stderr < 0)
		return;
	int saved = errno;
	(void)dup2(own->caller_stderr, STDERR_FILENO);
	close(own->caller_stderr);
	own->caller_stderr = -1;
	errno = saved;
}

/*
 * The caller's description keeps its flags, and each child gets it back on
 * descriptor 2. A file never makes a writer wait; a socket cannot be opened
 * again, and there each line first asks for room.
 */
void take_own_stderr(supervisor_state *state)
{
	own_lines_state *own = &state->own_lines;
	struct stat st {};
	int flags = fcntl(STDERR_FILENO, F_GETFL);
	if (own->caller_stderr >= 0 || fstat(STDERR_FILENO, &st) == -1 || flags == -1 ||
	    (flags & O_ACCMODE) == O_RDONLY)
		return;
	if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode))
		return;
	int fd = reopen_descriptor(STDERR_FILENO, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd == -1)
		return;
	own->caller_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
	if (own->caller_stderr == -1 || dup2(fd, STDERR_FILENO) == -1) {
		if (own->caller_stderr != -1)
			close(own->caller_stderr);
		own->caller_stderr = -1;
	}
	close(fd);
}

bool stderr_takes_line(const supervisor_state *state)
{
	if (state->own_lines.caller_stderr >= 0)
		return true;
	int saved = errno;
	struct pollfd room = {STDERR_FILENO, POLLOUT, 0};
	bool takes = poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0 && (room.revents & POLLNVAL) == 0;
	errno = saved;
	return takes;
}

namespace {

/* The line, with errno's text after it for with_reason, as warn() and warnx() write it; errno is kept. */
void tell(const supervisor_state *state, bool with_reason, const char *format, va_list args)
{
	int saved = errno;
	if (!stderr_takes_line(state))
		return;
	errno = saved;
	if (with_reason)
		vwarn(format, args);
	else
		vwarnx(format, args);
	errno = saved;
}

} // namespace

void own_line(const supervisor_state *state, const char *format, ...) // NOLINT(cert-dcl50-cpp): the interface is warnx()'s
{
	va_list args;
	va_start(args, format);
	tell(state, false, format, args);
	va_end(args);
}

void own_line_errno(const supervisor_state *state, const char *format, ...) // NOLINT(cert-dcl50-cpp): the interface is warn()'s
{
	va_list args;
	va_start(args, format);
	tell(state, true, format, args);
	va_end(args);
}
