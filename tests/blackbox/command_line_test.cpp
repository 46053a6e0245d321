/* The command line of the built binary: usage text, value errors and their statuses, accepted
 * values, long options, where the options end, and which options make a supervisor stay. */
#include "command_line.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace harness;

namespace {

/* What a run wrote, one element per write call: the streams are sequenced-packet sockets. */
struct writes {
	outcome end;
	std::vector<std::string> out, err;
};

// Takes what is queued on fd without waiting. A sequenced-packet socket keeps record boundaries,
// so one recv() gives exactly one write of the program, and the order of the elements is the order
// of the writes. It must be called after the writer has ended; before that, a packet may still be
// to come.
std::vector<std::string> packets(int fd)
{
	std::vector<std::string> got;
	char buf[65536];
	for (;;) {
		// MSG_DONTWAIT turns an empty queue into an error instead of a wait. The loop so ends even
		// when a process left behind still holds the writing end open.
		ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
		if (n <= 0)
			break;
		// The length is passed along because recv() puts no terminating zero after the data.
		got.emplace_back(buf, static_cast<size_t>(n));
	}
	return got;
}

// Runs the binary with standard output and standard error each on a socket pair of its own, waits
// for its end and only then empties both sockets. Nothing reads while the program runs, so what it
// writes has to fit in the socket buffers; a write to a full one would block. A failed
// socketpair() is recorded as a test failure, and the caller gets an empty result.
writes run_counting_writes(const std::vector<std::string> &args)
{
	int out[2] = {-1, -1};
	int err[2] = {-1, -1};
	// Close-on-exec keeps these four descriptors out of the started program. dup2() does not copy
	// that flag, so the copies the child makes at 1 and 2 survive execv() and are the only ones
	// that do.
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out) == -1 ||
	    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, err) == -1) {
		ADD_FAILURE() << "socketpair: " << std::strerror(errno);
		return {};
	}
	// Both vectors are built before the fork, so the child has nothing left to allocate and makes
	// only system calls until execv().
	std::vector<std::string> strings = concat({binary()}, args);
	std::vector<char *> argv = argv_pointers(strings);

	pid_t pid = fork();
	if (pid == 0) {
		// Standard input is /dev/null, so the program cannot read from the terminal or pipe of the
		// test run. If a descriptor cannot be set up the child leaves with 127; _exit() keeps it
		// from running the exit handlers and flushing the stdio buffers it inherited from the test
		// process.
		int null_fd = open("/dev/null", O_RDONLY);
		if (null_fd == -1 || dup2(null_fd, 0) == -1 || dup2(out[1], 1) == -1 || dup2(err[1], 2) == -1)
			_exit(127);
		execv(argv[0], argv.data());
		// Reached only when execv() has failed, since a successful one does not return. The 127
		// then shows up as a wrong status in the test.
		_exit(127);
	}
	// The parent gives up its copies of the writing ends, so that only the child and what it
	// starts hold them.
	close(out[1]);
	close(err[1]);
	writes w;
	// The wait comes before the reads because packets() does not wait: read earlier, the sockets
	// could still lack the last writes.
	w.end = wait_pid(pid, 10s);
	w.out = packets(out[0]);
	w.err = packets(err[0]);
	close(out[0]);
	close(err[0]);
	return w;
}

// Joins the pieces from index from up to but not including to; a bound past the end is cut to the
// size, and an empty range gives "". With three writes on standard error, joined(w.err, 0, 1) is
// the first alone; with two, joined(w.err, 0, 0) is empty.
std::string joined(const std::vector<std::string> &pieces, size_t from, size_t to)
{
	std::string all;
	for (size_t i = from; i < to && i < pieces.size(); i++)
		all += pieces[i];
	return all;
}

/* A command that writes one line on each stream and then waits (boundedly) for the file go. */
std::vector<std::string> two_lines_then_wait(const std::string &go)
{
	// These are the words of a command, ready to be put after the options. The wait keeps the
	// command, and with it its supervisor, alive while a test looks at pid files and parents; the
	// test lets it go by creating the file.
	return {"sh", "-c", "echo out; echo err >&2; " + await(go)};
}

// The fixture of the tests without parameters. The parameterised suites below are instantiated
// under the same word, as in CommandLine/Usage, so one filter on that prefix selects them all.
class CommandLine : public binary_test<::testing::Test> {};

} // namespace

/* ---- The usage text ---- */

