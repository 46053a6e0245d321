/*
 * The supervisor's own lines on standard error, which never wait: a reader
 * of standard error that has stopped reading must not keep the supervisor
 * from its queue, its signals or its child.
 */
#include "own_lines.h"

#include <cerrno>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

void give_back_caller_stderr(supervisor_state *state)
{
	own_lines_state *own = &state->own_lines;
	/* The child's lines are its own: nothing of the supervisor's output is written from it. */
	own->copy_line = nullptr;
	own->copy_to = nullptr;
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

/* The longest own line that is copied (-v); a longer one is cut, its newline kept. */
constexpr std::size_t OWN_LINE_MAX = 1024;

/*
 * -v: the line as standard error gets it ("name: text", ": reason" for an
 * errno, a newline) handed to the copy hook, however standard error is.
 */
void copy_own_line(const supervisor_state *state, int error, const char *text)
{
	const own_lines_state *own = &state->own_lines;
	if (own->copy_line == nullptr)
		return;
	char line[OWN_LINE_MAX];
	int n = std::snprintf(line, sizeof line, "%s: ", own->program_name);
	if (n < 0)
		return;
	auto len = static_cast<std::size_t>(n);
	int written = len < sizeof line ? std::snprintf(line + len, sizeof line - len, "%s", text) : -1;
	if (written > 0)
		len = std::min(len + static_cast<std::size_t>(written), sizeof line - 1);
	if (error != 0 && len < sizeof line - 1) {
		int reason = std::snprintf(line + len, sizeof line - len, ": %s", std::strerror(error));
		if (reason > 0)
			len = std::min(len + static_cast<std::size_t>(reason), sizeof line - 1);
	}
	len = std::min(len, sizeof line - 1);
	line[len++] = '\n';
	own->copy_line(own->copy_to, line, len);
}

/* The longest text of an own line; a longer one is cut. */
constexpr std::size_t OWN_TEXT_MAX = 512;

/*
 * The line, formatted once: copied under -v, and on standard error, with
 * errno's text (error) after it for with_reason, as warn() and warnx()
 * write it, when standard error takes it now.
 */
void tell(const supervisor_state *state, bool with_reason, int error, const char *text)
{
	if (state->own_lines.copy_line != nullptr)
		copy_own_line(state, with_reason ? error : 0, text);
	if (!stderr_takes_line(state))
		return;
	errno = error;
	if (with_reason)
		warn("%s", text);
	else
		warnx("%s", text);
}

} // namespace

void copy_own_lines(supervisor_state *state, void (*copy)(supervisor_state *, const char *, std::size_t))
{
	state->own_lines.copy_line = copy;
	state->own_lines.copy_to = copy != nullptr ? state : nullptr;
}

void name_own_lines(supervisor_state *state, const char *argv0)
{
	const char *slash = argv0 != nullptr ? std::strrchr(argv0, '/') : nullptr;
	state->own_lines.program_name = slash != nullptr ? slash + 1 : argv0 != nullptr ? argv0 : "tovrin";
}

void own_line(const supervisor_state *state, const char *format, ...) // NOLINT(cert-dcl50-cpp): the interface is warnx()'s
{
	int saved = errno;
	char text[OWN_TEXT_MAX];
	va_list args;
	va_start(args, format);
	// NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above; the analyzer loses it across the other files
	if (std::vsnprintf(text, sizeof text, format, args) < 0)
		text[0] = '\0';
	va_end(args);
	tell(state, false, saved, text);
	errno = saved;
}

void own_line_errno(const supervisor_state *state, const char *format, ...) // NOLINT(cert-dcl50-cpp): the interface is warn()'s
{
	int saved = errno;
	char text[OWN_TEXT_MAX];
	va_list args;
	va_start(args, format);
	// NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above; the analyzer loses it across the other files
	if (std::vsnprintf(text, sizeof text, format, args) < 0)
		text[0] = '\0';
	va_end(args);
	tell(state, true, saved, text);
	errno = saved;
}
