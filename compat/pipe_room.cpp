/* The room of a pipe, where the host lets a pipe hold more than its default. */
#include "compat.h"

#include <fcntl.h>

namespace {

/*
 * The room asked for, where it is more (grow) or less than the pipe has;
 * beyond the host's limit for this user, or below what the pipe holds now,
 * the pipe keeps what it has.
 */
int resize_pipe(int fd, int bytes, bool grow)
{
#ifdef F_SETPIPE_SZ
	int room = fcntl(fd, F_GETPIPE_SZ);
	if (room == -1 || (grow ? room >= bytes : room <= bytes))
		return room;
	int resized = fcntl(fd, F_SETPIPE_SZ, bytes);
	return resized == -1 ? room : resized;
#else
	(void)fd;
	(void)bytes;
	(void)grow;
	return -1;
#endif
}

} // namespace

int pipe_room(int fd, int bytes)
{
	return resize_pipe(fd, bytes, true);
}

int pipe_room_give_back(int fd, int bytes)
{
	return resize_pipe(fd, bytes, false);
}
