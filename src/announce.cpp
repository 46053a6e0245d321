/*
 * -n's newline: written now or never, whoever reads it. Neither the caller,
 * which writes it as it returns, nor the supervisor, under -F, waits for a
 * reader that does not read, and a reader that has gone raises no SIGPIPE.
 */
#include "announce.h"

#include "compat.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* One byte to a pipe, FIFO or terminal, only if it has room now. */
ssize_t write_if_room(int fd, const char *byte)
{
	struct pollfd room = {fd, POLLOUT, 0};
	if (poll(&room, 1, 0) != 1) {
		errno = EAGAIN;
		return -1;
	}
	/* A pipe without a reader reports an error: the write says which. */
	return write(fd, byte, 1);
}

/* To a descriptor that may make a writer wait: through a non-blocking description of our own, where one can be had. */
ssize_t write_without_waiting(int fd, const char *byte)
{
	struct stat st {};
	if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
		return write(fd, byte, 1);
	int own = reopen_descriptor(fd, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (own == -1)
		return write_if_room(fd, byte);
	ssize_t n = write(own, byte, 1);
	int saved = errno;
	close(own);
	errno = saved;
	return n;
}

} // namespace

bool announce_on(int fd)
{
	static constexpr char NEWLINE = '\n';
	ssize_t n = send(fd, &NEWLINE, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
	if (n == -1 && errno == ENOTSOCK) {
		/* A reader that has gone is a failed write, not the end of this process. */
		struct sigaction ignore {}, kept {};
		ignore.sa_handler = SIG_IGN;
		sigemptyset(&ignore.sa_mask);
		sigaction(SIGPIPE, &ignore, &kept);
		n = write_without_waiting(fd, &NEWLINE);
		int saved = errno;
		sigaction(SIGPIPE, &kept, nullptr);
		errno = saved;
	}
	return n == 1;
}

