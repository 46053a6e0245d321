/* Black-box harness: spawning, waiting, adopting, /proc, pid files and the captured system log. */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace harness {

namespace {

/* Orphans of what the tests start come back to this process, so their end can be seen. */
const bool subreaper_set = [] {
	// Runs during static initialisation. wait_any and adopted rely on it: without the attribute an
	// orphaned grandchild would go to another reaper, and waitpid here could not collect it.
	prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
	return true;
}();

// Pids started by spawn and not yet collected: finish takes one out, reap_everything empties the
// list.
std::vector<pid_t> &spawned()
{
	static std::vector<pid_t> pids;
	return pids;
}

std::string make_temp_dir()
{
	std::string pattern = std::filesystem::temp_directory_path().string() + "/tovrin-test-XXXXXX";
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
	// Made on the first capture and removed with its contents when the test process exits
	// normally. A forked child leaves by exec or _exit, which run no static destructors, so it
	// cannot remove the directory under its parent.
	static scratch_dir dir;
	return dir.path();
}

std::string next_capture_name(const char *what)
{
	static int counter = 0;
	// With pid 4100 the first spawn gets 4100-1.out, 4100-2.err and 4100-3.dev. The pid keeps
	// names apart when a forked copy of the process, which inherits both directory and counter,
	// captures too.
	return capture_dir() + "/" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "." + what;
}

[[noreturn]] void child_fail(const char *what)
{
	char msg[256];
	int n = std::snprintf(msg, sizeof msg, "harness: %s: %s\n", what, std::strerror(errno));
	if (n > 0)
		(void)!write(STDERR_FILENO, msg, static_cast<size_t>(n));
	_exit(127);
}

} // namespace

// Gives the calling process a /dev of its own in which log points to socket_path; it belongs in a
// forked child, since any failure ends the process. The real /dev is bound to stage, covered by an
// empty tmpfs, and its entries are linked back by name, so /dev/null becomes a link to stage/null.
void enter_private_dev_log(const std::string &socket_path, const std::string &stage)
{
	if (unshare(CLONE_NEWNS) == -1)
		child_fail("unshare");
	// Must come before the first mount below: on a shared mount tree the new mounts would
	// propagate out of this namespace and change /dev for the whole machine.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
		child_fail("mount private");
	if (mkdir(stage.c_str(), 0700) == -1 && errno != EEXIST)
		child_fail("mkdir stage");
	// Has to precede the tmpfs, which hides the real /dev from then on. MS_REC brings along the
	// mounts beneath it, such as /dev/pts.
	if (mount("/dev", stage.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == -1)
		child_fail("bind /dev");
	if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") == -1)
		child_fail("tmpfs /dev");
	DIR *dir = opendir(stage.c_str());
	if (dir == nullptr)
		child_fail("opendir stage");
	while (struct dirent *entry = readdir(dir)) {
		std::string name = entry->d_name;
		// log is left out so that the name is still free for the last symlink, which would fail
		// with EEXIST otherwise.
		if (name == "." || name == ".." || name == "log")
			continue;
		std::string target = stage + "/" + name;
		std::string link = "/dev/" + name;
		if (symlink(target.c_str(), link.c_str()) == -1)
			child_fail("symlink");
	}
	closedir(dir);
	if (symlink(socket_path.c_str(), "/dev/log") == -1)
		child_fail("symlink /dev/log");
}

namespace {

std::vector<std::string> merged_environment(const std::vector<std::string> &extra)
{
	std::vector<std::string> env;
	for (char **e = environ; *e != nullptr; e++)
		env.emplace_back(*e);
	for (const std::string &add : extra) {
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
	// The command name may itself hold blanks and parentheses, so the last ')' ends it: from "7
	// (a) b) S 1 7 7" the fields are S, 1, 7, 7.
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

outcome wait_any(pid_t pid, milliseconds limit, const std::string &out_path, const std::string &err_path)
{
	auto deadline = std::chrono::steady_clock::now() + limit;
	for (;;) {
		int status = 0;
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid)
			return finish(pid, status, false, out_path, err_path);
		// ECHILD alone does not mean the process is gone: a grandchild belongs to its own parent
		// until that parent ends and it is handed over here. Polling goes on until /proc has no
		// entry either; then somebody else collected the status and it cannot be known.
		if (r == -1 && errno == ECHILD && !alive(pid) && !exists("/proc/" + std::to_string(pid))) {
			outcome o = finish(pid, 0, false, out_path, err_path);
			// The status word 0 passed above decodes as a normal exit with code 0, so that is
			// taken back: neither exited nor signaled, status -1.
			o.exited = false;
			o.status = -1;
			return o;
		}
		if (std::chrono::steady_clock::now() >= deadline) {
			// The blocking waitpid collects the killed child so that no zombie remains. timed_out
			// tells this kill from a signal that the process met by itself.
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return finish(pid, status, true, out_path, err_path);
		}
		std::this_thread::sleep_for(2ms);
	}
}

} // namespace

const char *binary()
{
	return TOVRIN_BINARY;
}

scratch_dir::scratch_dir() : path_(make_temp_dir()) {}

scratch_dir::~scratch_dir()
{
	std::error_code ec;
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

// Forks and execs args, behind the path of the binary if via_binary is set, and returns without
// waiting. Each output stream not asked to be closed goes to a capture file of its own; passing
// the result to wait collects the child and reads those files into the outcome.
process spawn(const std::vector<std::string> &args, const spawn_options &options)
{
	(void)subreaper_set;
	process p;
	if (!options.close_stdout)
		p.out_path = next_capture_name("out");
	if (!options.close_stderr)
		p.err_path = next_capture_name("err");
	std::string stage = next_capture_name("dev");

	std::vector<std::string> argv_strings;
	if (options.via_binary)
		argv_strings.emplace_back(binary());
	argv_strings.insert(argv_strings.end(), args.begin(), args.end());
	std::vector<std::string> env_strings = merged_environment(options.env);
	std::vector<char *> argv = pointers(argv_strings);
	std::vector<char *> envp = pointers(env_strings);

	std::fflush(nullptr);
	pid_t pid = fork();
	if (pid == -1) {
		std::perror("fork");
		std::abort();
	}
	if (pid == 0) {
		// Done while descriptor 2 is still the test's own stderr, so a failed mount shows up there
		// and not in the capture file.
		if (!options.syslog_socket.empty())
			enter_private_dev_log(options.syslog_socket, stage);
		int null_fd = open("/dev/null", O_RDONLY);
		if (null_fd == -1 || dup2(null_fd, STDIN_FILENO) == -1)
			child_fail("stdin");
		if (!p.out_path.empty()) {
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
		// The standard descriptors are closed last, because an open made after closing one would
		// take the lowest free number and land in its place.
		if (options.close_stdin)
			close(STDIN_FILENO);
		if (options.close_stdout)
			close(STDOUT_FILENO);
		if (options.close_stderr)
			close(STDERR_FILENO);
		// The signal mask and ignored signals survive execve, so what the test process has
		// blocked, or an ignored SIGPIPE, would otherwise reach the program.
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		signal(SIGPIPE, SIG_DFL);
		// No PATH search happens here: argv[0] has to be a path, and a relative one is resolved
		// from options.cwd if that is set. Control returns only on failure.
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

outcome run(const std::vector<std::string> &args, const spawn_options &options, milliseconds limit)
{
	return wait(spawn(args, options), limit);
}

bool wait_until(const std::function<bool()> &cond, milliseconds limit)
{
	auto deadline = std::chrono::steady_clock::now() + limit;
	for (;;) {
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
	content << in.rdbuf();
	return content.str();
}

void write_file(const std::string &path, const std::string &content)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << content;
}

std::optional<pid_t> read_pidfile(const std::string &path)
{
	auto text = read_file(path);
	// The newline marks a complete write: "42\n" gives 42, while "42", "\n" and "-1\n" give
	// nothing.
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
	wait_until([&] { return (pid = read_pidfile(path)).has_value(); }, limit);
	return pid;
}

bool exists(const std::string &path)
{
	struct stat st {};
	return lstat(path.c_str(), &st) == 0;
}

bool alive(pid_t pid)
{
	auto fields = stat_fields(pid);
	// A zombie keeps its /proc entry until it is reaped, so the state letter has to be checked as
	// well.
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
	// kill takes 0 and negative numbers as process groups, or as every process for -1, so a failed
	// pid lookup must not get that far.
	if (pid > 0 && alive(pid))
		kill(pid, sig);
}

void reap_everything()
{
	// Killing a parent hands its children to this process, so one pass is not enough: each round
	// lists, kills and reaps again until a listing comes back empty. At 5 ms a round it gives up
	// after about 250 ms.
	for (int round = 0; round < 50; round++) {
		std::vector<pid_t> left = adopted();
		for (pid_t pid : left)
			kill(pid, SIGKILL);
		int status = 0;
		while (waitpid(-1, &status, WNOHANG) > 0) {
		}
		if (left.empty())
			break;
		std::this_thread::sleep_for(5ms);
	}
	spawned().clear();
}

syslog_capture::syslog_capture(const std::string &path) : path_(path)
{
	fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	if (fd_ == -1 || path.size() >= sizeof addr.sun_path) {
		std::perror("syslog_capture socket");
		std::abort();
	}
	std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	// bind fails with EADDRINUSE if the name exists, even when its socket is long dead.
	unlink(path.c_str());
	if (bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == -1) {
		std::perror("syslog_capture bind");
		std::abort();
	}
	int size = 8 * 1024 * 1024;
	// Forcing the size needs CAP_NET_ADMIN; the result is ignored, so without it the default
	// buffer stays.
	setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
	// Sending to a Unix socket needs write permission on its file, and the sender may run as
	// another user.
	chmod(path.c_str(), 0666);
}

syslog_capture::~syslog_capture()
{
	if (fd_ != -1)
		close(fd_);
	unlink(path_.c_str());
}

std::optional<std::string> syslog_capture::next(milliseconds limit)
{
	struct pollfd p = {fd_, POLLIN, 0};
	if (poll(&p, 1, static_cast<int>(limit.count())) <= 0)
		return std::nullopt;
	static std::vector<char> buf(256 * 1024);
	// One recv takes exactly one datagram, so messages are not joined. The part of a message
	// beyond 256 KiB is dropped.
	ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
	if (n < 0)
		return std::nullopt;
	return std::string(buf.data(), static_cast<size_t>(n));
}

// quiet limits the gap before each message, not the total time, so a steady sender keeps this
// running.
std::vector<std::string> syslog_capture::drain(milliseconds quiet)
{
	std::vector<std::string> out;
	while (auto d = next(quiet))
		out.push_back(*d);
	return out;
}

std::optional<std::string> namespaces_unavailable()
{
	if (geteuid() != 0)
		return "private mount namespaces need root";
	pid_t pid = fork();
	// Tried in a child because a successful unshare would move the test process itself into
	// another namespace.
	if (pid == 0)
		_exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
	int status = 0;
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return "unshare(CLONE_NEWNS) is refused here";
	return std::nullopt;
}

std::optional<log_message> parse_log_message(const std::string &d)
{
	log_message m;
	if (d.empty() || d[0] != '<')
		return std::nullopt;
	size_t close = d.find('>');
	if (close == std::string::npos)
		return std::nullopt;
	m.pri = std::stoi(d.substr(1, close - 1));
	/* "Mmm dd hh:mm:ss " */
	size_t tag_start = close + 1 + 16;
	if (tag_start > d.size())
		return std::nullopt;
	// For "<30>Jan  2 03:04:05 app[1][42]: hi" the tag starts at 4 + 16 = 20. The first '[' gives
	// "1][42", which is not a number, so the search moves to the next one: tag "app[1]", pid 42,
	// text "hi".
	for (size_t open = d.find('[', tag_start); open != std::string::npos; open = d.find('[', open + 1)) {
		size_t end = d.find("]: ", open);
		if (end == std::string::npos)
			return std::nullopt;
		std::string digits = d.substr(open + 1, end - open - 1);
		if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
			continue;
		m.tag = d.substr(tag_start, open - tag_start);
		m.pid = static_cast<pid_t>(std::stol(digits));
		m.text = d.substr(end + 3);
		return m;
	}
	return std::nullopt;
}

temporary_user::temporary_user(const std::string &name, const std::string &shell_path,
			       const std::vector<std::string> &groups)
	: name_(name), groups_(groups)
{
	// Clears what an earlier run may have left, as useradd fails on an existing name; the exit
	// code is ignored because a missing user is no error here.
	shell("userdel -r " + name_ + " >/dev/null 2>&1");
	for (const std::string &g : groups_) {
		shell("groupdel " + g + " >/dev/null 2>&1");
		if (shell("groupadd " + g + " >/dev/null 2>&1") != 0)
			return;
	}
	std::string command = "useradd -M -d /nonexistent-" + name_ + " -s /bin/sh";
	if (!groups_.empty()) {
		command += " -G ";
		for (size_t i = 0; i < groups_.size(); i++)
			command += (i ? "," : "") + groups_[i];
	}
	command += " " + name_ + " >/dev/null 2>&1";
	if (shell(command) != 0)
		return;
	std::string set_shell = "usermod -s '" + shell_path + "' " + name_ + " >/dev/null 2>&1";
	ok_ = shell(set_shell) == 0;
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
	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

size_t count_of(const std::string &text, const std::string &part)
{
	size_t n = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
		n++;
	return n;
}

std::string self_path()
{
	return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::vector<char *> argv_pointers(std::vector<std::string> &strings)
{
	return pointers(strings);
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
	int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1)
		return false;
	close(fd);
	return true;
}

std::string await(const std::string &path)
{
	// Shell text that waits for path to exist, for 3000 sleeps of 0.01 s or about 30 s, then goes
	// on either way. The path is single-quoted and so must contain no single quote.
	return "i=0; while [ ! -e '" + path + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; ";
}

std::vector<std::string> gated(const std::string &gate, const std::string &tail)
{
	return {"sh", "-c", await(gate) + tail};
}

bool proc_signal_set(pid_t pid, const std::string &field, int sig)
{
	std::string hex = proc_status_field(pid, field);
	return !hex.empty() && (std::stoull(hex, nullptr, 16) & (1ULL << (sig - 1))) != 0;
}

bool signal_pending(pid_t pid, int sig)
{
	return proc_signal_set(pid, "SigPnd", sig) || proc_signal_set(pid, "ShdPnd", sig);
}

bool signal_taken(pid_t pid, int sig, milliseconds limit)
{
	return wait_until([&] { return !signal_pending(pid, sig); }, limit);
}

pid_t detached_process()
{
	// Meaningful only when the test's own children have been collected, because they would be
	// counted too.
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
	// The pid files are read once, without polling, after the caller has exited, so the program
	// must have written them by then.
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

// Waits for a supervisor that may be an adopted orphan and not a direct child, and expects exit
// status 1 with the given pid files removed. On a timeout wait_pid kills it, so the check of
// exited fails along with that of timed_out.
void expect_normal_end(pid_t supervisor, const std::vector<std::string> &pidfiles, milliseconds limit)
{
	outcome end = wait_pid(supervisor, limit);
	EXPECT_FALSE(end.timed_out) << "supervisor still running";
	EXPECT_TRUE(end.exited) << "supervisor killed by signal " << end.status;
	EXPECT_EQ(end.status, 1);
	for (const std::string &path : pidfiles)
		EXPECT_FALSE(exists(path)) << path << " left behind";
}

void stop_supervisor(pid_t supervisor, milliseconds limit)
{
	signal_pid(supervisor, SIGTERM);
	expect_normal_end(supervisor, {}, limit);
}

} // namespace harness
