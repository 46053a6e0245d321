/*
 * The system log under load: a child's stream of lines, long ones among them, relayed
 * with -S and -o at once. Every piece must arrive as one message, in order, and the file must be the stream.
 */
#include "harness.h"
#include "reliability.h"

#include <gtest/gtest.h>
#include <iostream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace harness;

namespace {

constexpr std::uint64_t STREAM_BYTES = 8u << 20;
constexpr std::uint64_t SEED = 7;

/* A system-log socket that receives into one reused buffer: hundreds of thousands of messages come. */
class log_socket {
public:
	explicit log_socket(const std::string &path) : path_(path), buffer_(256 * 1024)
	{
		fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		struct sockaddr_un addr {};
		addr.sun_family = AF_UNIX;
		if (fd_ == -1 || path.size() >= sizeof addr.sun_path)
			return;
		std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
		if (bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == -1) {
			close(fd_);
			fd_ = -1;
			return;
		}
		int size = 8 * 1024 * 1024;
		setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
		chmod(path.c_str(), 0666);
	}
	~log_socket()
	{
		if (fd_ != -1)
			close(fd_);
		unlink(path_.c_str());
	}
	log_socket(const log_socket &) = delete;
	log_socket &operator=(const log_socket &) = delete;
	bool ok() const { return fd_ != -1; }
	const std::string &path() const { return path_; }
	/* The next datagram, or nullopt when none comes within the limit. */
	std::optional<std::string> next(milliseconds limit)
	{
		struct pollfd p = {fd_, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(limit.count())) <= 0)
			return std::nullopt;
		ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), 0);
		if (n < 0)
			return std::nullopt;
		return std::string(buffer_.data(), static_cast<size_t>(n));
	}

private:
	std::string path_;
	std::vector<char> buffer_;
	int fd_ = -1;
};

class SyslogLoad : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (auto why = namespaces_unavailable())
			GTEST_SKIP() << *why;
	}
	void TearDown() override { reap_everything(); }
	scratch_dir dir;
};

TEST_F(SyslogLoad, EveryPieceIsOneMessageInOrder)
{
	const std::string out = dir / "out";
	const std::string pidfile = dir / "s.pid";
	log_socket log(dir / "log.sock");
	ASSERT_TRUE(log.ok());
	spawn_options options;
	options.syslog_socket = log.path();
	options.env = reliability::writer_env(STREAM_BYTES, SEED, 65536);
	std::vector<std::string> args = {"-S", "-s", "info", "-l", "local2", "-o", out, "-P", pidfile, "--"};
	for (const std::string &word : reliability::writer_command())
		args.push_back(word);
	std::cout << "syslog load: write sizes 1..65536 bytes from seed " << SEED << "\n";

	reliability::stream_size size = reliability::stream_of_at_least(STREAM_BYTES);
	std::vector<std::string> expected = reliability::relay_pieces(reliability::stream_text(size.lines));
	size_t long_pieces = 0;
	for (const std::string &piece : expected)
		if (piece.size() == 4095)
			long_pieces++;

	auto caller = run(args, options);
	ASSERT_TRUE(caller.exited);
	ASSERT_EQ(caller.status, 0) << caller.err;
	auto supervisor = read_pidfile(pidfile);
	ASSERT_TRUE(supervisor.has_value());

	/* The supervisor waits while the socket is full: read as it sends. */
	size_t received = 0, wrong = 0, malformed = 0;
	std::string first_wrong;
	while (received < expected.size()) {
		auto datagram = log.next(10s);
		if (!datagram)
			break;
		auto message = parse_log_message(*datagram);
		if (!message || message->pri != (18 << 3 | 6) || message->tag != "tovrin" || message->pid != *supervisor) {
			malformed++;
			continue;
		}
		if (message->text != expected[received]) {
			if (wrong++ == 0)
				first_wrong = "message " + std::to_string(received) + " is \"" + message->text.substr(0, 80) +
					      "\", expected \"" + expected[received].substr(0, 80) + "\"";
		}
		received++;
	}
	auto end = wait_pid(*supervisor, 30s);
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1);
	EXPECT_EQ(received, expected.size()) << "messages lost";
	EXPECT_EQ(wrong, 0u) << first_wrong;
	EXPECT_EQ(malformed, 0u);
	EXPECT_FALSE(log.next(200ms).has_value()) << "more messages than pieces";

	reliability::stream_checker checker;
	checker.feed_file(out);
	EXPECT_TRUE(checker.ok()) << checker.mismatch();
	EXPECT_EQ(checker.bytes(), size.bytes);
	std::cout << "syslog load: " << (size.bytes >> 20) << " MB, " << size.lines << " lines, " << received << " of "
		  << expected.size() << " messages received (" << long_pieces << " pieces of 4095 bytes), " << wrong
		  << " wrong, " << malformed << " malformed; file " << (checker.ok() ? "equal to" : "differs from")
		  << " the stream\n";
}

} // namespace
