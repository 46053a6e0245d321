/*
 * Locked pid files. The lock is an flock on the open file, so it belongs to
 * the open file description: it survives a fork and the exit of the process
 * that took it, and every process holding the descriptor shares it.
 *
 * Between taking that lock and emptying the file, the file still holds what
 * an earlier holder left there. That stretch is guarded by a record lock,
 * which lasts only as long as the call: whoever finds the file locked reads
 * it only under the record lock too, so what it reads is empty or written by
 * the present holder, never the leftover. Neither lock is waited for: a
 * record lock that another program keeps on the file (its own way of locking
 * a pid file) makes the file held, by the process that the host names.
 */
#include "compat.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct pidfh {
	bool used = false;
	int fd = -1;
	int dir_fd = -1;   /* the file's directory, so a later chdir does not matter */
	dev_t dev = 0;
	ino_t ino = 0;
	char name[NAME_MAX + 1] = {};
};

namespace {

constexpr int HANDLE_COUNT = 4;
constinit pidfh handles[HANDLE_COUNT];

constexpr int OPEN_ATTEMPTS = 50;
/* A holder that was starved of the processor may take seconds to write its pid. */
constexpr int HOLDER_READ_ATTEMPTS = 1000;
constexpr long HOLDER_READ_PAUSE_NS = 5L * 1000 * 1000;
/* Another start holds the record lock for a moment; one held for a second is another program's. */
constexpr int RECORD_LOCK_ATTEMPTS = 1000;
constexpr long RECORD_LOCK_PAUSE_NS = 1000L * 1000;

pidfh *take_handle()
{
	pidfh *end = handles + HANDLE_COUNT;
	pidfh *h = std::find_if(handles, end, [](const pidfh &candidate) { return !candidate.used; });
	if (h == end)
		return nullptr;
	*h = pidfh{};
	h->used = true;
	return h;
}

void release_handle(pidfh *h)
{
	int saved = errno;
	if (h->fd != -1)
		close(h->fd);
	if (h->dir_fd != -1)
		close(h->dir_fd);
	*h = pidfh{};
	errno = saved;
}

/* Splits path into its directory, opened, and its last component. */
bool open_directory(const char *path, pidfh *h)
{
	const char *slash = std::strrchr(path, '/');
	const char *base = slash == nullptr ? path : slash + 1;
	size_t base_len = std::strlen(base);
	if (base_len == 0) {
		errno = path[0] == '\0' ? ENOENT : EISDIR;
		return false;
	}
	if (base_len > NAME_MAX) {
		errno = ENAMETOOLONG;
		return false;
	}
	std::memcpy(h->name, base, base_len + 1);

	char dir[PATH_MAX];
	if (slash == nullptr) {
		dir[0] = '.';
		dir[1] = '\0';
	} else {
		size_t dir_len = slash == path ? 1 : static_cast<size_t>(slash - path);
		if (dir_len >= sizeof dir) {
			errno = ENAMETOOLONG;
			return false;
		}
		std::memcpy(dir, path, dir_len);
		dir[dir_len] = '\0';
	}
	h->dir_fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
	return h->dir_fd != -1;
}

/* True when the name still leads to the file we hold open. */
bool name_is_ours(const pidfh *h)
{
	struct stat st {};
	return fstatat(h->dir_fd, h->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == h->dev &&
	       st.st_ino == h->ino;
}

/* True when another handle of this process holds the same file: nobody else will write it. */
bool held_here(const pidfh *h)
{
	const pidfh *begin = handles;
	return std::any_of(begin, begin + HANDLE_COUNT, [h](const pidfh &other) {
		return &other != h && other.used && other.fd != -1 && other.dev == h->dev && other.ino == h->ino;
	});
}

/* Reads the pid that the holder wrote: a decimal number and a newline. */
bool parse_pid(int fd, pid_t *pid)
{
	char text[32];
	ssize_t n = pread(fd, text, sizeof text - 1, 0);
	if (n <= 0)
		return false;
	long value = 0;
	for (ssize_t i = 0; i < n; i++) {
		if (text[i] == '\n') {
			if (i == 0)
				return false;
			*pid = static_cast<pid_t>(value);
			return true;
		}
		if (text[i] < '0' || text[i] > '9')
			return false;
		int digit = text[i] - '0';
		if (value > (INT_MAX - digit) / 10)
			return false;
		value = value * 10 + digit;
	}
	return false;
}

/* The record lock over the whole file, tried once: 1 taken, 0 the file system has none, -1 held. */
int try_lock_records(int fd, short type)
{
	struct flock region {};
	region.l_type = type;
	region.l_whence = SEEK_SET;
	while (fcntl(fd, F_SETLK, &region) == -1) {
		if (errno == EAGAIN || errno == EACCES)
			return -1;
		if (errno != EINTR)
			return 0;
	}
	return 1;
}

/* Who holds a record lock that keeps us from the lock of that type; -1 when nobody does now. */
pid_t record_lock_holder(int fd, short type)
{
	struct flock region {};
	region.l_type = type;
	region.l_whence = SEEK_SET;
	if (fcntl(fd, F_GETLK, &region) == -1 || region.l_type == F_UNLCK)
		return -1;
	return region.l_pid;
}

/*
 * The record lock, never waited for: another start holds it only for a
 * moment, so a conflict is tried again briefly; one that lasts is another
 * program's lock on the file (a common way to lock a pid file), and then
 * *holder names that program. 1 taken, 0 the file system has none, -1 held.
 */
int lock_records(int fd, short type, pid_t *holder)
{
	for (int attempt = 0; attempt < RECORD_LOCK_ATTEMPTS; attempt++) {
		int result = try_lock_records(fd, type);
		if (result != -1)
			return result;
		struct timespec pause = {0, RECORD_LOCK_PAUSE_NS};
		nanosleep(&pause, nullptr);
	}
	*holder = record_lock_holder(fd, type);
	errno = EAGAIN;
	return -1;
}

void unlock_records(int fd)
{
	int saved = errno;
	struct flock region {};
	region.l_type = F_UNLCK;
	region.l_whence = SEEK_SET;
	(void)fcntl(fd, F_SETLK, &region);
	errno = saved;
}

/*
 * Whether the file holds a pid, read while no new holder is emptying it:
 * 1 read, 0 not (yet), -1 another program's record lock keeps the file,
 * its holder in *pid.
 */
int parse_holder_pid(int fd, pid_t *pid)
{
	pid_t record_holder = -1;
	int locked = lock_records(fd, F_RDLCK, &record_holder);
	if (locked == -1) {
		*pid = record_holder;
		return -1;
	}
	bool parsed = parse_pid(fd, pid);
	if (locked == 1)
		unlock_records(fd);
	return parsed ? 1 : 0;
}

/* The holder may have locked the file and not yet written it: wait for it briefly. */
pid_t read_holder(int fd)
{
	for (int attempt = 0; attempt < HOLDER_READ_ATTEMPTS; attempt++) {
		pid_t pid = -1;
		if (parse_holder_pid(fd, &pid) != 0)
			return pid;
		struct timespec pause = {0, HOLDER_READ_PAUSE_NS};
		nanosleep(&pause, nullptr);
	}
	return -1;
}

/*
 * One attempt: 1 locked and ours, 0 the name moved on meanwhile, -1 failure.
 * A final symbolic link is not followed and only a regular file is taken:
 * what is locked here is later truncated and removed.
 */
int try_lock(pidfh *h, mode_t mode, pid_t *pidptr)
{
	h->fd = openat(h->dir_fd, h->name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
		       mode);
	if (h->fd == -1)
		return -1;
	struct stat st {};
	if (fstat(h->fd, &st) == -1)
		return -1;
	if (!S_ISREG(st.st_mode)) {
		errno = EINVAL;
		return -1;
	}
	h->dev = st.st_dev;
	h->ino = st.st_ino;
	pid_t record_holder = -1;
	int records_locked = lock_records(h->fd, F_WRLCK, &record_holder);
	if (records_locked == -1) {
		if (pidptr != nullptr)
			*pidptr = record_holder;
		errno = EEXIST;
		return -1;
	}
	if (flock(h->fd, LOCK_EX | LOCK_NB) == -1) {
		if (records_locked == 1)
			unlock_records(h->fd);
		if (errno == EWOULDBLOCK) {
			if (pidptr != nullptr)
				*pidptr = held_here(h) ? -1 : read_holder(h->fd);
			errno = EEXIST;
		}
		return -1;
	}
	/* The holder we waited out may have removed the file after we opened it. */
	if (!name_is_ours(h)) {
		close(h->fd);
		h->fd = -1;
		return 0;
	}
	int truncated = ftruncate(h->fd, 0);
	if (records_locked == 1)
		unlock_records(h->fd);
	return truncated == -1 ? -1 : 1;
}

} // namespace

struct pidfh *pidfile_open(const char *path, mode_t mode, pid_t *pidptr)
{
	if (path == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	pidfh *h = take_handle();
	if (h == nullptr) {
		errno = EMFILE;
		return nullptr;
	}
	if (!open_directory(path, h)) {
		release_handle(h);
		return nullptr;
	}
	for (int attempt = 0; attempt < OPEN_ATTEMPTS; attempt++) {
		int result = try_lock(h, mode, pidptr);
		if (result == 1)
			return h;
		if (result == -1) {
			release_handle(h);
			return nullptr;
		}
	}
	/* Another process keeps replacing the file. */
	release_handle(h);
	errno = EAGAIN;
	return nullptr;
}

int pidfile_write(struct pidfh *pfh)
{
	if (pfh == nullptr || pfh->fd == -1)
		return 0;
	char text[32];
	int len = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
	/* Write before truncating, so that a reader never finds the file empty. */
	ssize_t written = pwrite(pfh->fd, text, static_cast<size_t>(len), 0);
	if (written != len) {
		if (written >= 0)
			errno = ENOSPC;
		return -1;
	}
	return ftruncate(pfh->fd, len);
}

int pidfile_remove(struct pidfh *pfh)
{
	if (pfh == nullptr || !pfh->used)
		return 0;
	int result = 0;
	if (name_is_ours(pfh))
		result = unlinkat(pfh->dir_fd, pfh->name, 0);
	release_handle(pfh);
	return result;
}

int pidfile_fileno(const struct pidfh *pfh)
{
	if (pfh == nullptr || pfh->fd == -1) {
		errno = EINVAL;
		return -1;
	}
	return pfh->fd;
}
