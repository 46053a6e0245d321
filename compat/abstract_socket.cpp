/* A datagram socket bound to a name in the host's abstract namespace, which no file system holds. */
#include "compat.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

/* Names already taken by another socket are drawn again, a few times. */
constexpr int DRAWS = 8;

/* The name after its prefix: the process and 64 random bits, so that nobody guesses it before it is given. */
bool draw_name(const char *prefix, char *name, size_t size)
{
	unsigned char bits[8];
	if (getentropy(bits, sizeof bits) == -1)
		return false;
	int n = std::snprintf(name, size, "@%s/%d/", prefix, static_cast<int>(getpid()));
	for (unsigned char byte : bits) {
		if (n < 0 || static_cast<size_t>(n) + 3 > size)
			break;
		n += std::snprintf(name + n, size - static_cast<size_t>(n), "%02x", byte);
	}
	if (n < 0 || static_cast<size_t>(n) >= size || static_cast<size_t>(n) >= sizeof(sockaddr_un{}.sun_path)) {
		errno = ENAMETOOLONG;
		return false;
	}
	return true;
}

} // namespace

int open_abstract_datagram_socket(const char *prefix, char *name, size_t size)
{
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd == -1)
		return -1;
	for (int draw = 0; draw < DRAWS; draw++) {
		if (!draw_name(prefix, name, size))
			break;
		struct sockaddr_un address {};
		address.sun_family = AF_UNIX;
		size_t length = std::strlen(name);
		/* The leading NUL in place of the @ puts the name in the abstract namespace; its length is exact. */
		std::memcpy(address.sun_path + 1, name + 1, length - 1);
		if (bind(fd, reinterpret_cast<const struct sockaddr *>(&address),
			 static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length)) == 0)
			return fd;
		if (errno != EADDRINUSE)
			break;
	}
	int saved = errno;
	close(fd);
	name[0] = '\0';
	errno = saved;
	return -1;
}
