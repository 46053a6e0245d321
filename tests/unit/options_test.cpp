/* The command-line reader on its own, called in this process: what each option stores in the state
 * record, the order in which options override each other, the numeric conversions, the name tables
 * and what it decides when the run ends at the command line. */
#include "options.h"

#include "command_line.h"
#include "parsed_options.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <functional>
#include <getopt.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Joins the three parts of a diagnostic in the order head, word, tail, so a test can compare the
// whole text with one literal. An empty part adds nothing: a result whose three parts are empty
// gives "", which is what the tests expect when a run ends without a diagnostic, as after --help.
std::string message_of(const parse_result &r)
{
	return std::string(r.message_head) + std::string(r.message_word) + std::string(r.message_tail);
}

// Gives a null string a printable form for failure messages, because a standard stream must not be
// handed a null const char *, and an option that was not given can leave its field null.
const char *shown(const char *s)
{
	return s == nullptr ? "(null)" : s;
}

/* Strings are compared by address: they must point into the argument vector, never be copies. */
void expect_same_state(const supervisor_state &got, const supervisor_state &want)
{
	// Compares the pointers, so the command has to start at the expected slot of the argument
	// vector; equal words at another place would not pass.
	EXPECT_EQ(got.command_argv, want.command_argv);
	// EXPECT_EQ on two const char * compares addresses where EXPECT_STREQ would compare text. The
	// text streamed behind it appears only when the check fails, to make the two addresses
	// readable.
	EXPECT_EQ(got.child_pidfile, want.child_pidfile) << shown(got.child_pidfile);
	EXPECT_EQ(got.supervisor_pidfile, want.supervisor_pidfile) << shown(got.supervisor_pidfile);
	EXPECT_EQ(got.output_file, want.output_file) << shown(got.output_file);
	// Where no option sets a tag, this holds only while the parsed and the expected record take
	// their default from the same pointer.
	EXPECT_EQ(got.syslog_tag, want.syslog_tag) << shown(got.syslog_tag);
	EXPECT_EQ(got.title, want.title) << shown(got.title);
	EXPECT_EQ(got.user, want.user) << shown(got.user);
	// No case of OptionEffect sets either handle in its expected record, so these two lines check
	// that reading options leaves them at their defaults.
	EXPECT_EQ(got.supervisor_pidfile_handle, want.supervisor_pidfile_handle);
	EXPECT_EQ(got.child_pidfile_handle, want.child_pidfile_handle);
	EXPECT_EQ(got.supervised, want.supervised);
	EXPECT_EQ(got.no_chdir, want.no_chdir);
	EXPECT_EQ(got.restart_delay_secs, want.restart_delay_secs);
	EXPECT_EQ(got.output_mask, want.output_mask);
	EXPECT_EQ(got.syslog_priority, want.syslog_priority);
	EXPECT_EQ(got.syslog_facility, want.syslog_facility);
	EXPECT_EQ(got.no_close, want.no_close);
	EXPECT_EQ(got.restart, want.restart);
	EXPECT_EQ(got.use_syslog, want.use_syslog);
	EXPECT_EQ(got.reopen_on_sighup, want.reopen_on_sighup);
	// Like the handles above, this is never set by an expected record: the parser has to leave the
	// default in place.
	EXPECT_EQ(got.start_dir_fd, want.start_dir_fd);
	EXPECT_EQ(got.kill_timeout_secs, want.kill_timeout_secs);
	EXPECT_EQ(got.process_group, want.process_group);
	EXPECT_EQ(got.restart_backoff_max_secs, want.restart_backoff_max_secs);
	EXPECT_EQ(got.exit_with_child_status, want.exit_with_child_status);
	EXPECT_EQ(got.timestamps, want.timestamps);
	EXPECT_EQ(got.foreground, want.foreground);
	EXPECT_EQ(got.ready_mode, want.ready_mode);
	EXPECT_EQ(got.ready_fd, want.ready_fd);
	EXPECT_EQ(got.ready_timeout_secs, want.ready_timeout_secs);
	EXPECT_EQ(got.notify_fd, want.notify_fd);
	EXPECT_EQ(got.rotate_size, want.rotate_size);
	EXPECT_EQ(got.rotate_count, want.rotate_count);
	EXPECT_EQ(got.restart_limit_count, want.restart_limit_count);
	EXPECT_EQ(got.restart_limit_secs, want.restart_limit_secs);
	EXPECT_EQ(got.status_file, want.status_file) << shown(got.status_file);
	EXPECT_EQ(got.status_query, want.status_query) << shown(got.status_query);
	EXPECT_EQ(got.stop_signal, want.stop_signal);
	EXPECT_EQ(got.watchdog_usecs, want.watchdog_usecs);
}

} // namespace

/* ---- A command alone ---- */

TEST(Options, CommandAloneKeepsEveryDefault)
{
	// parse() puts a program word in front of the list it is given, so "cmd" is argv[1] and "arg"
	// is argv[2]. Indices into argv count that word throughout these tests.
	auto p = parse({"cmd", "arg"});
	supervisor_state want;
	// The expected record starts from the defaults; only the command and the title depend on the
	// arguments when no option is given.
	want.command_argv = p->argv.data() + 1;
	// Without -t the title is the command's own first word, the same pointer and not a copy of its
	// text.
	want.title = p->argv[1];
	expect_same_state(p->state, want);
	EXPECT_STREQ(p->state.command_argv[0], "cmd");
	EXPECT_STREQ(p->state.command_argv[1], "arg");
	// The command's arguments must end in a null pointer, as the exec family of calls requires of
	// a vector.
	EXPECT_EQ(p->state.command_argv[2], nullptr);
	// The comparison of records above only shows that the parsed tag is the default one; this pins
	// the text of that default.
	EXPECT_STREQ(p->state.syslog_tag, "tovrin");
}

/* ---- What each option, and each sequence of options, stores ---- */

struct option_case {
	// Becomes the last part of the test's name through the generator at the end of the list, so it
	// has to be unique there and made of letters and digits only.
	const char *name;
	// The words after the program word, in the order they would be typed, with the command among
	// them.
	std::vector<std::string> args;
	// Counts the program word: {"-p", "c.pid", "cmd"} has its command at 3, and {"-cfH", "cmd"} at
	// 2, since grouped flags are one word.
	size_t command_index; /* where the command starts in argv */
	/* Turns the defaults into the expected record; argv is the parsed vector. */
	std::function<void(supervisor_state &, char **)> expect;
};

// GoogleTest finds this through the argument's type, so it must stay in the namespace of
// option_case. It makes a failure show the name of the case instead of the bytes of the structure.
void PrintTo(const option_case &c, std::ostream *os)
{
	*os << c.name;
}

// Adds no state of its own; it only ties the option_case parameter to the test body below and to
// the list that instantiates it.
class OptionEffect : public ::testing::TestWithParam<option_case> {};

// Builds the expected record in three steps: the defaults, then the command and title that come
// from the argument vector, then the changes the case itself makes. A case therefore states only
// what differs from a plain command, and a field it leaves out is expected to keep its default in
// the comparison.
TEST_P(OptionEffect, StoresExactlyItsFields)
{
	const option_case &c = GetParam();
	// Must stay alive until the comparison is done: the record's strings and command_argv point
	// into the vector that p holds.
	auto p = parse(c.args);
	supervisor_state want;
	want.command_argv = p->argv.data() + c.command_index;
	// Set before the case's own function runs, so that a case with -t can put the option's value
	// in place of the command name.
	want.title = p->argv[c.command_index];
	// Receives the same argument vector the parser read, which lets a case name the exact address
	// it expects, such as a[2] for the value of the first option.
	c.expect(want, p->argv.data());
	expect_same_state(p->state, want);
}

namespace {

// Called by the cases whose options ask for a supervisor. Leaving it out is a statement too: the
// case then expects supervised to keep its default, as with -u or -k alone.
void watch(supervisor_state &s)
{
	s.supervised = true;
}

} // namespace

