/*
 * The output file. Its name is opened again on SIGHUP, when whoever owns the
 * directory may have put anything in its place, so each open follows links
 * one at a time and only links that no other user could have planted. Under
 * -Z the file is rotated here, at a line's start, by renames and a new file
 * made exclusively beside the old one: the name always names a file.
 */
#include "output_file.h"

#include "own_lines.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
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

/* The first len bytes of path, a directory relative to dir, opened; copy has room for them and their end. */
int open_directory_copy(int dir, const char *path, std::size_t len, char *copy)
{
	std::memcpy(copy, path, len);
	copy[len] = '\0';
	return openat(dir, copy, O_SEARCH | O_DIRECTORY | O_CLOEXEC);
}

/*
 * A long directory name is copied apart: a buffer of PATH_MAX bytes in the
 * frame of every look at a path would take the stack pages deeper, and
 * those pages stay with the process for its whole life.
 */
[[gnu::noinline]] int open_long_directory(int dir, const char *path, std::size_t len)
{
	char copy[PATH_MAX];
	if (len >= sizeof copy) {
		errno = ENAMETOOLONG;
		return -1;
	}
	return open_directory_copy(dir, path, len, copy);
}

/* The directory part of path, relative to dir, opened to name files in; *name is the last component. */
int open_parent(int dir, const char *path, const char **name)
{
	const char *slash = std::strrchr(path, '/');
	if (slash == nullptr) {
		*name = path;
		return openat(dir, ".", O_SEARCH | O_DIRECTORY | O_CLOEXEC);
	}
	*name = slash + 1;
	std::size_t len = slash == path ? 1 : static_cast<std::size_t>(slash - path);
	char copy[256];
	if (len >= sizeof copy)
		return open_long_directory(dir, path, len);
	return open_directory_copy(dir, path, len, copy);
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
 * What the link, the last component name of path, leads to, in buffer; null
 * with errno set when it cannot be read or the path is too long. Apart from
 * its caller, so that only a path that is a link takes the stack as deep as
 * the buffer for the link's text.
 */
[[gnu::noinline]] const char *read_link_target(int link, const char *path, const char *name,
						char (&buffer)[PATH_MAX])
{
	char target[PATH_MAX];
	ssize_t n = readlinkat(link, "", target, sizeof target);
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
	const char *followed = read_link_target(link, path, name, buffer);
	close_keeping_errno(link);
	close_keeping_errno(at);
	return followed;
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

int base_dir(const supervisor_state *state)
{
	return state->start_dir_fd >= 0 ? state->start_dir_fd : AT_FDCWD;
}

/* ---- Rotation ---- */

/* The length of the line that starts data, through its newline, or all of it when it has none. */
std::size_t line_length(const char *data, std::size_t len)
{
	const void *newline = std::memchr(data, '\n', len);
	return newline != nullptr ? static_cast<std::size_t>(static_cast<const char *>(newline) - data) + 1 : len;
}

/*
 * How much of data goes into the current file: all that fits; else the
 * lines that fit, or the rest of a line already begun, or a line longer
 * than the whole size when the file is empty. 0: the file is to be rotated
 * first.
 */
std::size_t share_of_current_file(const rotation_state &rotation, const char *data, std::size_t len)
{
	if (rotation.size + len <= rotation.limit)
		return len;
	if (rotation.mid_line)
		return line_length(data, len);
	if (rotation.size < rotation.limit) {
		const void *newline = memrchr(data, '\n', static_cast<std::size_t>(rotation.limit - rotation.size));
		if (newline != nullptr)
			return static_cast<std::size_t>(static_cast<const char *>(newline) - data) + 1;
	}
	return rotation.size == 0 ? line_length(data, len) : 0;
}

/* FILE.number, for the last component name of the output file. */
bool kept_name(char (&buffer)[PATH_MAX], const char *name, std::uint64_t number)
{
	int n = std::snprintf(buffer, sizeof buffer, "%s.%llu", name, static_cast<unsigned long long>(number));
	if (n < 0 || n >= static_cast<int>(sizeof buffer)) {
		errno = ENAMETOOLONG;
		return false;
	}
	return true;
}

/* Whether FILE.number is there, of whatever kind; one that cannot be looked at counts as there. */
bool kept_exists(int dir, const char *name, std::uint64_t number)
{
	char kept[PATH_MAX];
	struct stat st {};
	return !kept_name(kept, name, number) || fstatat(dir, kept, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

/* Removes FILE.number; one that is not there is no failure. */
bool remove_kept(int dir, const char *name, std::uint64_t number)
{
	char kept[PATH_MAX];
	return kept_name(kept, name, number) && (unlinkat(dir, kept, 0) == 0 || errno == ENOENT);
}

/* FILE.number (FILE itself for 0) renamed to FILE.number+1; one that is not there is no failure. */
bool move_kept(int dir, const char *name, std::uint64_t number)
{
	char from[PATH_MAX], to[PATH_MAX];
	if (number > 0 && !kept_name(from, name, number))
		return false;
	if (!kept_name(to, name, number + 1))
		return false;
	return renameat(dir, number > 0 ? from : name, dir, to) == 0 || errno == ENOENT;
}

/* The names beyond count, from count + 1 on while they are there; *failed is the one that could not go. */
bool sweep_beyond(int dir, const char *name, std::uint64_t count, std::uint64_t *failed)
{
	char kept[PATH_MAX];
	for (std::uint64_t number = count + 1;; number++) {
		*failed = number;
		if (!kept_name(kept, name, number))
			return false;
		if (unlinkat(dir, kept, 0) == -1)
			return errno == ENOENT;
	}
}

/*
 * Once, at the first rotation: what an earlier, larger count left. An entry
 * that cannot go (a directory, say) is warned of by its name and left; the
 * rotation goes on without it.
 */
void sweep_once(const supervisor_state *state, byte_sink *sink, int dir, const char *name)
{
	if (!sink->rotation.sweep_due)
		return;
	sink->rotation.sweep_due = false;
	std::uint64_t failed = 0;
	if (!sweep_beyond(dir, name, static_cast<std::uint64_t>(state->rotate_count), &failed))
		own_line_errno(state, "cannot remove %s.%llu", sink->path, static_cast<unsigned long long>(failed));
}

/*
 * FILE.1 ... FILE.count each one place on, the oldest dropped, so that
 * FILE.1 is free for FILE. Only the names below the first free place move:
 * it takes the shift, and nothing older is dropped while there is room.
 */
bool shift_kept_files(int dir, const char *name, std::uint64_t count)
{
	std::uint64_t free_place = 1;
	while (free_place <= count && kept_exists(dir, name, free_place))
		free_place++;
	if (free_place > count) {
		if (!remove_kept(dir, name, count))
			return false;
		free_place = count;
	}
	for (std::uint64_t number = free_place - 1; number > 0; number--)
		if (!move_kept(dir, name, number))
			return false;
	return true;
}

/* Whether entry in dir is the file being written, by its own name (no link). */
bool is_current_file(const byte_sink *sink, int dir, const char *entry)
{
	struct stat named {}, current {};
	return fstatat(dir, entry, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(sink->fd, &current) == 0 &&
	       S_ISREG(named.st_mode) && named.st_dev == current.st_dev && named.st_ino == current.st_ino;
}

/*
 * -M: a file this process has just created gets the mode and group asked
 * for, on its descriptor, so that the umask plays no part; -1 with errno
 * set (fd closed) when the host refuses them.
 */
int give_created_mode(const supervisor_state *state, int fd)
{
	if (fd == -1 || state->file_mode < 0)
		return fd;
	if (fchmod(fd, static_cast<mode_t>(state->file_mode)) == 0 &&
	    (state->file_group == static_cast<gid_t>(-1) || fchown(fd, static_cast<uid_t>(-1), state->file_group) == 0))
		return fd;
	close_keeping_errno(fd);
	return -1;
}

/*
 * The new FILE, made beside it under a name of its own (FILE.tmp.PID) and
 * only if nothing is there: a link planted in its place is never written
 * to. One left by an earlier process of this pid is removed first.
 */
int create_beside(const supervisor_state *state, int dir, const char *name, char (&fresh)[PATH_MAX])
{
	int n = std::snprintf(fresh, sizeof fresh, "%s.tmp.%d", name, static_cast<int>(getpid()));
	if (n < 0 || n >= static_cast<int>(sizeof fresh)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_NONBLOCK | O_CLOEXEC;
	int fd = openat(dir, fresh, flags, 0600);
	if (fd == -1 && errno == EEXIST && unlinkat(dir, fresh, 0) == 0)
		fd = openat(dir, fresh, flags, 0600);
	int created = give_created_mode(state, fd);
	if (created == -1 && fd != -1) {
		int saved = errno;
		(void)unlinkat(dir, fresh, 0);
		errno = saved;
	}
	return created;
}

/* How the old FILE became FILE.1. */
enum kept_as : int {
	NOT_KEPT,
	KEPT_LINKED, /* a second name: FILE still names it until the new file takes the name */
	KEPT_MOVED,  /* renamed, where the file system has no links: FILE is missing for a moment */
};

/* The old FILE as FILE.1; *renamed_away when FILE turned out to be another file or none. */
kept_as keep_as_first(const byte_sink *sink, int dir, const char *name, bool *renamed_away)
{
	char first[PATH_MAX];
	if (!kept_name(first, name, 1))
		return NOT_KEPT;
	kept_as how = KEPT_LINKED;
	if (linkat(dir, name, dir, first, 0) == -1) {
		if (errno == ENOENT || errno == EEXIST || renameat(dir, name, dir, first) == -1) {
			*renamed_away = errno == ENOENT;
			return NOT_KEPT;
		}
		how = KEPT_MOVED;
	}
	if (is_current_file(sink, dir, first))
		return how;
	/* Another file took FILE's place between the look and the link: it is left as it was. */
	if (how == KEPT_LINKED)
		(void)unlinkat(dir, first, 0);
	else
		(void)renameat(dir, first, dir, name);
	*renamed_away = true;
	return NOT_KEPT;
}

/* Back to before keep_as_first, when the new file cannot take FILE's name. */
void undo_keep(int dir, const char *name, kept_as how)
{
	char first[PATH_MAX];
	if (how == NOT_KEPT || !kept_name(first, name, 1))
		return;
	if (how == KEPT_LINKED)
		(void)unlinkat(dir, first, 0);
	else
		(void)renameat(dir, first, dir, name);
}

/*
 * The new file takes FILE's name: renamed over it while the old file is
 * also FILE.1, so that FILE names a file throughout (whoever follows it by
 * name sees one file, then the other). A FILE already gone (moved by
 * another rotator before this one began) is only replaced, nothing shifted.
 */
bool put_new_file_in_place(const supervisor_state *state, const byte_sink *sink, int dir, const char *name,
			   const char *fresh, bool *renamed_away)
{
	struct stat named {};
	if (fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == -1 && errno == ENOENT)
		return linkat(dir, fresh, dir, name, 0) == 0 && unlinkat(dir, fresh, 0) == 0;
	if (!is_current_file(sink, dir, name)) {
		*renamed_away = true;
		return false;
	}
	if (!shift_kept_files(dir, name, static_cast<std::uint64_t>(state->rotate_count)))
		return false;
	kept_as how = keep_as_first(sink, dir, name, renamed_away);
	if (how == NOT_KEPT)
		return false;
	if (renameat(dir, fresh, dir, name) == 0)
		return true;
	int saved = errno;
	undo_keep(dir, name, how);
	errno = saved;
	return false;
}

/*
 * The rotation: the new file is put in the old one's descriptor, so that
 * whatever refers to the output file by its descriptor writes to it. On
 * failure one warning, the writes go on into the current file, and the
 * next try comes only after another rotation size of bytes, so that a
 * broken directory does not cost a rename per write.
 */
void rotate_output_file(const supervisor_state *state, byte_sink *sink)
{
	const char *name = nullptr;
	int dir = open_parent(base_dir(state), sink->path, &name);
	bool rotated = false;
	bool renamed_away = false;
	if (dir != -1) {
		sweep_once(state, sink, dir, name);
		char fresh[PATH_MAX];
		int fd = create_beside(state, dir, name, fresh);
		if (fd != -1) {
			rotated = put_new_file_in_place(state, sink, dir, name, fresh, &renamed_away) &&
				  dup2(fd, sink->fd) != -1;
			int saved = errno;
			if (!rotated)
				(void)unlinkat(dir, fresh, 0);
			close(fd);
			errno = saved;
		}
	}
	int saved = errno;
	if (dir != -1)
		close(dir);
	errno = saved;
	if (rotated) {
		output_file_taken(state, sink, sink->fd);
		return;
	}
	if (renamed_away)
		own_line(state, "%s was renamed while it was rotated", sink->path);
	else
		own_line_errno(state, "cannot rotate %s", sink->path);
	sink->rotation.limit = sink->rotation.size + state->rotate_size;
}

} // namespace

bool rotatable_output_file(const supervisor_state *state, const byte_sink *sink, int fd)
{
	if (state->rotate_size == 0)
		return true;
	struct stat named {}, opened {};
	/* Before the open, a name that cannot be looked at is left to the open to report. */
	if (fstatat(base_dir(state), sink->path, &named, AT_SYMLINK_NOFOLLOW) == -1)
		return fd == -1;
	if (!S_ISREG(named.st_mode))
		return false;
	return fd == -1 || (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == named.st_dev &&
			    opened.st_ino == named.st_ino);
}

bool renamed_since_opened(const supervisor_state *state, const byte_sink *sink, int fd)
{
	struct stat named {}, opened {};
	if (fstat(fd, &opened) == -1 || !S_ISREG(opened.st_mode))
		return false;
	if (fstatat(base_dir(state), sink->path, &named, AT_SYMLINK_NOFOLLOW) == -1)
		return errno == ENOENT;
	return S_ISREG(named.st_mode) && (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino);
}

void output_file_taken(const supervisor_state *state, byte_sink *sink, int fd)
{
	if (state->rotate_size == 0)
		return;
	struct stat st {};
	rotation_state *rotation = &sink->rotation;
	rotation->size = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
	rotation->limit = state->rotate_size;
}

namespace {

/*
 * Room for the newest output, where the disk is full: the oldest kept file
 * that can go goes. False when none could.
 */
bool drop_oldest_kept(const supervisor_state *state, const byte_sink *sink)
{
	const char *name = nullptr;
	int dir = open_parent(base_dir(state), sink->path, &name);
	if (dir == -1)
		return false;
	bool dropped = false;
	char kept[PATH_MAX];
	for (auto number = static_cast<std::uint64_t>(state->rotate_count); number > 0 && !dropped; number--)
		dropped = kept_name(kept, name, number) && unlinkat(dir, kept, 0) == 0;
	close(dir);
	return dropped;
}

/* The share of data that goes into the current file now, the file rotated first when it is due. */
std::size_t share_after_rotation(const supervisor_state *state, byte_sink *sink, const char *data, std::size_t len)
{
	rotation_state *rotation = &sink->rotation;
	std::size_t share = share_of_current_file(*rotation, data, len);
	if (share == 0) {
		rotate_output_file(state, sink);
		share = share_of_current_file(*rotation, data, len);
		/* After a failure: a line longer than the size stays whole in the current file. */
		if (share == 0)
			share = line_length(data, len);
	}
	return share;
}

} // namespace

bool out_of_space(int error)
{
	return error == ENOSPC || error == EDQUOT;
}

ssize_t write_output_file(const supervisor_state *state, byte_sink *sink, const char *data, std::size_t len)
{
	int fd = sink->fd;
	if (sink->shared_socket)
		return send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
	if (state->rotate_size == 0)
		return write(fd, data, len);
	rotation_state *rotation = &sink->rotation;
	bool rotated_for_room = false;
	for (;;) {
		std::size_t share = share_after_rotation(state, sink, data, len);
		ssize_t n = write(fd, data, share);
		if (n > 0) {
			rotation->size += static_cast<std::uint64_t>(n);
			rotation->mid_line = data[n - 1] != '\n';
		}
		/*
		 * No room: the new output is worth more than the oldest kept. The
		 * file is rotated at once, at a line's start (which drops FILE.COUNT
		 * where every place is taken); then the oldest kept files go one by
		 * one. While output is dropped, each write only tries again.
		 */
		if (n != -1 || !out_of_space(errno) || sink->out_of_room)
			return n;
		if (!rotated_for_room && !rotation->mid_line && rotation->size > 0) {
			rotated_for_room = true;
			rotation->limit = rotation->size;
			continue;
		}
		if (!drop_oldest_kept(state, sink)) {
			errno = ENOSPC;
			return -1;
		}
	}
}

int open_output_file(const supervisor_state *state, const byte_sink *sink, int extra_flags, bool *shared_socket)
{
	int dir = base_dir(state);
	int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | extra_flags;
	char followed[PATH_MAX];
	const char *path = sink->path;
	/* -M: the mode and group go only to a file made here; one that exists keeps its own. */
	int fd = -1;
	if (state->file_mode >= 0) {
		int made = openat(dir, path, flags | O_EXCL, 0600);
		fd = give_created_mode(state, made);
		if (made != -1 && fd == -1) {
			/* Refused its mode or group, the file just made is taken back. */
			int saved = errno;
			(void)unlinkat(dir, path, 0);
			errno = saved;
		}
		/* A file made here is a regular one. */
		if (made != -1 || errno != EEXIST) {
			if (shared_socket != nullptr)
				*shared_socket = false;
			return fd;
		}
	}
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
	if (fd != -1 && shared_socket != nullptr)
		*shared_socket = socket;
	return fd;
}

const char *replaced_file_place(int dir, const char *path, char (&buffer)[PATH_MAX])
{
	const char *at = path;
	for (int hop = 0; hop <= OUTPUT_LINK_HOPS; hop++) {
		int opened = -1;
		const char *next = follow_trusted_link(dir, at, buffer, O_PATH | O_CLOEXEC, &opened);
		if (opened != -1) {
			close(opened);
			errno = EINVAL;
			return nullptr;
		}
		if (next == nullptr)
			return errno == ENOENT ? at : nullptr;
		if (next == at)
			return at;
		at = next;
	}
	errno = ELOOP;
	return nullptr;
}

void prepare_output_file(const byte_sink *sink)
{
	if (sink->shared_socket)
		return;
	int flags = fcntl(sink->fd, F_GETFL);
	if (flags != -1)
		fcntl(sink->fd, F_SETFL, flags | O_NONBLOCK);
}

