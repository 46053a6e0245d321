/*
 * Fuzzer of the command line: the input, cut at NUL and newline bytes, becomes
 * the words between "tovrin" and a fixed command (none when the input ends
 * with a NUL byte, so that an option can miss its value), which the parser
 * reads in this process. What it decides must hold together: a run with a consistent
 * state record, the usage text, the version, or one of the documented value
 * errors with its status; a diagnostic of the parser must be, word for word,
 * what the host's own parser prints of the same words; and reading the same
 * words again must decide the same. Anything else aborts the fuzzer.
 */
#include "options.h"
#include "state.h"

#include "fuzz_support.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// The limit counts "tovrin" itself, and input beyond it is dropped. FIXED_COMMAND is added without
// a look at the limit, so argv can reach 513 words and its closing null.
constexpr size_t MAX_WORDS = 512;
constexpr char FIXED_COMMAND[] = "true";

// Kept outside the functions so that violation can print it from anywhere. argv points into these
// strings, so they must not change between the building of argv and the last check.
std::vector<std::string> words;

// Prints the words in brackets, so that empty ones show, then aborts, which the fuzzing engine
// takes as a finding for this input.
[[noreturn]] void violation(const std::string &what)
{
	std::fprintf(stderr, "options fuzzer: %s\narguments:", what.c_str());
	for (const std::string &w : words)
		std::fprintf(stderr, " [%s]", w.c_str());
	std::fprintf(stderr, "\n");
	std::abort();
}

/* Whether p points into one of the argument words (a borrowed string). */
bool inside_argv(const char *p, int argc, char **argv)
{
	for (int i = 0; i < argc; i++) {
		size_t len = std::strlen(argv[i]);
		// The closing NUL counts as inside, since an empty value, as in "--name=", is a pointer to
		// the end of its word.
		if (p >= argv[i] && p <= argv[i] + len)
			return true;
	}
	return false;
}

// Rows without a name do not count, so a value that stands in such a row alone is not found.
bool in_table(int value, std::span<const syslog_code> table)
{
	for (const syslog_code &row : table) {
		if (!row.name.empty() && row.value == value)
			return true;
	}
	return false;
}

