/* The child's output on its way through the supervisor: large and fast writers, one big write
 * seen while the child still runs, 100 MB byte for byte, and which sink gets it. */
#include "harness.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

/*
 * This test binary doubles as the child's writer: run with one of the
 * arguments below, it writes and ends before the tests would start.
 *   --tovrin-chunked-writer FILE SEED  FILE to standard output in writes of random sizes
 *   --tovrin-one-write FILE            FILE in a single write, then waits to be killed
 */
[[noreturn]] void chunked_writer(const std::string &path, unsigned seed)
{
	std::ifstream in(path, std::ios::binary);
	std::mt19937 rng(seed);
	std::vector<char> buf(256 * 1024);
	for (;;) {
		/* Mostly small writes, now and then one of up to 256 KiB. */
		size_t size = rng() % 8 == 0 ? 1 + rng() % buf.size() : 1 + rng() % 9000;
		in.read(buf.data(), static_cast<std::streamsize>(size));
		size_t got = static_cast<size_t>(in.gcount());
		if (got == 0 || !write_all(STDOUT_FILENO, std::string_view(buf.data(), got)))
			break;
	}
	_exit(0);
}

[[noreturn]] void one_write_then_wait(const std::string &path)
{
	std::string content = read_file(path).value_or("");
	ssize_t n = write(STDOUT_FILENO, content.data(), content.size());
	if (n != static_cast<ssize_t>(content.size()))
		_exit(2);
	sleep(60);
	_exit(0);
}

const bool writer_mode = [] {
	std::vector<std::string> args = own_arguments();
	if (args.size() == 4 && args[1] == "--tovrin-chunked-writer")
		chunked_writer(args[2], static_cast<unsigned>(std::stoul(args[3])));
	if (args.size() == 3 && args[1] == "--tovrin-one-write")
		one_write_then_wait(args[2]);
	return false;
}();

/* Empty when both files hold the same bytes, otherwise where and how they differ. */
std::string compare_files(const std::string &expected_path, const std::string &actual_path)
{
	std::ifstream expected(expected_path, std::ios::binary), actual(actual_path, std::ios::binary);
	if (!expected || !actual)
		return "cannot open " + std::string(!expected ? expected_path : actual_path);
	std::vector<char> a(1 << 20), b(1 << 20);
	size_t offset = 0;
	for (;;) {
		expected.read(a.data(), static_cast<std::streamsize>(a.size()));
		actual.read(b.data(), static_cast<std::streamsize>(b.size()));
		size_t na = static_cast<size_t>(expected.gcount()), nb = static_cast<size_t>(actual.gcount());
		size_t common = std::min(na, nb);
		auto mismatch = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin());
		if (mismatch.first != a.begin() + static_cast<std::ptrdiff_t>(common))
			return "first difference at byte " +
			       std::to_string(offset + static_cast<size_t>(mismatch.first - a.begin()));
		if (na != nb)
			return "lengths differ: expected " + std::to_string(offset + na) + "+ bytes, got " +
			       std::to_string(offset + nb) + "+";
		if (na == 0)
			return "";
		offset += na;
	}
}

/*
 * Lines of mixed lengths: many short ones, many around the 4095-byte piece
 * size, some far longer, a few empty, and an unfinished last line.
 */
void write_mixed_lines(const std::string &path, size_t target, unsigned seed)
{
	std::mt19937 rng(seed);
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	std::string line;
	size_t written = 0;
	while (written < target) {
		unsigned kind = static_cast<unsigned>(rng() % 100);
		size_t len = kind < 45   ? rng() % 80
			     : kind < 70 ? 80 + rng() % 4000
			     : kind < 85 ? 4090 + rng() % 12
			     : kind < 95 ? 4096 + rng() % 30000
			     : kind < 98 ? 0
					 : 8188 + rng() % 6;
		line.resize(len);
		for (char &ch : line)
			ch = static_cast<char>(' ' + rng() % 95);
		out << line << '\n';
		written += len + 1;
	}
	out << "an unfinished last line";
	EXPECT_TRUE(out.good());
}

