/*
 * Readiness: the children's reports and the program's own announcement.
 *
 * Under fd:N each child gets a pipe's write end as its descriptor N; the
 * number is taken at start-up by a placeholder, so that nothing the program
 * opens later (pid files, the start report) lands on it and is lost to the
 * child's dup2. Under notify one datagram socket serves the whole run; its
 * name is in no file system, so nothing can be planted in its place or left
 * behind, and any local process may send to it: every datagram is checked
 * for its sender, as the kernel vouches for it, and only the child, or under
 * -g its group, counts.
 */
#include "readiness.h"

#include "announce.h"
#include "descriptor.h"
#include "own_lines.h"
#include "ready.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr std::string_view READY_LINE = "READY=1";
constexpr std::string_view EXTEND_FIELD = "EXTEND_TIMEOUT_USEC=";
constexpr std::string_view WATCHDOG_LINE = "WATCHDOG=1";
constexpr std::string_view TRIGGER_LINE = "WATCHDOG=trigger";
constexpr std::string_view PERIOD_FIELD = "WATCHDOG_USEC=";
constexpr std::string_view STATUS_FIELD = "STATUS=";
constexpr std::string_view STOPPING_LINE = "STOPPING=1";

/* The status file keeps this much of the child's STATUS=. */
constexpr std::size_t SERVICE_STATUS_MAX = sizeof ready_channel{}.service_status - 1;

/* -n: the descriptor, off the number a child's readiness needs, and kept from the commands. */
int take_notify_descriptor(const supervisor_state *state)
{
	int fd = state->notify_fd;
	if (fd == state->ready_fd) {
		fd = fcntl(state->notify_fd, F_DUPFD_CLOEXEC, 3);
		if (fd == -1)
			err(1, "fcntl");
	} else if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
		err(1, "fcntl");
	}
	return fd;
}

/* The manager's socket as sd_notify names it: a path, or @ for an abstract name; silently none otherwise. */
void take_manager_socket(ready_channel *ready)
{
	const char *name = getenv("NOTIFY_SOCKET");
	if (name == nullptr)
		return;
	size_t length = std::strlen(name);
	if ((name[0] == '/' || name[0] == '@') && length >= 2 && length < sizeof ready->manager_address.sun_path) {
		ready->manager_address.sun_family = AF_UNIX;
		std::memcpy(ready->manager_address.sun_path, name, length);
		if (name[0] == '@')
			ready->manager_address.sun_path[0] = '\0';
		ready->manager_length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length);
	}
	unsetenv("NOTIFY_SOCKET");
}

/* Up to 18 decimal digits and nothing else, as the protocol writes its microseconds; -1 otherwise. */
long long protocol_number(std::string_view digits)
{
	if (digits.empty() || digits.size() > 18)
		return -1;
	long long value = 0;
	for (char c : digits) {
		if (c < '0' || c > '9')
			return -1;
		value = value * 10 + (c - '0');
	}
	return value;
}

/*
 * The manager's watchdog is for the supervisor when WATCHDOG_PID names it or
 * is not given; either way the commands never see it: theirs is -A's.
 */
void take_manager_watchdog(ready_channel *ready)
{
	const char *period = getenv("WATCHDOG_USEC");
	const char *pid = getenv("WATCHDOG_PID");
	long long usecs = period != nullptr ? protocol_number(period) : -1;
	bool ours = pid == nullptr || protocol_number(pid) == static_cast<long long>(getpid());
	if (usecs > 0 && ours)
		ready->manager_watchdog_usecs = usecs;
	unsetenv("WATCHDOG_USEC");
	unsetenv("WATCHDOG_PID");
}

/* One datagram to the manager, now or never: a manager whose socket is full is not waited for. */
void send_to_manager(supervisor_state *state, std::string_view text)
{
	ready_channel *ready = &state->ready;
	if (ready->manager_length == 0)
		return;
	if (ready->manager_sender < 0)
		ready->manager_sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	bool sent = ready->manager_sender >= 0 &&
		    sendto(ready->manager_sender, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
			   reinterpret_cast<const struct sockaddr *>(&ready->manager_address), ready->manager_length) != -1;
	/* A manager that stays away is told of once, until a send reaches it again. */
	if (!sent && !ready->manager_failing)
		own_line_errno(state, "NOTIFY_SOCKET");
	ready->manager_failing = !sent;
}

