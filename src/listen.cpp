/*
 * Listening sockets for the children. -B's are made while the caller still
 * waits, as the user that started the program (so a port below 1024 needs
 * no capability of the command's user), at descriptors held for them from
 * the start, right after any that socket activation passed; each child gets
 * them all from 3 up, without close-on-exec, and the variables that say so.
 */
#include "listen.h"

#include "descriptor.h"
#include "options.h"
#include "ready.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int FIRST_LISTEN_FD = 3;

/* The descriptor of -B's i-th socket. */
int listen_fd(const supervisor_state *state, int i)
{
	return FIRST_LISTEN_FD + state->listen.passed + i;
}

/* A decimal number that fills the whole text, from 1 to INT_MAX; 0 for anything else. */
int positive_number(const char *text)
{
	if (text == nullptr || text[0] < '0' || text[0] > '9')
		return 0;
	char *end = nullptr;
	errno = 0;
	long value = std::strtol(text, &end, 10);
	if (errno != 0 || *end != '\0' || value <= 0 || value > INT_MAX)
		return 0;
	return static_cast<int>(value);
}

/* A descriptor that a child gets as a listening socket. */
bool names_a_socket(const supervisor_state *state, int fd)
{
	return fd >= FIRST_LISTEN_FD && fd < FIRST_LISTEN_FD + state->listen.passed + state->listen_address_count;
}

/* The directory a unix socket's name is taken in: the start's, once -c may have left it. */
int directory_of(const supervisor_state *state, const char *path)
{
	return path[0] != '/' && state->start_dir_fd >= 0 ? state->start_dir_fd : AT_FDCWD;
}

/* A socket file this program made, removed only while the name still leads to it. */
void remove_socket_file(const supervisor_state *state, int i)
{
	listen_address address;
	if (!state->listen.file_made[i] || !read_listen_address(state->listen_addresses[i], &address))
		return;
	int dir = directory_of(state, address.path);
	struct stat st {};
	if (fstatat(dir, address.path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
	    st.st_dev == state->listen.file_dev[i] && st.st_ino == state->listen.file_ino[i])
		(void)unlinkat(dir, address.path, 0);
}

/* Nothing of what the start made is left behind: sockets, their files, the pid files. */
[[noreturn]] void listen_failed(supervisor_state *state, int i, const char *reason)
{
	const char *text = state->listen_addresses[i];
	close_listen_sockets(state);
	pidfile_remove(state->child_pidfile_handle);
	state->child_pidfile_handle = nullptr;
	pidfile_remove(state->supervisor_pidfile_handle);
	state->supervisor_pidfile_handle = nullptr;
	errx(7, "cannot listen on %s: %s", text, reason);
}

/* The first of host's addresses that takes the port: IPv4 before IPv6 for a name, as clients try it. */
int bind_tcp(const listen_address &address, const char **reason)
{
	struct addrinfo hints {};
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
	hints.ai_family = address.v6 ? AF_INET6 : AF_INET;
	struct addrinfo *found = nullptr;
	int failure = getaddrinfo(address.host, address.port, &hints, &found);
	if (failure != 0 && !address.v6) {
		hints.ai_family = AF_UNSPEC;
		failure = getaddrinfo(address.host, address.port, &hints, &found);
	}
	if (failure != 0) {
		*reason = failure == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(failure);
		return -1;
	}
	int fd = -1;
	int saved = 0;
	for (const struct addrinfo *at = found; at != nullptr && fd == -1; at = at->ai_next) {
		fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
		if (fd == -1) {
			saved = errno;
			continue;
		}
		/* A port that the last supervisor's connections still hold in TIME_WAIT is taken again. */
		int on = 1;
		(void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
		if (bind(fd, at->ai_addr, at->ai_addrlen) == -1 || listen(fd, SOMAXCONN) == -1) {
			saved = errno;
			close(fd);
			fd = -1;
		}
	}
	freeaddrinfo(found);
	if (fd == -1)
		*reason = std::strerror(saved);
	return fd;
}

/*
 * A socket file that nobody listens on any more, as a supervisor that was
 * killed leaves it: removed, so that the start does not fail on it. A file
 * of another kind, or a socket that takes connections, stays.
 */
bool removed_stale_socket(const struct sockaddr_un &name)
{
	struct stat st {};
	if (lstat(name.sun_path, &st) == -1 || !S_ISSOCK(st.st_mode))
		return false;
	int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (probe == -1)
		return false;
	bool stale = connect(probe, reinterpret_cast<const struct sockaddr *>(&name), sizeof name) == -1 &&
		     errno == ECONNREFUSED;
	close(probe);
	return stale && unlink(name.sun_path) == 0;
}

/* A unix socket whose file the command's user owns, so that the command may remove or change it. */
int bind_unix(supervisor_state *state, int i, const listen_address &address, const char **reason)
{
	struct sockaddr_un name {};
	name.sun_family = AF_UNIX;
	std::size_t len = std::strlen(address.path);
	std::memcpy(name.sun_path, address.path, len);
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd == -1) {
		*reason = std::strerror(errno);
		return -1;
	}
	int bound = bind(fd, reinterpret_cast<const struct sockaddr *>(&name), sizeof name);
	if (bound == -1 && errno == EADDRINUSE && removed_stale_socket(name))
		bound = bind(fd, reinterpret_cast<const struct sockaddr *>(&name), sizeof name);
	if (bound == -1) {
		*reason = std::strerror(errno);
		close(fd);
		return -1;
	}
	struct stat st {};
	if (fstatat(AT_FDCWD, address.path, &st, AT_SYMLINK_NOFOLLOW) == 0) {
		state->listen.file_made[i] = true;
		state->listen.file_dev[i] = st.st_dev;
		state->listen.file_ino[i] = st.st_ino;
	}
	const struct passwd *entry = state->user != nullptr ? getpwnam(state->user) : nullptr;
	if ((entry != nullptr &&
	     fchownat(AT_FDCWD, address.path, entry->pw_uid, entry->pw_gid, AT_SYMLINK_NOFOLLOW) == -1) ||
	    listen(fd, SOMAXCONN) == -1) {
		*reason = std::strerror(errno);
		close(fd);
		return -1;
	}
	return fd;
}

/* text with each ':' as '_': LISTEN_FDNAMES separates its names by colons. */
bool append_name(char *names, std::size_t size, std::size_t *used, std::string_view text)
{
	if (*used + 1 + text.size() >= size)
		return false;
	if (*used > 0)
		names[(*used)++] = ':';
	for (char c : text)
		names[(*used)++] = c == ':' ? '_' : c;
	names[*used] = '\0';
	return true;
}

/* The passed sockets' names as the manager gave them ("unknown" each, without), then -B's addresses. */
bool format_names(const supervisor_state *state, char *names, std::size_t size)
{
	std::size_t used = 0;
	names[0] = '\0';
	const char *given = getenv("LISTEN_FDNAMES");
	if (state->listen.passed > 0 && given != nullptr && given[0] != '\0') {
		std::size_t len = std::strlen(given);
		if (len >= size)
			return false;
		std::memcpy(names, given, len + 1);
		used = len;
	} else {
		for (int i = 0; i < state->listen.passed; i++)
			if (!append_name(names, size, &used, "unknown"))
				return false;
	}
	for (int i = 0; i < state->listen.made; i++)
		if (!append_name(names, size, &used, state->listen_addresses[i]))
			return false;
	return true;
}

bool set_number(const char *variable, long value)
{
	char text[24];
	std::snprintf(text, sizeof text, "%ld", value);
	return setenv(variable, text, 1) == 0;
}

} // namespace

