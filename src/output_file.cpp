/*
 * The output file. Its name is opened again on SIGHUP, when whoever owns the
 * directory may have put anything in its place, so each open follows links
 * one at a time and only links that no other user could have planted.
 */
#include "output_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* Links followed for the output file's last component, one after the other, at most. */
constexpr int OUTPUT_LINK_HOPS = 8;

/*
 * The output descriptor that is a duplicate of a socket of the caller, -1
 * when there is none: its status flags are the caller's, so its writes are
 * told one by one not to wait.
 */
int shared_socket_fd = -1;

/*
 * Whom a link in the output file's place may belong to: root or this
 * process's own user. The command's user may own the directory of the file,
 * and could otherwise point the supervisor at any file it can write.
 */
bool trusted_link_owner(uid_t owner)
{
	return owner == 0 || owner == geteuid();
}

void close_keeping_errno(int fd)
{
	int saved = errno;
	close(fd);
	errno = saved;
}

/* The directory part of path, relative to dir, opened to name files in; *name is the last component. */
int open_parent(int dir, const char *path, const char **name)
{
	const char *slash = std::strrchr(path, '/');
	if (slash == nullptr) {
		*name = path;
		return openat(dir, ".", O_SEARCH | O_DIRECTORY | O_CLOEXEC);
	}
	char parent[PATH_MAX];
	std::size_t len = slash == path ? 1 : static_cast<std::size_t>(slash - path);
	if (len >= sizeof parent) {
		errno = ENAMETOOLONG;
		return -1;
	}
	std::memcpy(parent, path, len);
	parent[len] = '\0';
	*name = slash + 1;
	return openat(dir, parent, O_SEARCH | O_DIRECTORY | O_CLOEXEC);
}

/*
 * The socket that the descriptor link name in the directory at at leads to,
 * as a duplicate: a socket cannot be opened by name, so the host's own
 * descriptor names give one as a duplicate of the descriptor. Only a
 * descriptor of this process whose file is the one the link leads to.
 */
int duplicate_named_socket(int at, const char *name)
{
	char *end = nullptr;
	long number = std::strtol(name, &end, 10);
	struct stat named {}, own {};
	if (end == name || *end != '\0' || number < 0 || number > INT_MAX || fstatat(at, name, &named, 0) == -1 ||
	    fstat(static_cast<int>(number), &own) == -1 || !S_ISSOCK(own.st_mode) || own.st_dev != named.st_dev ||
	    own.st_ino != named.st_ino) {
		errno = ENXIO;
		return -1;
	}
	return fcntl(static_cast<int>(number), F_DUPFD_CLOEXEC, 0);
}

/*
 * A descriptor link opened as open(2) opens it: the host takes it to the
 * file itself, of whatever kind, where its text would lead nowhere.
 */
int open_descriptor_link(int at, const char *name, int flags)
{
	int fd = openat(at, name, flags & ~O_NOFOLLOW, 0600);
	if (fd == -1 && errno == ENXIO)
		fd = duplicate_named_socket(at, name);
	return fd;
}

/*
 * The path that the link at path leads to, in buffer; path itself when it
 * is no link any more. Null when it was one of the host's descriptor links,
 * which is opened at once with flags: *opened is its file, or -1 with errno
 * set. Null with *opened -1 and errno set when the link may not or cannot be
 * followed. The link is read through a descriptor of its own, and its
 * directory stays open until it is opened, so the owner checked is the
 * owner of the link used.
 */
const char *follow_trusted_link(int dir, const char *path, char (&buffer)[PATH_MAX], int flags, int *opened)
{
	*opened = -1;
	const char *name = nullptr;
	int at = open_parent(dir, path, &name);
	if (at == -1)
		return nullptr;
	int link = openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
	struct stat st {};
	if (link == -1 || fstat(link, &st) == -1) {
		if (link != -1)
			close_keeping_errno(link);
		close_keeping_errno(at);
		return nullptr;
	}
	if (!S_ISLNK(st.st_mode)) {
		close(link);
		close(at);
		return path;
	}
	if (!trusted_link_owner(st.st_uid)) {
		close(link);
		close(at);
		errno = ELOOP;
		return nullptr;
	}
	if (is_descriptor_link(link)) {
		close(link);
		*opened = open_descriptor_link(at, name, flags);
		close_keeping_errno(at);
		return nullptr;
	}
	char target[PATH_MAX];
	ssize_t n = readlinkat(link, "", target, sizeof target);
	close_keeping_errno(link);
	close_keeping_errno(at);
	if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) {
		if (n != -1)
			errno = ENAMETOOLONG;
		return nullptr;
	}
	/* A relative target is named from the link's own directory. */
	std::size_t prefix = target[0] == '/' ? 0 : static_cast<std::size_t>(name - path);
	if (prefix + static_cast<std::size_t>(n) >= sizeof buffer) {
		errno = ENAMETOOLONG;
		return nullptr;
	}
	std::memmove(buffer, path, prefix);
	std::memcpy(buffer + prefix, target, static_cast<std::size_t>(n));
	buffer[prefix + static_cast<std::size_t>(n)] = '\0';
	return buffer;
}

/*
 * Only what can take appended text: a regular file, a FIFO, a character
 * device, or a socket, which no open by name gives: a duplicate of one of the
 * caller's.
 */
int accepted_output(int fd, bool *socket)
{
	struct stat st {};
	if (fstat(fd, &st) == -1 ||
	    !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode))) {
		close(fd);
		errno = EINVAL;
		return -1;
	}
	*socket = S_ISSOCK(st.st_mode);
	return fd;
}

} // namespace

int open_output_file(const supervisor_state *state, int extra_flags)
{
	int dir = state->start_dir_fd >= 0 ? state->start_dir_fd : AT_FDCWD;
	int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | extra_flags;
	char followed[PATH_MAX];
	const char *path = state->output_file;
	int fd = -1;
	for (int hop = 0;; hop++) {
		fd = openat(dir, path, flags, 0600);
		if (fd != -1 || errno != ELOOP || hop == OUTPUT_LINK_HOPS)
			break;
		path = follow_trusted_link(dir, path, followed, flags, &fd);
		if (path == nullptr)
			break;
	}
	if (fd == -1)
		return -1;
	bool socket = false;
	fd = accepted_output(fd, &socket);
	/* The new descriptor takes the old one's place at once. */
	if (fd != -1)
		shared_socket_fd = socket ? fd : -1;
	return fd;
}

void prepare_output_file(int fd)
{
	if (fd == shared_socket_fd)
		return;
	int flags = fcntl(fd, F_GETFL);
	if (flags != -1)
		fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

ssize_t write_output_file(int fd, const char *data, std::size_t len)
{
	if (fd == shared_socket_fd)
		return send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
	return write(fd, data, len);
}