/* A command that waits, for a bounded time, until gate exists, then becomes argv. */
std::vector<std::string> gated(const std::string &gate, const std::vector<std::string> &argv)
{
	return concat({"sh", "-c", await(gate) + "exec \"$@\"", "sh"}, argv);
}

} // namespace

class Relay : public binary_test<::testing::Test> {
protected:
	static constexpr unsigned SEED = 20240611;
	static constexpr size_t HUNDRED_MB = 100u * 1024 * 1024;

	static void SetUpTestSuite() { (void)writer_mode; }
	static void TearDownTestSuite() { shared_dir_.reset(); }

	/* A file of mixed lines of the given size, made when a test first needs it. */
	static std::string mixed_lines(size_t size = HUNDRED_MB)
	{
		if (!shared_dir_)
			shared_dir_ = std::make_unique<scratch_dir>();
		std::string path = *shared_dir_ / ("mixed-lines-" + std::to_string(size));
		if (!exists(path)) {
			std::printf("%zu bytes of mixed lines generated with seed %u\n", size, SEED);
			write_mixed_lines(path, size, SEED);
		}
		return path;
	}

	/* Starts tovrin with a supervisor pid file; the command should wait for open_gate(). */
	started start(const std::vector<std::string> &args) { return start_supervisor(args, dir / "s.pid"); }
	std::string gate() const { return dir / "gate"; }
	void open_gate() const { write_file(gate(), ""); }

	static std::unique_ptr<scratch_dir> shared_dir_;
};

std::unique_ptr<scratch_dir> Relay::shared_dir_;

/* ---- writers that fill the pipe ---- */

struct flood_case {
	const char *name;
	std::string generator; /* a shell line; %M names a 20 MiB file of mixed lines */
	bool to_file;
};

class Flood : public Relay, public ::testing::WithParamInterface<flood_case> {};

/* Blocks of a page or more must not leave the writer stuck behind bytes that are never read. */
TEST_P(Flood, LargeBlocksDoNotStall)
{
	const flood_case &c = GetParam();
	std::string generator = c.generator;
	if (size_t at = generator.find("%M"); at != std::string::npos) {
		std::string quoted = "'";
		quoted.append(mixed_lines(20u * 1024 * 1024)).append("'");
		generator = generator.substr(0, at) + quoted + generator.substr(at + 2);
	}
	ASSERT_EQ(shell(generator + " > '" + dir / "expected" + "'"), 0);

	std::vector<std::string> sink = c.to_file ? std::vector<std::string>{"-o", dir / "out"} : std::vector<std::string>{};
	started s = start(concat(sink, gated(gate(), {"sh", "-c", generator})));
	ASSERT_GT(s.supervisor, 0);
	open_gate();
	outcome end = wait_pid(s.supervisor, 60s);
	ASSERT_FALSE(end.timed_out) << "the supervisor never ended; relayed "
				    << file_size(c.to_file ? dir / "out" : s.caller.out_path) << " of "
				    << file_size(dir / "expected") << " bytes";
	EXPECT_EQ(end.status, 1);
	EXPECT_EQ(compare_files(dir / "expected", c.to_file ? dir / "out" : s.caller.out_path), "");
}

INSTANTIATE_TEST_SUITE_P(
	Writers, Flood,
	::testing::Values(flood_case{"Base64LinesOf8000", "head -c 10000000 /dev/zero | base64 -w 8000", true},
			  flood_case{"Base64LinesOf8000ToStdout", "head -c 10000000 /dev/zero | base64 -w 8000", false},
			  flood_case{"Blocks64k", "dd if=%M bs=64k count=200 status=none", true},
			  flood_case{"Blocks256k", "dd if=%M bs=256k count=50 status=none", true},
			  flood_case{"Blocks1M", "dd if=%M bs=1M count=16 status=none", true},
			  flood_case{"Blocks1MToStdout", "dd if=%M bs=1M count=16 status=none", false},
			  flood_case{"Blocks4096", "dd if=%M bs=4096 count=3000 status=none", true},
			  flood_case{"Blocks8000", "dd if=%M bs=8000 count=1600 status=none", true},
			  flood_case{"ZeroBlocks64k", "dd if=/dev/zero bs=64k count=200 status=none", true}),
	by_name());

