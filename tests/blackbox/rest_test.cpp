/*
 * Output after a rest: once a burst is delivered and the output rests, the
 * supervisor gives the memory of its buffers back to the kernel; what the
 * command writes after that arrives as exactly as before.
 */
#include "harness.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

using namespace harness;

namespace {

struct rest_case {
	const char *name;
	bool stamps;
};

void PrintTo(const rest_case &c, std::ostream *os)
{
	*os << c.name;
}

class AfterRest : public binary_test<::testing::TestWithParam<rest_case>> {};

/* A shell line that writes lines of increasing numbers, from to to, each padded to 30 bytes. */
std::string numbered_lines(int from, int to)
{
	return "i=" + std::to_string(from) + "; while [ $i -le " + std::to_string(to) +
	       " ]; do printf '%029d\\n' $i; i=$((i + 1)); done";
}

std::string expected_lines(int from, int to)
{
	std::string text;
	for (int i = from; i <= to; i++) {
		std::string number = std::to_string(i);
		text += std::string(29 - number.size(), '0') + number + "\n";
	}
	return text;
}

TEST_P(AfterRest, OutputArrivesExactlyAfterTheBuffersWereGivenBack)
{
	const rest_case &c = GetParam();
	std::string file = dir / "out", gate = dir / "gate", burst_gate = dir / "burst";
	/* The burst is large enough to fill the buffers' pages; it comes once the supervisor's idle size is known. */
	std::string script = await(burst_gate) + "head -c 8000000 /dev/zero; " + numbered_lines(1, 2000) + "; " +
			     await(gate) + numbered_lines(2001, 4000) + "; exec sleep 60";
	std::vector<std::string> args = {"-o", file};
	if (c.stamps)
		args.insert(args.begin(), "-d");
	started s = start_supervisor(concat(args, {"sh", "-c", script}), dir / "s.pid");
	ASSERT_GT(s.supervisor, 0);
	long idle_kb = rss_kb(s.supervisor);
	touch(burst_gate);
	std::string first = expected_lines(1, 2000);
	auto ends_with = [&](const std::string &tail) {
		std::string text = read_file(file).value_or("");
		return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
	};
	ASSERT_TRUE(wait_until([&] { return ends_with(first.substr(first.size() - 30)); }, 30s));
	/*
	 * The reads of the burst took hundreds of kilobytes; given back, they are no longer resident,
	 * whenever this test looks.
	 */
	EXPECT_TRUE(wait_until([&] { return rss_kb(s.supervisor) <= idle_kb + 64; }, 20s))
		<< "resident: " << rss_kb(s.supervisor) << " kB, idle before the burst " << idle_kb << " kB";
	touch(gate);
	std::string second = expected_lines(2001, 4000);
	EXPECT_TRUE(wait_until([&] { return ends_with(second.substr(second.size() - 30)); }, 30s));
	stop_supervisor(s.supervisor);

	std::string text = read_file(file).value_or("");
	std::string zeros(8000000, '\0');
	if (c.stamps) {
		/* Each line behind its stamp: the zeros are one line with the first number. */
		std::string fault;
		text = without_stamps(text, &fault);
		EXPECT_EQ(fault, "");
	}
	EXPECT_TRUE(text == zeros + first + second) << "the file differs from what the command wrote";
}

INSTANTIATE_TEST_SUITE_P(Sinks, AfterRest,
			 ::testing::Values(rest_case{"Plain", false}, rest_case{"Stamped", true}), by_name());

} // namespace