// In the functions below, a[0] is the program word, so a first option stands at a[1] and its
// separate value at a[2]. Each function works on a record that already holds the defaults, the
// command and the title. When words are added to a case, both its command index and the a[...]
// indices behind them have to move along.
INSTANTIATE_TEST_SUITE_P(
	Options, OptionEffect,
	::testing::Values(
		option_case{"ChangeDir", {"-c", "cmd"}, 2, [](supervisor_state &s, char **) { s.no_chdir = 0; }},
		option_case{"CloseFds", {"-f", "cmd"}, 2, [](supervisor_state &s, char **) { s.no_close = 0; }},
		option_case{"Sighup", {"-H", "cmd"}, 2,
			    [](supervisor_state &s, char **) { s.reopen_on_sighup = true; }},
		option_case{"Syslog", {"-S", "cmd"}, 2,
			    [](supervisor_state &s, char **) {
				    // -S only turns the system log on; tag, priority and facility are expected to
				    // stay at their defaults.
				    s.use_syslog = true;
				    watch(s);
			    }},
		option_case{"ChildPidfile", {"-p", "c.pid", "cmd"}, 3,
			    [](supervisor_state &s, char **a) {
				    // a[1] is "-p" itself and a[2] its value; the path is stored as a pointer to
				    // that word.
				    s.child_pidfile = a[2];
				    watch(s);
			    }},
		option_case{"SupervisorPidfile", {"-P", "s.pid", "cmd"}, 3,
			    [](supervisor_state &s, char **a) {
				    s.supervisor_pidfile = a[2];
				    watch(s);
			    }},
		option_case{"Restart", {"-r", "cmd"}, 2,
			    [](supervisor_state &s, char **) {
				    // The delay is not mentioned, so -r alone has to leave it at its default.
				    s.restart = true;
				    watch(s);
			    }},
		option_case{"User", {"-u", "someone", "cmd"}, 3, [](supervisor_state &s, char **a) { s.user = a[2]; }},
		option_case{"Foreground", {"-F", "cmd"}, 2,
			    [](supervisor_state &s, char **) {
				    // Staying in the foreground still means having a supervisor, so both flags are
				    // expected.
				    s.foreground = true;
				    watch(s);
			    }},
		option_case{"StatusFile", {"-a", "status", "cmd"}, 3,
			    [](supervisor_state &s, char **a) {
				    s.status_file = a[2];
				    watch(s);
			    }},
		/* A query names its file; it supervises nothing. */
		option_case{"StatusQuery", {"-Q", "status", "cmd"}, 3,
			    [](supervisor_state &s, char **a) { s.status_query = a[2]; }},
		option_case{"RestartLimit", {"-r", "-L", "5/60", "cmd"}, 4,
			    [](supervisor_state &s, char **) {
				    s.restart = true;
				    // The number before the slash is the count and the one after it the seconds:
				    // "5/60" gives 5 and 60.
				    s.restart_limit_count = 5;
				    s.restart_limit_secs = 60;
				    watch(s);
			    }},
		option_case{"RestartLimitAtItsBound", {"-L", "1000/2147483647", "-b", "3", "cmd"}, 5,
			    [](supervisor_state &s, char **) {
				    // No -r is given here; the restart comes with -b, which turns it on by itself
				    // as the RestartBackoff case shows.
				    s.restart = true;
				    s.restart_backoff_max_secs = 3;
				    s.restart_limit_count = 1000;
				    // The largest value of a 32-bit int, to be stored unchanged as the seconds of
				    // the limit.
				    s.restart_limit_secs = 2147483647;
				    watch(s);
			    }},
		option_case{"StopSignalByName", {"-K", "QUIT", "cmd"}, 3,
			    [](supervisor_state &s, char **) { s.stop_signal = SIGQUIT; }},
		option_case{"StopSignalWithSig", {"-K", "SIGINT", "cmd"}, 3,
			    [](supervisor_state &s, char **) { s.stop_signal = SIGINT; }},
		option_case{"StopSignalByNumber", {"-K", "10", "cmd"}, 3,
			    [](supervisor_state &s, char **) { s.stop_signal = 10; }},
		option_case{"RealTimeStopSignalByNumber", {"-K", std::to_string(SIGRTMAX), "cmd"}, 3,
			    [](supervisor_state &s, char **) { s.stop_signal = SIGRTMAX; }},
		option_case{"OutputFile", {"-o", "out.log", "cmd"}, 3,
			    [](supervisor_state &s, char **a) {
				    s.output_file = a[2];
				    watch(s);
			    }},
		/* Rotation keeps ten files unless told otherwise; a later -Z replaces both values. */
		option_case{"RotationWithItsDefaultCount", {"-o", "out.log", "-Z", "64M", "cmd"}, 5,
			    [](supervisor_state &s, char **a) {
				    s.output_file = a[2];
				    // 64M is 64 times 2 to the 20th, or 67108864 bytes. The count is left alone in
				    // the expected record, so it has to be the default one.
				    s.rotate_size = std::uint64_t{64} << 20;
				    watch(s);
			    }},
		/* The long form, which needs -o as the short one does, in both of its forms. */
		option_case{"LongRotationAfterEquals", {"-o", "out.log", "--rotate=2k,4", "cmd"}, 4,
			    [](supervisor_state &s, char **a) {
				    s.output_file = a[2];
				    // The suffix k multiplies by 1024, so "2k,4" gives 2048 bytes; the number
				    // after the comma is the count. Name and value are one word here, which puts
				    // the command at 4.
				    s.rotate_size = 2048;
				    s.rotate_count = 4;
				    watch(s);
			    }},
		option_case{"LongRotationAsNextWord", {"-o", "out.log", "--rotate", "2k,4", "cmd"}, 5,
			    [](supervisor_state &s, char **a) {
				    s.output_file = a[2];
				    // The same values as in the case before, but the value is a word of its own,
				    // so the command moves on to 5.
				    s.rotate_size = 2048;
				    s.rotate_count = 4;
				    watch(s);
			    }},
		/* -Z may come before -o: the output file is looked for once every option is read. */
		option_case{"SecondRotationWins", {"-Z", "1k,3", "-o", "out.log", "-Z", "5", "cmd"}, 7,
			    [](supervisor_state &s, char **a) {
				    // The words are -Z, "1k,3", -o, "out.log", -Z and "5" at a[1] to a[6], which
				    // makes the path a[4].
				    s.output_file = a[4];
				    // The second value has no suffix and means 5 bytes. It has no count either,
				    // and the 3 from the first -Z must not survive: rotate_count is expected to be
				    // back at its default.
				    s.rotate_size = 5;
				    watch(s);
			    }},
		option_case{"Priority", {"-s", "info", "cmd"}, 3,
			    [](supervisor_state &s, char **) {
				    // The value of "info" in priority_table. Naming a priority is enough to turn
				    // the system log on, and a supervisor with it.
				    s.syslog_priority = 6;
				    s.use_syslog = true;
				    watch(s);
			    }},
		option_case{"Facility", {"-l", "local0", "cmd"}, 3,
			    [](supervisor_state &s, char **) {
				    // The value of "local0" in facility_table: facility 16 shifted left by three
				    // bits, as syslog defines its facility codes, so that a priority from 0 to 7
				    // fits in the low bits.
				    s.syslog_facility = 128;
				    s.use_syslog = true;
				    watch(s);
			    }},
		/* A title alone does not ask for a supervisor, and replaces the command name. */
		option_case{"TitleAlone", {"-t", "name", "cmd"}, 3, [](supervisor_state &s, char **a) { s.title = a[2]; }},
		option_case{"MaskAlone", {"-m", "1", "cmd"}, 3, [](supervisor_state &s, char **) { s.output_mask = 1; }},
		option_case{"ErrorFile", {"-O", "err.log", "cmd"}, 3,
			    [](supervisor_state &s, char **a) {
				    s.error_file = a[2];
				    watch(s);
			    }},
		/* -Z with -O alone: the error file is rotated. */
		option_case{"RotationOfTheErrorFile", {"--error-file=err.log", "-Z", "1k", "cmd"}, 4,
			    [](supervisor_state &s, char **a) {
				    // sizeof counts the terminating null of the literal, hence the - 1: the
				    // literal has 13 characters, and the value starts at the 14th of the word.
				    s.error_file = a[1] + sizeof "--error-file=" - 1;
				    // 1k is 1024 bytes. No -o is given: an error file is enough for -Z to be
				    // accepted.
				    s.rotate_size = 1024;
				    watch(s);
			    }},
		option_case{"ErrorPriority", {"-E", "err", "cmd"}, 3,
			    [](supervisor_state &s, char **) {
				    s.error_priority = 3;
				    // Like -s, -E turns the system log on by itself and asks for a supervisor.
				    s.use_syslog = true;
				    watch(s);
			    }},
		option_case{"LevelPrefixAlone", {"-x", "cmd"}, 2, [](supervisor_state &s, char **) { s.level_prefix = true; }},
		option_case{"SupervisorLinesAlone", {"-v", "cmd"}, 2,
			    [](supervisor_state &s, char **) { s.supervisor_lines = true; }},
		option_case{"FileMode", {"-M", "0640", "cmd"}, 3, [](supervisor_state &s, char **) { s.file_mode = 0640; }},
		option_case{"FileModeLeadingZeros", {"-M", "000000000000000000000640", "cmd"}, 3,
			    [](supervisor_state &s, char **) { s.file_mode = 0640; }},
		option_case{"FileModeAndGroupNumber", {"--file-mode=660:4", "cmd"}, 2,
			    [](supervisor_state &s, char **) {
				    s.file_mode = 0660;
				    s.file_group = 4;
			    }},
		option_case{"FileModeAndGroupZero", {"-M", "0:0", "cmd"}, 3,
			    [](supervisor_state &s, char **) {
				    s.file_mode = 0;
				    s.file_group = 0;
			    }},
		option_case{"FileModeAndGroupName", {"-M", "0640:root", "cmd"}, 3,
			    [](supervisor_state &s, char **) {
				    s.file_mode = 0640;
				    s.file_group = 0;
			    }},
		/* Stamps alone do not ask for a supervisor either. */
		option_case{"TimestampsAlone", {"-d", "cmd"}, 2, [](supervisor_state &s, char **) { s.timestamps = true; }},
		option_case{"RestartDelay", {"-R", "7", "cmd"}, 3,
			    [](supervisor_state &s, char **) {
				    // A delay without -r still means restarting, so restart is expected along with
				    // the seconds.
				    s.restart = true;
				    s.restart_delay_secs = 7;
				    watch(s);
			    }},
		/* A tag alone turns the system log on, and with it a supervisor. */
		option_case{"TagAlone", {"-T", "mytag", "cmd"}, 3,
			    [](supervisor_state &s, char **a) {
				    s.syslog_tag = a[2];
				    s.use_syslog = true;
				    watch(s);
			    }},
		option_case{"GroupedFlags", {"-cfH", "cmd"}, 2,
			    [](supervisor_state &s, char **) {
				    // Three flags share one word, and each must act as if given alone; none of the
				    // three asks for a supervisor.
				    s.no_chdir = 0;
				    s.no_close = 0;
				    s.reopen_on_sighup = true;
			    }},
		option_case{"AttachedValue", {"-oout.log", "cmd"}, 2,
			    [](supervisor_state &s, char **a) {
				    // The value starts behind "-o" in the same word, so the stored pointer is two
				    // characters into a[1].
				    s.output_file = a[1] + 2;
				    watch(s);
			    }},
		option_case{"FlagsThenAttachedValue", {"-rpc.pid", "cmd"}, 2,
			    [](supervisor_state &s, char **a) {
				    s.restart = true;
				    // The letter r takes no value, so reading goes on to p, which takes the rest
				    // of the word. Skipping "-rp" leaves "c.pid".
				    s.child_pidfile = a[1] + 3;
				    watch(s);
			    }},
		option_case{"LongWithEquals", {"--output-file=out.log", "cmd"}, 2,
			    [](supervisor_state &s, char **a) {
				    // 14 is the length of "--output-file=", so the pointer lands on the first
				    // character of the value inside the word.
				    s.output_file = a[1] + 14;
				    watch(s);
			    }},
		option_case{"LongAsNextWord", {"--title", "name", "cmd"}, 3,
			    [](supervisor_state &s, char **a) { s.title = a[2]; }},
		option_case{"DelayThenRestartKeepsTheDelay", {"-R", "5", "-r", "cmd"}, 4,
			    [](supervisor_state &s, char **) {
				    s.restart = true;
				    // The -r that follows must only turn restarting on and not put the delay back
				    // to its default.
				    s.restart_delay_secs = 5;
				    watch(s);
			    }},
		option_case{"RestartThenDelay", {"-r", "-R", "5", "cmd"}, 4,
			    [](supervisor_state &s, char **) {
				    s.restart = true;
				    // With the case before, this shows that the order of -r and -R makes no
				    // difference to the record.
				    s.restart_delay_secs = 5;
				    watch(s);
			    }},
		option_case{"SecondFacilityWins", {"-l", "local0", "-l", "mail", "cmd"}, 5,
			    [](supervisor_state &s, char **) {
				    // "mail" is 16 and has to replace the 128 of "local0". Merging the two bit by
				    // bit would give 144, which is local2.
				    s.syslog_facility = 16;
				    s.use_syslog = true;
				    watch(s);
			    }},
		option_case{"SecondPriorityWins", {"-s", "err", "-s", "debug", "cmd"}, 5,
			    [](supervisor_state &s, char **) {
				    // "debug" is 7 and replaces the 3 of "err": the last one given counts, not the
				    // more urgent one.
				    s.syslog_priority = 7;
				    s.use_syslog = true;
				    watch(s);
			    }},
		option_case{"SecondDelayWins", {"-R", "9", "-R", "2", "cmd"}, 5,
			    [](supervisor_state &s, char **) {
				    s.restart = true;
				    // The later delay wins although it is the shorter one; the values are neither
				    // added nor compared.
				    s.restart_delay_secs = 2;
				    watch(s);
			    }},
		option_case{"SecondMaskWins", {"-m", "0", "-m", "2", "cmd"}, 5,
			    [](supervisor_state &s, char **) { s.output_mask = 2; }},
		option_case{"SecondPathsWin", {"-o", "a", "-p", "b", "-P", "c", "-o", "d", "-p", "e", "-P", "f", "cmd"},
			    13,
			    [](supervisor_state &s, char **a) {
				    // Options and values alternate from a[1] on, so the first round's values stand
				    // at a[2], a[4] and a[6], and the second round's at a[8], a[10] and a[12].
				    s.output_file = a[8];
				    s.child_pidfile = a[10];
				    s.supervisor_pidfile = a[12];
				    watch(s);
			    }},
		option_case{"SecondNamesWin", {"-t", "a", "-u", "b", "-T", "c", "-t", "d", "-u", "e", "-T", "f", "cmd"},
			    13,
			    [](supervisor_state &s, char **a) {
				    // The same layout as in the case before: the second round's values stand at
				    // a[8], a[10] and a[12].
				    s.title = a[8];
				    s.user = a[10];
				    s.syslog_tag = a[12];
				    // Follows from -T; neither a title nor a user turns the system log on.
				    s.use_syslog = true;
				    watch(s);
			    }},
		/* The options end at the command: what follows is the command's. */
		option_case{"OptionAfterTheCommand", {"-r", "cmd", "-S", "-h"}, 2,
			    [](supervisor_state &s, char **) {
				    // Only the -r in front of "cmd" counts. A parser that reorders its arguments,
				    // as GNU getopt does by default, would take the -S and -h behind the command
				    // for options of tovrin.
				    s.restart = true;
				    watch(s);
			    }},
		option_case{"DoubleDash", {"-c", "--", "-S"}, 3, [](supervisor_state &s, char **) { s.no_chdir = 0; }},
		option_case{"DoubleDashAfterTheCommandIsAnArgument", {"cmd", "--", "-S"}, 1,
			    [](supervisor_state &, char **) {}},
		option_case{"AllSupervisingOptions",
			    {"-S", "-p", "c", "-P", "s", "-r", "-o", "o", "-s", "alert", "-l", "user", "-R", "3", "-T",
			     "t", "cmd"},
			    17,
			    [](supervisor_state &s, char **a) {
				    s.use_syslog = true;
				    // The flags -S and -r take no value, so the values stand at uneven distances:
				    // c at a[3], s at a[5], o at a[8] and t at a[16].
				    s.child_pidfile = a[3];
				    s.supervisor_pidfile = a[5];
				    s.restart = true;
				    s.output_file = a[8];
				    // The codes are those of the name tables: "alert" is 1 and "user" is 8.
				    s.syslog_priority = 1;
				    s.syslog_facility = 8;
				    s.restart_delay_secs = 3;
				    s.syslog_tag = a[16];
				    watch(s);
			    }},
		/* Neither the kill timeout, the process group nor the exit status asks for a supervisor. */
		option_case{"KillTimeout", {"-k", "5", "cmd"}, 3,
			    [](supervisor_state &s, char **) { s.kill_timeout_secs = 5; }},
		option_case{"ProcessGroup", {"-g", "cmd"}, 2, [](supervisor_state &s, char **) { s.process_group = true; }},
		option_case{"ExitStatus", {"-e", "cmd"}, 2,
			    [](supervisor_state &s, char **) { s.exit_with_child_status = true; }},
		option_case{"RestartBackoff", {"-b", "60", "cmd"}, 3,
			    [](supervisor_state &s, char **) {
				    // Naming a backoff is enough to turn restarting on; the delay stays at its
				    // default.
				    s.restart = true;
				    s.restart_backoff_max_secs = 60;
				    watch(s);
			    }},
		/* The backoff is checked against the delay once every option is read, in either order. */
		option_case{"BackoffBeforeItsDelay", {"-b", "8", "-R", "8", "cmd"}, 5,
			    [](supervisor_state &s, char **) {
				    s.restart = true;
				    // A backoff equal to the delay is accepted. Only a smaller one is refused, as
				    // EndingParse checks with 4 against 8.
				    s.restart_backoff_max_secs = 8;
				    s.restart_delay_secs = 8;
				    watch(s);
			    }},
		option_case{"BackoffAfterItsDelay", {"-R", "2", "-b", "9", "cmd"}, 5,
			    [](supervisor_state &s, char **) {
				    s.restart = true;
				    s.restart_backoff_max_secs = 9;
				    s.restart_delay_secs = 2;
				    watch(s);
			    }},
		/* Waiting for readiness needs a supervisor; its timeout alone does not. */
		option_case{"ReadyNotify", {"-w", "notify", "cmd"}, 3,
			    [](supervisor_state &s, char **) {
				    // The descriptor is not mentioned, so ready_fd has to keep its default in this
				    // mode.
				    s.ready_mode = READY_NOTIFY;
				    watch(s);
			    }},
		option_case{"ReadyFd", {"--wait-ready=fd:7", "cmd"}, 2,
			    [](supervisor_state &s, char **) {
				    s.ready_mode = READY_FD;
				    // The number behind "fd:" is stored as the descriptor; the parser refuses
				    // those of the standard streams, so "fd:2" is an error in EndingParse.
				    s.ready_fd = 7;
				    watch(s);
			    }},
		option_case{"ReadyTimeoutAlone", {"-W", "0x10", "cmd"}, 3,
			    [](supervisor_state &s, char **) { s.ready_timeout_secs = 16; }},
		/* The watchdog's seconds are decimal, with a fraction to the microsecond; past it, digits are dropped. */
		option_case{"WatchdogInWholeSeconds", {"-w", "notify", "-A", "5", "cmd"}, 5,
			    [](supervisor_state &s, char **) {
				    s.ready_mode = READY_NOTIFY;
				    // Seconds are stored as microseconds: 5 becomes 5000000.
				    s.watchdog_usecs = 5000000;
				    watch(s);
			    }},
		option_case{"WatchdogWithAFraction", {"--watchdog=0.25", "-w", "fd:3", "cmd"}, 4,
			    [](supervisor_state &s, char **) {
				    s.ready_mode = READY_FD;
				    // The lowest descriptor above the standard streams, 0 to 2.
				    s.ready_fd = 3;
				    // The digits after the point are scaled to six places: "25" counts as 250000.
				    s.watchdog_usecs = 250000;
				    watch(s);
			    }},
		option_case{"WatchdogFractionAlone", {"-w", "notify", "-A", ".5", "cmd"}, 5,
			    [](supervisor_state &s, char **) {
				    s.ready_mode = READY_NOTIFY;
				    // A value may begin with the point; the missing whole part counts as zero.
				    s.watchdog_usecs = 500000;
				    watch(s);
			    }},
		option_case{"WatchdogPointWithoutFraction", {"-w", "notify", "-A", "2.", "cmd"}, 5,
			    [](supervisor_state &s, char **) {
				    s.ready_mode = READY_NOTIFY;
				    // A point with no digits behind it adds nothing to the whole seconds.
				    s.watchdog_usecs = 2000000;
				    watch(s);
			    }},
		option_case{"WatchdogBeyondTheMicrosecond", {"-w", "notify", "-A", "0.0000019", "cmd"}, 5,
			    [](supervisor_state &s, char **) {
				    s.ready_mode = READY_NOTIFY;
				    // 0.0000019 seconds are 1.9 microseconds. The seventh digit is dropped, giving
				    // 1; rounding would give 2.
				    s.watchdog_usecs = 1;
				    watch(s);
			    }},
		option_case{"WatchdogAtItsBound", {"-w", "notify", "-A", "999999999.999999", "cmd"}, 5,
			    [](supervisor_state &s, char **) {
				    s.ready_mode = READY_NOTIFY;
				    // Nine digits of seconds and six of fraction, which takes more than 32 bits to
				    // hold.
				    s.watchdog_usecs = 999999999999999;
				    watch(s);
			    }},
		option_case{"StopOptionsTogether", {"-egk", "3", "cmd"}, 3,
			    [](supervisor_state &s, char **) {
				    // In "-egk" the letters e and g are flags and k is last, so its value is the
				    // next word. None of the three asks for a supervisor, hence no call of
				    // watch().
				    s.exit_with_child_status = true;
				    s.process_group = true;
				    s.kill_timeout_secs = 3;
			    }}),
	[](const auto &test) { return std::string(test.param.name); });