// Checked for a PARSE_RUN verdict alone. The rules hold for defaults as well as for given options,
// so most tests run whether or not the option was among the words.
void check_state(const supervisor_state &s, int argc, char **argv)
{
	/* A status query needs no command. */
	bool query_alone = s.status_query != nullptr && s.command_argv == nullptr;
	if (!query_alone) {
		// command_argv points into the argv array itself: past argv[0], the program's name, and
		// before the null at argv[argc].
		if (s.command_argv == nullptr || s.command_argv <= argv || s.command_argv >= argv + argc)
			violation("command_argv is not a word after the options");
		if (s.command_argv[0] == nullptr || s.command_argv[0] != argv[s.command_argv - argv])
			violation("command_argv[0]");
		if (s.title == nullptr || !inside_argv(s.title, argc, argv))
			violation("title is not borrowed from the arguments");
	}
	for (const char *borrowed : {s.child_pidfile, s.supervisor_pidfile, s.output_file, s.user, s.status_file,
				     s.status_query}) {
		if (borrowed != nullptr && !inside_argv(borrowed, argc, argv))
			violation("a file or user name is not borrowed from the arguments");
	}
	// The default tag is a constant outside the arguments, so it is recognised by its text;
	// another tag must be borrowed from a word.
	if (std::strcmp(s.syslog_tag, "tovrin") != 0 && !inside_argv(s.syslog_tag, argc, argv))
		violation("syslog_tag");
	if (s.output_mask < 0 || s.output_mask > 3)
		violation("output_mask out of range");
	if (s.restart_delay_secs <= 0)
		violation("restart_delay_secs not positive");
	if (s.kill_timeout_secs < 0)
		violation("kill_timeout_secs negative");
	// A maximum of 0 means no backoff. Otherwise it is a ceiling over the delay: with a delay of
	// 5, a maximum of 3 is a violation and 5 passes.
	if (s.restart_backoff_max_secs != 0 && (s.restart_backoff_max_secs < s.restart_delay_secs || !s.restart))
		violation("restart_backoff_max_secs below the delay or without restart");
	if (s.rotate_size != 0 && s.output_file == nullptr && s.error_file == nullptr)
		violation("rotation without an output file");
	if (s.rotate_size > static_cast<std::uint64_t>(INT64_MAX) || s.rotate_count <= 0)
		violation("rotate_size beyond a file offset or rotate_count not positive");
	// Count and period are both zero or both set: a count of 5 with 0 seconds makes the two
	// comparisons differ and fails.
	if (s.restart_limit_count < 0 || s.restart_limit_count > RESTART_LIMIT_MAX ||
	    (s.restart_limit_count == 0) != (s.restart_limit_secs == 0) || (s.restart_limit_count != 0 && !s.restart))
		violation("restart limit out of range or without restart");
	if (s.stop_signal <= 0)
		violation("stop_signal not a signal");
	// 1 is the value the record starts with; parsing must leave the run's own fields alone.
	if (s.run.last_child_status != 1)
		violation("last_child_status changed while parsing");
	if (!in_table(s.syslog_priority, priority_table))
		violation("syslog_priority not a table value");
	if (!in_table(s.syslog_facility, facility_table))
		violation("syslog_facility not a table value");
	if (s.ready_mode != READY_NONE && s.ready_mode != READY_FD && s.ready_mode != READY_NOTIFY)
		violation("ready_mode");
	if (s.ready_mode == READY_FD && s.ready_fd < 3)
		violation("-w fd:N with a descriptor below 3");
	if (s.ready_timeout_secs <= 0)
		violation("ready_timeout_secs not positive");
	if (s.notify_fd != -1 && s.notify_fd < 3)
		violation("notify_fd among the standard streams");
	// The bound is 10^15 microseconds, or 10^9 seconds, and is itself refused. The LL suffix has
	// the product computed in 64 bits.
	if (s.watchdog_usecs < 0 || s.watchdog_usecs >= 1000000000LL * 1000000)
		violation("watchdog_usecs out of its range");
	if (s.watchdog_usecs != 0 && s.ready_mode == READY_NONE)
		violation("a watchdog without readiness");
	// Works out afresh, from the single settings, whether a supervisor is needed, and compares
	// both ways: a missing supervised and a needless one both fail. A new option that calls for a
	// supervisor must be added here too.
	bool wants_supervisor = s.child_pidfile != nullptr || s.supervisor_pidfile != nullptr ||
				s.output_file != nullptr || s.use_syslog || s.restart || s.foreground ||
				s.ready_mode != READY_NONE || s.status_file != nullptr || s.error_file != nullptr ||
				s.no_restart_given || s.restart_signal != 0 || s.listen_address_count > 0 ||
				s.health_command != nullptr;
	if (wants_supervisor != s.supervised)
		violation("supervised disagrees with the supervising settings");
	if (s.error_priority != -1 && (!in_table(s.error_priority, priority_table) || !s.use_syslog))
		violation("error_priority not a table value, or without the log");
	if (s.error_file != nullptr && (s.output_mask & 2) == 0)
		violation("an error file without standard error in the mask");
	// -1 means no mode was given. The mask finds any bit besides read and write: 0640 leaves
	// nothing, while 0755 leaves 0111 and fails.
	if (s.file_mode != -1 && (s.file_mode < 0 || (s.file_mode & ~0666) != 0))
		violation("file_mode beyond 0666");
	if (s.file_mode == -1 && s.file_group != static_cast<gid_t>(-1))
		violation("a file group without a file mode");
	if (s.health_interval_given && s.health_command == nullptr)
		violation("a health interval without a health command");
	// Tested without a health command too, so the defaults must be positive; that is why
	// health_interval_given, and not the value, tells whether an interval was asked for.
	if (s.health_interval_secs <= 0 || s.health_retries <= 0)
		violation("a health interval or retries not above 0");
	if (s.no_restart_given && !s.restart)
		violation("a no-restart list without a restart option");
	for (int refused : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGCHLD, SIGKILL, SIGSTOP}) {
		if (s.restart_signal == refused)
			violation("a refused restart signal was taken");
	}
	if (s.restart_signal < 0 || s.listen_address_count < 0 || s.listen_address_count > LISTEN_MAX)
		violation("restart signal or listen addresses out of range");
	// Each stored address is read again with read_listen_address. Only whether it reads matters
	// here; the address it yields is dropped.
	for (int i = 0; i < s.listen_address_count; i++) {
		listen_address address;
		if (!read_listen_address(s.listen_addresses[i], &address))
			violation("a listen address that does not read");
	}
	if (s.no_chdir != 0 && s.no_chdir != 1)
		violation("no_chdir");
	if (s.no_close != 0 && s.no_close != 1)
		violation("no_close");
	// -1 marks a descriptor that is not open. Parsing may record names and numbers but must open
	// nothing.
	for (int fd : {s.streams[0].pipe[0], s.streams[0].pipe[1], s.byte_sinks[0].fd, s.start_dir_fd}) {
		if (fd != -1)
			violation("a descriptor was opened while parsing");
	}
	if (s.child_pidfile_handle != nullptr || s.supervisor_pidfile_handle != nullptr || s.run.child_pid != 0)
		violation("a resource was acquired while parsing");
}

