/*
 * The system log under load: a child's stream of lines, long ones among them, relayed
 * with -S and -o at once. Every piece must arrive as one message, in order, and the file must be the stream.
 */
#include "harness.h"
#include "reliability.h"

#include <gtest/gtest.h>
#include <iostream>
#include <unistd.h>

using namespace harness;

namespace {

constexpr std::uint64_t STREAM_BYTES = 8u << 20;
constexpr std::uint64_t SEED = 7;

class SyslogLoad : public binary_test<::testing::Test> {
protected:
	void SetUp() override
	{
		if (auto why = namespaces_unavailable())
			GTEST_SKIP() << *why;
	}
};

TEST_F(SyslogLoad, EveryPieceIsOneMessageInOrder)
{
	const std::string out = dir / "out";
	const std::string pidfile = dir / "s.pid";
	/* Hundreds of thousands of messages come; the capture receives them into one reused buffer. */
	syslog_capture log(dir / "log.sock");
	spawn_options options;
	options.syslog_socket = log.path();
	options.env = reliability::writer_env(STREAM_BYTES, SEED, 65536);
	std::vector<std::string> args =
		concat({"-S", "-s", "info", "-l", "local2", "-o", out, "-P", pidfile, "--"}, reliability::writer_command());
	std::cout << "syslog load: write sizes 1..65536 bytes from seed " << SEED << "\n";

	reliability::stream_size size = reliability::stream_of_at_least(STREAM_BYTES);
	std::vector<std::string> expected = reliability::relay_pieces(reliability::stream_text(size.lines));
	size_t long_pieces = 0;
	for (const std::string &piece : expected)
		if (piece.size() == harness::RELAY_PIECE_MAX)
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