void take_passed_sockets(supervisor_state *state)
{
	int owner = positive_number(getenv("LISTEN_PID"));
	int count = positive_number(getenv("LISTEN_FDS"));
	long limit = sysconf(_SC_OPEN_MAX);
	if (owner == getpid() && count > 0 && (limit <= 0 || count < limit - FIRST_LISTEN_FD - LISTEN_MAX))
		state->listen.passed = count;
	for (int fd : {state->ready_mode == READY_FD ? state->ready_fd : -1, state->notify_fd}) {
		if (names_a_socket(state, fd))
			errx(6, "descriptor %d is a passed socket", fd);
	}
}

int first_unpassed_descriptor(const supervisor_state *state)
{
	return FIRST_LISTEN_FD + state->listen.passed;
}

void reserve_listen_descriptors(const supervisor_state *state)
{
	for (int i = 0; i < state->listen_address_count; i++)
		reserve_descriptor(listen_fd(state, i));
}

bool listen_names_relative_file(const supervisor_state *state)
{
	for (int i = 0; i < state->listen_address_count; i++) {
		listen_address address;
		if (read_listen_address(state->listen_addresses[i], &address) && address.unix_socket &&
		    address.path[0] != '/')
			return true;
	}
	return false;
}

void open_listen_sockets(supervisor_state *state)
{
	for (int i = 0; i < state->listen_address_count; i++) {
		listen_address address;
		const char *reason = "invalid listen address";
		if (!read_listen_address(state->listen_addresses[i], &address))
			listen_failed(state, i, reason);
		int fd = address.unix_socket ? bind_unix(state, i, address, &reason) : bind_tcp(address, &reason);
		if (fd == -1)
			listen_failed(state, i, reason);
		/* Over the placeholder; close-on-exec in the supervisor, each child takes it off its copy. */
		if (dup3(fd, listen_fd(state, i), O_CLOEXEC) == -1) {
			reason = std::strerror(errno);
			close(fd);
			listen_failed(state, i, reason);
		}
		close(fd);
		state->listen.made = i + 1;
	}
}

void hand_listen_sockets(supervisor_state *state)
{
	int total = state->listen.passed + state->listen.made;
	/* A LISTEN_PID that named another process is left as it was, and so are its fellows. */
	if (total == 0)
		return;
	for (int fd = FIRST_LISTEN_FD; fd < FIRST_LISTEN_FD + total; fd++)
		(void)fcntl(fd, F_SETFD, 0);
	bool done = set_number("LISTEN_PID", static_cast<long>(getpid()));
	if (state->listen.made > 0) {
		char names[4096];
		done = done && set_number("LISTEN_FDS", total) && format_names(state, names, sizeof names) &&
		       setenv("LISTEN_FDNAMES", names, 1) == 0;
	}
	if (!done) {
		report_start_failurex(state, "cannot pass the listening sockets");
		exit(1);
	}
}

void close_listen_sockets(supervisor_state *state)
{
	for (int i = 0; i < state->listen.made; i++)
		close(listen_fd(state, i));
	for (int i = 0; i < state->listen_address_count; i++) {
		remove_socket_file(state, i);
		state->listen.file_made[i] = false;
	}
	state->listen.made = 0;
}
