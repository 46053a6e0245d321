/* A process group's live members, told from its zombies by the host's process list (/proc). */
#include "compat.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

/*
 * Directory entries are read in pieces of this size; the list is walked once
 * per look. Only a group's end reads it: in .lbss, which the link puts after
 * all of .bss, it shares no page with the statics every process writes.
 */
[[gnu::section(".lbss")]] alignas(4096) constinit char entries[8192]{};

bool all_digits(const char *name)
{
	if (*name == '\0')
		return false;
	for (; *name != '\0'; name++) {
		if (*name < '0' || *name > '9')
			return false;
	}
	return true;
}

/*
 * From /proc/PID/stat: "pid (name) state ppid pgrp ...". The name may hold
 * spaces and parentheses; the fields start after its last ')'. Whether the
 * process is in the group and has not ended.
 */
bool live_member(int proc_fd, const char *pid, pid_t group)
{
	char path[32];
	std::snprintf(path, sizeof path, "%s/stat", pid);
	int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	char text[512];
	ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	if (n <= 0)
		return false;
	text[n] = '\0';
	const char *fields = std::strrchr(text, ')');
	/* ") S 1234 5678 ": the state, the parent, the group. */
	if (fields == nullptr || fields[1] != ' ' || fields[2] == '\0' || fields[3] != ' ')
		return false;
	char state = fields[2];
	char *end = nullptr;
	(void)std::strtol(fields + 4, &end, 10);
	if (end == fields + 4 || *end != ' ')
		return false;
	const char *group_field = end + 1;
	long pgrp = std::strtol(group_field, &end, 10);
	if (end == group_field)
		return false;
	return pgrp == group && state != 'Z' && state != 'X';
}

/* -1 where the list cannot be read. */
int scan_for_live_member(pid_t group)
{
	int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (proc_fd == -1)
		return -1;
	int found = 0;
	for (;;) {
		ssize_t n = getdents64(proc_fd, entries, sizeof entries);
		if (n <= 0) {
			if (n == -1)
				found = -1;
			break;
		}
		for (ssize_t at = 0; at < n && found == 0;) {
			const auto *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
			if (all_digits(entry->d_name) && live_member(proc_fd, entry->d_name, group))
				found = 1;
			at += entry->d_reclen;
		}
		if (found != 0)
			break;
	}
	close(proc_fd);
	return found;
}

} // namespace

bool group_has_live_member(pid_t group)
{
	if (kill(-group, 0) == -1 && errno == ESRCH)
		return false;
	int found = scan_for_live_member(group);
	return found == -1 ? true : found == 1;
}
