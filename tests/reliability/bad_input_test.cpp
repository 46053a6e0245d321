/*
 * Bad paths and values on the command line: directories, symbolic links, read-only and
 * missing directories, odd and overlong names. Each gives its status and message and leaves nothing behind.
 */
#include "harness.h"
#include "reliability.h"

#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace {

using path_fn = std::function<std::string(const std::string &dir)>;

// A table of command lines drives one parameterized test. Its rows hold callbacks rather than
// fixed strings, because the scratch directory they build their paths from is known only at run
// time. For each row the fixture mounts what the case needs, then the test prepares the directory,
// lists it, runs the program and compares status and standard error. It then waits for any
// supervisor left running, and only after that compares the directory with the earlier listing
// plus the names in created. The row's own checks come last, when the files no longer change.
struct bad_case {
	const char *name;
	/* dir/ro is a read-only file system for this case. */
	bool read_only;
	/* Makes what the case needs in the directory before the run. */
	std::function<void(const std::string &dir)> prepare;
	// Only the options: the test itself appends "--" and the command.
	std::function<std::vector<std::string>(const std::string &dir)> options;
	// The exit status of the calling process. It also decides whether a supervisor must have been
	// seen: 0 and 1 require one, any other value requires that there was none.
	int status;
	/* The whole of standard error. */
	path_fn message;
	/* What the run adds to the directory for good. */
	std::vector<std::string> created;
	/* Further checks after the run; gets the supervisor's pid when one ran. */
	std::function<void(const std::string &dir, pid_t supervisor)> check = nullptr;
	/* The command; by default one line of output. */
	std::function<std::vector<std::string>(const std::string &dir)> command = nullptr;
	/* The system log is captured; check gets its messages. */
	bool logs = false;
	// Needs logs to be true as well, since the test reads the messages from a capture that it sets
	// up only then.
	std::function<void(const std::vector<log_message> &)> check_log = nullptr;
};

// Gives a path of exactly length bytes below dir. The components are one or two bytes long, so it
// is the whole path that is too long and not a single name. With dir "/tmp/x" (6 bytes) and length
// 11, the loop grows it to 8 and then 10 bytes, and one 'b' makes "/tmp/x/a/ab". dir must not be
// longer than length, or the subtraction below wraps around.
std::string long_path(const std::string &dir, size_t length)
{
	std::string path = dir;
	// Stops when another "/a" would pass length, which leaves at most one byte to fill.
	while (path.size() + 2 <= length)
		path += "/a";
	path.append(length - path.size(), 'b');
	return path;
}

void no_preparation(const std::string &) {}

// The expected standard error of the cases in which the caller reports success.
std::string silent(const std::string &)
{
	return "";
}

const std::string LONG_TEXT(5000, 'T');
const std::string LONG_USER(5000, 'u');
// Has to be defined before CASES: the table copies this name into a created list during static
// initialization, which follows the order of definition within a file.
const std::string ODD_OUTPUT = "out file\nwith newline";
// Ends in a newline, which a shell would strip if the name went through command substitution.
const std::string ODD_CHILD_PID = "child pid\n";
const std::string ODD_SUPER_PID = "super\npid file";

