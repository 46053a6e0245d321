/* -C and -I read into the state record: the command borrowed from the argument vector, the interval
 * and retries with their defaults, and what the options select. */
#include "options.h"

#include "parsed_options.h"
#include "processes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// One command line and what it must leave in the state record: args holds the options alone, since
// the test appends the command word, and secs and retries are the expected values.
struct health_case {
	const char *name;
	std::vector<std::string> args;
	int secs;
	int retries;
};

// Found by GoogleTest through argument-dependent lookup, so a failure shows the case's name rather
// than the bytes of the struct.
void PrintTo(const health_case &c, std::ostream *os) { *os << c.name; }

class HealthOptions : public ::testing::TestWithParam<health_case> {};

TEST_P(HealthOptions, StoreTheCommandIntervalAndRetries)
{
	const health_case &c = GetParam();
	std::vector<std::string> args = c.args;
	args.emplace_back("cmd");
	auto p = parse(args);
	ASSERT_EQ(p->result.verdict, PARSE_RUN);
	ASSERT_NE(p->state.health_command, nullptr);
	/* Borrowed from the argument vector, never copied. */
	bool borrowed = false;
	// A range check, not a comparison with the start of a word: in the --health-command= form the
	// text begins after the equals sign, inside its word.
	for (std::string &word : p->words)
		borrowed = borrowed || (p->state.health_command >= word.data() && p->state.health_command < word.data() + word.size());
	EXPECT_TRUE(borrowed);
	EXPECT_STREQ(p->state.health_command, "curl -fsS http://127.0.0.1/");
	EXPECT_EQ(p->state.health_interval_secs, c.secs);
	EXPECT_EQ(p->state.health_retries, c.retries);
	EXPECT_TRUE(p->state.supervised) << "a check needs a supervisor";
}

// LastIntervalWins expects 4 and 3: a later -I without a count puts the retries back to the
// default instead of keeping the 7 of "10,7".
INSTANTIATE_TEST_SUITE_P(
	Options, HealthOptions,
	::testing::Values(health_case{"Defaults", {"-C", "curl -fsS http://127.0.0.1/"}, 30, 3},
			  health_case{"IntervalAlone", {"-C", "curl -fsS http://127.0.0.1/", "-I", "5"}, 5, 3},
			  health_case{"IntervalAndRetries", {"-I", "1,1", "-C", "curl -fsS http://127.0.0.1/"}, 1, 1},
			  health_case{"LongForms", {"--health-command=curl -fsS http://127.0.0.1/", "--health-interval", "10,7"}, 10, 7},
			  health_case{"LastIntervalWins", {"-C", "curl -fsS http://127.0.0.1/", "-I", "10,7", "-I", "4"}, 4, 3},
			  health_case{"LargestValues", {"-C", "curl -fsS http://127.0.0.1/", "-I", "2147483647,2147483647"},
				      2147483647, 2147483647}),
	harness::by_name());

// The interval and retries hold 30 and 3 even here, so only a null health_command tells that no
// check was asked for.
TEST(HealthOptions, WithoutTheCommandNoCheckIsAsked)
{
	auto p = parse({"-r", "cmd"});
	ASSERT_EQ(p->result.verdict, PARSE_RUN);
	EXPECT_EQ(p->state.health_command, nullptr);
	EXPECT_EQ(p->state.health_interval_secs, 30);
	EXPECT_EQ(p->state.health_retries, 3);
}

// The refusal is a parse error with exit status 6, and supervised stays false, unlike with -C.
TEST(HealthOptions, TheIntervalAloneSelectsNoSupervisorButIsRefused)
{
	auto p = parse({"-I", "5", "cmd"});
	EXPECT_EQ(p->result.verdict, PARSE_ERROR);
	EXPECT_EQ(p->result.exit_status, 6);
	EXPECT_EQ(std::string(p->result.message_head), "health interval without health command");
	EXPECT_FALSE(p->state.supervised);
}

} // namespace
