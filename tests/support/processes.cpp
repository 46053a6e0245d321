/* Processes, /proc, pid files and files, for the tests and the benchmark. */
#include "processes.h"

#include "streams.h"
#include "system_log.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Forks and execs programs, follows them to their end and reads their state from /proc, with
// helpers for files, text and test accounts beside that. start_process returns a handle holding
// the capture paths; wait polls on it, and finish turns the wait status and the captured files
// into an outcome. As orphans are reparented to this process, wait_pid and reap_everything can
// also collect processes it did not start itself. The /proc readers go through read_proc, many of
// them by way of stat_fields, and report a process that has gone by a plain value such as "" or
// -1.
extern char **environ;

namespace harness {

namespace {

/* Orphans of what the tests start come back to this process, so their end can be seen. */
const bool subreaper_set = [] {
	// Runs during static initialization, before main starts anything. The setting is not inherited
	// over fork, so a started program does not become a subreaper through it.
	prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
	return true;
}();

// Pids started by start_process whose end has not been taken yet: finish removes one,
// reap_everything clears the list.
std::vector<pid_t> &spawned()
{
	static std::vector<pid_t> pids;
	return pids;
}

std::string make_temp_dir()
{
	std::string pattern = std::filesystem::temp_directory_path().string() + "/tovrin-test-XXXXXX";
	// mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer ending
	// in NUL.
	std::vector<char> buf(pattern.begin(), pattern.end());
	buf.push_back('\0');
	if (mkdtemp(buf.data()) == nullptr) {
		std::perror("mkdtemp");
		std::abort();
	}
	return std::string(buf.data());
}

/* Where captured streams go: one directory for the whole test process. */
const std::string &capture_dir()
{
	// Made at the first capture and removed by its destructor at normal exit. Forked children
	// leave by execve or _exit, which run no destructors, so they do not delete it under the
	// parent.
	static scratch_dir dir;
	return dir.path();
}

std::string next_capture_name(const char *what)
{
	// Numbers run over all kinds of name: a first start takes PID-1.out, PID-2.err and PID-3.dev.
	// The pid keeps names apart when a forked child goes on with its copy of the counter in the
	// same directory.
	static int counter = 0;
	return capture_dir() + "/" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "." + what;
}

std::vector<std::string> merged_environment(const std::vector<std::string> &extra)
{
	std::vector<std::string> env;
	for (char **e = environ; *e != nullptr; e++)
		env.emplace_back(*e);
	for (const std::string &add : extra) {
		// The key keeps its '=', so adding "PATH=/x" drops "PATH=..." but not "PATHS=...". An
		// entry has to contain '=': without one the key is empty and matches the whole
		// environment.
		std::string key = add.substr(0, add.find('=') + 1);
		std::erase_if(env, [&](const std::string &s) { return s.rfind(key, 0) == 0; });
		env.push_back(add);
	}
	return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
	std::vector<char *> out;
	for (std::string &s : strings)
		out.push_back(s.data());
	out.push_back(nullptr);
	return out;
}

std::optional<std::string> read_proc(pid_t pid, const char *what)
{
	return read_file("/proc/" + std::to_string(pid) + "/" + what);
}

/* Fields of /proc/PID/stat after the command name: state, ppid, pgrp, session ... */
std::vector<std::string> stat_fields(pid_t pid)
{
	auto text = read_proc(pid, "stat");
	if (!text)
		return {};
	// The command name stands in parentheses and may itself hold spaces and parentheses, so the
	// last ')' ends it: "7 (a) b) S 1" leaves "S 1", and field 0 is the state.
	size_t close = text->rfind(')');
	if (close == std::string::npos)
		return {};
	std::istringstream rest(text->substr(close + 1));
	std::vector<std::string> fields;
	std::string f;
	while (rest >> f)
		fields.push_back(f);
	return fields;
}

// Turns a wait status into an outcome; a status that is neither an exit nor a signal leaves both
// flags false and status at -1. An empty path means that the stream was not captured, and its text
// stays empty.
outcome finish(pid_t pid, int status, bool timed_out, const std::string &out_path,
	       const std::string &err_path)
{
	outcome o;
	o.timed_out = timed_out;
	if (WIFEXITED(status)) {
		o.exited = true;
		o.status = WEXITSTATUS(status);
	} else if (WIFSIGNALED(status)) {
		o.signaled = true;
		o.status = WTERMSIG(status);
	}
	if (!out_path.empty())
		o.out = read_file(out_path).value_or("");
	if (!err_path.empty())
		o.err = read_file(err_path).value_or("");
	std::erase(spawned(), pid);
	return o;
}

// Polls without blocking, so that the limit can be kept. Shared by wait, which has capture files,
// and wait_pid, which has none.
outcome wait_any(pid_t pid, milliseconds limit, const std::string &out_path, const std::string &err_path)
{
	auto deadline = std::chrono::steady_clock::now() + limit;
	for (;;) {
		int status = 0;
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid)
			return finish(pid, status, false, out_path, err_path);
		// No child of ours and no /proc entry either: the process is gone and someone else took
		// its status. While it still exists, the loop goes on, since it may yet be reparented to
		// this process. errno is tested first, because alive and exists may change it.
		if (r == -1 && errno == ECHILD && !alive(pid) && !exists("/proc/" + std::to_string(pid))) {
			outcome o = finish(pid, 0, false, out_path, err_path);
			// The 0 passed to finish would read as a clean exit; the true status is unknown, so
			// the outcome has no flag set and status -1.
			o.exited = false;
			o.status = -1;
			return o;
		}
		if (std::chrono::steady_clock::now() >= deadline) {
			// After SIGKILL the blocking wait is short. The process may have ended by itself just
			// before, so the status need not show signal 9, but timed_out is set either way.
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return finish(pid, status, true, out_path, err_path);
		}
		std::this_thread::sleep_for(2ms);
	}
}

} // namespace

