/*
 * Descriptor fields and numbers: closing a field of the record (it holds -1
 * afterwards, so that nothing closes it twice), and holding a number free
 * for what a child gets there.
 */
#ifndef TOVRIN_DESCRIPTOR_H
#define TOVRIN_DESCRIPTOR_H

#include <err.h>
#include <fcntl.h>
#include <unistd.h>

inline void close_descriptor(int *fd)
{
	if (*fd >= 0) {
		close(*fd);
		*fd = -1;
	}
}

/*
 * Holds descriptor number fd with /dev/null, close-on-exec, whatever was
 * there, so that nothing the program opens later lands on it. Exits at
 * start-up when it cannot.
 */
inline void reserve_descriptor(int fd)
{
	int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (null_fd == -1)
		err(1, "/dev/null");
	if (null_fd != fd) {
		if (dup3(null_fd, fd, O_CLOEXEC) == -1)
			err(1, "dup3");
		close(null_fd);
	}
}

#endif