/* ---- Each long option is its short letter ---- */

struct long_case {
	// Without its dashes: the test puts "--" in front, and the name generator drops the dashes
	// inside it.
	const char *long_name;
	// With its dash, because it is passed to the parser as it stands.
	const char *short_name;
	const char *value; /* nullptr: takes none */
};

// Makes a failure show the long name; it has to stay in the namespace of long_case for GoogleTest
// to find it.
void PrintTo(const long_case &c, std::ostream *os)
{
	*os << c.long_name;
}

// Adds no state; it only gives the tests below their long_case parameter.
class LongOption : public ::testing::TestWithParam<long_case> {};

namespace {

/* Only the stored values count here: strings by content, since the vectors differ. */
bool same_values(const supervisor_state &a, const supervisor_state &b)
{
	// Two null strings are the same, and a null differs from any text, even from "". The null
	// tests come first because building a std::string from a null pointer is undefined.
	auto same = [](const char *x, const char *y) {
		return (x == nullptr && y == nullptr) || (x != nullptr && y != nullptr && std::string(x) == y);
	};
	// The first word of the command is read through command_argv, so both records must come from a
	// reading that found a command. That is why the test below ends each form with "cmd".
	return same(a.child_pidfile, b.child_pidfile) && same(a.supervisor_pidfile, b.supervisor_pidfile) &&
	       same(a.output_file, b.output_file) && same(a.syslog_tag, b.syslog_tag) && same(a.title, b.title) &&
	       same(a.user, b.user) && same(a.command_argv[0], b.command_argv[0]) && a.supervised == b.supervised &&
	       a.no_chdir == b.no_chdir && a.restart_delay_secs == b.restart_delay_secs &&
	       a.output_mask == b.output_mask && a.syslog_priority == b.syslog_priority &&
	       a.syslog_facility == b.syslog_facility && a.no_close == b.no_close && a.restart == b.restart &&
	       a.use_syslog == b.use_syslog && a.reopen_on_sighup == b.reopen_on_sighup &&
	       a.kill_timeout_secs == b.kill_timeout_secs && a.process_group == b.process_group &&
	       a.restart_backoff_max_secs == b.restart_backoff_max_secs &&
	       a.exit_with_child_status == b.exit_with_child_status &&
	       a.timestamps == b.timestamps && a.foreground == b.foreground && a.ready_mode == b.ready_mode &&
	       a.ready_fd == b.ready_fd && a.ready_timeout_secs == b.ready_timeout_secs && a.rotate_size == b.rotate_size &&
	       a.rotate_count == b.rotate_count && same(a.status_file, b.status_file) && same(a.status_query, b.status_query) &&
	       a.restart_limit_count == b.restart_limit_count && a.restart_limit_secs == b.restart_limit_secs &&
	       a.stop_signal == b.stop_signal && same(a.error_file, b.error_file) &&
	       a.error_priority == b.error_priority && a.level_prefix == b.level_prefix && a.file_mode == b.file_mode &&
	       a.file_group == b.file_group && a.supervisor_lines == b.supervisor_lines;
}

} // namespace

