/*
 * When a process started, as the process table tells it: a pid's start time
 * tells it from its reuse. A process that has ended and waits for its parent's
 * wait is none.
 */
#include "compat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

/* The start time is the 22nd field of the process's stat line; the name, second, may hold blanks. */
constexpr int START_FIELD = 22;
constexpr int FIELD_AFTER_NAME = 3;

int no_such_process()
{
	/* Without a process table to read, nothing can be told of any process. */
	errno = access("/proc/self/stat", R_OK) == 0 ? ESRCH : ENOSYS;
	return -1;
}

} // namespace

int process_start_time(pid_t pid, unsigned long long *start)
{
	char path[64];
	std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return no_such_process();
	char line[1024];
	ssize_t n;
	do
		n = read(fd, line, sizeof line - 1);
	while (n == -1 && errno == EINTR);
	close(fd);
	if (n <= 0)
		return no_such_process();
	line[n] = '\0';
	const char *at = std::strrchr(line, ')');
	/* A zombie has ended: only its parent's wait keeps its entry. */
	if (at != nullptr && (at[1] != ' ' || at[2] == 'Z' || at[2] == 'X'))
		return no_such_process();
	for (int field = FIELD_AFTER_NAME; at != nullptr && field <= START_FIELD; field++)
		at = std::strchr(at + 1, ' ');
	if (at == nullptr)
		return no_such_process();
	char *end = nullptr;
	errno = 0;
	*start = std::strtoull(at + 1, &end, 10);
	if (end == at + 1 || errno != 0)
		return no_such_process();
	return 0;
}
