/*
 * Fuzzer of the command line: the input, cut at NUL and newline bytes, becomes
 * the words between "tovrin" and a fixed command. Each input is parsed in a
 * forked child, which must end by exit with one of the documented statuses and
 * its message (or the version on standard output), or return with a consistent state record; anything else (a
 * signal, a sanitizer report, a hang, another status) aborts the fuzzer.
 */
#include "options.h"
#include "state.h"

#include "fuzz_support.h"

#include <cerrno>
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
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

/* The child's status when parse_options returned and the state record passed every check. */
constexpr int RETURNED = 42;
constexpr size_t MAX_WORDS = 512;
constexpr unsigned CHILD_TIME_LIMIT_SECS = 20;
constexpr char FIXED_COMMAND[] = "true";

[[noreturn]] void child_violation(const char *what)
{
	std::fprintf(stderr, "state record check failed: %s\n", what);
	std::abort();
}

/* Whether p points into one of the argument words (a borrowed string). */
bool inside_argv(const char *p, int argc, char **argv)
{
	for (int i = 0; i < argc; i++) {
		size_t len = std::strlen(argv[i]);
		if (p >= argv[i] && p <= argv[i] + len)
			return true;
	}
	return false;
}

bool in_table(int value, std::span<const syslog_code> table)
{
	for (const syslog_code &row : table) {
		if (!row.name.empty() && row.value == value)
			return true;
	}
	return false;
}

void check_state(const supervisor_state &s, int argc, char **argv)
{
	if (s.command_argv == nullptr || s.command_argv <= argv || s.command_argv >= argv + argc)
		child_violation("command_argv is not a word after the options");
	if (s.command_argv[0] == nullptr || s.command_argv[0] != argv[s.command_argv - argv])
		child_violation("command_argv[0]");
	if (s.title == nullptr || !inside_argv(s.title, argc, argv))
		child_violation("title is not borrowed from the arguments");
	for (const char *borrowed : {s.child_pidfile, s.supervisor_pidfile, s.output_file, s.user, s.status_file,
				     s.status_query}) {
		if (borrowed != nullptr && !inside_argv(borrowed, argc, argv))
			child_violation("a file or user name is not borrowed from the arguments");
	}
	if (std::strcmp(s.syslog_tag, "tovrin") != 0 && !inside_argv(s.syslog_tag, argc, argv))
		child_violation("syslog_tag");
	if (s.output_mask < 0 || s.output_mask > 3)
		child_violation("output_mask out of range");
	if (s.restart_delay_secs <= 0)
		child_violation("restart_delay_secs not positive");
	if (s.kill_timeout_secs < 0)
		child_violation("kill_timeout_secs negative");
	if (s.restart_backoff_max_secs != 0 && (s.restart_backoff_max_secs < s.restart_delay_secs || !s.restart))
		child_violation("restart_backoff_max_secs below the delay or without restart");
	if (s.rotate_size != 0 && s.output_file == nullptr)
		child_violation("rotation without an output file");
	if (s.rotate_size > static_cast<std::uint64_t>(INT64_MAX) || s.rotate_count <= 0)
		child_violation("rotate_size beyond a file offset or rotate_count not positive");
	if (s.restart_limit_count < 0 || s.restart_limit_count > RESTART_LIMIT_MAX ||
	    (s.restart_limit_count == 0) != (s.restart_limit_secs == 0) || (s.restart_limit_count != 0 && !s.restart))
		child_violation("restart limit out of range or without restart");
	if (s.stop_signal <= 0)
		child_violation("stop_signal not a signal");
	if (s.last_child_status != 1)
		child_violation("last_child_status changed while parsing");
	if (!in_table(s.syslog_priority, priority_table))
		child_violation("syslog_priority not a table value");
	if (!in_table(s.syslog_facility, facility_table))
		child_violation("syslog_facility not a table value");
	if (s.run_state != RUN_EXEC && s.run_state != RUN_WATCH)
		child_violation("run_state after parsing");
	bool wants_supervisor = s.child_pidfile != nullptr || s.supervisor_pidfile != nullptr ||
				s.output_file != nullptr || s.use_syslog || s.restart || s.foreground ||
				s.status_file != nullptr;
	if (wants_supervisor != (s.run_state == RUN_WATCH))
		child_violation("run_state disagrees with the supervising settings");
	if (s.no_chdir != 0 && s.no_chdir != 1)
		child_violation("no_chdir");
	if (s.no_close != 0 && s.no_close != 1)
		child_violation("no_close");
	for (int fd : {s.output_pipe[0], s.output_pipe[1], s.output_file_fd, s.start_dir_fd}) {
		if (fd != -1)
			child_violation("a descriptor was opened while parsing");
	}
	if (s.child_pidfile_handle != nullptr || s.supervisor_pidfile_handle != nullptr || s.child_pid != 0)
		child_violation("a resource was acquired while parsing");
}

