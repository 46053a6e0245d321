/* The binary under test: starting it, and a supervisor's start and end as the tests check them. */
#include "tovrin.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <unistd.h>
#include <utility>
#include <gtest/gtest.h>

namespace harness {

// Starts the program under test and checks how its supervisors begin and end. Processes go through
// spawn, which settles the argument list and PATH; start_supervisor builds on it, waits for the
// calling process and then takes the pids from the pidfiles. A failed check is recorded in the
// running test without stopping it, so callers must cope with a -1 or an empty text. The text
// helpers at the end filter or predict what is printed about a child's end.
const char *binary()
{
	return TOVRIN_BINARY;
}

const char *source_dir()
{
	return TOVRIN_SOURCE_DIR;
}

std::string example_text(const std::string &name)
{
	std::string path = std::string(source_dir()) + "/examples/" + name;
	auto text = read_file(path);
	EXPECT_TRUE(text.has_value()) << path << " missing";
	return text.value_or("");
}

namespace {

/*
 * The test's PATH without the directories this user cannot search. A search
 * that meets one of those ends in "Permission denied" where the tests of a
 * command that is nowhere expect "No such file or directory".
 */
std::string searchable_path()
{
	const char *path = std::getenv("PATH");
	std::string kept;
	std::string dirs = path != nullptr ? path : "";
	size_t start = 0;
	// Runs on while start equals the size, so that an entry after a trailing colon counts too:
	// "/bin:" gives "/bin" at 0 and an empty entry at 5.
	while (start <= dirs.size()) {
		size_t end = std::min(dirs.find(':', start), dirs.size());
		std::string dir = dirs.substr(start, end - start);
		// An empty PATH entry means the current directory, so that is what is probed for it.
		if (access(dir.empty() ? "." : dir.c_str(), X_OK) == 0)
			kept += (kept.empty() ? "" : ":") + dir;
		start = end + 1;
	}
	return kept;
}

} // namespace

process spawn(const std::vector<std::string> &args, const spawn_options &options)
{
	std::vector<std::string> argv;
	if (options.via_binary)
		argv.emplace_back(binary());
	argv.insert(argv.end(), args.begin(), args.end());
	bool path_given = std::any_of(options.env.begin(), options.env.end(),
				      [](const std::string &e) { return e.rfind("PATH=", 0) == 0; });
	// A PATH the test chose goes through untouched, and an unset one stays unset; only the
	// inherited PATH is narrowed.
	if (path_given || std::getenv("PATH") == nullptr)
		return start_process(argv, options);
	spawn_options searchable = options;
	searchable.env.insert(searchable.env.begin(), "PATH=" + searchable_path());
	return start_process(argv, searchable);
}

process spawn_tool(const std::vector<std::string> &argv, std::vector<std::string> env)
{
	// With via_binary off, argv[0] is the tool itself, but the PATH handling in spawn still
	// applies.
	spawn_options options;
	options.via_binary = false;
	options.env = std::move(env);
	return spawn(argv, options);
}

outcome run(const std::vector<std::string> &args, const spawn_options &options, milliseconds limit)
{
	return wait(spawn(args, options), limit);
}


pid_t detached_process()
{
	// With several left, the test fails but the first is still returned; with none, the result is
	// -1.
	std::vector<pid_t> left = adopted();
	EXPECT_EQ(left.size(), 1u) << "expected exactly one detached process";
	return left.empty() ? -1 : left.front();
}

started start_supervisor(const std::vector<std::string> &args, const std::string &supervisor_pidfile,
			 const std::string &child_pidfile, const spawn_options &options)
{
	started s;
	std::vector<std::string> front = {"-P", supervisor_pidfile};
	if (!child_pidfile.empty())
		front.insert(front.end(), {"-p", child_pidfile});
	s.caller = spawn(concat(front, args), options);
	// The pidfiles are read once, without polling, so this wait must come first: they are expected
	// to be complete when the caller ends with status 0.
	outcome caller_end = wait(s.caller);
	if (!caller_end.exited || caller_end.status != 0) {
		ADD_FAILURE() << "caller ended with " << caller_end.status << ", stderr: " << caller_end.err;
		return s;
	}
	s.supervisor = read_pidfile(supervisor_pidfile).value_or(-1);
	if (s.supervisor <= 0)
		ADD_FAILURE() << "no supervisor pid in " << supervisor_pidfile;
	if (!child_pidfile.empty()) {
		s.child = read_pidfile(child_pidfile).value_or(-1);
		if (s.child <= 0)
			ADD_FAILURE() << "no child pid in " << child_pidfile;
	}
	return s;
}

void expect_normal_end(pid_t supervisor, const std::vector<std::string> &pidfiles, milliseconds limit)
{
	outcome end = wait_pid(supervisor, limit);
	EXPECT_FALSE(end.timed_out) << "supervisor still running";
	EXPECT_TRUE(end.exited) << "supervisor killed by signal " << end.status;
	// A supervisor's normal end is status 1, not 0, also after the SIGTERM from stop_supervisor.
	EXPECT_EQ(end.status, 1);
	for (const std::string &path : pidfiles)
		EXPECT_FALSE(exists(path)) << path << " left behind";
}

void stop_supervisor(pid_t supervisor, milliseconds limit)
{
	signal_pid(supervisor, SIGTERM);
	// The empty list means that removal of pidfiles is not checked here.
	expect_normal_end(supervisor, {}, limit);
}

namespace {

/* Whether text starts with digits and then tail; the rest after tail in *rest. */
bool digits_then(const std::string &text, const std::string &tail, std::string *rest)
{
	size_t n = 0;
	while (n < text.size() && text[n] >= '0' && text[n] <= '9')
		n++;
	// At least one digit is required, and *rest is left alone on failure. An empty tail just
	// strips the digits.
	if (n == 0 || text.compare(n, tail.size(), tail) != 0)
		return false;
	*rest = text.substr(n + tail.size());
	return true;
}

/*
 * "tovrin: child N exited with status N; restart in N s", "... killed by signal N (core dumped); giving up
 * (N ends in N s)".
 */
bool is_end_line(const std::string &line)
{
	// For "tovrin: child 812 exited with status 3; restart in 2 s", rest becomes "3; restart in 2
	// s" and after becomes "; restart in 2 s".
	const std::string head = "tovrin: child ";
	std::string rest;
	if (line.compare(0, head.size(), head) != 0 || !digits_then(line.substr(head.size()), " ", &rest))
		return false;
	std::string after;
	if (rest.rfind("exited with status ", 0) == 0)
		rest = rest.substr(19);
	else if (rest.rfind("killed by signal ", 0) == 0)
		rest = rest.substr(17);
	else
		return false;
	if (!digits_then(rest, "", &after))
		return false;
	if (after.rfind(" (core dumped)", 0) == 0)
		after = after.substr(14);
	if (after == "; giving up")
		return true;
	/* "; giving up (5 ends in 30 s)": the restart limit that gave up. */
	std::string limit;
	// The tail " end" fits both "1 end in 30 s)" and "5 ends in 30 s)"; the plural's "s" is
	// dropped next, leaving " in 30 s)" for both.
	if (after.rfind("; giving up (", 0) == 0 && digits_then(after.substr(13), " end", &limit)) {
		if (limit.rfind("s", 0) == 0)
			limit = limit.substr(1);
		std::string secs_rest;
		return limit.rfind(" in ", 0) == 0 && digits_then(limit.substr(4), " s)", &secs_rest) && secs_rest.empty();
	}
	std::string secs;
	return after.rfind("; restart in ", 0) == 0 && digits_then(after.substr(13), " s", &secs) && secs.empty();
}

} // namespace

std::string without_end_lines(const std::string &text)
{
	std::string kept;
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		size_t next = end == std::string::npos ? text.size() : end + 1;
		// A last line without its newline is kept even if it looks like an end line, since it may
		// be cut short.
		if (end == std::string::npos || !is_end_line(text.substr(at, end - at)))
			kept += text.substr(at, next - at);
		at = next;
	}
	return kept;
}

std::string ended_before_the_command(int signo)
{
	return "tovrin: child ended before it became the command: killed by signal " + std::to_string(signo) + "\n";
}

void expect_caller_after_first_child_killed(const outcome &caller, bool before_exec, int signo)
{
	const std::string unstarted = ended_before_the_command(signo);
	if (before_exec) {
		EXPECT_EQ(caller.status, 1);
		EXPECT_EQ(caller.err, unstarted);
	} else {
		// The signal may land before or after the child becomes the command, so both outcomes
		// pass, but only as matching pairs of status and stderr.
		EXPECT_TRUE((caller.status == 0 && caller.err.empty()) || (caller.status == 1 && caller.err == unstarted))
			<< caller.status << ": " << caller.err;
	}
}

} // namespace harness
