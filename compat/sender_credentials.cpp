/* A datagram's sender as the kernel vouches for it: the credentials message of a local socket. */
#include "compat.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

int want_sender_credentials(int fd)
{
	int on = 1;
	return setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

namespace {

/* Whatever descriptors came along were not asked for. */
void close_passed_descriptors(const struct cmsghdr *message)
{
	size_t bytes = message->cmsg_len - CMSG_LEN(0);
	const unsigned char *data = CMSG_DATA(message);
	for (size_t at = 0; at + sizeof(int) <= bytes; at += sizeof(int)) {
		int fd = -1;
		std::memcpy(&fd, data + at, sizeof fd);
		close(fd);
	}
}

} // namespace

ssize_t receive_with_sender(int fd, char *buf, size_t len, pid_t *sender)
{
	/* Room for the credentials and for a few descriptors a sender may pass. */
	alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(16 * sizeof(int))];
	struct iovec part = {buf, len};
	struct msghdr message {};
	message.msg_iov = &part;
	message.msg_iovlen = 1;
	message.msg_control = control;
	message.msg_controllen = sizeof control;
	*sender = 0;
	ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
	if (n == -1)
		return -1;
	for (struct cmsghdr *each = CMSG_FIRSTHDR(&message); each != nullptr; each = CMSG_NXTHDR(&message, each)) {
		if (each->cmsg_level != SOL_SOCKET)
			continue;
		if (each->cmsg_type == SCM_RIGHTS) {
			close_passed_descriptors(each);
		} else if (each->cmsg_type == SCM_CREDENTIALS && each->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
			struct ucred credentials {};
			std::memcpy(&credentials, CMSG_DATA(each), sizeof credentials);
			*sender = credentials.pid;
		}
	}
	return n;
}
