/* Opening the file behind a descriptor again, through the process's own descriptor directory. */
#include "compat.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

int reopen_descriptor(int fd, int flags)
{
	char path[32];
	if (fd < 0 || std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd) >= static_cast<int>(sizeof path)) {
		errno = EBADF;
		return -1;
	}
	return open(path, flags);
}