struct usage_case {
	// It becomes part of the test's name, so it must be unique within its suite and made of
	// letters, digits and underscores only; GoogleTest refuses other names.
	const char *name;
	std::vector<std::string> args;
	int status;
	const char *diagnostic; /* after the program's name; nullptr: the usage text alone */
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name instead of
// dumping the bytes of the struct. It has to stay in the namespace of the type to be found.
void PrintTo(const usage_case &c, std::ostream *os) { *os << c.name; }

class Usage : public binary_test<::testing::TestWithParam<usage_case>> {};

/* The binary is started by its full path: a diagnostic names the program, as every other message does. */
TEST_P(Usage, IsWrittenOnStandardErrorInTwoWritesAfterAnyDiagnostic)
{
	const usage_case &c = GetParam();
	// The expected diagnostic starts with the bare program name. Only a start by full path can
	// show that the directory is left out of it; with a bare argv[0] both would look alike.
	ASSERT_EQ(binary()[0], '/');
	writes w = run_counting_writes(c.args);
	ASSERT_TRUE(w.end.exited);
	EXPECT_EQ(w.end.status, c.status);
	EXPECT_TRUE(w.out.empty()) << "standard output got: " << joined(w.out, 0, w.out.size());
	// This has to stop the test, not just mark it failed: with fewer than two writes n - 2 below
	// would wrap around and index outside the vector.
	ASSERT_GE(w.err.size(), 2u);
	size_t n = w.err.size();
	// The two usage writes are counted from the end, because a diagnostic may come before them in
	// one write or in several; joined() puts its pieces together before the comparison.
	EXPECT_EQ(w.err[n - 2], expected_synopsis());
	EXPECT_EQ(w.err[n - 1], expected_option_list());
	std::string before = joined(w.err, 0, n - 2);
	// Without a diagnostic the number of writes is compared, not the text before them, so the
	// usage must be the first and only thing written.
	if (c.diagnostic == nullptr)
		EXPECT_EQ(n, 2u) << "unexpected text before the usage: " << before;
	else
		EXPECT_EQ(before, std::string("tovrin: ") + c.diagnostic + "\n");
}

// Help is status 0 and ends the reading of options: "-h -s bogus" gives 0, not the 4 of a bad
// priority. A missing command gives the usage with status 1 and no diagnostic. In a group the
// letter at fault is named alone, so "-cfq" reports 'q'. A long option may be cut to a unique
// prefix and is then reported by its full name: "--syslog-t" becomes '--syslog-tag', while
// "--syslog-" fits three options and is refused as ambiguous.
INSTANTIATE_TEST_SUITE_P(
	CommandLine, Usage,
	::testing::Values(
		usage_case{"Help", {"-h"}, 0, nullptr},
		usage_case{"HelpBeforeACommand", {"-h", "true"}, 0, nullptr},
		usage_case{"HelpAfterOtherOptions", {"-c", "-f", "-h", "true"}, 0, nullptr},
		usage_case{"HelpBeforeABadValue", {"-h", "-s", "bogus", "true"}, 0, nullptr},
		usage_case{"LongHelp", {"--help"}, 0, nullptr},
		usage_case{"NoArguments", {}, 1, nullptr},
		usage_case{"OptionsButNoCommand", {"-c", "-r"}, 1, nullptr},
		usage_case{"NothingAfterDoubleDash", {"-r", "--"}, 1, nullptr},
		usage_case{"UnknownOption", {"-j", "true"}, 1, "invalid option -- 'j'"},
		usage_case{"UnknownOptionAmongKnownOnes", {"-c", "-X", "true"}, 1, "invalid option -- 'X'"},
		usage_case{"UnknownOptionInAGroup", {"-cfq", "true"}, 1, "invalid option -- 'q'"},
		usage_case{"UnknownLongOption", {"--bogus", "true"}, 1, "unrecognized option '--bogus'"},
		usage_case{"UnknownLongOptionWithValue", {"--bogus=1", "true"}, 1, "unrecognized option '--bogus=1'"},
		usage_case{"MissingArgument", {"-o"}, 1, "option requires an argument -- 'o'"},
		usage_case{"MissingArgumentAtTheEndOfAGroup", {"-cfo"}, 1, "option requires an argument -- 'o'"},
		usage_case{"MissingArgumentOfRestartDelay", {"-r", "-R"}, 1, "option requires an argument -- 'R'"},
		usage_case{"MissingArgumentOfKillTimeout", {"-k"}, 1, "option requires an argument -- 'k'"},
		usage_case{"MissingArgumentOfRestartBackoff", {"--restart-backoff"}, 1,
			   "option '--restart-backoff' requires an argument"},
		usage_case{"MissingArgumentOfLongOption", {"--output-file"}, 1, "option '--output-file' requires an argument"},
		usage_case{"MissingArgumentOfAbbreviation", {"--syslog-t"}, 1, "option '--syslog-tag' requires an argument"},
		usage_case{"ArgumentToLongOptionWithoutOne", {"--help=yes", "true"}, 1,
			   "option '--help' doesn't allow an argument"},
		usage_case{"ArgumentToRestart", {"--restart=1", "true"}, 1, "option '--restart' doesn't allow an argument"},
		usage_case{"ArgumentToAbbreviation", {"--vers=1", "true"}, 1, "option '--version' doesn't allow an argument"},
		usage_case{"AmbiguousPrefix", {"--syslog-", "true"}, 1,
			   "option '--syslog-' is ambiguous; possibilities: '--syslog-priority' '--syslog-facility' "
			   "'--syslog-tag'"},
		usage_case{"AmbiguousPrefixWithValue", {"--output=x", "true"}, 1,
			   "option '--output=x' is ambiguous; possibilities: '--output-file' '--output-mask'"}),
	[](const auto &test) { return std::string(test.param.name); });

/* ---- The version ---- */

const std::string VERSION_LINE = std::string("tovrin ") + TOVRIN_PROJECT_VERSION + "\n";

// The parameter is the bare list of words, without a name of its own; the generator at the
// instantiation makes the name from the words.
class Version : public binary_test<::testing::TestWithParam<std::vector<std::string>>> {};

/* Like -h, -V ends the run where it stands: earlier options are read, later ones are not. */
TEST_P(Version, IsOneLineOnStandardOutputAndStatusZero)
{
	writes w = run_counting_writes(GetParam());
	ASSERT_TRUE(w.end.exited);
	EXPECT_EQ(w.end.status, 0);
	// Comparing the whole vector checks two things at once: the text, and that it came in a single
	// write.
	EXPECT_EQ(w.out, std::vector<std::string>{VERSION_LINE});
	EXPECT_TRUE(w.err.empty()) << "standard error got: " << joined(w.err, 0, w.err.size());
	EXPECT_TRUE(adopted().empty()) << "-V must not start anything";
}

// The cases after -V show that reading stops there: "-s bogus" would otherwise end with status 4,
// and "-V -h" must give the version on standard output, not the usage on standard error. "-cfV"
// has it as the last letter of a group.
INSTANTIATE_TEST_SUITE_P(CommandLine, Version,
			 ::testing::Values(std::vector<std::string>{"-V"}, std::vector<std::string>{"--version"},
					   std::vector<std::string>{"--vers", "true"},
					   std::vector<std::string>{"-V", "true"},
					   std::vector<std::string>{"-cfV", "true"},
					   std::vector<std::string>{"-S", "-r", "-V", "sleep", "5"},
					   std::vector<std::string>{"-V", "-s", "bogus", "true"},
					   std::vector<std::string>{"-V", "-h"}),
			 [](const auto &test) {
				 /* The words' letters and digits, joined by underscores. */
				 std::string name;
				 // {"-S", "-r", "-V", "sleep", "5"} becomes S_r_V_sleep_5. Dashes are dropped
				 // because a test name may not hold them, so two cases must differ in more than
				 // their dashes.
				 for (const std::string &word : test.param) {
					 // An empty name means that this is the first word, which gets no underscore
					 // before it.
					 name += name.empty() ? "" : "_";
					 for (char ch : word)
						 if (std::isalnum(static_cast<unsigned char>(ch)))
							 name += ch;
				 }
				 return name;
			 });

TEST_F(CommandLine, VersionOpensAndStartsNothing)
{
	// The three file options stand before -V, so they have been read by the time it ends the run.
	// That none of the files exists afterwards shows that reading an option does not yet open or
	// write anything.
	outcome o = run({"-o", dir / "out", "-P", dir / "s.pid", "-p", dir / "c.pid", "-V", "sleep", "5"});
	ASSERT_TRUE(o.exited);
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.out, VERSION_LINE);
	EXPECT_EQ(o.err, "");
	EXPECT_FALSE(exists(dir / "out"));
	EXPECT_FALSE(exists(dir / "s.pid"));
	EXPECT_FALSE(exists(dir / "c.pid"));
	EXPECT_TRUE(adopted().empty());
}

