/*
 * Output under a storm of SIGHUPs: while a child writes 200 MB of numbered lines,
 * the output file is renamed away and SIGHUP sent again and again, as a log rotator does.
 */
#include "harness.h"
#include "reliability.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <iostream>

using namespace harness;

namespace {

constexpr std::uint64_t STREAM_BYTES = 200ull << 20;
constexpr std::uint64_t SEED = 20240611;

class SignalStorm : public binary_test<::testing::Test> {};

TEST_F(SignalStorm, RotationBySighupLosesNoLine)
{
	const std::string out = dir / "out";
	const std::string pidfile = dir / "s.pid";
	std::vector<std::string> args = concat({"-H", "-o", out, "-P", pidfile, "--"}, reliability::writer_command());
	spawn_options options;
	options.env = reliability::writer_env(STREAM_BYTES, SEED, 65536);
	std::cout << "signal storm: write sizes 1..65536 bytes from seed " << SEED << "\n";

	auto caller = run(args, options);
	ASSERT_TRUE(caller.exited) << caller.err;
	ASSERT_EQ(caller.status, 0) << caller.err;
	auto supervisor = read_pidfile(pidfile);
	ASSERT_TRUE(supervisor.has_value());

	/* Rotate: move the file away, ask for a reopen, wait until the supervisor has made the new one. */
	std::vector<std::string> rotated;
	int sighups = 0;
	int unanswered = 0;
	auto started = std::chrono::steady_clock::now();
	while (alive(*supervisor)) {
		if (!exists(out)) {
			/* The supervisor ended after a rename and before it reopened. */
			if (!wait_until([&] { return exists(out) || !alive(*supervisor); }, 10s))
				unanswered++;
			continue;
		}
		std::string name = out + "." + std::to_string(rotated.size() + 1);
		if (std::rename(out.c_str(), name.c_str()) != 0)
			continue;
		rotated.push_back(name);
		kill(*supervisor, SIGHUP);
		sighups++;
		/* Now and then a SIGHUP with nothing moved: a reopen of the same file. */
		if (sighups % 5 == 0) {
			kill(*supervisor, SIGHUP);
			sighups++;
		}
		if (!wait_until([&] { return exists(out) || !alive(*supervisor); }, 10s))
			unanswered++;
	}
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
	auto end = wait_pid(*supervisor, 30s);
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1);
	EXPECT_EQ(unanswered, 0) << "SIGHUPs after which no new file appeared";
	EXPECT_FALSE(exists(pidfile));
	EXPECT_EQ(caller.err, "");

	/* Every file in the order it was moved away, then the last one: the stream, whole. */
	std::vector<std::string> files = rotated;
	if (exists(out))
		files.push_back(out);
	reliability::stream_checker checker;
	for (const std::string &file : files) {
		if (!checker.feed_file(file))
			break;
	}
	reliability::stream_size expected = reliability::stream_of_at_least(STREAM_BYTES);
	EXPECT_TRUE(checker.ok()) << checker.mismatch();
	EXPECT_EQ(checker.bytes(), expected.bytes);
	EXPECT_EQ(checker.complete_lines(), expected.lines);
	EXPECT_EQ(checker.partial_bytes(), 0u);

	std::uint64_t lost = expected.lines > checker.complete_lines() ? expected.lines - checker.complete_lines() : 0;
	std::cout << "signal storm: " << (checker.bytes() >> 20) << " MB in " << checker.complete_lines()
		  << " lines, " << sighups << " SIGHUPs, " << files.size() << " files, " << lost << " lines lost"
		  << (checker.ok() ? "" : " (stream broken: " + checker.mismatch() + ")") << ", " << seconds
		  << " s\n";
}

} // namespace