/* exit() in the child ends here, before the fuzzer's own exit handling can claim it. */
void leave_with_status(int status, void *)
{
	_exit(status);
}

[[noreturn]] void run_child(int out_fd, int err_fd, std::vector<char *> &argv)
{
	if (dup2(out_fd, STDOUT_FILENO) == -1 || dup2(err_fd, STDERR_FILENO) == -1)
		_exit(120);
	/* The exit handler below ends the child before stdio would flush a buffer. */
	std::setvbuf(stdout, nullptr, _IONBF, 0);
	/* A failed check or a sanitizer report ends the child by SIGABRT; a hang by SIGALRM. */
	signal(SIGABRT, SIG_DFL);
	signal(SIGALRM, SIG_DFL);
	alarm(CHILD_TIME_LIMIT_SECS);
	on_exit(leave_with_status, nullptr);
	optind = 0;
	supervisor_state state;
	int argc = static_cast<int>(argv.size()) - 1;
	parse_options(argc, argv.data(), &state);
	check_state(state, argc, argv.data());
	_exit(RETURNED);
}

bool ends_with(const std::string &text, const std::string &tail)
{
	return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

/* What the standard streams must hold for an exit with this status; empty when it is acceptable. */
std::string judge_exit(int status, const std::string &out, const std::string &err)
{
	const std::string usage = std::string(usage_synopsis) + std::string(usage_options);
	const std::string version = "tovrin " TOVRIN_VERSION "\n";
	const std::string prefix = std::string(program_invocation_short_name) + ": ";
	if (status == 0 && err.empty())
		return out == version ? "" : "status 0 without the usage text or exactly the version";
	if (!out.empty())
		return "standard output written";
	switch (status) {
	case RETURNED:
		return err.empty() ? "" : "parsing succeeded but wrote to standard error";
	case 0:
		return err == usage ? "" : "status 0 without exactly the usage text";
	case 1:
		return ends_with(err, usage) ? "" : "status 1 without the usage text";
	case 4:
		return err == prefix + "unrecognized syslog priority\n" ? "" : "status 4 with another message";
	case 5:
		return err == prefix + "unrecognized syslog facility\n" ? "" : "status 5 with another message";
	case 6:
		for (const char *message :
		     {"unrecognized listening mask", "invalid restart delay", "invalid kill timeout",
		      "invalid restart backoff", "invalid readiness mode", "invalid ready timeout",
		      "invalid notify descriptor", "invalid rotation size", "rotation without an output file",
		      "invalid restart limit", "restart limit without restart", "invalid stop signal"})
			if (err == prefix + message + "\n")
				return "";
		return "status 6 with another message";
	default:
		return "undocumented exit status";
	}
}

void describe_and_abort(const char *what, const std::vector<std::string> &words, const std::string &err)
{
	std::fprintf(stderr, "options fuzzer: %s\narguments:", what);
	for (const std::string &w : words)
		std::fprintf(stderr, " [%s]", w.c_str());
	std::fprintf(stderr, "\nchild's standard error:\n%s\n", err.c_str());
	std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
	std::vector<std::string> words{"tovrin"};
	std::string word;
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
	words.emplace_back(FIXED_COMMAND);

	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);

	static const int out_fd = memfd_create("options-fuzzer-stdout", MFD_CLOEXEC);
	static const int err_fd = memfd_create("options-fuzzer-stderr", MFD_CLOEXEC);
	for (int fd : {out_fd, err_fd}) {
		if (fd == -1 || ftruncate(fd, 0) == -1 || lseek(fd, 0, SEEK_SET) == -1) {
			std::perror("memfd");
			std::abort();
		}
	}

	pid_t child = fork();
	if (child == -1) {
		std::perror("fork");
		std::abort();
	}
	if (child == 0)
		run_child(out_fd, err_fd, argv);

	int status = 0;
	while (waitpid(child, &status, 0) == -1) {
		if (errno != EINTR) {
			std::perror("waitpid");
			std::abort();
		}
	}
	std::string out = read_whole_file(out_fd);
	std::string err = read_whole_file(err_fd);
	if (WIFSIGNALED(status)) {
		std::string what = WTERMSIG(status) == SIGALRM
			? "the child hung"
			: "the child died by signal " + std::to_string(WTERMSIG(status));
		describe_and_abort(what.c_str(), words, err);
	}
	if (!WIFEXITED(status))
		describe_and_abort("the child neither exited nor died", words, err);
	std::string verdict = judge_exit(WEXITSTATUS(status), out, err);
	if (!verdict.empty())
		describe_and_abort(verdict.c_str(), words, err + "\n(standard output: " + out + ")\n(exit status " +
							     std::to_string(WEXITSTATUS(status)) + ")");
	return 0;
}