scratch_dir::scratch_dir() : path_(make_temp_dir()) {}

scratch_dir::~scratch_dir()
{
	std::error_code ec;
	// The error_code form does not throw on a failed removal, which matters in a destructor.
	std::filesystem::remove_all(path_, ec);
}

std::string process::out() const
{
	return out_path.empty() ? std::string() : read_file(out_path).value_or("");
}

std::string process::err() const
{
	return err_path.empty() ? std::string() : read_file(err_path).value_or("");
}

process start_process(const std::vector<std::string> &args, const spawn_options &options)
{
	(void)subreaper_set;
	process p;
	// A stream that is to start closed gets no path, and out() or err() then gives "".
	if (!options.close_stdout)
		p.out_path = next_capture_name("out");
	if (!options.close_stderr)
		p.err_path = next_capture_name("err");
	std::string stage = next_capture_name("dev");

	// The argument and environment vectors are built before the fork. The pointers lead into these
	// two string vectors, which must not change until execve.
	std::vector<std::string> argv_strings = args;
	std::vector<std::string> env_strings = merged_environment(options.env);
	std::vector<char *> argv = pointers(argv_strings);
	std::vector<char *> envp = pointers(env_strings);

	// Unwritten stdio text would otherwise be copied into the child along with its buffers.
	std::fflush(nullptr);
	pid_t pid = fork();
	if (pid == -1) {
		std::perror("fork");
		std::abort();
	}
	if (pid == 0) {
		if (!options.syslog_socket.empty())
			enter_private_dev_log(options.syslog_socket, stage);
		int null_fd = open("/dev/null", O_RDONLY);
		if (null_fd == -1 || dup2(null_fd, STDIN_FILENO) == -1)
			child_fail("stdin");
		if (!p.out_path.empty()) {
			// With O_APPEND, writes go to the end of the file even after something else has
			// truncated or extended it.
			int fd = open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
			if (fd == -1 || dup2(fd, STDOUT_FILENO) == -1)
				child_fail("stdout");
		}
		if (!p.err_path.empty()) {
			int fd = open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
			if (fd == -1 || dup2(fd, STDERR_FILENO) == -1)
				child_fail("stderr");
		}
		if (!options.cwd.empty() && chdir(options.cwd.c_str()) == -1)
			child_fail("chdir");
		/* Nothing of the test process leaks into the program, and the standard descriptors are as asked. */
		for (int fd = 3; fd < 1024; fd++)
			close(fd);
		// Closing comes after the opens and dup2 calls: a free number 0 would be handed to the
		// next open. With close_stderr, a failing execve shows by status 127 alone, as its message
		// has nowhere to go.
		if (options.close_stdin)
			close(STDIN_FILENO);
		if (options.close_stdout)
			close(STDOUT_FILENO);
		if (options.close_stderr)
			close(STDERR_FILENO);
		// The signal mask and ignored signals survive an exec, so a mask or an ignored SIGPIPE of
		// the test process would reach the program.
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		signal(SIGPIPE, SIG_DFL);
		// No search in PATH, and a relative argv[0] is resolved from options.cwd, since chdir has
		// already happened. execve returns only on failure.
		execve(argv[0], argv.data(), envp.data());
		child_fail("execve");
	}
	p.pid = pid;
	spawned().push_back(pid);
	return p;
}