// The first word that is no option ends the options, so the -V after echo is passed on and printed
// by it. The caller's own standard output stays empty, as the line goes to the output file.
TEST_F(CommandLine, VersionAfterTheCommandIsTheCommandsArgument)
{
	outcome caller = run({"-o", dir / "out", "-P", dir / "s.pid", "echo", "-V"});
	ASSERT_TRUE(caller.exited);
	ASSERT_EQ(caller.status, 0) << caller.err;
	EXPECT_EQ(caller.out, "");
	// The caller returns while the supervisor may still be at work; only after the supervisor's
	// end is the output file sure to be complete.
	wait_pid(detached_process());
	EXPECT_EQ(read_file(dir / "out").value_or("<missing>"), "-V\n");
}

/* ---- Values that are refused ---- */

struct value_error_case {
	const char *name;
	std::vector<std::string> args;
	int status;
	// The text after "tovrin: ", without the newline; the test adds both.
	const char *message;
};

void PrintTo(const value_error_case &c, std::ostream *os) { *os << c.name; }

class ValueError : public binary_test<::testing::TestWithParam<value_error_case>> {};

// Each case is completed with the command "true", so that the value is the only thing wrong with
// the line. Standard error is compared as a whole: the message stands alone, with no usage text
// after it. No path is put in for "@" here, unlike in Mode.
TEST_P(ValueError, EndsTheRunWithItsMessageAndStatus)
{
	const value_error_case &c = GetParam();
	outcome o = run(concat(c.args, {"true"}));
	ASSERT_TRUE(o.exited);
	EXPECT_EQ(o.status, c.status);
	EXPECT_EQ(o.err, std::string("tovrin: ") + c.message + "\n");
	EXPECT_EQ(o.out, "");
	EXPECT_TRUE(adopted().empty()) << "a refused command line must not leave a process behind";
}

