/* A process's parent, as the process table tells it: the fourth field of its stat line. */
#include "compat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

pid_t process_parent(pid_t pid)
{
	char path[64];
	std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd == -1) {
		errno = access("/proc/self/stat", R_OK) == 0 ? ESRCH : ENOSYS;
		return -1;
	}
	char line[512];
	ssize_t n;
	do
		n = read(fd, line, sizeof line - 1);
	while (n == -1 && errno == EINTR);
	close(fd);
	line[n > 0 ? n : 0] = '\0';
	/* "pid (name) state ppid ...": the name may hold blanks and parentheses; the fields follow its last ')'. */
	const char *fields = std::strrchr(line, ')');
	if (fields == nullptr || fields[1] != ' ' || fields[2] == '\0' || fields[3] != ' ') {
		errno = ESRCH;
		return -1;
	}
	char *end = nullptr;
	long parent = std::strtol(fields + 4, &end, 10);
	if (end == fields + 4 || parent < 0) {
		errno = ESRCH;
		return -1;
	}
	return static_cast<pid_t>(parent);
}