outcome wait(const process &p, milliseconds limit)
{
	return wait_any(p.pid, limit, p.out_path, p.err_path);
}

outcome wait_pid(pid_t pid, milliseconds limit)
{
	return wait_any(pid, limit, "", "");
}

bool wait_until(const std::function<bool()> &cond, milliseconds limit)
{
	auto deadline = std::chrono::steady_clock::now() + limit;
	for (;;) {
		// Tested before the deadline, so cond is evaluated at least once, even with a limit of 0.
		if (cond())
			return true;
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(2ms);
	}
}

std::optional<std::string> read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return std::nullopt;
	std::ostringstream content;
	// Reads to the end of the stream without asking for a size, which /proc files give as 0. An
	// empty file yields "", unlike one that cannot be opened, which yields nullopt.
	content << in.rdbuf();
	return content.str();
}

bool write_file(const std::string &path, const std::string &content, mode_t mode)
{
	// mode counts only when the file is created, and the umask is taken off it; an existing file
	// keeps its mode.
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	if (fd == -1)
		return false;
	bool ok = write_all(fd, content);
	// close stands first so that it runs even when the write failed.
	return close(fd) == 0 && ok;
}

std::optional<pid_t> read_pidfile(const std::string &path)
{
	auto text = read_file(path);
	// The newline marks a completely written number: "12", read while "123\n" is being written, is
	// refused instead of being taken for pid 12.
	if (!text || text->empty() || text->back() != '\n')
		return std::nullopt;
	std::string digits = text->substr(0, text->size() - 1);
	if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
		return std::nullopt;
	return static_cast<pid_t>(std::stol(digits));
}

std::optional<pid_t> wait_pidfile(const std::string &path, milliseconds limit)
{
	std::optional<pid_t> pid;
	// The condition stores each attempt in pid, so at the limit it holds the last result, nullopt.
	wait_until([&] { return (pid = read_pidfile(path)).has_value(); }, limit);
	return pid;
}

bool exists(const std::string &path)
{
	struct stat st {};
	// lstat does not follow links, so a dangling symbolic link exists here, while file_size, which
	// uses stat, gives -1 for it.
	return lstat(path.c_str(), &st) == 0;
}

bool alive(pid_t pid)
{
	auto fields = stat_fields(pid);
	return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

std::string proc_status_field(pid_t pid, const std::string &field)
{
	auto text = read_proc(pid, "status");
	if (!text)
		return "";
	std::istringstream lines(*text);
	std::string line;
	while (std::getline(lines, line)) {
		// The colon keeps "Sig" from matching "SigIgn:". From "SigIgn:\t0000000000001000" the
		// value is what follows the tab.
		if (line.rfind(field + ":", 0) == 0) {
			std::string value = line.substr(field.size() + 1);
			value.erase(0, value.find_first_not_of(" \t"));
			return value;
		}
	}
	return "";
}

std::string proc_cmdline(pid_t pid)
{
	return read_proc(pid, "cmdline").value_or("");
}

std::string proc_comm(pid_t pid)
{
	std::string comm = read_proc(pid, "comm").value_or("");
	if (!comm.empty() && comm.back() == '\n')
		comm.pop_back();
	return comm;
}

bool waiting_for_events(pid_t pid)
{
	// wchan names the kernel function the process sleeps in. When it cannot be read the answer is
	// false, the same as for a busy process.
	std::string wchan = read_proc(pid, "wchan").value_or("");
	return wchan == "do_epoll_wait";
}

std::string proc_cwd(pid_t pid)
{
	std::error_code ec;
	return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
}

std::string proc_fd_target(pid_t pid, int fd)
{
	std::error_code ec;
	return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec)
		.string();
}