/* ---- one write, and the child still running ---- */

struct one_write_case {
	const char *name;
	std::string payload;
	bool to_file;
};

class OneWrite : public Relay, public ::testing::WithParamInterface<one_write_case> {};

TEST_P(OneWrite, AllOfItArrivesWhileTheChildWaits)
{
	const one_write_case &c = GetParam();
	ASSERT_EQ(c.payload.size(), 10000u);
	write_file(dir / "payload", c.payload);
	std::vector<std::string> sink = c.to_file ? std::vector<std::string>{"-o", dir / "out"} : std::vector<std::string>{};
	started s = start(concat(concat(sink, {"-p", dir / "c.pid", "--"}),
				 {self_path(), "--tovrin-one-write", dir / "payload"}));
	ASSERT_GT(s.supervisor, 0);
	auto child = read_pidfile(dir / "c.pid");
	ASSERT_TRUE(child.has_value());
	auto relayed = [&] { return c.to_file ? read_file(dir / "out").value_or("") : s.caller.out(); };
	EXPECT_TRUE(wait_until([&] { return relayed() == c.payload; }))
		<< relayed().size() << " of 10000 bytes relayed while the child waits";
	EXPECT_TRUE(alive(*child)) << "the child is no longer waiting";

	kill(s.supervisor, SIGTERM);
	outcome end = wait_pid(s.supervisor);
	EXPECT_FALSE(end.timed_out);
	EXPECT_EQ(end.status, 1);
	EXPECT_EQ(relayed(), c.payload);
}

