// A datagram socket of a test's own, standing for a service manager's: it hears what tovrin sends
// to NOTIFY_SOCKET, each message with its sender's pid as the kernel vouches for it.
#ifndef TOVRIN_MANAGER_SOCKET_H
#define TOVRIN_MANAGER_SOCKET_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace harness {

/* The monotonic clock in nanoseconds, as the messages are stamped when they are taken. */
inline std::int64_t monotonic_ns()
{
	timespec at{};
	clock_gettime(CLOCK_MONOTONIC, &at);
	return std::int64_t{at.tv_sec} * 1000000000 + at.tv_nsec;
}

/* A datagram socket of the test's own, standing for a service manager's; each message with its sender's pid. */
class manager_socket {
public:
	explicit manager_socket(const std::string &path) : path_(path)
	{
		fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_un address{};
		address.sun_family = AF_UNIX;
		std::memcpy(address.sun_path, path.c_str(), path.size());
		int on = 1;
		ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
		      setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
	}
	~manager_socket()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	manager_socket(const manager_socket &) = delete;
	manager_socket &operator=(const manager_socket &) = delete;
	bool ok() const { return ok_; }
	const std::string &path() const { return path_; }

	struct message {
		std::string text;
		pid_t sender = 0;
		std::int64_t at_ns = 0;
	};

	/* The next message, waiting up to limit; nullopt when none came. */
	std::optional<message> receive(std::chrono::milliseconds limit)
	{
		pollfd p{fd_, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(limit.count())) != 1)
			return std::nullopt;
		char text[4096];
		alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
		iovec part{text, sizeof text};
		msghdr header{};
		header.msg_iov = &part;
		header.msg_iovlen = 1;
		header.msg_control = control;
		header.msg_controllen = sizeof control;
		ssize_t n = recvmsg(fd_, &header, MSG_DONTWAIT);
		if (n < 0)
			return std::nullopt;
		message got{std::string(text, static_cast<size_t>(n)), 0, monotonic_ns()};
		for (cmsghdr *c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
			if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
				ucred who{};
				std::memcpy(&who, CMSG_DATA(c), sizeof who);
				got.sender = who.pid;
			}
		}
		return got;
	}

	/* The next message whose text is not one of skipped, waiting up to limit. */
	std::optional<message> receive_other_than(const std::vector<std::string> &skipped, std::chrono::milliseconds limit)
	{
		std::int64_t end = monotonic_ns() + limit.count() * 1000000;
		for (;;) {
			std::int64_t left = (end - monotonic_ns()) / 1000000;
			if (left < 0)
				return std::nullopt;
			auto got = receive(std::chrono::milliseconds(left));
			if (!got || std::find(skipped.begin(), skipped.end(), got->text) == skipped.end())
				return got;
		}
	}

private:
	std::string path_;
	int fd_ = -1;
	bool ok_ = false;
};

} // namespace harness

#endif