int proc_fd_count(pid_t pid)
{
	std::error_code ec;
	int count = 0;
	// Errors land in ec and end the loop, turning the count into -1. Asked about the calling
	// process, the count includes the descriptor that this iteration holds open.
	for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
	     !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
		count++;
	return ec ? -1 : count;
}

pid_t proc_ppid(pid_t pid)
{
	auto fields = stat_fields(pid);
	return fields.size() > 1 ? static_cast<pid_t>(std::stol(fields[1])) : -1;
}

pid_t proc_sid(pid_t pid)
{
	auto fields = stat_fields(pid);
	// In "S 1 100 90" the fields are state, parent, process group and session, so index 3 gives
	// 90.
	return fields.size() > 3 ? static_cast<pid_t>(std::stol(fields[3])) : -1;
}

std::vector<std::string> proc_stat_fields(pid_t pid)
{
	return stat_fields(pid);
}

std::vector<pid_t> children_of(pid_t parent)
{
	std::vector<pid_t> out;
	std::error_code ec;
	for (auto it = std::filesystem::directory_iterator("/proc", ec);
	     !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
		std::string name = it->path().filename().string();
		if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
			continue;
		pid_t pid = static_cast<pid_t>(std::stol(name));
		// A process that vanishes between the listing and this read has parent -1 and is left out.
		// Zombies are included until they are reaped.
		if (proc_ppid(pid) == parent)
			out.push_back(pid);
	}
	return out;
}

std::vector<pid_t> adopted()
{
	return children_of(getpid());
}

void signal_pid(pid_t pid, int sig)
{
	// kill takes 0 and negative numbers as process groups or as everything reachable, so an unset
	// pid of -1 must not get through.
	if (pid > 0 && alive(pid))
		kill(pid, sig);
}

void reap_everything()
{
	// Killing a process hands its children to this one, where the next round finds them, so one
	// pass is not enough for a tree. It stops at a round that starts with no children, or after 50
	// rounds, about 250 ms of pauses.
	for (int round = 0; round < 50; round++) {
		std::vector<pid_t> left = adopted();
		for (pid_t pid : left)
			kill(pid, SIGKILL);
		int status = 0;
		// Takes the status of whichever child has ended, so a later wait on a handle from before
		// no longer learns how its process ended.
		while (waitpid(-1, &status, WNOHANG) > 0) {
		}
		if (left.empty())
			break;
		std::this_thread::sleep_for(5ms);
	}
	spawned().clear();
}

namespace {

/* The account tools refuse at once while another test holds /etc/passwd's lock: a few tries, a moment apart. */
bool shell_retried(const std::string &command)
{
	// Twenty tries with 100 ms after each failure make about 2 s of pauses before giving up.
	for (int attempt = 0; attempt < 20; attempt++) {
		if (shell(command) == 0)
			return true;
		std::this_thread::sleep_for(100ms);
	}
	return false;
}

} // namespace

temporary_user::temporary_user(const std::string &name, const std::string &shell_path,
			       const std::vector<std::string> &groups)
	: name_(name), groups_(groups)
{
	// Clears what an interrupted run may have left; the result is ignored, as normally there is
	// nothing to delete. An early return leaves ok_ false, yet the object is constructed, so its
	// destructor still removes the groups made so far.
	shell("userdel -r " + name_ + " >/dev/null 2>&1");
	for (const std::string &g : groups_) {
		shell("groupdel " + g + " >/dev/null 2>&1");
		if (shell("groupadd " + g + " >/dev/null 2>&1") != 0)
			return;
	}
	std::string command = "useradd -M -d /nonexistent-" + name_ + " -s /bin/sh";
	if (!groups_.empty()) {
		command += " -G ";
		// Groups "a" and "b" give "-G a,b".
		for (size_t i = 0; i < groups_.size(); i++)
			command += (i ? "," : "") + groups_[i];
	}
	command += " " + name_ + " >/dev/null 2>&1";
	if (!shell_retried(command))
		return;
	// The quotes keep an empty shell_path as an argument of its own. ok_ becomes true only once
	// this last step has succeeded.
	std::string set_shell = "usermod -s '" + shell_path + "' " + name_ + " >/dev/null 2>&1";
	ok_ = shell_retried(set_shell);
}

temporary_user::~temporary_user()
{
	shell("userdel " + name_ + " >/dev/null 2>&1");
	for (const std::string &g : groups_)
		shell("groupdel " + g + " >/dev/null 2>&1");
}