// Reads the option in its short form as the reference, then checks that the long form with the
// value as next word and, where there is a value, the form with "=" store the same values. For
// output-file the three forms are {"-o", "file"}, {"--output-file", "file"} and
// {"--output-file=file"}, each followed by "cmd".
TEST_P(LongOption, InBothFormsActsAsItsShortLetter)
{
	const long_case &c = GetParam();
	std::vector<std::string> short_form{c.short_name};
	std::vector<std::string> next_word{std::string("--") + c.long_name};
	std::vector<std::string> with_equals{std::string("--") + c.long_name};
	// An option that takes no value has no "=" form; with_equals then stays the bare name and is
	// not used further down.
	if (c.value != nullptr) {
		short_form.emplace_back(c.value);
		next_word.emplace_back(c.value);
		with_equals[0] += std::string("=") + c.value;
	}
	// Added last, so that the command comes behind the option's value and is not taken for it.
	for (auto *form : {&short_form, &next_word, &with_equals})
		form->emplace_back("cmd");
	auto reference = parse(short_form);
	// Keeps the comparisons below from passing for nothing. If the short form left the compared
	// values at their defaults, a long option without any effect would look equal to it.
	EXPECT_FALSE(same_values(reference->state, parse({"cmd"})->state)) << "the short form changed nothing";
	EXPECT_TRUE(same_values(parse(next_word)->state, reference->state)) << "value as the next word";
	if (c.value != nullptr) {
		EXPECT_TRUE(same_values(parse(with_equals)->state, reference->state)) << "value after =";
	}
}