// Rows are filled by position. Trailing fields may be left out and take their defaults, but a row
// that sets a late field must spell out those before it, as the syslog case does with nullptr for
// its command.
const bad_case CASES[] = {
	/* every file option names a file of its own, by name or by the file it names */
	{"status_file_is_the_supervisor_pidfile", false, no_preparation,
	 [](const std::string &d) { return std::vector<std::string>{"-a", d + "/same", "-P", d + "/same"}; }, 6,
	 [](const std::string &) { return std::string("tovrin: -P and -a name the same file\n"); }, {}},
	{"output_file_is_the_status_file_by_another_name", false, no_preparation,
	 [](const std::string &d) { return std::vector<std::string>{"-a", d + "/./log", "-o", d + "/log"}; }, 6,
	 [](const std::string &) { return std::string("tovrin: -o and -a name the same file\n"); }, {}},
	{"output_file_is_the_child_pidfile_through_a_link", false,
	 [](const std::string &d) {
		 // The content lets the check see that the refused run neither truncated the file nor
		 // wrote to it.
		 ASSERT_TRUE(write_file(d + "/log", "kept\n", 0600));
		 // The target is relative, so it resolves in the directory of the link and not in the
		 // working directory.
		 ASSERT_EQ(symlink("log", (d + "/link").c_str()), 0);
	 },
	 [](const std::string &d) { return std::vector<std::string>{"-o", d + "/log", "-p", d + "/link"}; }, 6,
	 [](const std::string &) { return std::string("tovrin: -o and -p name the same file\n"); }, {},
	 [](const std::string &d, pid_t) { EXPECT_EQ(read_file(d + "/log").value_or(""), "kept\n"); }},
	{"pidfiles_are_one_file_by_two_names", false,
	 [](const std::string &d) { ASSERT_EQ(mkdir((d + "/sub").c_str(), 0700), 0); },
	 [](const std::string &d) { return std::vector<std::string>{"-p", d + "/p", "-P", d + "/sub/../p"}; }, 6,
	 [](const std::string &) { return std::string("tovrin: -p and -P name the same file\n"); }, {}},
	{"status_file_is_the_child_pidfile", false, no_preparation,
	 [](const std::string &d) {
		 // The supervisor's pid file gets a path of its own, so the only clash is between -p and
		 // -a.
		 return std::vector<std::string>{"-p", d + "/c.pid", "-a", d + "/c.pid", "-P", d + "/s.pid"};
	 },
	 6, [](const std::string &) { return std::string("tovrin: -p and -a name the same file\n"); }, {}},
	/* an empty name names no file, for the status file as for the output file */
	{"status_file_is_an_empty_name", false, no_preparation,
	 [](const std::string &d) { return std::vector<std::string>{"-a", "", "-P", d + "/s.pid"}; }, 7,
	 [](const std::string &) { return std::string("tovrin: status file ``'': No such file or directory\n"); }, {}},
	{"output_file_is_a_directory", false, [](const std::string &d) { mkdir((d + "/d").c_str(), 0700); },
	 [](const std::string &d) { return std::vector<std::string>{"-o", d + "/d", "-p", d + "/c.pid"}; }, 7,
	 [](const std::string &d) { return "tovrin: open " + d + "/d: Is a directory\n"; }, {}},
	{"child_pidfile_is_a_directory", false, [](const std::string &d) { mkdir((d + "/d").c_str(), 0700); },
	 [](const std::string &d) { return std::vector<std::string>{"-p", d + "/d", "-P", d + "/s.pid"}; }, 2,
	 [](const std::string &d) { return "tovrin: pidfile ``" + d + "/d'': Is a directory\n"; }, {}},
	{"supervisor_pidfile_is_a_directory", false, [](const std::string &d) { mkdir((d + "/d").c_str(), 0700); },
	 [](const std::string &d) { return std::vector<std::string>{"-p", d + "/c.pid", "-P", d + "/d"}; }, 2,
	 [](const std::string &d) { return "tovrin: ppidfile ``" + d + "/d'': Is a directory\n"; }, {}},
	{"child_pidfile_is_a_dangling_symlink", false,
	 [](const std::string &d) { ASSERT_EQ(symlink("nowhere", (d + "/link").c_str()), 0); },
	 [](const std::string &d) { return std::vector<std::string>{"-p", d + "/link"}; }, 2,
	 [](const std::string &d) { return "tovrin: pidfile ``" + d + "/link'': Too many levels of symbolic links\n"; },
	 {}},
	{"supervisor_pidfile_is_a_symlink_to_a_file", false,
	 [](const std::string &d) {
		 // Read back after the run to show that no pid was written through the link.
		 write_file(d + "/target", "keep\n");
		 ASSERT_EQ(symlink("target", (d + "/link").c_str()), 0);
	 },
	 [](const std::string &d) { return std::vector<std::string>{"-p", d + "/c.pid", "-P", d + "/link"}; }, 2,
	 [](const std::string &d) { return "tovrin: ppidfile ``" + d + "/link'': Too many levels of symbolic links\n"; },
	 {},
	 [](const std::string &d, pid_t) { EXPECT_EQ(read_file(d + "/target").value_or("?"), "keep\n"); }},
	{"output_file_through_a_dangling_symlink_is_created_at_the_target", false,
	 [](const std::string &d) { ASSERT_EQ(symlink("made-here", (d + "/link").c_str()), 0); },
	 [](const std::string &d) { return std::vector<std::string>{"-o", d + "/link", "-P", d + "/s.pid"}; }, 0,
	 silent, {"made-here"},
	 [](const std::string &d, pid_t) {
		 EXPECT_EQ(read_file(d + "/made-here").value_or("?"), "ok\n");
		 struct stat st {};
		 // lstat does not follow links, so this proves that the new entry is itself a regular
		 // file.
		 ASSERT_EQ(lstat((d + "/made-here").c_str(), &st), 0);
		 EXPECT_TRUE(S_ISREG(st.st_mode));
		 // The mask drops the file type and keeps the permission, set-id and sticky bits, so any
		 // bit beyond 0600 fails.
		 EXPECT_EQ(st.st_mode & 07777, 0600u);
		 // The link must still be a link: opening the output must not have replaced it with a
		 // file.
		 ASSERT_EQ(lstat((d + "/link").c_str(), &st), 0);
		 EXPECT_TRUE(S_ISLNK(st.st_mode));
	 }},
	{"output_file_in_a_missing_directory", false, no_preparation,
	 [](const std::string &d) { return std::vector<std::string>{"-o", d + "/missing/out", "-p", d + "/c.pid"}; }, 7,
	 [](const std::string &d) { return "tovrin: open " + d + "/missing/out: No such file or directory\n"; }, {}},
	{"child_pidfile_in_a_missing_directory", false, no_preparation,
	 [](const std::string &d) { return std::vector<std::string>{"-p", d + "/missing/c.pid", "-P", d + "/s.pid"}; }, 2,
	 [](const std::string &d) { return "tovrin: pidfile ``" + d + "/missing/c.pid'': No such file or directory\n"; },
	 {}},
	{"supervisor_pidfile_in_a_missing_directory", false, no_preparation,
	 [](const std::string &d) { return std::vector<std::string>{"-p", d + "/c.pid", "-P", d + "/missing/s.pid"}; }, 2,
	 [](const std::string &d) { return "tovrin: ppidfile ``" + d + "/missing/s.pid'': No such file or directory\n"; },
	 {}},
	{"output_file_on_a_read_only_file_system", true, no_preparation,
	 [](const std::string &d) { return std::vector<std::string>{"-o", d + "/ro/out", "-p", d + "/c.pid"}; }, 7,
	 [](const std::string &d) { return "tovrin: open " + d + "/ro/out: Read-only file system\n"; }, {}},
	{"child_pidfile_on_a_read_only_file_system", true, no_preparation,
	 [](const std::string &d) { return std::vector<std::string>{"-p", d + "/ro/c.pid", "-P", d + "/s.pid"}; }, 2,
	 [](const std::string &d) { return "tovrin: pidfile ``" + d + "/ro/c.pid'': Read-only file system\n"; }, {}},
	{"supervisor_pidfile_on_a_read_only_file_system", true, no_preparation,
	 [](const std::string &d) { return std::vector<std::string>{"-p", d + "/c.pid", "-P", d + "/ro/s.pid"}; }, 2,
	 [](const std::string &d) { return "tovrin: ppidfile ``" + d + "/ro/s.pid'': Read-only file system\n"; }, {}},
	{"output_path_of_5000_bytes", false, no_preparation,
	 [](const std::string &d) { return std::vector<std::string>{"-o", long_path(d, 5000), "-p", d + "/c.pid"}; }, 7,
	 [](const std::string &d) { return "tovrin: open " + long_path(d, 5000) + ": File name too long\n"; }, {}},
	{"child_pidfile_path_of_5000_bytes", false, no_preparation,
	 [](const std::string &d) { return std::vector<std::string>{"-p", long_path(d, 5000), "-P", d + "/s.pid"}; }, 2,
	 [](const std::string &d) { return "tovrin: pidfile ``" + long_path(d, 5000) + "'': File name too long\n"; },
	 {}},
	{"supervisor_pidfile_path_of_5000_bytes", false, no_preparation,
	 [](const std::string &d) { return std::vector<std::string>{"-p", d + "/c.pid", "-P", long_path(d, 5000)}; }, 2,
	 [](const std::string &d) { return "tovrin: ppidfile ``" + long_path(d, 5000) + "'': File name too long\n"; },
	 {}},
	{"output_file_name_of_300_bytes", false, no_preparation,
	 [](const std::string &d) { return std::vector<std::string>{"-o", d + "/" + std::string(300, 'n')}; }, 7,
	 [](const std::string &d) { return "tovrin: open " + d + "/" + std::string(300, 'n') + ": File name too long\n"; }, {}},
	{"pidfile_name_of_300_bytes", false, no_preparation,
	 [](const std::string &d) { return std::vector<std::string>{"-p", d + "/c.pid", "-P", d + "/" + std::string(300, 'n')}; },
	 2,
	 [](const std::string &d) { return "tovrin: ppidfile ``" + d + "/" + std::string(300, 'n') + "'': File name too long\n"; },
	 {}},
	{"names_with_spaces_and_newlines", false, no_preparation,
	 [](const std::string &d) {
		 return std::vector<std::string>{"-o", d + "/" + ODD_OUTPUT, "-p", d + "/" + ODD_CHILD_PID, "-P",
						 d + "/" + ODD_SUPER_PID};
	 },
	 0, silent, {ODD_OUTPUT},
	 [](const std::string &d, pid_t supervisor) {
		 /* The command read both pid files while it ran: its own pid, then the supervisor's. */
		 std::string text = read_file(d + "/" + ODD_OUTPUT).value_or("?");
		 // For the text "4711\n4710\n" the part before the first newline is the command's pid,
		 // 4711, and the rest, "4710\n", must be exactly the supervisor's line.
		 size_t newline = text.find('\n');
		 ASSERT_NE(newline, std::string::npos) << text;
		 EXPECT_EQ(text.substr(newline + 1), std::to_string(supervisor) + "\n");
		 // Checked separately because the digit search below also finds nothing wrong in an empty
		 // string.
		 EXPECT_FALSE(text.substr(0, newline).empty());
		 EXPECT_EQ(text.substr(0, newline).find_first_not_of("0123456789"), std::string::npos) << text;
	 },
	 [](const std::string &d) {
		 // Arguments after the script become $0 and $1, so the names reach cat without being
		 // parsed as shell text, and the quotes keep their spaces and newlines.
		 return std::vector<std::string>{"sh", "-c", "cat \"$0\" \"$1\"", d + "/" + ODD_CHILD_PID,
						 d + "/" + ODD_SUPER_PID};
	 }},
	{"title_of_5000_bytes", false, no_preparation,
	 [](const std::string &d) { return std::vector<std::string>{"-t", LONG_TEXT, "-o", d + "/out", "-P", d + "/s.pid"}; },
	 0, silent, {"out"},
	 [](const std::string &d, pid_t) { EXPECT_EQ(read_file(d + "/out").value_or("?"), "ok\n"); }},
	{"syslog_tag_of_5000_bytes", false, no_preparation,
	 [](const std::string &d) { return std::vector<std::string>{"-T", LONG_TEXT, "-o", d + "/out", "-P", d + "/s.pid"}; },
	 0, silent, {"out"},
	 [](const std::string &d, pid_t) { EXPECT_EQ(read_file(d + "/out").value_or("?"), "ok\n"); }, nullptr, true,
	 [](const std::vector<log_message> &messages) {
		 // Fatal on a mismatch, because the next lines index the first message.
		 ASSERT_EQ(messages.size(), 1u);
		 EXPECT_EQ(messages[0].tag, LONG_TEXT);
		 EXPECT_EQ(messages[0].text, "ok\n");
	 }},
	{"user_name_of_5000_bytes", false, no_preparation,
	 [](const std::string &d) { return std::vector<std::string>{"-u", LONG_USER, "-o", d + "/out", "-P", d + "/s.pid"}; },
	 1, [](const std::string &) { return "tovrin: unknown user: " + LONG_USER + "\n"; }, {"out"},
	 [](const std::string &d, pid_t) {
		 /* The child fails before the command runs: the caller gets its message, whole, and the file nothing. */
		 EXPECT_EQ(read_file(d + "/out").value_or("?"), "");
	 }},
};

