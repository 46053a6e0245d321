/* Where one child's output ends and the next child's begins, in the file: stamps and unfinished lines. */
#include "harness.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

using namespace harness;

namespace {

struct stream_end_case {
	const char *name;
	bool stamps;
	std::string first_child; /* a shell line: what the first child writes before it ends */
	std::string expected;    /* the file (without its stamps under -d) once the second child has written */
};

void PrintTo(const stream_end_case &c, std::ostream *os)
{
	*os << c.name;
}

class StreamEnd : public binary_test<::testing::TestWithParam<stream_end_case>> {};

/*
 * The first child ends in the middle of a line; the second, started by -r,
 * writes one line. Under -d each line of the file has its stamp, and the
 * first child's unfinished line is ended before the second child's stamp;
 * without -d the file holds exactly what the children wrote.
 */
TEST_P(StreamEnd, NextChildStartsItsOwnLine)
{
	const stream_end_case &c = GetParam();
	std::string file = dir / "out", mark = dir / "first-ran";
	std::string script = "if [ -e '" + mark + "' ]; then echo second; exec sleep 60; fi; : >'" + mark + "'; " +
			     c.first_child;
	std::vector<std::string> args = {"-r", "-o", file};
	if (c.stamps)
		args.insert(args.begin(), "-d");
	started s = start_supervisor(concat(args, {"sh", "-c", script}), dir / "s.pid");
	ASSERT_GT(s.supervisor, 0);
	std::string expected_end = "second\n";
	EXPECT_TRUE(wait_until([&] {
		std::string text = read_file(file).value_or("");
		return text.size() >= expected_end.size() && text.compare(text.size() - expected_end.size(), expected_end.size(), expected_end) == 0;
	})) << "the second child's line did not arrive";
	stop_supervisor(s.supervisor);
	std::string text = read_file(file).value_or("");
	if (!c.stamps) {
		EXPECT_EQ(text, c.expected);
		return;
	}
	std::string fault;
	EXPECT_EQ(without_stamps(text, &fault), c.expected);
	EXPECT_EQ(fault, "");
}

std::string repeated(size_t n, char ch)
{
	return std::string(n, ch);
}

/* A shell line that writes n bytes of x without a newline. */
std::string x_bytes(size_t n)
{
	return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x";
}

INSTANTIATE_TEST_SUITE_P(
	Endings, StreamEnd,
	::testing::Values(
		stream_end_case{"ShortUnfinishedLineStamped", true, "echo first; printf no-newline", "first\nno-newline\nsecond\n"},
		stream_end_case{"ShortUnfinishedLineUnstamped", false, "echo first; printf no-newline", "first\nno-newline" "second\n"},
		stream_end_case{"OneByteShortOfAPieceStamped", true, x_bytes(4094), repeated(4094, 'x') + "\nsecond\n"},
		stream_end_case{"WholePieceStamped", true, x_bytes(4095), repeated(4095, 'x') + "\nsecond\n"},
		stream_end_case{"TwoWholePiecesStamped", true, x_bytes(2 * 4095), repeated(2 * 4095, 'x') + "\nsecond\n"},
		stream_end_case{"WholePieceUnstamped", false, x_bytes(4095), repeated(4095, 'x') + "second\n"},
		stream_end_case{"FinishedLineStamped", true, "echo first", "first\nsecond\n"}),
	by_name());

} // namespace