// A value given here must differ from the option's default, or the check that the short form
// changes something fails: that is why output-mask uses 2 and restart-delay uses 4.
INSTANTIATE_TEST_SUITE_P(Options, LongOption,
			 ::testing::Values(long_case{"change-dir", "-c", nullptr}, long_case{"close-fds", "-f", nullptr},
					   long_case{"sighup", "-H", nullptr}, long_case{"syslog", "-S", nullptr},
					   long_case{"output-file", "-o", "file"}, long_case{"output-mask", "-m", "2"},
					   long_case{"child-pidfile", "-p", "c.pid"},
					   long_case{"supervisor-pidfile", "-P", "s.pid"},
					   long_case{"restart", "-r", nullptr}, long_case{"restart-delay", "-R", "4"},
					   long_case{"title", "-t", "name"}, long_case{"user", "-u", "someone"},
					   long_case{"syslog-priority", "-s", "crit"},
					   long_case{"syslog-facility", "-l", "lpr"},
					   long_case{"syslog-tag", "-T", "tag"},
					   long_case{"kill-timeout", "-k", "7"}, long_case{"process-group", "-g", nullptr},
					   long_case{"restart-backoff", "-b", "30"}, long_case{"exit-status", "-e", nullptr},
					   long_case{"timestamps", "-d", nullptr},
					   long_case{"foreground", "-F", nullptr},
					   long_case{"wait-ready", "-w", "notify"},
					   long_case{"ready-timeout", "-W", "9"},
					   long_case{"status-file", "-a", "status"},
					   long_case{"status", "-Q", "status"},
					   long_case{"stop-signal", "-K", "USR1"}),
			 [](const auto &test) {
				 // GoogleTest does not accept dashes in test names, so they are dropped:
				 // "output-file" becomes "outputfile". Two long names that differ only in their
				 // dashes would collide.
				 std::string n;
				 for (const char *ch = test.param.long_name; *ch != '\0'; ch++)
					 if (*ch != '-')
						 n += *ch;
				 return n;
			 });

TEST(Options, LongHelpAsksForTheUsage)
{
	// The command is missing here, but --help ends the reading before that is looked at, so
	// neither an error status nor a message results.
	auto p = parse({"--help"});
	EXPECT_EQ(p->result.verdict, PARSE_USAGE);
	// The verdict alone does not tell help from misuse: a wrong command line also gives
	// PARSE_USAGE, but with status 1.
	EXPECT_EQ(p->result.exit_status, 0);
	EXPECT_EQ(message_of(p->result), "");
}

/* The host's parser keeps its place between calls: each reading must start afresh. */
TEST(Options, EachReadingStartsAfresh)
{
	/* The first reading stops at -V with "f" still unread in the same word. */
	auto first = parse({"-Vf", "cmd"});
	EXPECT_EQ(first->result.verdict, PARSE_VERSION);
	auto second = parse({"-c", "cmd"});
	EXPECT_EQ(second->result.verdict, PARSE_RUN);
	// no_close is 1 by default and -f makes it 0, so a 0 here would mean that the leftover letter
	// of "-Vf" was read first.
	EXPECT_EQ(second->state.no_close, 1) << "the -f of the earlier reading was taken";
	EXPECT_EQ(second->state.no_chdir, 0);
	// "-c" is argv[1], so the command is argv[2]. This also catches an index into the vector
	// carried over from the first reading.
	EXPECT_EQ(second->state.command_argv, second->argv.data() + 2);
	/* And after a refusal in the middle of a word. */
	auto refused = parse({"-cjf", "cmd"});
	// c is accepted, j is refused, and f is left unread in the word, which sets up the check that
	// follows.
	EXPECT_EQ(message_of(refused->result), "invalid option -- 'j'");
	auto third = parse({"-H", "cmd"});
	EXPECT_EQ(third->result.verdict, PARSE_RUN);
	// A 0 here would be the f left over from "-cjf".
	EXPECT_EQ(third->state.no_close, 1);
	EXPECT_TRUE(third->state.reopen_on_sighup);
}

/* ---- Numeric values that are accepted ---- */

struct number_case {
	// The option with its dash. The test chooses the field to check by it, and the name generator
	// skips its first character.
	const char *option;
	// Handed over exactly as written, with its blanks, signs and trailing letters, since the
	// conversion of those is what is tested.
	const char *text;
	// The number expected in the record, after any change of base and after saturation at INT_MAX.
	int value;
};

void PrintTo(const number_case &c, std::ostream *os)
{
	*os << c.option << " '" << c.text << "'";
}

// Adds no state; it only gives the test below its number_case parameter.
class AcceptedNumber : public ::testing::TestWithParam<number_case> {};

// Checks the converted number in the field that belongs to the option and, with it, the side
// effects: -b and -R turn on restarting and a supervisor, while -m and -k leave supervised off.
TEST_P(AcceptedNumber, IsStoredAsConverted)
{
	const number_case &c = GetParam();
	auto p = parse({c.option, c.text, "cmd"});
	// Wrapped in std::string to compare the text; == on two const char * would compare addresses.
	if (std::string(c.option) == "-m") {
		EXPECT_EQ(p->state.output_mask, c.value);
		EXPECT_FALSE(p->state.supervised);
	} else if (std::string(c.option) == "-k") {
		EXPECT_EQ(p->state.kill_timeout_secs, c.value);
		EXPECT_FALSE(p->state.supervised);
	} else if (std::string(c.option) == "-b") {
		EXPECT_EQ(p->state.restart_backoff_max_secs, c.value);
		EXPECT_TRUE(p->state.restart);
		EXPECT_TRUE(p->state.supervised);
	} else {
		// Reached by whatever is not -m, -k or -b, which in the list below is -R. Another option
		// added to the list needs a branch of its own, or its value is looked for in the delay.
		EXPECT_EQ(p->state.restart_delay_secs, c.value);
		EXPECT_TRUE(p->state.restart);
		EXPECT_TRUE(p->state.supervised);
	}
}