// Status 4 is for a priority, 5 for a facility, 6 for the rest. Of two bad values the first on the
// line is usually reported, but rules between options are judged once all are read: "-b 4 -R 8" is
// refused although the delay comes later. The bounds sit just past a type's range: mask 4294967297
// is 2^32 + 1, which cut to 32 bits would pass as 1, and 8589934592G is 2^33 times 2^30, or 2^63,
// one more than a signed 64-bit offset holds.
INSTANTIATE_TEST_SUITE_P(
	CommandLine, ValueError,
	::testing::Values(
		value_error_case{"UnknownPriority", {"-s", "bogus"}, 4, PRIORITY},
		value_error_case{"PriorityInUpperCase", {"-s", "NOTICE"}, 4, PRIORITY},
		value_error_case{"PriorityPrefix", {"-s", "warn", "-s", "war"}, 4, PRIORITY},
		value_error_case{"EmptyPriority", {"-s", ""}, 4, PRIORITY},
		value_error_case{"PriorityAsNumber", {"-s", "5"}, 4, PRIORITY},
		value_error_case{"LongUnknownPriority", {"--syslog-priority=bogus"}, 4, PRIORITY},
		/* The log system's internal names: mail.emerg, broadcast to every terminal; a facility no logger takes. */
		value_error_case{"PriorityNone", {"-s", "none"}, 4, PRIORITY},
		value_error_case{"LongPriorityNone", {"--syslog-priority=none"}, 4, PRIORITY},
		value_error_case{"FacilityMark", {"-l", "mark"}, 5, FACILITY},
		value_error_case{"LongFacilityMark", {"--syslog-facility", "mark"}, 5, FACILITY},
		value_error_case{"UnknownFacility", {"-l", "bogus"}, 5, FACILITY},
		value_error_case{"FacilityInUpperCase", {"-l", "LOCAL0"}, 5, FACILITY},
		value_error_case{"FacilityWithTrailingText", {"-l", "local00"}, 5, FACILITY},
		value_error_case{"EmptyFacility", {"-l", ""}, 5, FACILITY},
		value_error_case{"LongUnknownFacility", {"--syslog-facility", "LOCAL0"}, 5, FACILITY},
		value_error_case{"ZeroDelay", {"-R", "0"}, 6, DELAY},
		value_error_case{"NegativeDelay", {"-R", "-5"}, 6, DELAY},
		value_error_case{"DelayNotANumber", {"-R", "x"}, 6, DELAY},
		value_error_case{"EmptyDelay", {"-R", ""}, 6, DELAY},
		value_error_case{"HexPrefixWithoutDigits", {"-R", "0x"}, 6, DELAY},
		value_error_case{"NegativeHexDelay", {"-R", "-0x10"}, 6, DELAY},
		value_error_case{"HugeNegativeDelay", {"-R", "-99999999999999999999"}, 6, DELAY},
		value_error_case{"ZeroDelayAfterRestart", {"-r", "-R", "0"}, 6, DELAY},
		value_error_case{"LongZeroDelay", {"--restart-delay=0"}, 6, DELAY},
		value_error_case{"MaskFour", {"-m", "4"}, 6, MASK},
		value_error_case{"MaskNotANumber", {"-m", "x"}, 6, MASK},
		value_error_case{"NegativeMask", {"-m", "-1"}, 6, MASK},
		value_error_case{"EmptyMask", {"-m", ""}, 6, MASK},
		value_error_case{"HugeMask", {"-m", "99999999999999999999"}, 6, MASK},
		value_error_case{"MaskJustAbove32Bits", {"-m", "4294967297"}, 6, MASK},
		value_error_case{"LongBadMask", {"--output-mask", "7"}, 6, MASK},
		value_error_case{"FirstBadValueWins", {"-m", "9", "-R", "0"}, 6, MASK},
		value_error_case{"BadPriorityBeforeBadFacility", {"-s", "x", "-l", "x"}, 4, PRIORITY},
		value_error_case{"BadFacilityBeforeBadPriority", {"-l", "x", "-s", "x"}, 5, FACILITY},
		value_error_case{"ZeroKillTimeout", {"-k", "0"}, 6, KILL},
		value_error_case{"NegativeKillTimeout", {"-k", "-2"}, 6, KILL},
		value_error_case{"KillTimeoutNotANumber", {"-k", "x"}, 6, KILL},
		value_error_case{"LongZeroKillTimeout", {"--kill-timeout=0"}, 6, KILL},
		value_error_case{"ZeroBackoff", {"-b", "0"}, 6, BACKOFF},
		value_error_case{"NegativeBackoff", {"-b", "-4"}, 6, BACKOFF},
		value_error_case{"BackoffNotANumber", {"-b", "x"}, 6, BACKOFF},
		value_error_case{"BackoffBelowALaterDelay", {"-b", "4", "-R", "8"}, 6, BACKOFF},
		value_error_case{"BackoffBelowAnEarlierDelay", {"-R", "8", "-b", "4"}, 6, BACKOFF},
		value_error_case{"LongBackoffBelowTheDelay", {"--restart-delay=3", "--restart-backoff", "2"}, 6, BACKOFF},
		value_error_case{"BadKillTimeoutBeforeBadBackoff", {"-k", "0", "-b", "0"}, 6, KILL},
		value_error_case{"ZeroRotationSize", {"-o", "@", "-Z", "0"}, 6, ROTATION},
		value_error_case{"ZeroKiBRotationSize", {"-o", "@", "-Z", "0k"}, 6, ROTATION},
		value_error_case{"NegativeRotationSize", {"-o", "@", "-Z", "-1"}, 6, ROTATION},
		value_error_case{"EmptyRotationSize", {"-o", "@", "-Z", ""}, 6, ROTATION},
		value_error_case{"RotationSizeNotANumber", {"-o", "@", "-Z", "x"}, 6, ROTATION},
		value_error_case{"MiBWrittenOut", {"-o", "@", "-Z", "1MiB"}, 6, ROTATION},
		value_error_case{"SuffixInBothCases", {"-o", "@", "-Z", "1Kk"}, 6, ROTATION},
		value_error_case{"UnknownSuffix", {"-o", "@", "-Z", "1T"}, 6, ROTATION},
		value_error_case{"TwoLetterSuffix", {"-o", "@", "-Z", "1kB"}, 6, ROTATION},
		value_error_case{"HexRotationSize", {"-o", "@", "-Z", "0x10"}, 6, ROTATION},
		value_error_case{"RotationSizeWithBlank", {"-o", "@", "-Z", " 1"}, 6, ROTATION},
		value_error_case{"RotationSizeBeyond64Bits", {"-o", "@", "-Z", "99999999999999999999"}, 6, ROTATION},
		value_error_case{"RotationSizeBeyondAFileOffset", {"-o", "@", "-Z", "9223372036854775808"}, 6, ROTATION},
		value_error_case{"GiBBeyondAFileOffset", {"-o", "@", "-Z", "8589934592G"}, 6, ROTATION},
		value_error_case{"ZeroCount", {"-o", "@", "-Z", "1M,0"}, 6, ROTATION},
		value_error_case{"NegativeCount", {"-o", "@", "-Z", "1M,-2"}, 6, ROTATION},
		value_error_case{"EmptyCount", {"-o", "@", "-Z", "1M,"}, 6, ROTATION},
		value_error_case{"CountWithoutSize", {"-o", "@", "-Z", ",3"}, 6, ROTATION},
		value_error_case{"CountBeyond32Bits", {"-o", "@", "-Z", "1M,2147483648"}, 6, ROTATION},
		value_error_case{"CountWithSuffix", {"-o", "@", "-Z", "1M,3k"}, 6, ROTATION},
		value_error_case{"LongZeroRotationSize", {"-o", "@", "--rotate=0"}, 6, ROTATION},
		value_error_case{"RotationWithoutOutputFile", {"-Z", "1M"}, 6, ROTATION_ALONE},
		value_error_case{"LongRotationWithoutOutputFile", {"-P", "@", "--rotate", "1M,3"}, 6, ROTATION_ALONE},
		value_error_case{"BadRotationSizeBeforeMissingFile", {"-Z", "0"}, 6, ROTATION},
		value_error_case{"RestartLimitWithoutRestart", {"-L", "5/60"}, 6, LIMIT_ALONE},
		value_error_case{"LongRestartLimitWithoutRestart", {"--restart-limit=5/60", "-k", "3"}, 6, LIMIT_ALONE},
		value_error_case{"ZeroRestartLimitCount", {"-r", "-L", "0/60"}, 6, LIMIT},
		value_error_case{"ZeroRestartLimitSeconds", {"-r", "-L", "5/0"}, 6, LIMIT},
		value_error_case{"NegativeRestartLimitCount", {"-r", "-L", "-5/60"}, 6, LIMIT},
		value_error_case{"RestartLimitWithoutSeconds", {"-r", "-L", "5"}, 6, LIMIT},
		value_error_case{"RestartLimitWithoutCount", {"-r", "-L", "/60"}, 6, LIMIT},
		value_error_case{"RestartLimitTrailingText", {"-r", "-L", "5/60s"}, 6, LIMIT},
		value_error_case{"RestartLimitNotNumbers", {"-r", "-L", "a/b"}, 6, LIMIT},
		value_error_case{"EmptyRestartLimit", {"-r", "-L", ""}, 6, LIMIT},
		value_error_case{"RestartLimitCountBeyondTheWindow", {"-r", "-L", "1001/60"}, 6, LIMIT},
		value_error_case{"RestartLimitSecondsBeyond32Bits", {"-r", "-L", "5/2147483648"}, 6, LIMIT},
		value_error_case{"BadRestartLimitBeforeNoRestart", {"-L", "0/1"}, 6, LIMIT},
		value_error_case{"WatchdogWithoutReadiness", {"-A", "5"}, 6, WATCHDOG_ALONE},
		value_error_case{"LongWatchdogWithoutReadiness", {"--watchdog=0.5", "-r"}, 6, WATCHDOG_ALONE},
		value_error_case{"ZeroWatchdog", {"-w", "notify", "-A", "0"}, 6, WATCHDOG},
		value_error_case{"ZeroWatchdogWithAFraction", {"-w", "notify", "-A", "0.000"}, 6, WATCHDOG},
		value_error_case{"WatchdogBelowAMicrosecond", {"-w", "notify", "-A", "0.0000001"}, 6, WATCHDOG},
		value_error_case{"NegativeWatchdog", {"-w", "notify", "-A", "-1"}, 6, WATCHDOG},
		value_error_case{"WatchdogWithPlus", {"-w", "notify", "-A", "+1"}, 6, WATCHDOG},
		value_error_case{"EmptyWatchdog", {"-w", "notify", "-A", ""}, 6, WATCHDOG},
		value_error_case{"WatchdogPointAlone", {"-w", "notify", "-A", "."}, 6, WATCHDOG},
		value_error_case{"WatchdogTwoPoints", {"-w", "notify", "-A", "1.2.3"}, 6, WATCHDOG},
		value_error_case{"WatchdogWithUnit", {"-w", "notify", "-A", "5s"}, 6, WATCHDOG},
		value_error_case{"WatchdogWithBlank", {"-w", "notify", "-A", " 5"}, 6, WATCHDOG},
		value_error_case{"HexWatchdog", {"-w", "notify", "-A", "0x10"}, 6, WATCHDOG},
		value_error_case{"WatchdogWithExponent", {"-w", "notify", "-A", "1e3"}, 6, WATCHDOG},
		value_error_case{"WatchdogBeyondItsBound", {"-w", "notify", "-A", "1000000000"}, 6, WATCHDOG},
		value_error_case{"BadWatchdogBeforeNoReadiness", {"-A", "0"}, 6, WATCHDOG},
		value_error_case{"UnknownStopSignal", {"-K", "BOGUS"}, 6, STOP_SIGNAL},
		value_error_case{"UnknownStopSignalWithPrefix", {"-K", "SIGBOGUS"}, 6, STOP_SIGNAL},
		value_error_case{"StopSignalInLowerCase", {"-K", "term"}, 6, STOP_SIGNAL},
		value_error_case{"StopSignalPrefixAlone", {"-K", "SIG"}, 6, STOP_SIGNAL},
		value_error_case{"EmptyStopSignal", {"-K", ""}, 6, STOP_SIGNAL},
		value_error_case{"StopSignalZero", {"-K", "0"}, 6, STOP_SIGNAL},
		value_error_case{"NegativeStopSignal", {"-K", "-15"}, 6, STOP_SIGNAL},
		value_error_case{"StopSignalBeyondTheLast", {"-K", "1000"}, 6, STOP_SIGNAL},
		value_error_case{"StopSignalNumberWithText", {"-K", "15x"}, 6, STOP_SIGNAL},
		value_error_case{"LongUnknownStopSignal", {"--stop-signal=TERMINATE"}, 6, STOP_SIGNAL},
		/* signals that stop, continue or are ignored by default end no process */
		value_error_case{"StopSignalStop", {"-K", "STOP"}, 6, STOP_SIGNAL},
		value_error_case{"StopSignalTstp", {"-K", "SIGTSTP"}, 6, STOP_SIGNAL},
		value_error_case{"StopSignalTtin", {"-K", "TTIN"}, 6, STOP_SIGNAL},
		value_error_case{"StopSignalTtou", {"-K", "TTOU"}, 6, STOP_SIGNAL},
		value_error_case{"StopSignalCont", {"-K", "CONT"}, 6, STOP_SIGNAL},
		value_error_case{"StopSignalChld", {"-K", "CHLD"}, 6, STOP_SIGNAL},
		value_error_case{"StopSignalWinch", {"-K", "WINCH"}, 6, STOP_SIGNAL},
		value_error_case{"StopSignalUrg", {"-K", "URG"}, 6, STOP_SIGNAL},
		value_error_case{"StopSignalStopByNumber", {"-K", std::to_string(SIGSTOP)}, 6, STOP_SIGNAL},
		value_error_case{"StopSignalChldByNumber", {"--stop-signal", std::to_string(SIGCHLD)}, 6, STOP_SIGNAL}),
	[](const auto &test) { return std::string(test.param.name); });

