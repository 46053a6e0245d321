/* The output file named by one of the caller's descriptors (/dev/stdout, /dev/stderr, /dev/fd/N,
 * /proc/self/fd/N) when that descriptor is a pipe or a socket, through a start and a SIGHUP reopen. */
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace harness;

namespace {

enum class channel_kind { pipe, socket };

struct descriptor_case {
	const char *name;
	const char *output;   /* -o */
	int fd;               /* the descriptor of tovrin that the channel is: 1 or 2 */
	channel_kind kind;
};

void PrintTo(const descriptor_case &c, std::ostream *os)
{
	*os << c.name;
}

/* What the test reads from and what tovrin gets as one of its standard descriptors. */
struct channel {
	int read_end = -1, write_end = -1;
	explicit channel(channel_kind kind)
	{
		int fds[2];
		bool made = kind == channel_kind::pipe ? pipe2(fds, O_CLOEXEC) == 0
						       : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
		if (made) {
			read_end = fds[0];
			write_end = fds[1];
		}
	}
	~channel()
	{
		close(read_end);
		close(write_end);
	}
	channel(const channel &) = delete;
	channel &operator=(const channel &) = delete;

	/* Reads until text holds want or the bound passes; what arrived. */
	std::string read_until(const std::string &want, milliseconds limit = 10s)
	{
		auto deadline = std::chrono::steady_clock::now() + limit;
		while (text.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
			struct pollfd p = {read_end, POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			char buf[256];
			ssize_t n = read(read_end, buf, sizeof buf);
			if (n <= 0)
				break;
			text.append(buf, static_cast<std::size_t>(n));
		}
		return text;
	}
	std::string text;
};

class DescriptorName : public binary_test<::testing::TestWithParam<descriptor_case>> {};

/*
 * The name is opened as open(2) opens it: to the pipe or the socket behind
 * the descriptor, not to a path made of the link's text ("pipe:[N]"). Both
 * lines arrive in order, a reopen on SIGHUP finds the same channel again,
 * and the caller's file status flags stay as they were.
 */
TEST_P(DescriptorName, TakesTheChannelBehindTheDescriptor)
{
	const descriptor_case &c = GetParam();
	channel out(c.kind);
	ASSERT_GE(out.write_end, 0) << std::strerror(errno);
	int flags_before = fcntl(out.write_end, F_GETFL);
	const std::string pidfile = dir / "s.pid", gate = dir / "gate", errors = dir / "errors";
	int error_file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	ASSERT_GE(error_file, 0);
	pid_t caller = start_wired({binary(), "-H", "-P", pidfile, "-o", c.output, "--", "sh", "-c",
				    "echo one; " + await(gate) + "echo two >&2"},
				   -1, c.fd == 1 ? out.write_end : -1, c.fd == 2 ? out.write_end : error_file);
	close(error_file);
	ASSERT_GT(caller, 0) << std::strerror(errno);
	outcome started = wait_pid(caller);
	ASSERT_TRUE(started.exited);
	ASSERT_EQ(started.status, 0) << read_file(errors).value_or("") << out.read_until("", 0ms);
	pid_t supervisor = read_pidfile(pidfile).value_or(-1);
	ASSERT_GT(supervisor, 0);

	EXPECT_EQ(out.read_until("one\n"), "one\n");
	kill(supervisor, SIGHUP);
	ASSERT_TRUE(signal_taken(supervisor, SIGHUP));
	touch(gate);
	EXPECT_EQ(out.read_until("one\ntwo\n"), "one\ntwo\n");
	expect_normal_end(supervisor, {pidfile});
	EXPECT_EQ(read_file(errors).value_or("?"), "");
	EXPECT_EQ(fcntl(out.write_end, F_GETFL), flags_before) << "the caller's open file was changed";
}

INSTANTIATE_TEST_SUITE_P(
	OutputFile, DescriptorName,
	::testing::Values(descriptor_case{"StdoutPipe", "/dev/stdout", 1, channel_kind::pipe},
			  descriptor_case{"StdoutSocket", "/dev/stdout", 1, channel_kind::socket},
			  descriptor_case{"StderrPipe", "/dev/stderr", 2, channel_kind::pipe},
			  descriptor_case{"StderrSocket", "/dev/stderr", 2, channel_kind::socket},
			  descriptor_case{"DevFdPipe", "/dev/fd/1", 1, channel_kind::pipe},
			  descriptor_case{"DevFdSocket", "/dev/fd/1", 1, channel_kind::socket},
			  descriptor_case{"ProcSelfFdPipe", "/proc/self/fd/1", 1, channel_kind::pipe},
			  descriptor_case{"ProcSelfFdSocket", "/proc/self/fd/1", 1, channel_kind::socket}),
	by_name());

class OutputFile : public binary_test<::testing::Test> {};

/* A descriptor name of nothing open is an output file that cannot be opened, named in the message. */
TEST_F(OutputFile, NameOfAClosedDescriptorIsRefusedWithItsName)
{
	outcome o = run({"-P", dir / "s.pid", "-o", "/dev/fd/987", "--", "true"});
	ASSERT_TRUE(o.exited);
	EXPECT_EQ(o.status, 7);
	EXPECT_EQ(o.err, "tovrin: open /dev/fd/987: " + std::string(std::strerror(ENOENT)) + "\n");
	EXPECT_FALSE(exists(dir / "s.pid"));
}

} // namespace