int shell(const std::string &command)
{
	int status = std::system(command.c_str());
	// A shell ended by a signal, or one that could not be started, gives -1; a command not found
	// gives the shell's own 127.
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	std::string line;
	// "a\n\nb\n" gives "a", "" and "b": empty lines are kept, and the final newline adds none.
	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

size_t count_of(const std::string &text, const std::string &part)
{
	size_t n = 0;
	// Moves on by one character, so overlapping places count: "aa" is in "aaa" twice.
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
		n++;
	return n;
}

std::string self_path()
{
	return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::vector<std::string> own_arguments()
{
	std::vector<std::string> args;
	std::ifstream in("/proc/self/cmdline", std::ios::binary);
	std::string arg;
	// The kernel ends each argument with a NUL, so empty arguments and those with spaces come back
	// intact.
	while (std::getline(in, arg, '\0'))
		args.push_back(arg);
	return args;
}

std::vector<char *> argv_pointers(std::vector<std::string> &strings)
{
	return pointers(strings);
}

pipe_ends::pipe_ends()
{
	(void)!pipe2(fds, O_CLOEXEC);
}

pipe_ends::~pipe_ends()
{
	// Closing -1 merely fails. Code that closes an end early must set its entry to -1, or this
	// would close whatever has been given that number since.
	close(fds[0]);
	close(fds[1]);
}

std::string replace_all(std::string text, const std::string &from, const std::string &to, size_t *count)
{
	size_t n = 0;
	// The search resumes behind the inserted text, so replacing "a" by "aa" ends. from must not be
	// empty, as it would be found again without end.
	for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
		text.replace(at, from.size(), to);
		n++;
	}
	if (count != nullptr)
		*count = n;
	return text;
}

void child_fail(const char *what)
{
	// Saved first, since the calls below may change errno.
	int error = errno;
	const char *description = strerrordesc_np(error);
	char msg[256];
	int n = std::snprintf(msg, sizeof msg, "%s: %s: %s (errno %d)\n", program_invocation_short_name, what,
			      description != nullptr ? description : "unknown error", error);
	if (n > 0)
		(void)!write(STDERR_FILENO, msg, static_cast<size_t>(n));
	// _exit skips exit handlers and static destructors, which belong to the parent this child was
	// forked from.
	_exit(127);
}

/* An executable shell script at path. */
void write_script(const std::string &path, const std::string &body)
{
	write_file(path, "#!/bin/sh\n" + body);
	// write_file creates the script without execute permission; chmod sets the exact mode
	// regardless of the umask.
	chmod(path.c_str(), 0755);
}

std::vector<std::string> words(const std::string &line)
{
	std::vector<std::string> out;
	std::istringstream in(line);
	std::string word;
	while (in >> word)
		out.push_back(word);
	return out;
}

std::string find_tool(const std::string &name)
{
	std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
	// Directories in PATH win, as the first executable match is returned.
	dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
	std::istringstream in(dirs);
	std::string dir;
	while (std::getline(in, dir, ':')) {
		if (dir.empty())
			continue;
		std::string path = dir + "/" + name;
		if (access(path.c_str(), X_OK) == 0)
			return path;
	}
	return "";
}

void touch(const std::string &path)
{
	write_file(path, "");
}

long long file_size(const std::string &path)
{
	struct stat st {};
	return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool fifo_has_reader(const std::string &path)
{
	// A non-blocking open for writing fails when no reader has the fifo open. The probe is itself
	// a writer for a moment, so if there is no other, the reader sees end of file when it closes.
	int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1)
		return false;
	close(fd);
	return true;
}

std::string await(const std::string &path)
{
	// 3000 sleeps of 0.01 s make the bound, after which the shell goes on even without the file.
	// path stands in single quotes and so must not contain one.
	return "i=0; while [ ! -e '" + path + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; ";
}

int free_port()
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof address;
	int port = -1;
	// The address carries port 0, so the kernel picks a free port and getsockname tells which.
	// Once fd is closed nothing reserves it, so it should be used soon.
	if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
	    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
		port = ntohs(address.sin_port);
	close(fd);
	return port;
}

std::vector<std::string> gated(const std::string &gate, const std::string &tail)
{
	return {"sh", "-c", await(gate) + tail};
}

