/* The room of a pipe, where the host lets a pipe hold more than its default. */
#include "compat.h"

#include <fcntl.h>

int pipe_room(int fd, int bytes)
{
#ifdef F_SETPIPE_SZ
	int room = fcntl(fd, F_GETPIPE_SZ);
	if (room == -1 || room >= bytes)
		return room;
	/* Beyond the host's limit for this user the pipe keeps what it has. */
	int grown = fcntl(fd, F_SETPIPE_SZ, bytes);
	return grown == -1 ? room : grown;
#else
	(void)fd;
	(void)bytes;
	return -1;
#endif
}

int pipe_room_give_back(int fd, int bytes)
{
#ifdef F_SETPIPE_SZ
	int room = fcntl(fd, F_GETPIPE_SZ);
	if (room == -1 || room <= bytes)
		return room;
	/* A pipe that holds more than the smaller room would keeps what it has. */
	int shrunk = fcntl(fd, F_SETPIPE_SZ, bytes);
	return shrunk == -1 ? room : shrunk;
#else
	(void)fd;
	(void)bytes;
	return -1;
#endif
}