class BadInput : public ::testing::TestWithParam<bad_case> {
protected:
	// Only the cases that mount a file system or capture the log depend on namespaces. The others
	// run even where those are unavailable, and these are skipped with the reason.
	void SetUp() override
	{
		if (!GetParam().read_only && !GetParam().logs)
			return;
		if (auto why = namespaces_unavailable())
			GTEST_SKIP() << *why;
		// A case that only captures the log needs no mount.
		if (!GetParam().read_only)
			return;
		/* The read-only file system exists in this test process's own mount namespace only. */
		ASSERT_EQ(reliability::private_tmpfs(ro, MS_RDONLY, "size=64k"), "");
		// Reached only if the mount succeeded, as a failed ASSERT returns first. TearDown
		// therefore unmounts nothing that was not mounted.
		mounted = true;
	}
	// Runs after failed assertions too, and before the fixture's members are destroyed, so the
	// mount is detached while the scratch directory object still exists. MNT_DETACH works even if
	// something still uses the mount.
	void TearDown() override
	{
		reap_everything();
		if (mounted)
			umount2(ro.c_str(), MNT_DETACH);
	}
	scratch_dir dir;
	// Separate from dir, so that the log socket does not appear in the listings that are compared.
	scratch_dir log_dir;
	// Initialized from dir, so it must stay declared after it.
	const std::string ro = dir / "ro";
	bool mounted = false;
};