// Joins the three parts into a string of its own, which stays as it is whatever a later parse does
// to the parts.
std::string message_of(const parse_result &r)
{
	return std::string(r.message_head) + std::string(r.message_word) + std::string(r.message_tail);
}

/* The documented value errors: each status with the messages it may come with. */
void check_value_error(const parse_result &r)
{
	const std::string message = message_of(r);
	// Status 4 belongs to the priority, 5 to the facility and 6 to the other values. Messages are
	// compared whole, so a message added or reworded in the parser must be changed here as well.
	bool known = (r.exit_status == 4 && message == "unrecognized syslog priority") ||
		     (r.exit_status == 5 && message == "unrecognized syslog facility") ||
		     (r.exit_status == 6 &&
		      (message == "unrecognized listening mask" || message == "invalid restart delay" ||
		       message == "invalid kill timeout" || message == "invalid restart backoff" ||
		       message == "invalid readiness mode" || message == "invalid ready timeout" ||
		       message == "invalid notify descriptor" ||
		       message == "invalid rotation size: SIZE[,COUNT] above 0, SIZE in bytes or with k, m or g (KiB, MiB, "
				  "GiB)" ||
		       message == "rotation without an output file" || message == "invalid restart limit" ||
		       message == "restart limit without restart" || message == "invalid stop signal" ||
		       message == "invalid watchdog" || message == "watchdog without readiness" ||
		       message == "error file without standard error in the output mask" ||
		       message == "invalid file mode" || message == "unknown group" ||
		       message == "invalid no-restart status" || message == "no-restart list without restart" ||
		       message == "invalid restart signal" || message == "invalid listen address" ||
		       message == "invalid health interval" || message == "health interval without health command"));
	if (!known)
		violation("an error with status " + std::to_string(r.exit_status) + " and message '" + message + "'");
}

/*
 * What the host's parser itself prints of these words, read to its first
 * refusal with its diagnostics on, as the program would print with its name.
 */
std::string host_diagnostic(int argc, char **argv)
{
	// Both descriptors are made once and serve every later input; opening them per call would use
	// up the process's descriptors.
	static const int capture = memfd_create("options-fuzzer-stderr", MFD_CLOEXEC);
	static const int saved_stderr = dup(STDERR_FILENO);
	// The file is emptied and its offset set back, because ftruncate leaves the offset alone: the
	// next diagnostic would otherwise land after a gap of NUL bytes. dup2 comes last, so a failure
	// here is still reported on the real standard error.
	if (capture == -1 || saved_stderr == -1 || ftruncate(capture, 0) == -1 || lseek(capture, 0, SEEK_SET) == -1 ||
	    dup2(capture, STDERR_FILENO) == -1) {
		std::perror("options fuzzer: capture");
		std::abort();
	}
	/* The program's letters without the ":" that silences the host's parser. */
	std::string letters = std::string("+") + (getopt_short_options + 2);
	// In glibc 0, unlike 1, makes getopt start entirely afresh, forgetting a place inside a group
	// of short options where an earlier parse stopped.
	optind = 0;
	opterr = 1;
	int c = 0;
	// Stops at the end of the options or at the first "?", so at most one refusal is captured. The
	// leading "+" ends the options at the first other word, which keeps the command's own options
	// out.
	while ((c = getopt_long(argc, argv, letters.c_str(), getopt_long_options, nullptr)) != -1 && c != '?') {
	}
	std::fflush(stderr);
	// Standard error must be back before the caller compares, or the report of a violation would
	// go into the capture file.
	if (dup2(saved_stderr, STDERR_FILENO) == -1)
		std::abort();
	return read_whole_file(capture);
}