/* ---- Output masks that are accepted, seen in what reaches the output file ---- */

struct mask_case {
	const char *name;
	// Kept as text, since the cases are about how the written form is read.
	const char *mask;
	const char *file;       /* what the supervisor appends to the output file */
	const char *caller_out; /* what reaches the inherited standard output directly */
	const char *caller_err;
};

void PrintTo(const mask_case &c, std::ostream *os) { *os << c.name; }

class AcceptedMask : public binary_test<::testing::TestWithParam<mask_case>> {};

// The command writes one line on each stream. A captured stream must appear in the output file and
// nowhere else, an uncaptured one only on the stream inherited from the caller.
TEST_P(AcceptedMask, SelectsTheCapturedStreams)
{
	const mask_case &c = GetParam();
	process p = spawn({"-m", c.mask, "-o", dir / "out", "--", "sh", "-c", "echo out; echo err >&2"});
	outcome caller = wait(p);
	ASSERT_TRUE(caller.exited);
	ASSERT_EQ(caller.status, 0) << caller.err;
	// Without -e a run ends with status 1, whatever the command's own status was; the shell here
	// ends with 0.
	outcome supervisor = wait_pid(detached_process());
	EXPECT_TRUE(supervisor.exited);
	EXPECT_EQ(supervisor.status, 1);
	EXPECT_EQ(read_file(dir / "out").value_or("<missing>"), c.file);
	// Read after the supervisor's end, because the command writes to an uncaptured stream itself,
	// possibly after the caller has returned.
	EXPECT_EQ(p.out(), c.caller_out);
	EXPECT_EQ(p.err(), c.caller_err);
}