/* STATUS=: the first line, cut where it fits without splitting a character, with a '?' for each control character. */
void keep_service_status(ready_channel *ready, std::string_view text)
{
	std::size_t len = std::min(text.size(), SERVICE_STATUS_MAX);
	/* A multibyte character that the cut would split goes whole. */
	if (len < text.size()) {
		std::size_t start = len;
		while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
			start--;
		if (start < len && (static_cast<unsigned char>(text[start]) & 0xc0) == 0xc0)
			len = start;
	}
	for (std::size_t i = 0; i < len; i++) {
		auto c = static_cast<unsigned char>(text[i]);
		ready->service_status[i] = c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
	}
	ready->service_status[len] = '\0';
	ready->service_status_count++;
}

/* The command's user needs no access of its own: a name in no file system has no permissions. */
int open_notify_socket(ready_channel *ready)
{
	int fd = open_abstract_datagram_socket("tovrin", ready->socket_name, sizeof ready->socket_name);
	if (fd >= 0 && want_sender_credentials(fd) == -1) {
		int saved = errno;
		close(fd);
		ready->socket_name[0] = '\0';
		errno = saved;
		return -1;
	}
	return fd;
}

int open_ready_pipe(ready_channel *ready)
{
	int ends[2] = {-1, -1};
	if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == -1)
		return -1;
	/* Only the read end is the supervisor's to wait on; the child's writes may block. */
	int flags = fcntl(ends[1], F_GETFL);
	if (flags != -1)
		(void)fcntl(ends[1], F_SETFL, flags & ~O_NONBLOCK);
	ready->child_end = ends[1];
	return ends[0];
}

/* Parents looked at, at most, on the way from a sender up to the child. */
constexpr int ANCESTRY_HOPS = 64;

/* Whether the child started pid, or one of the processes it started did, and so on. */
bool descends_from_child(const supervisor_state *state, pid_t pid)
{
	for (int hop = 0; hop < ANCESTRY_HOPS && pid > 1 && pid != getpid(); hop++) {
		pid = process_parent(pid);
		if (pid == state->run.child_pid)
			return true;
	}
	return false;
}

/* Whether sender is the child, one of its descendants, or under -g one of its group. */
bool from_child(const supervisor_state *state, pid_t sender)
{
	/* The child's last datagrams may be read only once it has been reaped: they are still its own. */
	if (state->run.child_pid <= 0)
		return sender > 0 && sender == state->run.ended_child;
	if (sender <= 0)
		return false;
	if (sender == state->run.child_pid)
		return true;
	if (state->process_group && getpgid(sender) == state->run.group)
		return true;
	return descends_from_child(state, sender);
}

/* A datagram that does not count is said once for each sender in turn, so that a stray one is no mystery. */
void drop_foreign_datagram(supervisor_state *state, pid_t sender)
{
	if (sender == state->run.foreign_sender)
		return;
	state->run.foreign_sender = sender;
	own_line(state, "notify socket: datagram from process %d ignored: not the command or a process it started",
		 static_cast<int>(sender));
}

/*
 * One datagram's fields, a line each: READY=1, EXTEND_TIMEOUT_USEC=n, the
 * watchdog's WATCHDOG=1, WATCHDOG=trigger and WATCHDOG_USEC=n, and STATUS=,
 * which goes on to the manager too; the rest is ignored.
 */
bool read_fields(supervisor_state *state, std::string_view text, long long *extend_usecs)
{
	ready_channel *ready_state = &state->ready;
	bool ready = false;
	while (!text.empty()) {
		size_t end = text.find('\n');
		std::string_view field = text_part(text, 0, end);
		text = end == std::string_view::npos ? std::string_view{} : text_part(text, end + 1);
		if (field == READY_LINE)
			ready = true;
		else if (field == WATCHDOG_LINE)
			ready_state->watchdog_pinged = true;
		else if (field == TRIGGER_LINE)
			ready_state->watchdog_triggered = true;
		if (field.starts_with(EXTEND_FIELD)) {
			long long usecs = protocol_number(text_part(field, EXTEND_FIELD.size()));
			if (usecs >= 0)
				*extend_usecs = usecs;
		}
		if (field.starts_with(PERIOD_FIELD)) {
			long long usecs = protocol_number(text_part(field, PERIOD_FIELD.size()));
			if (usecs > 0)
				ready_state->watchdog_period_asked = usecs;
		}
		if (field.starts_with(STATUS_FIELD)) {
			keep_service_status(ready_state, text_part(field, STATUS_FIELD.size()));
			send_to_manager(state, field);
		}
	}
	return ready;
}