// Two ways of reading show here. -m is decimal: "0x3" stops at the x and gives 0. -R, -k and -b
// take the base from the prefix: "0x10" is 16 and "010" is 8. Both skip leading blanks and stop at
// the first character that does not fit, so "5s" is 5 and "1e3" is 1. Too large a value becomes
// INT_MAX: 4294967297 cut to 32 bits would be 1. That "-b 1" passes also means the default delay
// is no more than 1, as a backoff below the delay is refused.
INSTANTIATE_TEST_SUITE_P(
	Options, AcceptedNumber,
	::testing::Values(number_case{"-m", "0", 0}, number_case{"-m", "1", 1}, number_case{"-m", "2", 2},
			  number_case{"-m", "3", 3}, number_case{"-m", "3junk", 3}, number_case{"-m", "2x", 2},
			  number_case{"-m", " 2", 2}, number_case{"-m", "+1", 1}, number_case{"-m", "01", 1},
			  number_case{"-m", "0x3", 0}, number_case{"-m", "-0", 0},
			  number_case{"-R", "1", 1}, number_case{"-R", "0x10", 16}, number_case{"-R", "0X1f", 31},
			  number_case{"-R", "010", 8}, number_case{"-R", "5s", 5}, number_case{"-R", " 7", 7},
			  number_case{"-R", "+9", 9}, number_case{"-R", "1e3", 1},
			  number_case{"-R", "2147483647", INT_MAX}, number_case{"-R", "2147483648", INT_MAX},
			  number_case{"-R", "4294967297", INT_MAX},
			  number_case{"-R", "99999999999999999999", INT_MAX},
			  /* -k and -b read their values as -R does. */
			  number_case{"-k", "1", 1}, number_case{"-k", "0x10", 16}, number_case{"-k", "010", 8},
			  number_case{"-k", "5s", 5}, number_case{"-k", "99999999999999999999", INT_MAX},
			  number_case{"-b", "1", 1}, number_case{"-b", "0x10", 16}, number_case{"-b", "010", 8},
			  number_case{"-b", "30m", 30}, number_case{"-b", "99999999999999999999", INT_MAX}),
	[](const auto &test) {
		// The + 1 skips the dash of the option, so "-R" starts the name with "R_".
		std::string n = std::string(test.param.option + 1) + "_";
		// Test names may not hold blanks or signs, so these become underscores. The cast is needed
		// because std::isalnum is undefined for a negative char.
		for (const char *ch = test.param.text; *ch != '\0'; ch++)
			n += std::isalnum(static_cast<unsigned char>(*ch)) ? *ch : '_';
		// The index keeps names apart whose texts turn into the same one: "+2" and " 2" would both
		// read "_2".
		return n + "_" + std::to_string(test.index);
	});

/* ---- Rotation sizes that are accepted ---- */

struct rotation_case {
	const char *name;
	const char *text;
	// In bytes, with the suffix already worked out.
	std::uint64_t size;
	// 10 where the text has no comma, which is the default count.
	int count;
};

void PrintTo(const rotation_case &c, std::ostream *os)
{
	*os << c.name;
}

// Adds no state; it only gives the test below its rotation_case parameter.
class AcceptedRotation : public ::testing::TestWithParam<rotation_case> {};

// Checks the size and the count that one -Z value is split into, whether or not the text names a
// count.
TEST_P(AcceptedRotation, IsStoredInBytesWithItsCount)
{
	const rotation_case &c = GetParam();
	// -o is part of the line because -Z without a file to rotate is refused, as the
	// RotationWithoutOutputFile case shows.
	auto p = parse({"-o", "out.log", "-Z", c.text, "cmd"});
	EXPECT_EQ(p->state.rotate_size, c.size);
	EXPECT_EQ(p->state.rotate_count, c.count);
}

// The numbers are decimal here even with leading zeros: "010,07" is 10 and 7, where -R would read
// 010 as 8. The upper bound is INT64_MAX, applied after the suffix: 8589934591G is 2 to the 63rd
// less 2 to the 30th and still fits, while 8589934592G is exactly 2 to the 63rd and stands among
// the errors of EndingParse.
INSTANTIATE_TEST_SUITE_P(
	Options, AcceptedRotation,
	::testing::Values(rotation_case{"OneByte", "1", 1, 10}, rotation_case{"Bytes", "4096", 4096, 10},
			  rotation_case{"KiB", "1k", 1024, 10}, rotation_case{"KiBInUpperCase", "1K", 1024, 10},
			  rotation_case{"MiB", "64M", std::uint64_t{64} << 20, 10},
			  rotation_case{"MiBInLowerCase", "64m", std::uint64_t{64} << 20, 10},
			  rotation_case{"GiB", "3G", std::uint64_t{3} << 30, 10},
			  rotation_case{"GiBInLowerCase", "3g", std::uint64_t{3} << 30, 10},
			  rotation_case{"WithCount", "100,3", 100, 3}, rotation_case{"KiBWithCount", "8k,1", 8192, 1},
			  rotation_case{"LeadingZeros", "010,07", 10, 7},
			  rotation_case{"LargestCount", "1,2147483647", 1, INT_MAX},
			  rotation_case{"LargestSize", "9223372036854775807", INT64_MAX, 10},
			  rotation_case{"LargestGiB", "8589934591G", std::uint64_t{8589934591} << 30, 10},
			  rotation_case{"LargestGiBInLowerCase", "8589934591g", std::uint64_t{8589934591} << 30, 10}),
	[](const auto &test) { return std::string(test.param.name); });

/* ---- Command lines that end the run ---- */

struct ending_case {
	const char *name;
	std::vector<std::string> args;
	// What the parser decides to do: print the usage, print the version, or report an error in a
	// value.
	parse_verdict verdict;
	// 0 for help and version that were asked for and 1 for a wrong command line. A bad value gives
	// 4 for a priority, 5 for a facility and 6 for the others listed below.
	int status;
	// The whole diagnostic as message_of() joins it, or "" where the run ends without one, as when
	// the command is missing.
	const char *message;
};

void PrintTo(const ending_case &c, std::ostream *os)
{
	*os << c.name;
}

// Adds no state; it only gives the test below its ending_case parameter.
class EndingParse : public ::testing::TestWithParam<ending_case> {};

// Looks only at the decision and not at the state record, since these command lines do not lead to
// a run.
TEST_P(EndingParse, DecidesItsVerdictStatusAndMessage)
{
	const ending_case &c = GetParam();
	auto p = parse(c.args);
	EXPECT_EQ(p->result.verdict, c.verdict);
	EXPECT_EQ(p->result.exit_status, c.status);
	EXPECT_EQ(message_of(p->result), c.message);
}

using namespace harness;