// Bit 1 selects standard output and bit 2 standard error, so 3 takes both and 0 neither. A leading
// blank, a plus sign and trailing text are accepted: "3junk" counts as 3 and "+2" as 2. The size
// given to -Z is read more strictly and refuses " 1".
INSTANTIATE_TEST_SUITE_P(
	CommandLine, AcceptedMask,
	::testing::Values(mask_case{"None", "0", "", "out\n", "err\n"},
			  mask_case{"StandardOutput", "1", "out\n", "", "err\n"},
			  mask_case{"StandardError", "2", "err\n", "out\n", ""},
			  mask_case{"Both", "3", "out\nerr\n", "", ""},
			  mask_case{"TrailingJunkIgnored", "3junk", "out\nerr\n", "", ""},
			  mask_case{"TrailingLetter", "2x", "err\n", "out\n", ""},
			  mask_case{"LeadingSpace", " 1", "out\n", "", "err\n"},
			  mask_case{"PlusSign", "+2", "err\n", "out\n", ""},
			  mask_case{"LeadingZero", "01", "out\n", "", "err\n"},
			  /* Decimal only: the x ends the number after its 0. */
			  mask_case{"HexPrefixIsDecimalZero", "0x1", "", "out\n", "err\n"}),
	[](const auto &test) { return std::string(test.param.name); });

/* ---- Restart delays that are accepted ---- */

class AcceptedDelay : public binary_test<::testing::TestWithParam<const char *>> {};

// The option -R alone, without -r, makes the supervisor restart its child. "true" ends at once, so
// a supervisor that did not restart would soon be gone too.
TEST_P(AcceptedDelay, StartsASupervisor)
{
	outcome caller = run({"-R", GetParam(), "-P", dir / "s.pid", "--", "true"});
	ASSERT_TRUE(caller.exited);
	EXPECT_EQ(caller.status, 0);
	/* The supervisor shares the caller's standard error: only the lines of the children's ends. */
	EXPECT_EQ(without_end_lines(caller.err), "");
	// The file is read without waiting for it, so it must already be written when the caller
	// returns.
	auto supervisor = read_pidfile(dir / "s.pid");
	ASSERT_TRUE(supervisor.has_value());
	EXPECT_TRUE(alive(*supervisor)) << "a restarting supervisor must stay";
	// The supervisor would restart "true" without end, so the test has to end it. The wait then
	// collects it, so that it is not left behind as a zombie.
	signal_pid(*supervisor, SIGKILL);
	wait_pid(*supervisor);
}

/* 0x10 is refused unless the base is taken from the prefix: a decimal reading stops at 0. */
INSTANTIATE_TEST_SUITE_P(CommandLine, AcceptedDelay,
			 ::testing::Values("1", "5", "0x10", "010", "5s", " 3", "+2", "99999999999999999999",
					   "2147483648"),
			 [](const auto &test) {
				 /* The value as written, its space and sign spelt out. */
				 std::string name;
				 // A blank and a plus sign may not stand in a test name: " 3" becomes Space3 and
				 // "+2" becomes Plus2. The other values consist of letters and digits and are used
				 // as they are.
				 for (char c : std::string(test.param))
					 name += c == ' ' ? "Space" : c == '+' ? "Plus" : std::string(1, c);
				 return name;
			 });

/* ---- System-log names: accepted exactly as written, and the values they stand for ---- */

struct syslog_case {
	const char *name;
	std::vector<std::string> args;
	// The facility's code times 8 plus the severity. The table writes it as that sum: 128 + 5 is
	// facility 16, local0, at severity 5, notice.
	int pri;         /* of the message that the command's output becomes */
	const char *tag;
};

void PrintTo(const syslog_case &c, std::ostream *os) { *os << c.name; }

class SyslogNames : public binary_test<::testing::TestWithParam<syslog_case>> {
protected:
	void SetUp() override
	{
		// Without namespaces the capture of the system log is not to be had, so the case is
		// skipped rather than failed. A skip in SetUp() also keeps the test body from running.
		if (auto why = namespaces_unavailable())
			GTEST_SKIP() << *why;
	}
};

TEST_P(SyslogNames, AreAcceptedAndGiveTheirValues)
{
	const syslog_case &c = GetParam();
	// The capture is made before the program starts, so that its socket is already there for the
	// first message.
	syslog_capture log(dir / "log");
	spawn_options options;
	options.syslog_socket = log.path();
	outcome caller = run(concat(c.args, {"--", "echo", "hi"}), options);
	ASSERT_TRUE(caller.exited);
	ASSERT_EQ(caller.status, 0) << caller.err;
	auto datagram = log.next();
	ASSERT_TRUE(datagram.has_value()) << "no message reached the system log";
	auto message = parse_log_message(*datagram);
	ASSERT_TRUE(message.has_value()) << *datagram;
	EXPECT_EQ(message->pri, c.pri) << *datagram;
	EXPECT_EQ(message->tag, c.tag);
	// Only the first two characters are compared; whatever may follow the command's text in the
	// message is left open.
	EXPECT_EQ(message->text.substr(0, 2), "hi");
	outcome supervisor = wait_pid(detached_process());
	EXPECT_EQ(supervisor.status, 1);
}