ready_news read_datagrams(supervisor_state *state, int fd, long long *extend_usecs)
{
	ready_news news = READY_NEWS_NONE;
	char datagram[4096];
	for (;;) {
		pid_t sender = 0;
		ssize_t n = receive_with_sender(fd, datagram, sizeof datagram, &sender);
		if (n == -1 && errno == EINTR)
			continue;
		if (n < 0)
			return news;
		if (!from_child(state, sender))
			drop_foreign_datagram(state, sender);
		else if (read_fields(state, std::string_view(datagram, static_cast<size_t>(n)), extend_usecs))
			news = READY_NEWS_READY;
	}
}

/* fd:N: the first newline makes the child ready; what comes before it means nothing. */
ready_news read_pipe(int fd)
{
	char chunk[512];
	for (;;) {
		ssize_t n = read(fd, chunk, sizeof chunk);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == 0)
			return READY_NEWS_CLOSED;
		if (n < 0)
			return READY_NEWS_NONE;
		if (std::memchr(chunk, '\n', static_cast<size_t>(n)) != nullptr)
			return READY_NEWS_READY;
	}
}

} // namespace

void prepare_readiness(supervisor_state *state)
{
	int notify = -1;
	if (state->notify_fd >= 0)
		notify = take_notify_descriptor(state);
	if (state->ready_mode == READY_FD)
		reserve_descriptor(state->ready_fd);
	if (!state->foreground) {
		if (notify >= 0)
			caller_announces_on(state, notify);
		return;
	}
	ready_channel *ready = &state->ready;
	ready->manager_fd = notify;
	take_manager_socket(ready);
	take_manager_watchdog(ready);
	/* Without a readiness report of its own, the first child is ready once it is the command. */
	if (state->ready_mode == READY_NONE && (ready->manager_fd >= 0 || ready->manager_length > 0))
		want_child_report(state);
}

int open_ready_channel(supervisor_state *state)
{
	if (state->ready_mode == READY_NOTIFY)
		return state->ready.read >= 0 ? state->ready.read : open_notify_socket(&state->ready);
	return open_ready_pipe(&state->ready);
}

void hand_ready_channel_to_child(supervisor_state *state)
{
	ready_channel *ready = &state->ready;
	if (state->ready_mode == READY_NOTIFY && setenv("NOTIFY_SOCKET", ready->socket_name, 1) == -1) {
		report_start_failure(state, "setenv");
		exit(1);
	}
	/* -A: the watchdog is this process's own, which only it can name once forked. */
	if (state->ready_mode == READY_NOTIFY && state->watchdog_usecs > 0) {
		char period[24];
		char pid[24];
		std::snprintf(period, sizeof period, "%lld", state->watchdog_usecs);
		std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
		if (setenv("WATCHDOG_USEC", period, 1) == -1 || setenv("WATCHDOG_PID", pid, 1) == -1) {
			report_start_failure(state, "setenv");
			exit(1);
		}
	}
	if (state->ready_mode != READY_FD)
		return;
	/* dup2 gives the copy without close-on-exec; the placeholder at N goes. */
	if (dup2(ready->child_end, state->ready_fd) == -1) {
		report_start_failure(state, "dup2");
		exit(1);
	}
	close_descriptor(&ready->child_end);
}

void ready_channel_forked(supervisor_state *state)
{
	close_descriptor(&state->ready.child_end);
}

ready_news read_ready_reports(supervisor_state *state, long long *extend_usecs)
{
	*extend_usecs = -1;
	state->ready.watchdog_pinged = state->ready.watchdog_triggered = false;
	state->ready.watchdog_period_asked = -1;
	int fd = state->ready.read;
	return state->ready_mode == READY_NOTIFY ? read_datagrams(state, fd, extend_usecs) : read_pipe(fd);
}

void announce_ready(supervisor_state *state)
{
	ready_channel *ready = &state->ready;
	if (ready->manager_fd >= 0) {
		if (!announce_on(ready->manager_fd))
			own_line_errno(state, "notify descriptor");
		close_descriptor(&ready->manager_fd);
	}
	send_to_manager(state, READY_LINE);
}

long long manager_ping_usecs(const supervisor_state *state)
{
	return state->ready.manager_length > 0 ? state->ready.manager_watchdog_usecs / 2 : 0;
}

void ping_manager(supervisor_state *state)
{
	send_to_manager(state, WATCHDOG_LINE);
}

void announce_stopping(supervisor_state *state)
{
	if (state->ready.stopping_told)
		return;
	state->ready.stopping_told = true;
	send_to_manager(state, STOPPING_LINE);
}