namespace {

std::string short_lines(size_t total)
{
	std::string text;
	for (int i = 0; text.size() < total; i++)
		text += "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 50), 'x') + "\n";
	text.resize(total - 1);
	return text + "\n";
}

std::string with_long_line()
{
	std::string text = short_lines(2000);
	text += std::string(5000, 'L') + "\n";
	return text + short_lines(10000 - text.size());
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
	Payloads, OneWrite,
	::testing::Values(one_write_case{"ShortLines", short_lines(10000), true},
			  one_write_case{"ALineLongerThanAPiece", with_long_line(), true},
			  one_write_case{"OneLine", std::string(9999, 'o') + "\n", true},
			  one_write_case{"ShortLinesToStdout", short_lines(10000), false},
			  one_write_case{"OneLineToStdout", std::string(9999, 'o') + "\n", false}),
	by_name());

/* ---- 100 MB ---- */

struct volume_case {
	const char *name;
	bool chunked; /* random-sized writes, else cat's */
	bool to_file;
};

class Volume : public Relay, public ::testing::WithParamInterface<volume_case> {};

TEST_P(Volume, HundredMegabytesOfMixedLinesArriveByteIdentical)
{
	const volume_case &c = GetParam();
	std::vector<std::string> writer = c.chunked
		? std::vector<std::string>{self_path(), "--tovrin-chunked-writer", mixed_lines(), std::to_string(SEED)}
		: std::vector<std::string>{"cat", mixed_lines()};
	if (c.chunked)
		std::printf("write sizes drawn with seed %u\n", SEED);
	std::vector<std::string> sink = c.to_file ? std::vector<std::string>{"-o", dir / "out"} : std::vector<std::string>{};
	started s = start(concat(sink, gated(gate(), writer)));
	ASSERT_GT(s.supervisor, 0);
	open_gate();
	outcome end = wait_pid(s.supervisor, 120s);
	std::string out_path = c.to_file ? dir / "out" : s.caller.out_path;
	ASSERT_FALSE(end.timed_out) << "relayed " << file_size(out_path) << " bytes before the limit";
	EXPECT_EQ(end.status, 1);
	EXPECT_EQ(compare_files(mixed_lines(), out_path), "");
}

INSTANTIATE_TEST_SUITE_P(Writers, Volume,
			 ::testing::Values(volume_case{"Cat", false, true}, volume_case{"RandomWriteSizes", true, true},
					   volume_case{"RandomWriteSizesToStdout", true, false}),
			 by_name());

/* ---- which sink ---- */

struct sink_case {
	const char *name;
	std::vector<std::string> options;
	std::string on_stdout;
	std::string in_file;
};

class Sink : public Relay, public ::testing::WithParamInterface<sink_case> {};

TEST_P(Sink, OutputGoesToStandardOutputOnlyWithoutFileAndWithoutCloseFds)
{
	const sink_case &c = GetParam();
	std::vector<std::string> options = c.options;
	for (std::string &o : options)
		if (o == "%F")
			o = dir / "out";
	started s = start(concat(options, gated(gate(), {"sh", "-c", "echo to-out; echo to-err >&2; printf unfinished"})));
	ASSERT_GT(s.supervisor, 0);
	open_gate();
	outcome end = wait_pid(s.supervisor);
	EXPECT_FALSE(end.timed_out);
	EXPECT_EQ(end.status, 1);
	EXPECT_EQ(s.caller.out(), c.on_stdout);
	EXPECT_EQ(s.caller.err(), "");
	EXPECT_EQ(read_file(dir / "out").value_or(""), c.in_file);
}

INSTANTIATE_TEST_SUITE_P(
	Options, Sink,
	::testing::Values(sink_case{"Neither", {}, "to-out\nto-err\nunfinished", ""},
			  sink_case{"OutputFile", {"-o", "%F"}, "", "to-out\nto-err\nunfinished"},
			  sink_case{"CloseFds", {"-f"}, "", ""},
			  sink_case{"CloseFdsWithOutputFile", {"-f", "-o", "%F"}, "", "to-out\nto-err\nunfinished"}),
	by_name());

/* ---- stamps ---- */

namespace {

/* The text without the stamp that must start each of its lines; a note of the first line without one. */
std::string without_stamps(const std::string &text, std::string *fault)
{
	static const std::regex stamp("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z ");
	constexpr size_t len = 28;
	std::string bare;
	for (size_t at = 0; at < text.size();) {
		if (!std::regex_match(text.substr(at, len), stamp)) {
			*fault = "no stamp at byte " + std::to_string(at) + ": " + text.substr(at, 40);
			return bare;
		}
		at += len;
		size_t newline = text.find('\n', at);
		size_t end = newline == std::string::npos ? text.size() : newline + 1;
		bare.append(text, at, end - at);
		at = end;
	}
	return bare;
}

} // namespace

class Stamps : public Relay, public ::testing::WithParamInterface<sink_case> {};

/* -d: every line in the file or on standard output starts with its stamp, a long one and an unfinished one too. */
TEST_P(Stamps, StartEveryLineOfTheSinkThatGetsTheOutput)
{
	const sink_case &c = GetParam();
	std::vector<std::string> options = c.options;
	for (std::string &o : options)
		if (o == "%F")
			o = dir / "out";
	const std::string script = "echo to-out; echo to-err >&2; head -c 10000 /dev/zero | tr '\\0' L; echo; printf unfinished";
	started s = start(concat(concat({"-d"}, options), gated(gate(), {"sh", "-c", script})));
	ASSERT_GT(s.supervisor, 0);
	open_gate();
	outcome end = wait_pid(s.supervisor);
	EXPECT_FALSE(end.timed_out);
	EXPECT_EQ(end.status, 1);
	EXPECT_EQ(s.caller.err(), "");
	for (const auto &[name, got, expected] : {std::tuple{"standard output", s.caller.out(), c.on_stdout},
						  std::tuple{"the file", read_file(dir / "out").value_or(""), c.in_file}}) {
		SCOPED_TRACE(name);
		std::string fault;
		EXPECT_EQ(without_stamps(got, &fault), expected);
		EXPECT_EQ(fault, "");
		EXPECT_EQ(std::count(got.begin(), got.end(), 'Z'), expected.empty() ? 0 : 4) << "one stamp per line";
	}
}

INSTANTIATE_TEST_SUITE_P(
	Options, Stamps,
	::testing::Values(sink_case{"Neither", {}, "to-out\nto-err\n" + std::string(10000, 'L') + "\nunfinished", ""},
			  sink_case{"OutputFile", {"-o", "%F"}, "", "to-out\nto-err\n" + std::string(10000, 'L') + "\nunfinished"},
			  sink_case{"CloseFds", {"-f"}, "", ""}),
	by_name());