// An option that is not given keeps its default, daemon (24) and notice (5): "-l local0" alone is
// 128 + 5 = 133, and "-s error" alone 24 + 3 = 27. Given twice, the later value counts, so "-l
// local1 -l mail" is 16 + 5 = 21. Only the first case has -S; in the others the facility, priority
// or tag turns the system log on by itself.
INSTANTIATE_TEST_SUITE_P(
	CommandLine, SyslogNames,
	::testing::Values(
		syslog_case{"Defaults", {"-S"}, 24 + 5, "tovrin"},
		syslog_case{"Local0", {"-l", "local0"}, 128 + 5, "tovrin"},
		syslog_case{"Local7", {"-l", "local7"}, 184 + 5, "tovrin"},
		syslog_case{"User", {"-l", "user"}, 8 + 5, "tovrin"},
		syslog_case{"Authpriv", {"-l", "authpriv"}, 80 + 5, "tovrin"},
		syslog_case{"DebugAsUser", {"-s", "debug", "-l", "user"}, 8 + 7, "tovrin"},
		syslog_case{"EmergAsCron", {"-s", "emerg", "-l", "cron"}, 72 + 0, "tovrin"},
		syslog_case{"WarningAsLocal3", {"-s", "warning", "-l", "local3"}, 152 + 4, "tovrin"},
		syslog_case{"ErrorSpelledOut", {"-s", "error"}, 24 + 3, "tovrin"},
		syslog_case{"LaterFacilityWins", {"-l", "local1", "-l", "mail"}, 16 + 5, "tovrin"},
		syslog_case{"LaterPriorityWins", {"-s", "info", "-s", "crit"}, 24 + 2, "tovrin"},
		syslog_case{"Tag", {"-T", "h1tag"}, 24 + 5, "h1tag"},
		syslog_case{"LongWithEquals",
			    {"--syslog-facility=local3", "--syslog-priority=info", "--syslog-tag=h1long"},
			    152 + 6, "h1long"},
		syslog_case{"LongAsNextWord",
			    {"--syslog-facility", "local4", "--syslog-priority", "alert", "--syslog-tag", "h1next"},
			    160 + 1, "h1next"}),
	[](const auto &test) { return std::string(test.param.name); });

/* ---- Long options with their values after "=" and as the next word ---- */

class LongOptions : public binary_test<::testing::TestWithParam<bool>> {};

// Runs one command line in both spellings and checks each value by its effect: the output file's
// content, the process named in each pid file, and the stream that the mask leaves out.
TEST_P(LongOptions, TakeTheirValues)
{
	bool with_equals = GetParam();
	std::vector<std::string> args;
	// Adds to args one word, such as --output-mask=1, or two, --output-mask and 1.
	auto option = [&](const std::string &name, const std::string &value) {
		if (with_equals) {
			args.push_back("--" + name + "=" + value);
		} else {
			args.push_back("--" + name);
			args.push_back(value);
		}
	};
	option("output-file", dir / "out");
	option("supervisor-pidfile", dir / "s.pid");
	option("child-pidfile", dir / "c.pid");
	// Mask 1 captures standard output alone. The command writes on both streams, so "err" has to
	// turn up on the inherited standard error and not in the file.
	option("output-mask", "1");
	args.push_back("--");
	process p = spawn(concat(args, two_lines_then_wait(dir / "go")));
	outcome caller = wait(p);
	ASSERT_TRUE(caller.exited);
	ASSERT_EQ(caller.status, 0) << caller.err;

	pid_t detached = detached_process();
	// The command is still waiting for its file, so supervisor and child are both alive and their
	// pid files can be checked against the real processes.
	EXPECT_EQ(read_pidfile(dir / "s.pid"), std::optional<pid_t>(detached));
	auto child = read_pidfile(dir / "c.pid");
	ASSERT_TRUE(child.has_value());
	EXPECT_EQ(proc_ppid(*child), detached);

	// Creating the file lets the command finish, and with it the supervisor. The pid files are
	// removed as the run ends, so they may be looked for only after the wait below.
	write_file(dir / "go", "");
	outcome supervisor = wait_pid(detached);
	EXPECT_EQ(supervisor.status, 1);
	EXPECT_EQ(read_file(dir / "out").value_or("<missing>"), "out\n");
	EXPECT_EQ(p.err(), "err\n");
	EXPECT_FALSE(exists(dir / "s.pid"));
	EXPECT_FALSE(exists(dir / "c.pid"));
}

INSTANTIATE_TEST_SUITE_P(CommandLine, LongOptions, ::testing::Bool(),
			 [](const auto &test) { return test.param ? "WithEquals" : "AsNextWord"; });

/* ---- Where the options end ---- */

TEST_F(CommandLine, OptionsAfterTheCommandBelongToTheCommand)
{
	/* -r before the command restarts; -S, -h and -- after it are the command's arguments. */
	outcome caller = run({"-r", "-o", dir / "out", "printf", "%s|", "-S", "-h", "--", "-x"});
	ASSERT_TRUE(caller.exited);
	ASSERT_EQ(caller.status, 0) << caller.err;
	EXPECT_EQ(without_end_lines(caller.err), "");
	pid_t supervisor = detached_process();
	/* Two cycles show the restart, and that each ran the same arguments. */
	const std::string once = "-S|-h|--|-x|";
	// printf uses its format again for each further argument, so one cycle writes the 12
	// characters of once, and two cycles 24. The test waits for at least that many, as a third
	// cycle may already have begun.
	EXPECT_TRUE(wait_until([&] { return read_file(dir / "out").value_or("").size() >= 2 * once.size(); }));
	// Killed before the file is read for the comparison, so that the supervisor cannot start
	// another cycle in the meantime.
	signal_pid(supervisor, SIGKILL);
	wait_pid(supervisor);
	std::string out = read_file(dir / "out").value_or("");
	// Only the first 24 characters are compared, since later cycles may have added more.
	EXPECT_EQ(out.substr(0, 2 * once.size()), once + once);
	EXPECT_EQ(out.find("tovrin"), std::string::npos) << out;
}

TEST_F(CommandLine, DoubleDashEndsTheOptions)
{
	/* After "--" a word that looks like an option is the command's name. */
	outcome caller = run({"-o", dir / "out", "--", "-S", "-h"});
	ASSERT_TRUE(caller.exited);
	EXPECT_EQ(caller.status, 1);
	// The message reaches the caller's standard error although an output file is set, and the
	// caller's status is 1: a command that cannot be started is reported to whoever started the
	// program.
	EXPECT_EQ(caller.err, "tovrin: -S: No such file or directory\n");
	// The supervisor may already be gone or still be ending. The loop accepts both: it collects
	// what is there and expects status 1 of it.
	for (pid_t supervisor : adopted())
		EXPECT_EQ(wait_pid(supervisor).status, 1);
	// A missing file and an empty one both pass here; what matters is that no message went into
	// it.
	EXPECT_EQ(read_file(dir / "out").value_or(""), "");
}