bool proc_signal_set(pid_t pid, const std::string &field, int sig)
{
	std::string hex = proc_status_field(pid, field);
	// Signal n is bit n-1 of the hexadecimal mask: SIGTERM, 15, is 1 << 14, and "0000000000004000"
	// has it set.
	return !hex.empty() && (std::stoull(hex, nullptr, 16) & (1ULL << (sig - 1))) != 0;
}

bool signal_pending(pid_t pid, int sig)
{
	return proc_signal_set(pid, "SigPnd", sig) || proc_signal_set(pid, "ShdPnd", sig);
}

bool signal_taken(pid_t pid, int sig, milliseconds limit)
{
	// A process that has gone has no mask to read and counts as having taken the signal, so true
	// does not prove that it is still running.
	return wait_until([&] { return !signal_pending(pid, sig); }, limit);
}

std::string in_child(const std::function<std::string()> &body, milliseconds limit)
{
	int report[2];
	if (pipe2(report, O_CLOEXEC) == -1)
		return std::string("pipe: ") + std::strerror(errno);
	std::fflush(nullptr);
	pid_t pid = fork();
	if (pid == -1) {
		close(report[0]);
		close(report[1]);
		return std::string("fork: ") + std::strerror(errno);
	}
	if (pid == 0) {
		close(report[0]);
		std::string problem = body();
		// The text travels through the pipe, and the exit status repeats whether there was one.
		// _exit keeps the child from running the parent's exit handlers.
		write_all(report[1], problem);
		_exit(problem.empty() ? 0 : 1);
	}
	// While the parent held its own copy of the write end, read would not report end of file after
	// the child's end.
	close(report[1]);
	std::string problem;
	char buf[4096];
	struct pollfd p = {report[0], POLLIN, 0};
	auto deadline = std::chrono::steady_clock::now() + limit;
	for (;;) {
		// What is left of the limit is worked out anew for each poll, so a child that keeps
		// writing cannot stretch it.
		auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
			problem += "(the child did not end in time)";
			break;
		}
		ssize_t n = read(report[0], buf, sizeof buf);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		problem.append(buf, static_cast<size_t>(n));
	}
	close(report[0]);
	// A child past its limit gets up to 5 s more and is then killed, and the signal message is
	// added to the timeout text.
	outcome end = wait_pid(pid, 5s);
	if (end.signaled)
		problem += "(the child was killed by signal " + std::to_string(end.status) + ")";
	else if (problem.empty() && (!end.exited || end.status != 0))
		problem = "(the child ended with status " + std::to_string(end.status) + ")";
	return problem;
}

std::vector<std::string> dir_entries(const std::string &dir)
{
	std::vector<std::string> names;
	std::error_code ec;
	for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
	     it.increment(ec))
		names.push_back(it->path().filename().string());
	// The order of a directory listing is unspecified; sorting lets tests compare it with a fixed
	// list.
	std::sort(names.begin(), names.end());
	return names;
}

void remove_tree(const std::string &path)
{
	std::error_code ec;
	std::filesystem::remove_all(path, ec);
}

char proc_state(pid_t pid)
{
	std::vector<std::string> fields = stat_fields(pid);
	return fields.empty() || fields[0].empty() ? 0 : fields[0][0];
}

long rss_kb(pid_t pid)
{
	std::string value = proc_status_field(pid, "VmRSS");
	// strtol stops before " kB". A zombie has no VmRSS line and so gives -1.
	return value.empty() ? -1 : std::strtol(value.c_str(), nullptr, 10);
}

long cpu_ticks(pid_t pid)
{
	std::vector<std::string> fields = stat_fields(pid);
	/* After the name: state is field 3 of the line, utime 14 and stime 15. */
	if (fields.size() < 13)
		return -1;
	// Index is the field number less 3, since the pid and the name are dropped and counting starts
	// at 0: 14 becomes 11 and 15 becomes 12.
	return std::stol(fields[11]) + std::stol(fields[12]);
}