// Options are read from left to right and the first one that ends the run decides: "-s bogus -h"
// is a priority error and "-h -V" prints the usage. Checks that involve several options wait until
// all are read, so an unknown option is reported before a backoff below its delay, and that
// backoff before a missing command. The oversized values guard against wrapping: a rotation size
// of 18446744073709551617 is 2 to the 64th plus 1 and would read as 1 if cut to 64 bits.
INSTANTIATE_TEST_SUITE_P(
	Options, EndingParse,
	::testing::Values(
		ending_case{"Help", {"-h"}, PARSE_USAGE, 0, ""},
		ending_case{"HelpAmongOptions", {"-c", "-h", "cmd"}, PARSE_USAGE, 0, ""},
		ending_case{"BadValueBeforeHelp", {"-s", "bogus", "-h", "cmd"}, PARSE_ERROR, 4, PRIORITY},
		ending_case{"Version", {"-V"}, PARSE_VERSION, 0, ""},
		ending_case{"LongVersion", {"--version", "cmd"}, PARSE_VERSION, 0, ""},
		ending_case{"VersionAmongOptions", {"-c", "-o", "out", "-V", "cmd"}, PARSE_VERSION, 0, ""},
		ending_case{"BadValueBeforeVersion", {"-s", "bogus", "-V", "cmd"}, PARSE_ERROR, 4, PRIORITY},
		ending_case{"HelpBeforeVersion", {"-h", "-V", "cmd"}, PARSE_USAGE, 0, ""},
		ending_case{"VersionBeforeAnUnknownOption", {"-V", "-j", "cmd"}, PARSE_VERSION, 0, ""},
		ending_case{"ArgumentToVersion", {"--version=1", "cmd"}, PARSE_USAGE, 1,
			    "option '--version' doesn't allow an argument"},
		ending_case{"NoArguments", {}, PARSE_USAGE, 1, ""},
		ending_case{"NoCommand", {"-r", "-o", "out"}, PARSE_USAGE, 1, ""},
		ending_case{"NoCommandAfterDoubleDash", {"--"}, PARSE_USAGE, 1, ""},
		/* The parser's diagnostics, in the host parser's words. */
		ending_case{"UnknownOption", {"-j", "cmd"}, PARSE_USAGE, 1, "invalid option -- 'j'"},
		ending_case{"UnknownOptionInAGroup", {"-cfj", "cmd"}, PARSE_USAGE, 1, "invalid option -- 'j'"},
		ending_case{"ColonIsNoOption", {"-:", "cmd"}, PARSE_USAGE, 1, "invalid option -- ':'"},
		ending_case{"PlusIsNoOption", {"-+", "cmd"}, PARSE_USAGE, 1, "invalid option -- '+'"},
		ending_case{"UnknownByteAsIs", {"-\xe9", "cmd"}, PARSE_USAGE, 1, "invalid option -- '\xe9'"},
		ending_case{"UnknownLongOption", {"--nope", "cmd"}, PARSE_USAGE, 1, "unrecognized option '--nope'"},
		ending_case{"UnknownLongOptionWithValue", {"--nope=3", "cmd"}, PARSE_USAGE, 1,
			    "unrecognized option '--nope=3'"},
		ending_case{"TripleDash", {"---c", "cmd"}, PARSE_USAGE, 1, "unrecognized option '---c'"},
		ending_case{"MissingArgument", {"-p"}, PARSE_USAGE, 1, "option requires an argument -- 'p'"},
		ending_case{"MissingArgumentAfterAGroup", {"-rfp"}, PARSE_USAGE, 1, "option requires an argument -- 'p'"},
		ending_case{"MissingLongArgument", {"--restart-delay"}, PARSE_USAGE, 1,
			    "option '--restart-delay' requires an argument"},
		ending_case{"MissingArgumentOfAbbreviation", {"--kill"}, PARSE_USAGE, 1,
			    "option '--kill-timeout' requires an argument"},
		ending_case{"ArgumentToRestart", {"--restart=", "cmd"}, PARSE_USAGE, 1,
			    "option '--restart' doesn't allow an argument"},
		ending_case{"ArgumentToAbbreviation", {"--hel=x", "cmd"}, PARSE_USAGE, 1,
			    "option '--help' doesn't allow an argument"},
		/* --he is no longer --help alone: the health options share its start. */
		ending_case{"AmbiguousHealthPrefix", {"--he=x", "cmd"}, PARSE_USAGE, 1,
			    "option '--he=x' is ambiguous; possibilities: '--health-command' '--health-interval' '--help'"},
		ending_case{"AmbiguousPrefix", {"--sy", "cmd"}, PARSE_USAGE, 1,
			    "option '--sy' is ambiguous; possibilities: '--syslog' '--syslog-priority' '--syslog-facility' "
			    "'--syslog-tag'"},
		ending_case{"AmbiguousPrefixWithValue", {"--output-=1", "cmd"}, PARSE_USAGE, 1,
			    "option '--output-=1' is ambiguous; possibilities: '--output-file' '--output-mask'"},
		/* An exact name is no prefix of the longer ones: --syslog is itself. */
		ending_case{"ExactNameIsNotAmbiguous", {"--syslog"}, PARSE_USAGE, 1, ""},
		/* Value errors. */
		ending_case{"UnknownPriority", {"-s", "bogus", "cmd"}, PARSE_ERROR, 4, PRIORITY},
		ending_case{"PriorityInUpperCase", {"-s", "INFO", "cmd"}, PARSE_ERROR, 4, PRIORITY},
		ending_case{"UnknownFacility", {"-l", "bogus", "cmd"}, PARSE_ERROR, 5, FACILITY},
		ending_case{"FacilityInUpperCase", {"-l", "LOCAL0", "cmd"}, PARSE_ERROR, 5, FACILITY},
		ending_case{"ZeroDelay", {"-R", "0", "cmd"}, PARSE_ERROR, 6, DELAY},
		ending_case{"NegativeDelay", {"-R", "-5", "cmd"}, PARSE_ERROR, 6, DELAY},
		ending_case{"DelayWithoutDigits", {"-R", "x", "cmd"}, PARSE_ERROR, 6, DELAY},
		ending_case{"EmptyDelay", {"-R", "", "cmd"}, PARSE_ERROR, 6, DELAY},
		/* A leading 0 means octal, where 8 is no digit: the value read is 0. */
		ending_case{"OctalDelayStopsAtEight", {"-R", "08", "cmd"}, PARSE_ERROR, 6, DELAY},
		/* Narrowed by saturation, not by cutting bits: cut, this would read as 1. */
		ending_case{"NegativeDelayBeyond32Bits", {"-R", "-4294967295", "cmd"}, PARSE_ERROR, 6, DELAY},
		ending_case{"HugeNegativeDelay", {"-R", "-99999999999999999999", "cmd"}, PARSE_ERROR, 6, DELAY},
		ending_case{"MaskFour", {"-m", "4", "cmd"}, PARSE_ERROR, 6, MASK},
		ending_case{"MaskWithoutDigits", {"-m", "x", "cmd"}, PARSE_ERROR, 6, MASK},
		ending_case{"NegativeMask", {"-m", "-1", "cmd"}, PARSE_ERROR, 6, MASK},
		ending_case{"EmptyMask", {"-m", "", "cmd"}, PARSE_ERROR, 6, MASK},
		ending_case{"HugeMask", {"-m", "99999999999999999999", "cmd"}, PARSE_ERROR, 6, MASK},
		/* Cut to 32 bits these would read as 0 and 1. */
		ending_case{"MaskOf2To32", {"-m", "4294967296", "cmd"}, PARSE_ERROR, 6, MASK},
		ending_case{"MaskOf2To32PlusOne", {"-m", "4294967297", "cmd"}, PARSE_ERROR, 6, MASK},
		ending_case{"ZeroKillTimeout", {"-k", "0", "cmd"}, PARSE_ERROR, 6, KILL},
		ending_case{"NegativeKillTimeout", {"-k", "-1", "cmd"}, PARSE_ERROR, 6, KILL},
		ending_case{"KillTimeoutWithoutDigits", {"-k", "x", "cmd"}, PARSE_ERROR, 6, KILL},
		ending_case{"EmptyKillTimeout", {"-k", "", "cmd"}, PARSE_ERROR, 6, KILL},
		ending_case{"LongZeroKillTimeout", {"--kill-timeout=0", "cmd"}, PARSE_ERROR, 6, KILL},
		ending_case{"ZeroBackoff", {"-b", "0", "cmd"}, PARSE_ERROR, 6, BACKOFF},
		ending_case{"NegativeBackoff", {"-b", "-3", "cmd"}, PARSE_ERROR, 6, BACKOFF},
		ending_case{"BackoffWithoutDigits", {"-b", "x", "cmd"}, PARSE_ERROR, 6, BACKOFF},
		ending_case{"BackoffBelowTheDelayGivenAfter", {"-b", "4", "-R", "8", "cmd"}, PARSE_ERROR, 6, BACKOFF},
		ending_case{"BackoffBelowTheDelayGivenBefore", {"-R", "8", "-b", "4", "cmd"}, PARSE_ERROR, 6, BACKOFF},
		ending_case{"LongBackoffBelowTheDelay", {"--restart-delay=3", "--restart-backoff=2", "cmd"}, PARSE_ERROR, 6,
			    BACKOFF},
		ending_case{"UnknownReadyMode", {"-w", "ready", "cmd"}, PARSE_ERROR, 6, "invalid readiness mode"},
		ending_case{"ReadyFdAmongTheStandardStreams", {"-w", "fd:2", "cmd"}, PARSE_ERROR, 6, "invalid readiness mode"},
		ending_case{"ReadyFdWithTrailingText", {"-w", "fd:3x", "cmd"}, PARSE_ERROR, 6, "invalid readiness mode"},
		ending_case{"ZeroReadyTimeout", {"-W", "0", "cmd"}, PARSE_ERROR, 6, "invalid ready timeout"},
		ending_case{"NotifyFdAmongTheStandardStreams", {"-n", "1", "cmd"}, PARSE_ERROR, 6,
			    "invalid notify descriptor"},
		ending_case{"NotifyFdBeyondTheLimit", {"-n", "99999999999", "cmd"}, PARSE_ERROR, 6,
			    "invalid notify descriptor"},
		/* Every option is read before the backoff is weighed, and before the command is looked for. */
		ending_case{"UnknownOptionAfterALowBackoff", {"-R", "8", "-b", "4", "-j", "cmd"}, PARSE_USAGE, 1,
			    "invalid option -- 'j'"},
		ending_case{"LowBackoffWithoutCommand", {"-R", "8", "-b", "4"}, PARSE_ERROR, 6, BACKOFF},
		ending_case{"ZeroRotationSize", {"-o", "f", "-Z", "0", "cmd"}, PARSE_ERROR, 6, ROTATION},
		ending_case{"ErrorFileWithoutStandardError", {"-O", "f", "-m", "1", "cmd"}, PARSE_ERROR, 6,
			    "error file without standard error in the output mask"},
		ending_case{"ErrorFileWithTheMaskBefore", {"-m", "0", "-O", "f", "cmd"}, PARSE_ERROR, 6,
			    "error file without standard error in the output mask"},
		ending_case{"UnknownErrorPriority", {"-E", "loud", "cmd"}, PARSE_ERROR, 4, "unrecognized syslog priority"},
		ending_case{"ErrorPriorityOfAFacilityName", {"-E", "daemon", "cmd"}, PARSE_ERROR, 4,
			    "unrecognized syslog priority"},
		ending_case{"FileModeAboveReadWrite", {"-M", "0670", "cmd"}, PARSE_ERROR, 6, "invalid file mode"},
		ending_case{"FileModeSticky", {"-M", "1600", "cmd"}, PARSE_ERROR, 6, "invalid file mode"},
		ending_case{"FileModeHuge", {"-M", "77777777777777777777777", "cmd"}, PARSE_ERROR, 6, "invalid file mode"},
		ending_case{"FileModeTrailing", {"-M", "0640x", "cmd"}, PARSE_ERROR, 6, "invalid file mode"},
		ending_case{"FileModeNegative", {"-M", "-1", "cmd"}, PARSE_ERROR, 6, "invalid file mode"},
		ending_case{"FileGroupUnknown", {"-M", "0640:no-such-group-here", "cmd"}, PARSE_ERROR, 6, "unknown group"},
		ending_case{"FileGroupEmpty", {"-M", "0640:", "cmd"}, PARSE_ERROR, 6, "unknown group"},
		ending_case{"FileGroupNumberTooLarge", {"-M", "0640:99999999999", "cmd"}, PARSE_ERROR, 6, "unknown group"},
		ending_case{"RotationSuffixAlone", {"-o", "f", "-Z", "k", "cmd"}, PARSE_ERROR, 6, ROTATION},
		ending_case{"RotationSuffixTwice", {"-o", "f", "-Z", "1kk", "cmd"}, PARSE_ERROR, 6, ROTATION},
		ending_case{"RotationSuffixWrittenOut", {"-o", "f", "-Z", "1MiB", "cmd"}, PARSE_ERROR, 6, ROTATION},
		ending_case{"RotationSuffixOfTiB", {"-o", "f", "-Z", "1t", "cmd"}, PARSE_ERROR, 6, ROTATION},
		ending_case{"RotationLowerCaseSizeOverflows", {"-o", "f", "-Z", "8589934592g", "cmd"}, PARSE_ERROR, 6,
			    ROTATION},
		ending_case{"RotationCountOfZero", {"-o", "f", "-Z", "1,0", "cmd"}, PARSE_ERROR, 6, ROTATION},
		ending_case{"RotationTwoCounts", {"-o", "f", "-Z", "1,2,3", "cmd"}, PARSE_ERROR, 6, ROTATION},
		ending_case{"RotationTrailingBlank", {"-o", "f", "-Z", "1 ", "cmd"}, PARSE_ERROR, 6, ROTATION},
		ending_case{"RotationSizeOverflowsWithItsSuffix", {"-o", "f", "-Z", "8589934592G", "cmd"}, PARSE_ERROR, 6, ROTATION},
		ending_case{"RotationSizeOverflows", {"-o", "f", "-Z", "18446744073709551617", "cmd"}, PARSE_ERROR, 6, ROTATION},
		ending_case{"RotationWithoutOutputFile", {"-Z", "1M", "cmd"}, PARSE_ERROR, 6, ROTATION_ALONE}),
	[](const auto &test) { return std::string(test.param.name); });

