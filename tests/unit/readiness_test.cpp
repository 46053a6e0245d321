// Readiness's notify socket: which senders' datagrams count, read back from a real socket.
#include "readiness.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

/* One datagram to the socket that NOTIFY_SOCKET would name ("@" for an abstract name). */
bool send_to(const char *name, const std::string &text)
{
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::size_t length = std::strlen(name);
	if (length == 0 || length >= sizeof address.sun_path)
		return false;
	std::memcpy(address.sun_path, name, length);
	if (name[0] == '@')
		address.sun_path[0] = '\0';
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd == -1)
		return false;
	auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
	bool sent = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&address), size) ==
		    static_cast<ssize_t>(text.size());
	close(fd);
	return sent;
}

/* A process that sends text to the socket and ends, reaped before the socket is read: its pid. */
pid_t sent_and_reaped(const char *name, const std::string &text)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(send_to(name, text) ? 0 : 1);
	int status = 0;
	if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return -1;
	return pid;
}

struct notify_run {
	supervisor_state state;
	notify_run()
	{
		state.supervised = true;
		state.ready_mode = READY_NOTIFY;
		state.no_close = 0;
	}
	~notify_run()
	{
		if (state.ready.read >= 0)
			close(state.ready.read);
	}
	notify_run(const notify_run &) = delete;
	notify_run &operator=(const notify_run &) = delete;
};

/*
 * The child's end may come off the queue before its last datagram: read
 * once it has been reaped, READY=1 is still the child's. Another process's
 * does not count between children.
 */
TEST(NotifySocket, ReadinessOfAReapedChildCountsAndAStrangersDoesNot)
{
	struct sender_case {
		const char *name;
		bool the_ended_child;
		ready_news news;
	};
	for (const sender_case &c : {sender_case{"the ended child", true, READY_NEWS_READY},
				     sender_case{"another process", false, READY_NEWS_NONE}}) {
		SCOPED_TRACE(c.name);
		notify_run run;
		run.state.ready.read = open_ready_channel(&run.state);
		ASSERT_GE(run.state.ready.read, 0) << std::strerror(errno);
		pid_t sender = sent_and_reaped(run.state.ready.socket_name, "READY=1");
		ASSERT_GT(sender, 0);
		run.state.run.child_pid = -1;
		run.state.run.ended_child = c.the_ended_child ? sender : sender + 1;
		long long extend_usecs = 0;
		EXPECT_EQ(read_ready_reports(&run.state, &extend_usecs), c.news);
	}
}

} // namespace