std::int64_t cpu_ns(pid_t pid)
{
	std::string text = read_proc(pid, "schedstat").value_or("");
	if (text.empty())
		return -1;
	return static_cast<std::int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

pid_t start_wired(const std::vector<std::string> &argv, int in, int out, int err, const std::string &cwd,
		  const std::vector<std::string> &extra_env)
{
	static const int dev_null = open("/dev/null", O_RDWR | O_CLOEXEC);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	// The copies made by dup2 lack close-on-exec, so the descriptors passed in, like dev_null, can
	// have it set and still reach the program as 0, 1 and 2.
	posix_spawn_file_actions_adddup2(&actions, in >= 0 ? in : dev_null, 0);
	posix_spawn_file_actions_adddup2(&actions, out >= 0 ? out : dev_null, 1);
	posix_spawn_file_actions_adddup2(&actions, err >= 0 ? err : dev_null, 2);
	if (!cwd.empty())
		posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	sigset_t none, all;
	sigemptyset(&none);
	sigfillset(&all);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setsigdefault(&attr, &all);
	// Without these flags the two signal sets above would be ignored.
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	std::vector<std::string> env_text;
	for (char **e = environ; *e != nullptr; e++)
		env_text.emplace_back(*e);
	for (const std::string &e : extra_env)
		env_text.push_back(e);
	std::vector<char *> env = pointers(env_text);

	pid_t pid = -1;
	int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attr);
	if (rc != 0) {
		// posix_spawnp returns its error instead of setting errno. It is stored after the destroy
		// calls, so that they cannot overwrite it.
		errno = rc;
		return -1;
	}
	return pid;
}

int reap(pid_t pid)
{
	int status = 0;
	// Blocks without a limit, retrying when a signal interrupts it. The result is the raw wait
	// status, to be read with WIFEXITED and its kin.
	while (waitpid(pid, &status, 0) == -1) {
		if (errno != EINTR)
			return -1;
	}
	return status;
}

bool reap_all(milliseconds limit)
{
	auto deadline = std::chrono::steady_clock::now() + limit;
	for (;;) {
		int status = 0;
		pid_t p = waitpid(-1, &status, WNOHANG);
		// Ended children are collected without a pause; the deadline is looked at only when none
		// is ready. Nothing is killed here, and orphans adopted meanwhile count as children too.
		if (p > 0)
			continue;
		if (p == -1 && errno == ECHILD)
			return true;
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(1ms);
	}
}

void kill_tree(pid_t pid)
{
	if (pid <= 0)
		return;
	// Descendants go first: once pid is dead its children are reparented and can no longer be
	// found below it.
	for (pid_t kid : children_of(pid))
		kill_tree(kid);
	kill(pid, SIGKILL);
}

std::int64_t monotonic_ns()
{
	struct timespec t {};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::int64_t wait_end(pid_t pid, milliseconds limit, const std::function<std::uint64_t()> &progress, milliseconds stall)
{
	// A pidfd turns readable when the process ends, needs no parenthood and leaves the status for
	// reap. If pid has already been reaped, the open fails and the result is -1.
	int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	if (fd < 0)
		return -1;
	const std::int64_t limit_ns = static_cast<std::int64_t>(limit.count()) * 1000000;
	const std::int64_t stall_ns = static_cast<std::int64_t>(stall.count()) * 1000000;
	std::int64_t start = monotonic_ns();
	std::int64_t last_change = start;
	std::uint64_t last = progress ? progress() : 0;
	for (;;) {
		struct pollfd p = {fd, POLLIN, 0};
		// Wakes at once when the process ends, else after 100 ms to sample progress and check the
		// limits.
		int r = poll(&p, 1, 100);
		std::int64_t t = monotonic_ns();
		if (r > 0) {
			close(fd);
			return t;
		}
		if (progress) {
			std::uint64_t v = progress();
			// Whatever change counts as progress, a smaller value too. On a stall or at the limit
			// the process is left running, for the caller to kill.
			if (v != last) {
				last = v;
				last_change = t;
			}
			if (t - last_change > stall_ns) {
				close(fd);
				return -1;
			}
		}
		if (t - start > limit_ns) {
			close(fd);
			return -1;
		}
	}
}

std::optional<std::string> find_program(const std::string &name)
{
	const char *path = std::getenv("PATH");
	std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
	std::size_t start = 0;
	// The <= lets the last element be handled and then ends the loop: for "/a:/b", of size 5,
	// start goes 0, 3, 6.
	while (start <= dirs.size()) {
		std::size_t end = dirs.find(':', start);
		if (end == std::string::npos)
			end = dirs.size();
		std::string full = dirs.substr(start, end - start) + "/" + name;
		if (access(full.c_str(), X_OK) == 0)
			return full;
		start = end + 1;
	}
	return std::nullopt;
}

} // namespace harness