void check_decision(const parse_result &r, const supervisor_state &state, int argc, char **argv)
{
	switch (r.verdict) {
	case PARSE_RUN:
		if (r.exit_status != 0 || !message_of(r).empty())
			violation("a run with a status or a message");
		check_state(state, argc, argv);
		// The host's parser must accept the same words silently, or a refusal was missed.
		if (!host_diagnostic(argc, argv).empty())
			violation("the host's parser refused what was read as a run");
		return;
	case PARSE_VERSION:
		if (!message_of(r).empty())
			violation("the version with a message");
		return;
	case PARSE_USAGE:
		// 0 is the usage text asked for, 1 the one shown for a refusal. Status 1 without a message
		// passes, as there is no diagnostic to compare.
		if (r.exit_status != 0 && r.exit_status != 1)
			violation("the usage text with status " + std::to_string(r.exit_status));
		if (r.exit_status == 0 && !message_of(r).empty())
			violation("-h with a message");
		if (!message_of(r).empty()) {
			std::string host = host_diagnostic(argc, argv);
			// getopt starts its diagnostic with argv[0], here "tovrin", and ends it with a
			// newline; both are added to the parser's message before comparing.
			if (host != "tovrin: " + message_of(r) + "\n")
				violation("diagnostic '" + message_of(r) + "' where the host's parser says '" + host + "'");
		}
		return;
	case PARSE_ERROR:
		check_value_error(r);
		return;
	}
	// Reached when the verdict is none of the four cases, each of which returns.
	violation("an unknown verdict");
}

// Compares verdict, status and message text; the state records are compared by the caller.
bool same_decision(const parse_result &a, const parse_result &b)
{
	return a.verdict == b.verdict && a.exit_status == b.exit_status && message_of(a) == message_of(b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
	words.assign({"tovrin"});
	std::string word;
	// "-a", NUL, "b" gives the words "tovrin", "-a", "b" and then "true"; with a further NUL at
	// the end, "true" is left out. Two separators in a row give an empty word.
	for (size_t i = 0; i < size && words.size() < MAX_WORDS; i++) {
		char c = static_cast<char>(data[i]);
		if (c == '\0' || c == '\n') {
			words.push_back(word);
			word.clear();
		} else {
			word.push_back(c);
		}
	}
	if (!word.empty() && words.size() < MAX_WORDS)
		words.push_back(word);
	// The size is tested first, so an empty input never reads data[size - 1]. A newline at the end
	// still brings the command.
	if (size == 0 || data[size - 1] != '\0')
		words.emplace_back(FIXED_COMMAND);

	std::vector<char *> argv;
	// The pointers are taken once all words are in place: a later push_back could move the strings
	// and leave argv dangling.
	for (std::string &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	int argc = static_cast<int>(argv.size()) - 1;

	supervisor_state state;
	parse_result first = parse_options(argc, argv.data(), &state);
	// Saved before the second parse, so that a message whose storage that parse overwrites shows
	// up as a difference below.
	std::string first_message = message_of(first);
	check_decision(first, state, argc, argv.data());

	/* The host's parser was left where it stopped: a second reading must start afresh. */
	supervisor_state again;
	parse_result second = parse_options(argc, argv.data(), &again);
	if (!same_decision(second, first) || message_of(second) != first_message)
		violation("the same words read twice decided differently");
	// Both parses read the same argv, so the command must be the very same pointer, not just equal
	// text.
	if (first.verdict == PARSE_RUN && (again.command_argv != state.command_argv || again.supervised != state.supervised))
		violation("the same words read twice gave another command or mode");
	return 0;
}
