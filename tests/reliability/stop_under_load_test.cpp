/*
 * Stop under load: SIGTERM to the supervisor while its child writes as fast as it can.
 * Whatever the child got into the pipe before it died must reach the output file.
 */
#include "harness.h"
#include "reliability.h"

#include <csignal>
#include <gtest/gtest.h>
#include <iostream>

using namespace harness;

namespace {

/*
 * Writes of at most PIPE_BUF bytes are atomic: a write that the signal cuts
 * short put nothing into the pipe, so the pipe's stream ended exactly where
 * the writer's last write began or where it would have ended. Larger writes
 * may be cut anywhere in between.
 */
constexpr std::uint64_t ATOMIC_WRITE = 4096;

struct stop_case {
	const char *name;
	std::uint64_t stop_after_bytes; /* SIGTERM once the output file holds this much */
	std::uint64_t seed;
	std::uint64_t max_write;
};

class StopUnderLoad : public binary_test<::testing::TestWithParam<stop_case>> {};

TEST_P(StopUnderLoad, EveryByteInThePipeReachesTheFile)
{
	const stop_case &c = GetParam();
	const std::string out = dir / "out";
	const std::string child_pid = dir / "c.pid";
	const std::string super_pid = dir / "s.pid";
	const std::string counter = dir / "counter";
	std::vector<std::string> args =
		concat({"-o", out, "-p", child_pid, "-P", super_pid, "--"}, reliability::writer_command());
	spawn_options options;
	/* A stream that does not end by itself: only SIGTERM stops it. */
	options.env = reliability::writer_env(1ull << 40, c.seed, c.max_write, counter);
	std::cout << "stop under load (" << c.name << "): write sizes 1.." << c.max_write << " from seed " << c.seed
		  << "\n";

	auto caller = run(args, options);
	ASSERT_TRUE(caller.exited);
	ASSERT_EQ(caller.status, 0) << caller.err;
	auto supervisor = read_pidfile(super_pid);
	auto child = read_pidfile(child_pid);
	ASSERT_TRUE(supervisor && child);
	ASSERT_TRUE(wait_until([&] { return file_size(out) >= static_cast<long long>(c.stop_after_bytes); }, 60s));

	stop_supervisor(*supervisor, 30s);
	EXPECT_FALSE(exists(child_pid));
	EXPECT_FALSE(exists(super_pid));
	EXPECT_FALSE(exists("/proc/" + std::to_string(*child))) << "the child still runs or was not reaped";

	/* Lines 1..N and possibly the start of line N+1, nothing else. */
	reliability::stream_checker checker;
	checker.feed_file(out);
	EXPECT_TRUE(checker.ok()) << checker.mismatch();
	/*
	 * Everything that reached the pipe is in the file: the stream in the pipe ended where the
	 * writer's last write began or where it would have ended, and with atomic writes at one of these.
	 */
	reliability::writer_progress progress = reliability::read_counter(counter);
	EXPECT_GE(checker.bytes(), progress.written) << "bytes that reached the pipe were lost";
	EXPECT_LE(checker.bytes(), progress.attempted) << "more in the file than the child wrote";
	if (c.max_write <= ATOMIC_WRITE) {
		EXPECT_TRUE(checker.bytes() == progress.written || checker.bytes() == progress.attempted)
			<< "file " << checker.bytes() << " bytes; the pipe held " << progress.written << " or "
			<< progress.attempted;
	}
	EXPECT_EQ(caller.err, "");

	std::cout << "stop under load (" << c.name << "): " << checker.bytes() << " bytes relayed ("
		  << (checker.bytes() >> 20) << " MB), " << checker.complete_lines() << " whole lines + "
		  << checker.partial_bytes() << " bytes of the next; the pipe held " << progress.written << ".."
		  << progress.attempted << " bytes; "
		  << (progress.written > checker.bytes() ? progress.written - checker.bytes() : 0) << " bytes lost\n";
}

/* The case's name, which also names the test. */
void PrintTo(const stop_case &c, std::ostream *os)
{
	reliability::print_case_name(c.name, os);
}

INSTANTIATE_TEST_SUITE_P(Moments, StopUnderLoad,
			 ::testing::Values(stop_case{"at once", 0, 11, ATOMIC_WRITE},
					   stop_case{"after 1 MB", 1u << 20, 12, ATOMIC_WRITE},
					   stop_case{"after 50 MB", 50u << 20, 13, ATOMIC_WRITE},
					   stop_case{"after 20 MB in large writes", 20u << 20, 14, 65536}),
			 reliability::by_case_name{});

} // namespace