/* An empty name is a prefix of every long option: the parser lists them all, in the table's order. */
TEST(Options, EmptyLongNameIsAmbiguousAmongEveryOption)
{
	// The name between "--" and "=" is empty, but the message quotes the word as it was typed,
	// with its "=1".
	std::string want = "option '--=1' is ambiguous; possibilities:";
	// Built from option_table itself, so an option added there needs no change here, and a list in
	// another order fails.
	for (const option_key &key : option_table)
		want += " '--" + std::string(key.long_name) + "'";
	auto p = parse({"--=1", "cmd"});
	EXPECT_EQ(p->result.verdict, PARSE_USAGE);
	EXPECT_EQ(p->result.exit_status, 1);
	EXPECT_EQ(message_of(p->result), want);
}

/* ---- The name tables ---- */

namespace {

// Copies a table into a vector of pairs, which GoogleTest can compare and print whole, so a
// failure shows the rows on both sides.
std::vector<std::pair<std::string, int>> rows(std::span<const syslog_code> table)
{
	std::vector<std::pair<std::string, int>> out;
	// Does not stop at the terminator: its empty name and -1 are copied as well, which is why the
	// expected lists below end with {"", -1}.
	for (const syslog_code &row : table)
		out.emplace_back(std::string(row.name), row.value);
	return out;
}

} // namespace

TEST(SyslogTables, PriorityTableHoldsItsRowsInOrder)
{
	// The values are the syslog severities, from 0 for emerg to 7 for debug. Three pairs of names
	// share a value: emerg and panic, err and error, warn and warning.
	std::vector<std::pair<std::string, int>> want{
		{"alert", 1}, {"crit", 2},  {"debug", 7}, {"emerg", 0},   {"err", 3}, {"error", 3},
		{"info", 6},  {"notice", 5}, {"panic", 0}, {"warn", 4}, {"warning", 4}, {"", -1},
	};
	EXPECT_EQ(rows(priority_table), want);
}

TEST(SyslogTables, FacilityTableHoldsItsRowsInOrder)
{
	// Each value is the facility's number times 8, so local0 is 16 times 8, or 128, and local7 is
	// 184. "kern" is a real entry with value 0, so 0 cannot stand for a name that was not found;
	// -1 does that.
	std::vector<std::pair<std::string, int>> want{
		{"auth", 32},     {"authpriv", 80}, {"console", 112}, {"cron", 72},    {"daemon", 24},
		{"ftp", 88},      {"kern", 0},      {"lpr", 48},      {"mail", 16},    {"news", 56},
		{"ntp", 96},      {"security", 104}, {"syslog", 40},  {"user", 8},     {"uucp", 64},
		{"local0", 128},  {"local1", 136},  {"local2", 144},  {"local3", 152}, {"local4", 160},
		{"local5", 168},  {"local6", 176},  {"local7", 184},  {"", -1},
	};
	EXPECT_EQ(rows(facility_table), want);
}

// Looks up each name of both tables. Because the search returns the first match, this would also
// fail if a table listed a name twice with different values.
TEST(SyslogTables, EveryNameFindsItsValue)
{
	for (auto table : {priority_table, facility_table}) {
		for (const syslog_code &row : table) {
			// The terminator has no name to look up.
			if (row.name.empty())
				continue;
			// Copied so that c_str() gives find_syslog_code() a null-terminated string.
			std::string name(row.name);
			EXPECT_EQ(find_syslog_code(name.c_str(), table), row.value) << name;
		}
	}
}

TEST(SyslogTables, OnlyExactNamesMatch)
{
	// Near misses of real names: other case, a shorter or longer form, blanks around it. "info"
	// belongs to the other table, and "128" is the value of local0 written as a number, which is
	// not accepted in place of the name.
	for (const char *name : {"LOCAL0", "Local0", "local", "local00", "local0 ", " local0", "", "loc",
				 "auth\t", "authpr", "info", "128"})
		EXPECT_EQ(find_syslog_code(name, facility_table), -1) << "'" << name << "'";
	// The same for priorities: "5" is the number of notice, and "local0" is a facility. The empty
	// string must not find anything either, although the terminator has an empty name; its -1 is
	// also the answer for not found.
	for (const char *name : {"NOTICE", "Notice", "warni", "warnings", "er", "errors", "", "5", "local0",
				 "none "})
		EXPECT_EQ(find_syslog_code(name, priority_table), -1) << "'" << name << "'";
}

TEST(SyslogTables, SearchTakesTheFirstMatchAndStopsAtTheTerminator)
{
	// A small table with what the real ones lack: a name listed twice and a row behind the
	// terminator. "a" must give 1 and not 2, and "b" must not be found, because the row with the
	// empty name ends the search even though the span goes on.
	const syslog_code table[] = {{"a", 1}, {"a", 2}, {{}, -1}, {"b", 3}};
	EXPECT_EQ(find_syslog_code("a", table), 1);
	EXPECT_EQ(find_syslog_code("b", table), -1);
}

/* The text made from the option table is the one the built binary must print, kept once for both tests. */
TEST(UsageText, IsTheExpectedText)
{
	EXPECT_EQ(std::string(usage_synopsis), expected_synopsis());
	EXPECT_EQ(std::string(usage_options), expected_option_list());
	// The command stands on a line of its own behind the bracketed options, and the text ends with
	// a line break.
	EXPECT_TRUE(usage_synopsis.ends_with("\ncommand arguments ...\n"));
}