TEST_F(CommandLine, DoubleDashThenHelpIsACommandInPlainMode)
{
	// No option asks for a supervisor here, so it is the detached process itself that fails to
	// become the command.
	process p = spawn({"--", "-h"});
	outcome caller = wait(p);
	ASSERT_TRUE(caller.exited);
	EXPECT_EQ(caller.status, 1);
	for (pid_t command : adopted())
		EXPECT_EQ(wait_pid(command).status, 1);
	// Read after the loop has waited for what was left, so that a late or repeated line would be
	// noticed.
	EXPECT_EQ(p.err(), "tovrin: -h: No such file or directory\n");
}

/* ---- Which options leave a supervisor behind ---- */

struct mode_case {
	const char *name;
	std::vector<std::string> args; /* "@" stands for a fresh path in the scratch directory */
	// True if the program has to stay as the parent of the command, false if it has to become the
	// command itself.
	bool supervised;
	// Set for the cases that write to the system log; they need a captured log socket, and so
	// namespaces.
	bool needs_log;
};

void PrintTo(const mode_case &c, std::ostream *os) { *os << c.name; }

class Mode : public binary_test<::testing::TestWithParam<mode_case>> {};

// Starts a long sleep and looks for the process that bears its name: the detached process itself
// in plain mode, or a child of it when a supervisor stays.
TEST_P(Mode, IsPlainUnlessAnOptionNeedsASupervisor)
{
	const mode_case &c = GetParam();
	// This looks for the exact word, so a case that switches users has to give -u as a word of its
	// own and not inside a group such as -cu.
	if (std::find(c.args.begin(), c.args.end(), "-u") != c.args.end() && geteuid() != 0)
		GTEST_SKIP() << "switching users needs root";
	if (c.needs_log) {
		if (auto why = namespaces_unavailable())
			GTEST_SKIP() << *why;
	}
	syslog_capture log(dir / "log");
	spawn_options options;
	if (c.needs_log)
		options.syslog_socket = log.path();
	std::vector<std::string> args;
	// Each "@" gets a path of its own, file0, file1 and so on, so that two file options in one
	// case would not share a file.
	int paths = 0;
	for (const std::string &a : c.args)
		args.push_back(a == "@" ? dir / ("file" + std::to_string(paths++)) : a);
	outcome caller = run(concat(args, {"--", "sleep", "30"}), options);
	ASSERT_TRUE(caller.exited);
	ASSERT_EQ(caller.status, 0) << caller.err;

	pid_t detached = detached_process();
	pid_t command = -1;
	// The detached process bears the program's name until it has become the command, and so does a
	// new child until its exec, so the name is polled for. Looking once could take a plain run for
	// a supervised one that has no child yet.
	ASSERT_TRUE(wait_until([&] {
		if (proc_comm(detached) == "sleep") {
			command = detached;
			return true;
		}
		for (pid_t child : children_of(detached))
			if (proc_comm(child) == "sleep")
				command = child;
		return command != -1;
	})) << "the command never started";
	if (c.supervised) {
		EXPECT_NE(command, detached) << "the program became the command instead of supervising it";
		EXPECT_TRUE(alive(detached));
	} else {
		EXPECT_EQ(command, detached) << "a supervisor stayed behind";
		// sleep starts no processes, so any child here would be one that the program had left.
		EXPECT_TRUE(children_of(detached).empty());
	}
}

// Options that only shape how a command is started, logged or stopped (-c, -m, -d, -k, -g, -e, -K)
// leave no supervisor when given alone. Those that need someone to stay do: a file to write or
// remove, the system log, or a restart. -R and -b count as asking for a restart without -r. -d
// stays plain by itself, but not together with -o.
INSTANTIATE_TEST_SUITE_P(
	CommandLine, Mode,
	::testing::Values(mode_case{"NoOptions", {}, false, false},
			  mode_case{"ChangeDir", {"-c"}, false, false},
			  mode_case{"CloseFds", {"-f"}, false, false},
			  mode_case{"Sighup", {"-H"}, false, false},
			  mode_case{"Title", {"-t", "name"}, false, false},
			  mode_case{"Mask", {"-m", "1"}, false, false},
			  mode_case{"User", {"-u", "root"}, false, false},
			  mode_case{"Timestamps", {"-d"}, false, false},
			  mode_case{"LongTimestamps", {"--timestamps"}, false, false},
			  mode_case{"AllPlainOptions", {"-cfHd", "-t", "x", "-m", "0", "-u", "root"}, false, false},
			  mode_case{"Syslog", {"-S"}, true, true},
			  mode_case{"ChildPidfile", {"-p", "@"}, true, false},
			  mode_case{"SupervisorPidfile", {"-P", "@"}, true, false},
			  mode_case{"Restart", {"-r"}, true, false},
			  mode_case{"OutputFile", {"-o", "@"}, true, false},
			  mode_case{"Priority", {"-s", "info"}, true, true},
			  mode_case{"Facility", {"-l", "local0"}, true, true},
			  mode_case{"RestartDelay", {"-R", "3"}, true, false},
			  mode_case{"Tag", {"-T", "tag"}, true, true},
			  mode_case{"LongRestart", {"--restart"}, true, false},
			  mode_case{"GroupedFlagsWithRestart", {"-cHr"}, true, false},
			  mode_case{"KillTimeout", {"-k", "5"}, false, false},
			  mode_case{"ProcessGroup", {"-g"}, false, false},
			  mode_case{"ExitStatus", {"-e"}, false, false},
			  mode_case{"RestartBackoff", {"-b", "4"}, true, false},
			  mode_case{"LongRestartBackoff", {"--restart-backoff=4"}, true, false},
			  mode_case{"TimestampsWithOutputFile", {"-d", "-o", "@"}, true, false},
			  mode_case{"StatusFile", {"-a", "@"}, true, false},
			  mode_case{"LongStatusFile", {"--status-file", "@"}, true, false},
			  mode_case{"StopSignal", {"-K", "QUIT"}, false, false},
			  mode_case{"RestartLimit", {"-r", "-L", "3/10"}, true, false}),
	[](const auto &test) { return std::string(test.param.name); });