TEST_P(BadInput, DocumentedStatusAndMessageAndNothingLeftBehind)
{
	const bad_case &c = GetParam();
	c.prepare(dir.path());
	// A failed ASSERT in prepare returns only from that callback; this ends the test as well.
	if (HasFatalFailure())
		return;
	// Taken after the preparation and the mount, so whatever those made counts as already there.
	std::vector<std::string> before = reliability::dir_entries(dir.path());

	std::vector<std::string> args = c.options(dir.path());
	args.push_back("--");
	std::vector<std::string> command =
		c.command ? c.command(dir.path()) : std::vector<std::string>{"sh", "-c", "echo ok"};
	args.insert(args.end(), command.begin(), command.end());
	// Empty unless the case captures the log. It lives to the end of the test, because the
	// messages are drained only after the supervisor has ended.
	std::optional<syslog_capture> log;
	spawn_options options;
	if (c.logs) {
		log.emplace(log_dir / "log.sock");
		options.syslog_socket = log->path();
	}
	auto caller = run(args, options);
	ASSERT_TRUE(caller.exited);
	EXPECT_EQ(caller.status, c.status);
	// Built at run time because most messages contain the scratch directory's path.
	std::string expected_message = c.message(dir.path());
	EXPECT_EQ(caller.err, expected_message);
	EXPECT_EQ(caller.out, "");

	/* A supervisor that started runs its command to the end and removes its pid files. */
	pid_t supervisor = -1;
	// A supervisor outlives the caller and is adopted by this process. Waiting for it here also
	// ensures that the listing below sees the final state.
	for (pid_t pid : adopted()) {
		supervisor = pid;
		auto end = wait_pid(pid, 20s);
		EXPECT_TRUE(end.exited);
		// The supervisor itself ends with 1 even when the caller reported 0.
		EXPECT_EQ(end.status, 1);
	}
	/* Status 1: the start failed after the detach, in the supervisor or its first child. */
	EXPECT_EQ(supervisor != -1, c.status == 0 || c.status == 1) << "a supervisor ran, or none did";
	EXPECT_TRUE(adopted().empty()) << "stray processes";

	// Expected listing: with "link" there before and "made-here" created, exactly these two must
	// remain. A pid file still present or an output file not created makes the lists differ.
	std::vector<std::string> after = before;
	after.insert(after.end(), c.created.begin(), c.created.end());
	std::sort(after.begin(), after.end());
	EXPECT_EQ(reliability::dir_entries(dir.path()), after) << "files left behind or missing";
	if (mounted) {
		EXPECT_TRUE(reliability::dir_entries(ro).empty());
	}
	// supervisor is -1 here when none ran.
	if (c.check)
		c.check(dir.path(), supervisor);
	if (c.check_log) {
		std::vector<log_message> messages;
		for (const std::string &datagram : log->drain()) {
			auto message = parse_log_message(datagram);
			// Cut to 200 bytes, as a datagram may carry a tag of 5000.
			EXPECT_TRUE(message.has_value()) << datagram.substr(0, 200);
			// A datagram that does not parse is recorded as a failure and left out, so the
			// optional is never dereferenced empty.
			if (message)
				messages.push_back(*message);
		}
		c.check_log(messages);
	}
	// Keeps the summary short for the cases whose message repeats a path or user name of 5000
	// bytes.
	std::string shown = expected_message.size() > 100 ? expected_message.substr(0, 100) + "..." : expected_message;
	// Shows each newline as a backslash and an n, so the summary stays on one line. The loop ends
	// because the replacement contains no newline.
	for (size_t at; (at = shown.find('\n')) != std::string::npos;)
		shown.replace(at, 1, "\\n");
	std::cout << "bad input " << c.name << ": status " << caller.status << ", message \"" << shown
		  << "\", " << (HasFailure() ? "FAILED" : "nothing left behind") << "\n";
}

/* The case's name, which also names the test. */
void PrintTo(const bad_case &c, std::ostream *os)
{
	// googletest finds PrintTo through the argument's namespace, so it must stay in the same one
	// as bad_case.
	reliability::print_case_name(c.name, os);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BadInput, ::testing::ValuesIn(CASES), reliability::by_case_name{});

} // namespace
