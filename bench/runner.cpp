/*
 * The relay benchmark. Runs tovrin's supervisor and other relays and
 * supervisors side by side and prints Markdown tables: throughput into a
 * file, CPU per million lines, idle memory and CPU, start-up, output delay,
 * restart spacing and allocations on the relay path. The runner is a child
 * subreaper, so detached supervisors become its children: their end and
 * their CPU time are read from the zombie before it is reaped.
 *
 *   bench-runner --tovrin PATH --producer PATH --stamp PATH --allocount PATH
 *                [--work DIR] [--quick] [--rounds N] [--plot-data FILE]
 *                [--sections LIST]
 *
 * Every run checks that the relayed bytes are exactly the produced ones;
 * the exit status is 1 if any run failed that check or stalled.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "line_stream.h"

// Times relays and supervisors by spawning them, waiting for their end on a pidfd, reading their
// CPU time from /proc and comparing their output with the regenerated stream. main must fill cfg,
// open dev_null and become subreaper first, because spawn, fresh_dir and the reaping helpers rely
// on that. Each section then builds its list of candidates, runs them in fresh directories,
// gathers samples and prints its Markdown once they are in. A failed run does not stop the
// benchmark: it sets any_failure, which main turns into the exit status, while die ends the
// process at once.
extern char **environ;

namespace {

using ns_t = std::int64_t;
constexpr ns_t MS = 1000000;
constexpr ns_t SEC = 1000000000;

// Filled once by main and only read afterwards. An empty sections set means that every section
// runs. The four program paths are made absolute in main, so they still resolve when a supervisor
// starts its child in another directory.
struct settings {
	std::string tovrin, producer, stamp, allocount, work;
	bool quick = false;
	int rounds = 5;
	std::string plot_data;
	std::set<std::string> sections;
};

settings cfg;
// Used by spawn for each standard stream the caller leaves at -1. main opens it before the first
// spawn.
int dev_null = -1;
// Only ever set to true, so one failed run anywhere decides the exit status.
bool any_failure = false;

// Uses CLOCK_MONOTONIC, the clock the producer's stamps and tick lines use too, so a time taken
// here can be subtracted from one taken in another process.
ns_t now_ns()
{
	struct timespec t {};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<ns_t>(t.tv_sec) * SEC + t.tv_nsec;
}

void sleep_ns(ns_t d)
{
	struct timespec t = {static_cast<time_t>(d / SEC), static_cast<long>(d % SEC)};
	// nanosleep writes the remaining time back into t, so a sleep cut short by a signal continues
	// with the rest instead of starting over.
	while (nanosleep(&t, &t) == -1 && errno == EINTR) {
	}
}

// Exits with status 2, which keeps set-up errors apart from status 1, the result of a benchmark
// that finished with failed runs.
[[noreturn]] void die(const char *format, ...) __attribute__((format(printf, 1, 2)));
void die(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	std::fputs("bench-runner: ", stderr);
	std::vfprintf(stderr, format, args);
	std::fputc('\n', stderr);
	va_end(args);
	std::exit(2);
}

// Progress goes to standard error, so standard output holds only the Markdown and can be
// redirected to a file.
void note(const char *format, ...) __attribute__((format(printf, 1, 2)));
void note(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	std::vfprintf(stderr, format, args);
	va_end(args);
	std::fflush(stderr);
}

// Returns an empty string when the file cannot be opened, so callers treat a missing file and an
// empty one alike. It reads until read returns nothing rather than trusting the file size, because
// files under /proc report a size of 0.
std::string slurp(const std::string &path)
{
	std::string text;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return text;
	char buf[8192];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			break;
		text.append(buf, static_cast<std::size_t>(n));
	}
	close(fd);
	return text;
}

// The mode matters only when the file is created, and the umask applies to it. A short write
// counts as an error and ends the benchmark.
void put_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
		die("cannot write %s: %s", path.c_str(), std::strerror(errno));
	close(fd);
}

bool exists(const std::string &path)
{
	struct stat st {};
	return stat(path.c_str(), &st) == 0;
}

// A missing file has size 0, so it can serve as a progress figure before the relay has created its
// output.
std::uint64_t file_size(const std::string &path)
{
	struct stat st {};
	return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void remove_tree(const std::string &path)
{
	DIR *dir = opendir(path.c_str());
	if (dir != nullptr) {
		while (struct dirent *e = readdir(dir)) {
			std::string name = e->d_name;
			if (name == "." || name == "..")
				continue;
			std::string full = path + "/" + name;
			struct stat st {};
			// lstat does not follow symbolic links, so a link to a directory is unlinked itself
			// and the directory it points to keeps its contents.
			if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
				remove_tree(full);
			else
				unlink(full.c_str());
		}
		closedir(dir);
	}
	rmdir(path.c_str());
}

/* A fresh, empty directory under the work directory. */
std::string fresh_dir(const std::string &name)
{
	std::string path = cfg.work + "/" + name;
	// Names such as "run" are used again and again, and mkdir fails on a directory that already
	// exists, so leftovers go first. remove_tree does nothing harmful when the path is absent.
	remove_tree(path);
	if (mkdir(path.c_str(), 0755) == -1)
		die("mkdir %s: %s", path.c_str(), std::strerror(errno));
	return path;
}

std::optional<std::string> find_program(const std::string &name)
{
	const char *path = std::getenv("PATH");
	std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
	std::size_t start = 0;
	// The bound includes dirs.size() so that the last entry is tried; the step past it then ends
	// the loop. With "/a:/b" (5 characters) start is 0, then 3, then 6, which stops.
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

bool have(const std::string &name)
{
	return find_program(name).has_value();
}

/* Starts argv with the given standard streams (-1: /dev/null) and default signal dispositions. */
pid_t spawn(const std::vector<std::string> &argv, int in = -1, int out = -1, int err = -1,
	    const std::string &cwd = "", const std::vector<std::string> &extra_env = {})
{
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	// dup2 clears close-on-exec on the copies, while the descriptors the runner opens with
	// O_CLOEXEC vanish at exec. A child therefore holds just its three streams; a stray copy of a
	// pipe's write end would keep a relay from seeing end of file.
	posix_spawn_file_actions_adddup2(&actions, in >= 0 ? in : dev_null, 0);
	posix_spawn_file_actions_adddup2(&actions, out >= 0 ? out : dev_null, 1);
	posix_spawn_file_actions_adddup2(&actions, err >= 0 ? err : dev_null, 2);
	if (!cwd.empty())
		posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	sigset_t none, all;
	// An ignored signal stays ignored across exec, and main ignores SIGPIPE. Resetting every
	// disposition and emptying the mask gives children an ordinary start, so a producer whose
	// relay has died is ended by SIGPIPE. The two sets take effect only through the flags set
	// below.
	sigemptyset(&none);
	sigfillset(&all);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setsigdefault(&attr, &all);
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
	// Pointers are taken only after env_text is complete: a later push_back could move the strings
	// and leave the pointers dangling.
	std::vector<char *> env;
	for (std::string &e : env_text)
		env.push_back(e.data());
	env.push_back(nullptr);

	pid_t pid = -1;
	// posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below.
	int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attr);
	if (rc != 0)
		die("cannot start %s: %s", argv[0].c_str(), std::strerror(rc));
	return pid;
}

// Returns -1 with errno set on failure. It also works on a zombie that has not been reaped, and
// such a pidfd polls readable at once, so wait_end may be called after the process has already
// ended.
int open_pidfd(pid_t pid)
{
	return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

/* Waits for pid (a child, or an adopted process) to end, without reaping it: its end time, or -1. */
ns_t wait_end(pid_t pid, ns_t limit, const std::function<std::uint64_t()> &progress = {},
	      ns_t stall = 3 * SEC)
{
	int fd = open_pidfd(pid);
	if (fd < 0)
		die("pidfd_open %d: %s", static_cast<int>(pid), std::strerror(errno));
	ns_t start = now_ns();
	// Two clocks run side by side: limit bounds the whole wait, and stall bounds the time without
	// a change in the progress figure. With the defaults a relay that stops writing is given up
	// after about 3 s, even though the callers allow 600 s in total.
	ns_t last_change = start;
	std::uint64_t last = progress ? progress() : 0;
	for (;;) {
		struct pollfd p = {fd, POLLIN, 0};
		// The pidfd becomes readable the moment the process ends, so the 100 ms timeout does not
		// blur the end time. It only sets how often progress and the limit are looked at.
		int r = poll(&p, 1, 100);
		ns_t t = now_ns();
		if (r > 0) {
			close(fd);
			return t;
		}
		if (progress) {
			std::uint64_t v = progress();
			if (v != last) {
				last = v;
				last_change = t;
			}
			if (t - last_change > stall) {
				close(fd);
				return -1;
			}
		}
		if (t - start > limit) {
			close(fd);
			return -1;
		}
	}
}

/* The CPU time a process has had, in nanoseconds (also readable while it is a zombie). */
ns_t cpu_ns(pid_t pid)
{
	// The first field of schedstat is the time spent on a CPU in nanoseconds, and strtoll stops at
	// the blank after it. The file disappears with the zombie, so this has to be called before
	// reap.
	std::string text = slurp("/proc/" + std::to_string(pid) + "/schedstat");
	if (text.empty())
		return -1;
	return static_cast<ns_t>(std::strtoll(text.c_str(), nullptr, 10));
}

/* Reaps pid; its wait status, or -1. */
int reap(pid_t pid)
{
	// Returns the raw wait status, which callers decode with WIFEXITED and WEXITSTATUS. The result
	// is -1 when pid is not a child of the runner or has been reaped already.
	int status = 0;
	while (waitpid(pid, &status, 0) == -1) {
		if (errno != EINTR)
			return -1;
	}
	return status;
}

/* Reaps whatever has ended and waits up to limit for the rest of the adopted processes. */
bool reap_all(ns_t limit)
{
	ns_t end = now_ns() + limit;
	for (;;) {
		int status = 0;
		// Takes any child, so it may run only when no caller still needs the status or CPU time of
		// a particular one. A result of 0 means children are still running, so the loop sleeps 1
		// ms and asks again; ECHILD means none are left. Children still running at the deadline
		// give false.
		pid_t p = waitpid(-1, &status, WNOHANG);
		if (p > 0)
			continue;
		if (p == -1 && errno == ECHILD)
			return true;
		if (now_ns() > end)
			return false;
		sleep_ns(MS);
	}
}

// Lists the direct children of the process's main thread, which the kernel prints as numbers
// separated by blanks. From "12 34 " strtol takes 12, then 34, then finds no digits and leaves end
// at p, which ends the loop. A process that is gone gives an empty list.
std::vector<pid_t> children_of(pid_t pid)
{
	std::vector<pid_t> kids;
	std::string text = slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
	const char *p = text.c_str();
	char *end = nullptr;
	for (long v = std::strtol(p, &end, 10); end != p; v = std::strtol(p, &end, 10)) {
		kids.push_back(static_cast<pid_t>(v));
		p = end;
	}
	return kids;
}

// The kernel prints the name with a trailing newline, which has to go before callers can compare
// it with a plain string such as "sleep".
std::string comm_of(pid_t pid)
{
	std::string text = slurp("/proc/" + std::to_string(pid) + "/comm");
	while (!text.empty() && text.back() == '\n')
		text.pop_back();
	return text;
}

/* Kills a process we recorded and everything below it that we can see now. */
void kill_tree(pid_t pid)
{
	// kill treats 0 and negative numbers as process groups or as every process it may signal, so a
	// pid that was not found must not get through.
	if (pid <= 0)
		return;
	// The children are listed and killed before their parent, because once the parent is dead they
	// are reparented and can no longer be found below it.
	for (pid_t kid : children_of(pid))
		kill_tree(kid);
	kill(pid, SIGKILL);
}

// A missing, empty or non-numeric file gives 0, which callers take as "no pid yet".
pid_t read_pid(const std::string &path)
{
	std::string text = slurp(path);
	return static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
}

/* Waits for a pid file to hold a pid; 0 if it does not within the limit. */
pid_t wait_pid_file(const std::string &path, ns_t limit)
{
	ns_t end = now_ns() + limit;
	// A file that exists but is still empty reads as 0 and is simply tried again, so the wait does
	// not depend on the pid being written together with the file's creation.
	while (now_ns() < end) {
		pid_t p = read_pid(path);
		if (p > 0)
			return p;
		sleep_ns(MS);
	}
	return 0;
}

// Works on its own copy, so the caller's samples keep their order. An even count averages the two
// middle values: 4, 1, 3, 2 gives 2.5. No samples give NAN, which num prints as a dash.
double median(std::vector<double> v)
{
	if (v.empty())
		return NAN;
	std::sort(v.begin(), v.end());
	std::size_t n = v.size();
	return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* Nearest-rank percentile, p in (0, 1]. */
double percentile(std::vector<double> v, double p)
{
	if (v.empty())
		return NAN;
	std::sort(v.begin(), v.end());
	// With 100 values and p = 0.99 the rank is 99, so v[98] is returned, the second largest. With
	// p = 1 it is the maximum. The clamp keeps the index inside the vector should rounding push
	// the rank out.
	std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
	return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// Holds at most 255 characters and cuts the rest, so long passages are appended to the tables as
// plain strings instead of going through here.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...)
{
	char buf[256];
	va_list args;
	va_start(args, format);
	std::vsnprintf(buf, sizeof buf, format, args);
	va_end(args);
	return buf;
}

/* A figure with three significant digits or so. */
std::string num(double v)
{
	if (std::isnan(v))
		return "—";
	// The size picks the number of decimals: 123.4 prints as 123, 12.34 as 12.3, 1.234 as 1.23 and
	// 0.1234 as 0.123.
	double a = std::fabs(v);
	if (a >= 100)
		return fmt("%.0f", v);
	if (a >= 10)
		return fmt("%.1f", v);
	if (a >= 1)
		return fmt("%.2f", v);
	return fmt("%.3f", v);
}

// Flushes each time, so finished sections can be read while later ones still run, even when
// standard output is a file or a pipe.
void print(const std::string &text)
{
	std::fputs(text.c_str(), stdout);
	std::fflush(stdout);
}

bool section(const char *name)
{
	return cfg.sections.empty() || cfg.sections.count(name) != 0;
}

/* Files of a logging directory in the order they were written: the archives (@...), then current. */
std::vector<std::string> log_dir_files(const std::string &dir)
{
	std::vector<std::string> archived;
	DIR *d = opendir(dir.c_str());
	if (d != nullptr) {
		while (struct dirent *e = readdir(d)) {
			if (e->d_name[0] == '@')
				archived.push_back(e->d_name);
		}
		closedir(d);
	}
	// The loggers name archives after a fixed-width hexadecimal timestamp, so order by name is
	// order by age. compare_with_stream depends on this, as it reads the files as one continuous
	// stream.
	std::sort(archived.begin(), archived.end());
	std::vector<std::string> files;
	for (const std::string &name : archived)
		files.push_back(dir + "/" + name);
	// Added without checking that it exists: total_size counts a missing file as 0, and the byte
	// comparison reports it as a file that cannot be opened.
	files.push_back(dir + "/current");
	return files;
}

std::uint64_t total_size(const std::vector<std::string> &files)
{
	std::uint64_t sum = 0;
	for (const std::string &f : files)
		sum += file_size(f);
	return sum;
}

// nodaemon keeps supervisord in the foreground, so the pid spawn returns is the supervisor itself.
// Its log, pid file and child logs all go into dir and are removed together with it.
std::string supervisord_config(const std::string &dir, const std::string &program_section)
{
	return "[supervisord]\nnodaemon=true\nlogfile=" + dir + "/supervisord.log\npidfile=" + dir +
	       "/supervisord.pid\nchildlogdir=" + dir + "\n\n" + program_section;
}

/* ------------------------------------------------------------------ */
/* Throughput and CPU per line                                         */
/* ------------------------------------------------------------------ */

struct run_result {
	// A result starts out as failed and only finish can set ok, so every early return counts as a
	// failed run and leaves its reason in problem.
	bool ok = false;
	std::string problem;
	double seconds = NAN;
	double cpu_seconds = NAN; /* of the relaying process; NAN when there is none */
};

// One row of the throughput tables. The name is also the key of the collected samples, and
// throughput_section looks for "tovrin", "dd bs=4095" and "producer > file" by these exact
// strings. run is given an empty directory that already exists.
struct relay_kind {
	std::string name;    /* as shown in the tables */
	std::string command; /* how it is run, for the notes under the table */
	bool quick;          /* part of the short run */
	std::function<bool()> available;
	std::function<run_result(const std::string &dir, std::uint64_t lines, std::size_t length)> run;
};

std::vector<std::string> producer_argv(const std::string &dir, std::uint64_t lines, std::size_t length)
{
	return {cfg.producer, std::to_string(lines), std::to_string(length), "--stamp", dir + "/stamp"};
}

/* Fills in the time and the byte check once the relay is done. */
void finish(run_result *r, const std::string &dir, ns_t end, const std::vector<std::string> &files,
	    std::uint64_t lines, std::size_t length)
{
	// The producer writes the stamp just before its first write, so an empty stamp means it did
	// not get that far and there is no start time to measure from.
	std::string stamp = slurp(dir + "/stamp");
	if (stamp.empty()) {
		r->problem = "no start stamp";
		return;
	}
	ns_t start = static_cast<ns_t>(std::strtoll(stamp.c_str(), nullptr, 10));
	r->seconds = static_cast<double>(end - start) / 1e9;
	// The comparison happens after end was taken, so the time it needs is not part of the measured
	// seconds.
	r->problem = compare_with_stream(files, lines, length);
	r->ok = r->problem.empty();
}

// The caller closes the descriptor once its children have been spawned. If the open fails, spawn
// sees a negative number and uses /dev/null instead.
int open_err(const std::string &dir)
{
	return open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

/* producer | RELAY, the relay writing into out (standard output) or into a logging directory. */
run_result run_pipeline(const std::vector<std::string> &relay_argv, bool to_stdout, bool log_dir,
			const std::string &dir, std::uint64_t lines, std::size_t length)
{
	run_result r;
	std::string out = dir + "/out";
	std::vector<std::string> files = log_dir ? log_dir_files(dir + "/log") : std::vector<std::string>{out};
	int err = open_err(dir);
	int p[2];
	if (pipe2(p, O_CLOEXEC) == -1)
		die("pipe: %s", std::strerror(errno));
	int out_fd = -1;
	if (to_stdout)
		out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	pid_t producer = spawn(producer_argv(dir, lines, length), -1, p[1], err);
	pid_t relay = spawn(relay_argv, p[0], out_fd, err);
	// The runner has to let go of both pipe ends. If it kept the write end, the relay would wait
	// for more input after the producer has finished; if it kept the read end, a producer whose
	// relay died would block instead of getting SIGPIPE.
	close(p[0]);
	close(p[1]);
	if (out_fd >= 0)
		close(out_fd);
	close(err);
	// A logging directory is listed anew on each call, because rotation adds archives while the
	// relay runs.
	auto progress = [&] { return total_size(log_dir ? log_dir_files(dir + "/log") : files); };
	// The wait is for the relay, not the producer, so the time includes writing out whatever was
	// still in the pipe when the producer finished.
	ns_t end = wait_end(relay, 600 * SEC, progress);
	if (end < 0) {
		r.problem = fmt("stalled after %llu of %llu bytes", static_cast<unsigned long long>(progress()),
				static_cast<unsigned long long>(lines * length));
		// Both have to be killed: with the relay stuck, the producer may be blocked writing into a
		// full pipe. The problem text was composed first, so it holds the byte count at the moment
		// of the stall.
		kill(relay, SIGKILL);
		kill(producer, SIGKILL);
		reap(relay);
		reap(producer);
		return r;
	}
	// Must stand between wait_end and reap: by now the CPU time is final, and the /proc entry goes
	// away with the reaping.
	ns_t cpu = cpu_ns(relay);
	int status = reap(relay);
	reap(producer);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		r.problem = fmt("relay ended with status %d", status);
		return r;
	}
	r.cpu_seconds = static_cast<double>(cpu) / 1e9;
	// Listed again now that the relay has ended, since the list made at the start, before the
	// relay ran, knew none of the archives.
	if (log_dir)
		files = log_dir_files(dir + "/log");
	finish(&r, dir, end, files, lines, length);
	return r;
}

// The baseline without a relay. The producer's standard output is the file itself, so the clock
// stops at the producer's own exit. cpu_seconds stays NAN because there is no relaying process,
// which also keeps this row out of the CPU table.
run_result run_direct(const std::string &dir, std::uint64_t lines, std::size_t length)
{
	run_result r;
	std::string out = dir + "/out";
	int err = open_err(dir);
	int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	pid_t producer = spawn(producer_argv(dir, lines, length), -1, out_fd, err);
	close(out_fd);
	close(err);
	ns_t end = wait_end(producer, 600 * SEC, [&] { return file_size(out); });
	if (end < 0) {
		kill(producer, SIGKILL);
		reap(producer);
		r.problem = "stalled";
		return r;
	}
	reap(producer);
	finish(&r, dir, end, {out}, lines, length);
	return r;
}

run_result run_tovrin(const std::string &dir, std::uint64_t lines, std::size_t length)
{
	run_result r;
	std::string out = dir + "/out";
	std::string pidfile = dir + "/tovrin.pid";
	int err = open_err(dir);
	std::vector<std::string> argv = {cfg.tovrin, "-o", out, "-P", pidfile, "--"};
	for (const std::string &a : producer_argv(dir, lines, length))
		argv.push_back(a);
	pid_t caller = spawn(argv, -1, -1, err);
	close(err);
	// Only the launching process is reaped here. The supervisor it leaves behind is adopted by the
	// runner and found through the pid file.
	int status = reap(caller);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		r.problem = fmt("tovrin returned status %d: %s", status, slurp(dir + "/stderr").c_str());
		return r;
	}
	pid_t supervisor = read_pid(pidfile);
	if (supervisor <= 0) {
		/* Already done: the pid file is gone and the supervisor waits, a zombie, to be reaped. */
		siginfo_t info {};
		// WNOWAIT leaves the zombie in place, so its CPU time can still be read and it can still
		// be reaped below. With WNOHANG the call also succeeds when nothing has ended; si_pid then
		// stays 0, which is why info starts zeroed.
		if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid > 0)
			supervisor = info.si_pid;
	}
	if (supervisor <= 0) {
		r.problem = "no supervisor pid";
		reap_all(5 * SEC);
		return r;
	}
	ns_t end = wait_end(supervisor, 600 * SEC, [&] { return file_size(out); });
	if (end < 0) {
		r.problem = fmt("stalled after %llu of %llu bytes", static_cast<unsigned long long>(file_size(out)),
				static_cast<unsigned long long>(lines * length));
		// The producer is the supervisor's child, so the whole tree has to go, and reap_all then
		// collects the processes the runner has adopted.
		kill_tree(supervisor);
		reap_all(5 * SEC);
		return r;
	}
	// The same order as in run_pipeline: read the CPU time, reap the supervisor, then collect any
	// other adopted process so that the next run starts without leftovers.
	ns_t cpu = cpu_ns(supervisor);
	reap(supervisor);
	reap_all(5 * SEC);
	r.cpu_seconds = static_cast<double>(cpu) / 1e9;
	finish(&r, dir, end, {out}, lines, length);
	return r;
}

/* supervisord starts the producer, which waits on a fifo until supervisord is up and idle. */
run_result run_supervisord(const std::string &dir, std::uint64_t lines, std::size_t length)
{
	run_result r;
	std::string out = dir + "/out";
	std::string fifo = dir + "/go";
	if (mkfifo(fifo.c_str(), 0600) == -1)
		die("mkfifo: %s", std::strerror(errno));
	std::string command;
	for (const std::string &a : producer_argv(dir, lines, length))
		command += a + " ";
	command += "--wait-fifo " + fifo;
	std::string conf = dir + "/supervisord.conf";
	// With stdout_logfile_maxbytes=0 supervisord does not rotate, so the whole stream ends up in
	// the single file out that is compared later. autorestart=false keeps the producer from
	// writing the stream a second time.
	put_file(conf, supervisord_config(dir, "[program:producer]\ncommand=" + command +
							"\nautostart=true\nautorestart=false\nstartsecs=0\n"
							"redirect_stderr=true\nstdout_logfile=" + out +
							"\nstdout_logfile_maxbytes=0\nstdout_logfile_backups=0\n"));
	int err = open_err(dir);
	pid_t daemon = spawn({"supervisord", "-n", "-c", conf}, -1, err, err);
	close(err);
	int go = -1;
	for (ns_t end = now_ns() + 20 * SEC; go < 0 && now_ns() < end;) {
		// Opening a fifo for writing with O_NONBLOCK fails until a reader has it open. Success
		// therefore means that supervisord is up and the producer stands waiting for its byte.
		go = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		if (go < 0)
			sleep_ns(MS);
	}
	if (go < 0) {
		r.problem = "the producer did not start";
		kill_tree(daemon);
		reap_all(5 * SEC);
		return r;
	}
	// Taken just before the go byte, so the start-up cost of supervisord drops out when this is
	// subtracted from cpu_after.
	ns_t cpu_before = cpu_ns(daemon);
	if (write(go, "x", 1) != 1)
		die("fifo: %s", std::strerror(errno));
	close(go);
	std::uint64_t want = lines * length;
	ns_t end = -1;
	ns_t last_change = now_ns();
	std::uint64_t last = 0;
	// supervisord does not exit when its program does, so completion is judged by the size of the
	// file. inotify only shortens the wait: the size is checked before each poll, and poll returns
	// after 100 ms anyway, so data written before the watch existed is still noticed.
	int watch = inotify_init1(IN_CLOEXEC);
	inotify_add_watch(watch, out.c_str(), IN_MODIFY);
	for (;;) {
		std::uint64_t size = file_size(out);
		ns_t t = now_ns();
		if (size >= want) {
			end = t;
			break;
		}
		if (size != last) {
			last = size;
			last_change = t;
		} else if (t - last_change > 3 * SEC) {
			break;
		}
		struct pollfd p = {watch, POLLIN, 0};
		if (poll(&p, 1, 100) > 0) {
			char buf[4096];
			// Takes the queued events off the descriptor; left there, they would make every later
			// poll return at once and turn the loop into a busy wait.
			if (read(watch, buf, sizeof buf) < 0 && errno != EAGAIN)
				break;
		}
	}
	close(watch);
	ns_t cpu_after = cpu_ns(daemon);
	kill(daemon, SIGTERM);
	// Waits for the end without reaping. After 10 s without one the whole tree is killed, so the
	// reap below does not block on a supervisord that ignores SIGTERM.
	if (wait_end(daemon, 10 * SEC) < 0)
		kill_tree(daemon);
	reap(daemon);
	reap_all(5 * SEC);
	if (end < 0) {
		r.problem = fmt("stalled after %llu of %llu bytes", static_cast<unsigned long long>(last),
				static_cast<unsigned long long>(want));
		return r;
	}
	r.cpu_seconds = static_cast<double>(cpu_after - cpu_before) / 1e9;
	finish(&r, dir, end, {out}, lines, length);
	return r;
}

// The order here is the order of the table rows. Kinds whose program may be absent carry a check
// that throughput_section calls before using them.
std::vector<relay_kind> relay_kinds()
{
	auto always = [] { return true; };
	std::vector<relay_kind> kinds;
	kinds.push_back({"producer > file", "the producer writes the file itself", true, always, run_direct});
	kinds.push_back({"cat", "`producer | cat > file`", true, always,
			 [](const std::string &dir, std::uint64_t lines, std::size_t length) {
				 return run_pipeline({"cat"}, true, false, dir, lines, length);
			 }});
	kinds.push_back({"dd bs=4095", "`producer | dd bs=4095 > file`", true, always,
			 [](const std::string &dir, std::uint64_t lines, std::size_t length) {
				 return run_pipeline({"dd", "bs=4095"}, true, false, dir, lines, length);
			 }});
	kinds.push_back({"tovrin", "`tovrin -o FILE -P PIDFILE -- producer` (done when the supervisor exits)", true,
			 always, run_tovrin});
	// The limits are wide enough that no archive is dropped, which the comparison needs. The
	// largest plan is 1000 B x 256000 lines = 256 MB; at 16777215 bytes per file that is about 16
	// files, far below the 1000 allowed.
	kinds.push_back({"s6-log", "`producer | s6-log n1000 s16777215 DIR` (archives + current compared)", false,
			 [] { return have("s6-log"); },
			 [](const std::string &dir, std::uint64_t lines, std::size_t length) {
				 std::string log = dir + "/log";
				 mkdir(log.c_str(), 0755);
				 return run_pipeline({"s6-log", "n1000", "s16777215", log}, false, true, dir, lines,
						     length);
			 }});
	kinds.push_back({"svlogd", "`producer | svlogd DIR`, config `s0` (no rotation, no timestamps)", false,
			 [] { return have("svlogd"); },
			 [](const std::string &dir, std::uint64_t lines, std::size_t length) {
				 std::string log = dir + "/log";
				 mkdir(log.c_str(), 0755);
				 // Written before svlogd is started, because it reads its config from the log
				 // directory as it starts.
				 put_file(log + "/config", "s0\n");
				 return run_pipeline({"svlogd", log}, false, true, dir, lines, length);
			 }});
	kinds.push_back({"multilog", "`producer | multilog s16777215 n1000 DIR` (archives + current compared)", false,
			 [] { return have("multilog"); },
			 [](const std::string &dir, std::uint64_t lines, std::size_t length) {
				 // There is no mkdir here, unlike for the two loggers above: multilog creates its
				 // directory itself.
				 std::string log = dir + "/log";
				 return run_pipeline({"multilog", "s16777215", "n1000", log}, false, true, dir, lines,
						     length);
			 }});
	kinds.push_back({"supervisord", "supervisord program with `stdout_logfile=FILE`, `stdout_logfile_maxbytes=0` "
					"(done when the file is complete; CPU of supervisord over the transfer)",
			 false, [] { return have("supervisord"); }, run_supervisord});
	return kinds;
}

struct size_plan {
	std::size_t length;
	std::uint64_t lines;
};

// Longer lines come in smaller numbers but larger totals: the full plans relay 64, 128 and 256 MB,
// the quick ones 4, 8 and 16 MB.
std::vector<size_plan> size_plans()
{
	if (cfg.quick)
		return {{16, 250000}, {80, 100000}, {1000, 16000}};
	return {{16, 4000000}, {80, 1600000}, {1000, 256000}};
}

// The samples of one relay at one line length. runs counts failed runs too, seconds holds only
// those that passed the byte check, and cpu can be shorter still because runs without a relaying
// process add nothing to it.
struct cell {
	std::vector<double> seconds, cpu;
	std::vector<std::string> problems;
	int runs = 0;
};

void throughput_section()
{
	std::vector<relay_kind> kinds;
	for (relay_kind &k : relay_kinds()) {
		if (cfg.quick && !k.quick)
			continue;
		if (!k.available()) {
			print(fmt("(%s is not installed: skipped)\n", k.name.c_str()));
			continue;
		}
		kinds.push_back(k);
	}
	std::vector<size_plan> plans = size_plans();
	std::map<std::pair<std::string, std::size_t>, cell> cells;
	for (const size_plan &plan : plans) {
		for (int round = 0; round < cfg.rounds; round++) {
			for (std::size_t i = 0; i < kinds.size(); i++) {
				/* A different order every round, so no relay always follows the same one. */
				const relay_kind &k = kinds[(i + static_cast<std::size_t>(round)) % kinds.size()];
				std::string dir = fresh_dir("run");
				run_result r = k.run(dir, plan.lines, plan.length);
				// Each run's output is deleted before the next run starts. It can be 256 MB, and
				// the default work directory may be in memory.
				remove_tree(dir);
				cell &c = cells[{k.name, plan.length}];
				c.runs++;
				note("  %zu B x %llu, round %d, %-15s %s\n", plan.length,
				     static_cast<unsigned long long>(plan.lines), round + 1, k.name.c_str(),
				     r.ok ? fmt("%.3f s, %.0f MB/s", r.seconds,
						static_cast<double>(plan.lines * plan.length) / r.seconds / 1e6)
						    .c_str()
					  : r.problem.c_str());
				// A failed run leaves its reason and no timing, so it cannot distort the median,
				// and the other relays and rounds still go ahead.
				if (!r.ok) {
					c.problems.push_back(r.problem);
					any_failure = true;
					continue;
				}
				c.seconds.push_back(r.seconds);
				// NAN must stay out of the samples: it compares false with everything, which would
				// break the sort inside median.
				if (!std::isnan(r.cpu_seconds))
					c.cpu.push_back(r.cpu_seconds);
			}
		}
	}

	// Uses decimal megabytes. For 80 B x 1600000 lines = 128 MB and a median of 0.5 s it gives 256
	// MB/s.
	auto mbps = [&](const cell &c, const size_plan &p) {
		return static_cast<double>(p.lines * p.length) / median(c.seconds) / 1e6;
	};
	std::string t = fmt("\n### Relay throughput into a file (median of %d round%s)\n\n", cfg.rounds,
			    cfg.rounds == 1 ? "" : "s");
	t += "| relay |";
	for (const size_plan &p : plans)
		t += fmt(" %zu B lines: MB/s | M lines/s |", p.length);
	t += "\n|---|";
	for (std::size_t i = 0; i < plans.size(); i++)
		t += "---:|---:|";
	t += "\n";
	for (const relay_kind &k : kinds) {
		t += "| " + k.name + " |";
		for (const size_plan &p : plans) {
			const cell &c = cells[{k.name, p.length}];
			// Without a single good run the first failure's text takes the place of the figure. If
			// only some runs failed, the median of the good ones is shown with a note such as "(1
			// of 5 runs failed)".
			if (c.seconds.empty()) {
				t += " " + (c.problems.empty() ? std::string("—") : c.problems.front()) + " | — |";
				continue;
			}
			std::string mark = c.problems.empty() ? "" : fmt(" (%zu of %d runs failed)", c.problems.size(), c.runs);
			t += " " + num(mbps(c, p)) + mark + " | " +
			     num(static_cast<double>(p.lines) / median(c.seconds) / 1e6) + " |";
		}
		t += "\n";
	}
	t += "\n";
	for (const size_plan &p : plans)
		t += fmt("%zu B lines: %llu lines, %.0f MB. ", p.length, static_cast<unsigned long long>(p.lines),
			 static_cast<double>(p.lines * p.length) / 1e6);
	t += "Time runs from the producer's first write to the relay's exit. Every run's output was compared "
	     "byte for byte with the produced stream.\n\n";
	for (const relay_kind &k : kinds)
		t += "- " + k.name + ": " + k.command + "\n";
	if (cells.count({"tovrin", plans[0].length}) != 0 && cells.count({"dd bs=4095", plans[0].length}) != 0) {
		t += "\ntovrin / dd bs=4095:";
		for (const size_plan &p : plans) {
			const cell &a = cells[{"tovrin", p.length}];
			const cell &b = cells[{"dd bs=4095", p.length}];
			if (a.seconds.empty() || b.seconds.empty())
				t += fmt(" %zu B —;", p.length);
			else
				t += fmt(" %zu B %.2f;", p.length, mbps(a, p) / mbps(b, p));
		}
		// Overwrites the semicolon left behind by the last entry, so the line ends cleanly.
		t.back() = '\n';
	}
	print(t);

	std::string u = fmt("\n### CPU of the relaying process, seconds per million lines (median of %d)\n\n",
			    cfg.rounds);
	u += "| relay |";
	for (const size_plan &p : plans)
		u += fmt(" %zu B |", p.length);
	u += "\n|---|";
	for (std::size_t i = 0; i < plans.size(); i++)
		u += "---:|";
	u += "\n";
	for (const relay_kind &k : kinds) {
		if (k.name == "producer > file")
			continue;
		u += "| " + k.name + " |";
		for (const size_plan &p : plans) {
			const cell &c = cells[{k.name, p.length}];
			// Scales the median to a million lines: 0.8 s of CPU for 1600000 lines becomes 0.5.
			u += " " + (c.cpu.empty() ? std::string("—") : num(median(c.cpu) / static_cast<double>(p.lines) * 1e6)) +
			     " |";
		}
		u += "\n";
	}
	u += "\nUser plus system time of the relaying process alone (cat, dd, the logger; tovrin's supervisor, "
	     "without its child), read from /proc/PID/schedstat of the ended process before it is reaped; "
	     "for supervisord the growth of its CPU time during the transfer.\n";
	print(u);

	if (!cfg.plot_data.empty()) {
		// Tab-separated data with one header row and one row per relay. A cell without a good run
		// is written as 0, so every row has the same number of columns for the plotting program.
		std::string d = "relay";
		for (const size_plan &p : plans)
			d += fmt("\t%zu B lines", p.length);
		d += "\n";
		for (const relay_kind &k : kinds) {
			d += k.name;
			for (const size_plan &p : plans) {
				const cell &c = cells[{k.name, p.length}];
				d += c.seconds.empty() ? "\t0" : fmt("\t%.1f", mbps(c, p));
			}
			d += "\n";
		}
		put_file(cfg.plot_data, d);
	}
}

/* ------------------------------------------------------------------ */
/* Idle supervisors: memory and CPU                                    */
/* ------------------------------------------------------------------ */

struct supervisor_kind {
	std::string name;
	std::string command;
	bool quick;
	std::function<bool()> available;
	/* Starts the supervisor in dir with the child command; returns its pid (0 on failure). */
	std::function<pid_t(const std::string &dir, const std::vector<std::string> &child)> start;
};

// Joins with single blanks and quotes nothing, so no word may contain blanks or characters special
// to the shell. The result goes into run scripts and supervisord command lines.
std::string shell_words(const std::vector<std::string> &words)
{
	std::string s;
	for (const std::string &w : words)
		s += (s.empty() ? "" : " ") + w;
	return s;
}

/* A service directory whose run script execs the child. */
void service_dir(const std::string &dir, const std::vector<std::string> &child)
{
	// exec replaces the shell with the child, so the command becomes the supervisor's direct
	// child, which is where idle_section looks for it. The file has to be executable, hence mode
	// 0755.
	put_file(dir + "/run", "#!/bin/sh\nexec " + shell_words(child) + "\n", 0755);
}

// restart changes only the tovrin and supervisord entries. The service-directory supervisors start
// their run script again whenever it ends, so they need no setting for it.
std::vector<supervisor_kind> supervisor_kinds(bool restart)
{
	std::vector<supervisor_kind> kinds;
	kinds.push_back({"tovrin", restart ? "`tovrin -r -P PIDFILE -- CHILD`" : "`tovrin -P PIDFILE -- CHILD`", true,
			 [] { return true; },
			 [restart](const std::string &dir, const std::vector<std::string> &child) -> pid_t {
				 std::vector<std::string> argv = {cfg.tovrin};
				 if (restart)
					 argv.push_back("-r");
				 argv.insert(argv.end(), {"-P", dir + "/tovrin.pid", "--"});
				 argv.insert(argv.end(), child.begin(), child.end());
				 pid_t caller = spawn(argv);
				 int status = reap(caller);
				 if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
					 return 0;
				 // The launching process has ended by now, so its pid is of no use and the
				 // supervisor's comes from the pid file. The other kinds stay in the foreground,
				 // and there the pid from spawn is already the right one.
				 return wait_pid_file(dir + "/tovrin.pid", 5 * SEC);
			 }});
	// Builds a start function for one of the service-directory supervisors, which differ only in
	// the program name. Each gets its own "service" subdirectory holding the run script.
	auto service = [](const char *program) {
		return [program](const std::string &dir, const std::vector<std::string> &child) -> pid_t {
			std::string svc = dir + "/service";
			mkdir(svc.c_str(), 0755);
			service_dir(svc, child);
			return spawn({program, svc});
		};
	};
	kinds.push_back({"s6-supervise", "`s6-supervise DIR`, `run` execs CHILD", false, [] { return have("s6-supervise"); },
			 service("s6-supervise")});
	kinds.push_back({"runsv", "`runsv DIR`, `run` execs CHILD", false, [] { return have("runsv"); }, service("runsv")});
	kinds.push_back({"supervise", "`supervise DIR`, `run` execs CHILD", false, [] { return have("supervise"); },
			 service("supervise")});
	kinds.push_back({"supervisord", "`supervisord -n` with one program", false, [] { return have("supervisord"); },
			 [restart](const std::string &dir, const std::vector<std::string> &child) -> pid_t {
				 std::string conf = dir + "/supervisord.conf";
				 put_file(conf, supervisord_config(dir, "[program:child]\ncommand=" + shell_words(child) +
									 "\nautostart=true\nautorestart=" +
									 (restart ? "true" : "false") +
									 "\nstartsecs=0\nstartretries=1000\n"
									 "stdout_logfile=NONE\nstderr_logfile=NONE\n"));
				 return spawn({"supervisord", "-n", "-c", conf});
			 }});
	return kinds;
}

// Maps the name before the first colon to the number after it: "VmRSS:   1234 kB" gives
// fields["VmRSS"] = 1234. Lines without a colon are skipped and values that are not numbers become
// 0.
std::map<std::string, long> read_kb_fields(const std::string &path)
{
	std::map<std::string, long> fields;
	std::string text = slurp(path);
	std::size_t at = 0;
	while (at < text.size()) {
		std::size_t end = text.find('\n', at);
		if (end == std::string::npos)
			end = text.size();
		std::string line = text.substr(at, end - at);
		std::size_t colon = line.find(':');
		if (colon != std::string::npos)
			fields[line.substr(0, colon)] = std::strtol(line.c_str() + colon + 1, nullptr, 10);
		at = end + 1;
	}
	return fields;
}

// Adds voluntary and forced switches. A process that is gone yields 0, because looking up a
// missing name in the map creates a zero.
long context_switches(pid_t pid)
{
	auto f = read_kb_fields("/proc/" + std::to_string(pid) + "/status");
	return f["voluntary_ctxt_switches"] + f["nonvoluntary_ctxt_switches"];
}

void idle_section()
{
	struct running {
		supervisor_kind kind;
		std::string dir;
		pid_t pid = 0;
		pid_t child = 0;
	};
	// Every supervisor is started first and all are measured over the same interval, so they share
	// the same machine conditions and the section takes one idle period instead of one for each.
	std::vector<running> all;
	for (supervisor_kind &k : supervisor_kinds(false)) {
		if (cfg.quick && !k.quick)
			continue;
		if (!k.available()) {
			print(fmt("(%s is not installed: skipped)\n", k.name.c_str()));
			continue;
		}
		running r{k, fresh_dir("idle-" + k.name), 0, 0};
		r.pid = k.start(r.dir, {"sleep", "1000"});
		all.push_back(r);
	}
	/* Each must have its sleep child before anything is measured. */
	for (running &r : all) {
		// The name is checked because the direct child may still be the shell of the run script,
		// before it has exec'd sleep. A supervisor that failed to start has no valid pid and is
		// not waited for.
		for (ns_t end = now_ns() + 10 * SEC; r.pid > 0 && r.child == 0 && now_ns() < end; sleep_ns(5 * MS)) {
			for (pid_t kid : children_of(r.pid)) {
				if (comm_of(kid) == "sleep")
					r.child = kid;
			}
		}
	}
	// Lets start-up work die down, so that it does not count as idle CPU time or wake-ups.
	sleep_ns(cfg.quick ? 200 * MS : SEC);
	ns_t idle = cfg.quick ? SEC : 5 * SEC;
	std::vector<ns_t> cpu0;
	std::vector<long> cs0;
	for (running &r : all) {
		cpu0.push_back(cpu_ns(r.pid));
		cs0.push_back(context_switches(r.pid));
	}
	sleep_ns(idle);
	std::string t = "\n### Idle supervisor with a `sleep` child\n\n"
			"| supervisor | VmRSS kB | Pss kB | private kB | anonymous kB | CPU µs over " +
			fmt("%.0f", static_cast<double>(idle) / 1e9) + " s idle | wake-ups |\n|---|---:|---:|---:|---:|---:|---:|\n";
	for (std::size_t i = 0; i < all.size(); i++) {
		running &r = all[i];
		if (r.pid <= 0 || r.child == 0) {
			t += "| " + r.kind.name + " | did not start its child | | | | | |\n";
			any_failure = true;
			continue;
		}
		std::string proc = "/proc/" + std::to_string(r.pid);
		// Both counters run from the start of the process, so the figures taken before the idle
		// interval are subtracted.
		ns_t cpu = cpu_ns(r.pid) - cpu0[i];
		long cs = context_switches(r.pid) - cs0[i];
		auto status = read_kb_fields(proc + "/status");
		auto rollup = read_kb_fields(proc + "/smaps_rollup");
		t += fmt("| %s | %ld | %ld | %ld | %ld | %.0f | %ld |\n", r.kind.name.c_str(), status["VmRSS"], rollup["Pss"],
			 rollup["Private_Clean"] + rollup["Private_Dirty"], rollup["Anonymous"],
			 static_cast<double>(cpu) / 1e3, cs);
	}
	t += "\nVmRSS from /proc/PID/status; Pss, private (Private_Clean + Private_Dirty) and anonymous from "
	     "/proc/PID/smaps_rollup of the supervisor alone; CPU time and context switches (wake-ups) of the "
	     "supervisor over the idle interval, its child asleep.\n\n";
	for (running &r : all)
		t += "- " + r.kind.name + ": " + r.kind.command + "\n";
	print(t);
	for (running &r : all) {
		// The supervisor goes first. Were its child killed before it, a supervisor that restarts
		// would bring up a new sleep whose pid nobody has recorded.
		if (r.pid > 0)
			kill(r.pid, SIGKILL);
		if (r.child > 0)
			kill(r.child, SIGKILL);
	}
	reap_all(5 * SEC);
	for (running &r : all)
		remove_tree(r.dir);
}

/* ------------------------------------------------------------------ */
/* Start-up                                                            */
/* ------------------------------------------------------------------ */

void startup_section()
{
	// One way of starting a command. argv builds the command line for a given stamp and pid file,
	// and returned and ran collect milliseconds since the spawn. caller_is_command marks a
	// launcher that turns into the command, whose return time therefore means something else and
	// is labelled so in the table.
	struct launcher {
		std::string name;
		std::function<std::vector<std::string>(const std::string &stamp, const std::string &pidfile)> argv;
		bool caller_is_command;
		std::vector<double> returned, ran;
	};
	std::vector<launcher> launchers;
	launchers.push_back({"setsid -f", [](const std::string &s, const std::string &) {
				     return std::vector<std::string>{"setsid", "-f", cfg.stamp, s};
			     }, false, {}, {}});
	launchers.push_back({"nohup", [](const std::string &s, const std::string &) {
				     return std::vector<std::string>{"nohup", cfg.stamp, s};
			     }, true, {}, {}});
	if (have("start-stop-daemon"))
		launchers.push_back({"start-stop-daemon --background", [](const std::string &s, const std::string &p) {
					     return std::vector<std::string>{"start-stop-daemon", "--start", "--background",
									     "--make-pidfile", "--pidfile", p,
									     "--exec", cfg.stamp, "--", s};
				     }, false, {}, {}});
	launchers.push_back({"tovrin", [](const std::string &s, const std::string &) {
				     return std::vector<std::string>{cfg.tovrin, cfg.stamp, s};
			     }, false, {}, {}});
	launchers.push_back({"tovrin -P PIDFILE", [](const std::string &s, const std::string &p) {
				     return std::vector<std::string>{cfg.tovrin, "-P", p, cfg.stamp, s};
			     }, false, {}, {}});

	std::string dir = fresh_dir("startup");
	std::string stamp = dir + "/stamp";
	std::string pidfile = dir + "/pid";
	int samples = cfg.quick ? 10 : 40;
	for (int round = 0; round < cfg.rounds; round++) {
		for (int s = 0; s < samples; s++) {
			// Each launcher gets one start per sample, so a change in the machine's load during
			// the section touches all of them alike.
			for (launcher &l : launchers) {
				// A stamp left from the previous start would be read below as the time of this
				// one.
				unlink(stamp.c_str());
				unlink(pidfile.c_str());
				std::vector<std::string> argv = l.argv(stamp, pidfile);
				ns_t t0 = now_ns();
				pid_t caller = spawn(argv);
				int status = reap(caller);
				ns_t t1 = now_ns();
				ns_t ran = -1;
				bool started = WIFEXITED(status) && WEXITSTATUS(status) == 0;
				// The command may run only after the launcher has returned, so the stamp is polled
				// for: up to 5 s after a successful launch, but just 200 ms after a failed one.
				for (ns_t end = now_ns() + (started ? 5 * SEC : 200 * MS); now_ns() < end;) {
					std::string text = slurp(stamp);
					// The final newline shows that the number was written in full; without it the
					// file is read again.
					if (!text.empty() && text.back() == '\n') {
						ran = static_cast<ns_t>(std::strtoll(text.c_str(), nullptr, 10));
						break;
					}
					sleep_ns(20000);
				}
				if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || ran < 0) {
					note("  %s: status %d, command %s\n", l.name.c_str(), status, ran < 0 ? "did not run" : "ran");
					any_failure = true;
				} else {
					l.returned.push_back(static_cast<double>(t1 - t0) / 1e6);
					l.ran.push_back(static_cast<double>(ran - t0) / 1e6);
				}
				// Detached processes are collected before the next launcher is timed, so they do
				// not run alongside it.
				if (!reap_all(5 * SEC))
					note("  %s: processes left behind\n", l.name.c_str());
			}
		}
	}
	remove_tree(dir);
	std::string t = fmt("\n### Start-up, ms (%d starts each, interleaved)\n\n", samples * cfg.rounds);
	t += "| launcher | caller's exit status: median | p90 | command runs: median | p90 |\n|---|---:|---:|---:|---:|\n";
	for (launcher &l : launchers) {
		if (l.caller_is_command)
			t += fmt("| %s | (is the command: %.3f) | %.3f | %.3f | %.3f |\n", l.name.c_str(), median(l.returned),
				 percentile(l.returned, 0.9), median(l.ran), percentile(l.ran, 0.9));
		else
			t += fmt("| %s | %.3f | %.3f | %.3f | %.3f |\n", l.name.c_str(), median(l.returned),
				 percentile(l.returned, 0.9), median(l.ran), percentile(l.ran, 0.9));
	}
	t += "\nFrom just before the launcher is spawned to the return of waitpid for it, and to the "
	     "CLOCK_MONOTONIC time the command (a static program that writes that time to a file) notes as it "
	     "starts. nohup does not detach: it becomes the command, so its caller returns when the command ends. "
	     "start-stop-daemon runs as `--start --background --make-pidfile --pidfile F --exec CMD`; "
	     "`tovrin -P` returns once the supervisor and child pid files are written.\n";
	print(t);
}

/* ------------------------------------------------------------------ */
/* Output delay                                                        */
/* ------------------------------------------------------------------ */

void delay_section()
{
	int lines = cfg.quick ? 10 : 100;
	int interval_ms = cfg.quick ? 20 : 50;
	// One row of the delay table. relay holds the command fed by a pipe; where it is empty, the
	// lane is set up by its name in the branches below. log_dir says that the output appears in
	// log/current rather than in out.
	struct lane {
		std::string name;
		bool quick;
		bool log_dir;
		std::vector<std::string> relay; /* producer | relay; empty: see below */
	};
	std::vector<lane> lanes = {
		{"producer > file", true, false, {}},
		{"cat", true, false, {"cat"}},
		{"tovrin", true, false, {}},
		{"s6-log", false, true, {"s6-log", "n1000", "s16777215"}},
		{"svlogd", false, true, {"svlogd"}},
		{"multilog", false, true, {"multilog", "s16777215", "n1000"}},
		{"supervisord", false, false, {}},
	};
	std::string t = fmt("\n### Output delay of isolated lines, µs (%d lines, one every %d ms)\n\n", lines, interval_ms);
	t += "| relay | median | p99 | max |\n|---|---:|---:|---:|\n";
	for (const lane &l : lanes) {
		if (cfg.quick && !l.quick)
			continue;
		std::string program = l.relay.empty() ? (l.name == "supervisord" ? "supervisord" : "") : l.relay[0];
		if (!program.empty() && !have(program)) {
			print(fmt("(%s is not installed: skipped)\n", l.name.c_str()));
			continue;
		}
		std::string dir = fresh_dir("delay");
		std::string out = l.log_dir ? dir + "/log/current" : dir + "/out";
		// The pause holds back the first line until the watch on the output file is in place.
		// supervisord gets 1500 ms instead of 300 because it takes longer to come up.
		std::vector<std::string> ticker = {cfg.producer, "--tick", std::to_string(lines), std::to_string(interval_ms),
						   "80", "--pause-ms", l.name == "supervisord" ? "1500" : "300"};
		std::vector<pid_t> pids;
		pid_t daemon = 0;
		// Creates the file early, so inotify has something to watch before the first line arrives.
		// The loggers create their current file themselves, and the loop further down waits for
		// it.
		if (!l.log_dir)
			put_file(out, "");
		if (l.name == "producer > file") {
			int fd = open(out.c_str(), O_WRONLY | O_CLOEXEC);
			pids.push_back(spawn(ticker, -1, fd));
			close(fd);
		} else if (l.name == "tovrin") {
			std::vector<std::string> argv = {cfg.tovrin, "-o", out, "-P", dir + "/tovrin.pid", "--"};
			argv.insert(argv.end(), ticker.begin(), ticker.end());
			reap(spawn(argv));
			daemon = wait_pid_file(dir + "/tovrin.pid", 5 * SEC);
		} else if (l.name == "supervisord") {
			std::string conf = dir + "/supervisord.conf";
			put_file(conf, supervisord_config(dir, "[program:ticker]\ncommand=" + shell_words(ticker) +
								"\nautostart=true\nautorestart=false\nstartsecs=0\n"
								"redirect_stderr=true\nstdout_logfile=" + out +
								"\nstdout_logfile_maxbytes=0\nstdout_logfile_backups=0\n"));
			daemon = spawn({"supervisord", "-n", "-c", conf});
		} else {
			std::vector<std::string> relay = l.relay;
			int out_fd = -1;
			if (l.log_dir) {
				std::string log = dir + "/log";
				if (l.name != "multilog")
					mkdir(log.c_str(), 0755);
				if (l.name == "svlogd")
					put_file(log + "/config", "s0\n");
				relay.push_back(log);
			} else {
				out_fd = open(out.c_str(), O_WRONLY | O_CLOEXEC);
			}
			int p[2];
			if (pipe2(p, O_CLOEXEC) == -1)
				die("pipe: %s", std::strerror(errno));
			pids.push_back(spawn(ticker, -1, p[1]));
			pids.push_back(spawn(relay, p[0], out_fd));
			close(p[0]);
			close(p[1]);
			if (out_fd >= 0)
				close(out_fd);
		}
		for (ns_t end = now_ns() + 5 * SEC; !exists(out) && now_ns() < end;)
			sleep_ns(MS);
		int watch = inotify_init1(IN_CLOEXEC);
		inotify_add_watch(watch, out.c_str(), IN_MODIFY);
		int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
		std::vector<double> delays;
		std::string pending;
		ns_t end = now_ns() + (static_cast<ns_t>(lines) * interval_ms + 10000) * MS;
		while (fd >= 0 && static_cast<int>(delays.size()) < lines && now_ns() < end) {
			struct pollfd p = {watch, POLLIN, 0};
			if (poll(&p, 1, 200) <= 0)
				continue;
			// Taken straight after the wake-up, before any reading, so the runner's own parsing
			// does not add to the delay. Lines that arrive in the same wake-up share this time.
			ns_t seen = now_ns();
			char buf[8192];
			if (read(watch, buf, sizeof buf) < 0)
				break;
			// fd keeps its position between wake-ups, so each pass reads only what has been added
			// since the last one.
			for (;;) {
				ssize_t n = read(fd, buf, sizeof buf);
				if (n <= 0)
					break;
				pending.append(buf, static_cast<std::size_t>(n));
			}
			std::size_t nl;
			// Only complete lines are used; a partial one stays in pending until its newline
			// comes. strtoll reads the 19 digits at the start of the line and stops at the blank
			// after them.
			while ((nl = pending.find('\n')) != std::string::npos) {
				ns_t written = static_cast<ns_t>(std::strtoll(pending.c_str(), nullptr, 10));
				delays.push_back(static_cast<double>(seen - written) / 1e3);
				pending.erase(0, nl + 1);
			}
		}
		if (fd >= 0)
			close(fd);
		close(watch);
		// supervisord outlives its ticker and has to be told to stop. tovrin's supervisor and the
		// pipelines end by themselves once the ticker is done, so they are only waited for and
		// killed if they do not.
		if (l.name == "supervisord") {
			kill(daemon, SIGTERM);
			if (wait_end(daemon, 10 * SEC) < 0)
				kill_tree(daemon);
		} else if (daemon > 0 && wait_end(daemon, 10 * SEC) < 0) {
			kill_tree(daemon);
		}
		for (pid_t pid : pids) {
			if (wait_end(pid, 10 * SEC) < 0)
				kill(pid, SIGKILL);
		}
		reap_all(5 * SEC);
		remove_tree(dir);
		// Too few lines would make the percentiles meaningless, so the row says how many arrived
		// and the run counts as failed.
		if (static_cast<int>(delays.size()) < lines) {
			t += fmt("| %s | only %zu of %d lines arrived | | |\n", l.name.c_str(), delays.size(), lines);
			any_failure = true;
			continue;
		}
		t += fmt("| %s | %.0f | %.0f | %.0f |\n", l.name.c_str(), median(delays), percentile(delays, 0.99),
			 percentile(delays, 1.0));
	}
	t += "\nThe child writes an 80-byte line holding its CLOCK_MONOTONIC time just before the write; the "
	     "benchmark waits on inotify (IN_MODIFY) for the file and takes the time as it wakes, so every figure "
	     "includes one inotify wake-up (the `producer > file` row is that cost alone). Loggers as in the "
	     "throughput table; tovrin as `tovrin -o FILE -P PIDFILE -- child`.\n";
	print(t);
}

/* ------------------------------------------------------------------ */
/* Restart spacing                                                     */
/* ------------------------------------------------------------------ */

void restart_section()
{
	int starts = cfg.quick ? 3 : 6;
	struct running {
		supervisor_kind kind;
		std::string dir, stamps;
		pid_t pid = 0;
	};
	std::vector<running> all;
	for (supervisor_kind &k : supervisor_kinds(true)) {
		if (cfg.quick && !k.quick)
			continue;
		if (!k.available()) {
			print(fmt("(%s is not installed: skipped)\n", k.name.c_str()));
			continue;
		}
		running r{k, fresh_dir("restart-" + k.name), "", 0};
		r.stamps = r.dir + "/stamps";
		r.pid = k.start(r.dir, {cfg.stamp, r.stamps});
		all.push_back(r);
	}
	// The child appends one line per start, so the number of newlines is the number of starts so
	// far.
	auto count = [](const std::string &path) {
		std::string text = slurp(path);
		return std::count(text.begin(), text.end(), '\n');
	};
	// Leaves 3 s per start plus 10 s of slack: 28 s for 6 starts and 19 s for the quick run's 3.
	ns_t end = now_ns() + (starts * 3 + 10) * SEC;
	for (;;) {
		bool done = true;
		for (running &r : all)
			done = done && (r.pid <= 0 || count(r.stamps) >= starts);
		if (done || now_ns() > end)
			break;
		sleep_ns(20 * MS);
	}
	std::string t = fmt("\n### Restart spacing of a child that exits at once, s (%d starts)\n\n", starts);
	t += "| supervisor | median gap | min | max |\n|---|---:|---:|---:|\n";
	for (running &r : all) {
		/* tovrin and supervisord stop on SIGTERM; the others are killed, their child being already gone. */
		if (r.pid > 0)
			kill(r.pid, r.kind.name == "tovrin" || r.kind.name == "supervisord" ? SIGTERM : SIGKILL);
		std::vector<double> starts_at;
		std::string text = slurp(r.stamps);
		// strtoll skips the newline in front of each number. After the last one it finds no digits
		// and leaves e at p, which ends the loop.
		for (const char *p = text.c_str(); *p != '\0';) {
			char *e = nullptr;
			long long v = std::strtoll(p, &e, 10);
			if (e == p)
				break;
			starts_at.push_back(static_cast<double>(v) / 1e9);
			p = e;
		}
		std::vector<double> gaps;
		// Uses only the first starts entries, because a fast supervisor goes on restarting while
		// the slower ones catch up. For 6 starts that is 5 gaps for each.
		for (std::size_t i = 1; i < starts_at.size() && static_cast<int>(i) < starts; i++)
			gaps.push_back(starts_at[i] - starts_at[i - 1]);
		if (static_cast<int>(gaps.size()) < starts - 1) {
			t += fmt("| %s | only %zu starts | | |\n", r.kind.name.c_str(), starts_at.size());
			any_failure = true;
			continue;
		}
		// gaps holds at least two values here, since starts is 3 or 6, so the iterators from
		// min_element and max_element can be dereferenced.
		t += fmt("| %s | %.4f | %.4f | %.4f |\n", r.kind.name.c_str(), median(gaps),
			 *std::min_element(gaps.begin(), gaps.end()), *std::max_element(gaps.begin(), gaps.end()));
	}
	// The waiting comes after all have been signalled, so they shut down at the same time instead
	// of one after another.
	for (running &r : all) {
		if (r.pid > 0 && wait_end(r.pid, 10 * SEC) < 0)
			kill_tree(r.pid);
	}
	reap_all(5 * SEC);
	for (running &r : all)
		remove_tree(r.dir);
	t += "\nGaps between the CLOCK_MONOTONIC start times that the child (a static program that notes the time "
	     "and exits) appends to a file. tovrin: `tovrin -r -P PIDFILE -- child`; supervisord: "
	     "`autorestart=true`, `startsecs=0`; the others run the child from their service directory's `run`.\n";
	print(t);
}

/* ------------------------------------------------------------------ */
/* Allocations on the relay path                                       */
/* ------------------------------------------------------------------ */

void allocation_section()
{
	std::string t = "\n### Allocations by tovrin's supervisor\n\n| lines relayed (80 B) | allocation calls | frees |\n|---:|---:|---:|\n";
	// Two very different line counts expose any allocation per line: its count would grow with the
	// lines, while start-up work stays the same.
	for (std::uint64_t lines : {std::uint64_t{1000}, std::uint64_t{cfg.quick ? 100000u : 1000000u}}) {
		std::string dir = fresh_dir("alloc");
		std::string log = dir + "/alloc.log";
		std::string out = dir + "/out";
		std::vector<std::string> argv = {cfg.tovrin, "-o", out, "-P", dir + "/tovrin.pid", "--", cfg.producer,
						 std::to_string(lines), "80", "--write-size", "32768"};
		// The environment is inherited, so the launching process and the producer may load the
		// library and log a line as well. The supervisor's line is picked out by pid further down.
		pid_t caller = spawn(argv, -1, -1, -1, "", {"LD_PRELOAD=" + cfg.allocount, "BENCH_ALLOC_LOG=" + log});
		reap(caller);
		pid_t supervisor = wait_pid_file(dir + "/tovrin.pid", 5 * SEC);
		// The library writes its line while the process exits, so the log is read only after the
		// supervisor has ended.
		if (supervisor > 0 && wait_end(supervisor, 60 * SEC, [&] { return file_size(out); }) < 0)
			kill_tree(supervisor);
		reap_all(5 * SEC);
		std::string problem = compare_with_stream({out}, lines, 80);
		std::string text = slurp(log);
		// Stands when no log line matches the supervisor's pid.
		std::string row = fmt("| %llu | not reported | |\n", static_cast<unsigned long long>(lines));
		std::size_t at = 0;
		while (at < text.size()) {
			std::size_t nl = text.find('\n', at);
			std::string line = text.substr(at, nl - at);
			int pid = 0;
			unsigned long allocs = 0, frees = 0;
			char name[64] = {};
			// Requires all four fields as well as the right pid. The width 63 leaves room for the
			// terminator in name.
			if (std::sscanf(line.c_str(), "%d %63s %lu %lu", &pid, name, &allocs, &frees) == 4 && pid == supervisor)
				row = fmt("| %llu | %lu | %lu |\n", static_cast<unsigned long long>(lines), allocs, frees);
			if (nl == std::string::npos)
				break;
			at = nl + 1;
		}
		// Counts from a run that relayed the wrong bytes prove nothing, so the problem replaces
		// the row.
		if (!problem.empty()) {
			row = fmt("| %llu | output differs: %s | |\n", static_cast<unsigned long long>(lines), problem.c_str());
			any_failure = true;
		}
		t += row;
		remove_tree(dir);
	}
	t += "\nCounted by a preloaded library that wraps malloc, calloc, realloc, the aligned forms and free, "
	     "in the supervisor process only (from start-up to exit), for `tovrin -o FILE -P PIDFILE -- producer` "
	     "writing 32 KiB at a time. Equal counts for both runs mean nothing is allocated per line.\n";
	print(t);
}

void header()
{
	struct utsname u {};
	uname(&u);
	std::string cpu = "?";
	std::string info = slurp("/proc/cpuinfo");
	std::size_t at = info.find("model name");
	if (at != std::string::npos) {
		std::size_t colon = info.find(':', at);
		std::size_t nl = info.find('\n', at);
		// Skips the colon and the blank after it, and the length leaves both out as well. In
		// "model name\t: X" the colon is at 11 and the newline at 14, so one character, "X", is
		// taken.
		cpu = info.substr(colon + 2, nl - colon - 2);
	}
	std::string versions;
	if (have("dpkg-query")) {
		FILE *p = popen("dpkg-query -W -f='${Package} ${Version}, ' s6 runit daemontools supervisor coreutils 2>/dev/null", "r");
		if (p != nullptr) {
			char buf[512];
			while (std::fgets(buf, sizeof buf, p) != nullptr)
				versions += buf;
			pclose(p);
		}
		// Drops the ", " that the format string puts after each package, the last one included.
		if (versions.size() >= 2)
			versions.resize(versions.size() - 2);
	}
	print(fmt("## Relay benchmark%s\n\nMachine: %s, %ld cores, Linux %s. Work directory: %s.\n",
		  cfg.quick ? " (short run)" : "", cpu.c_str(), sysconf(_SC_NPROCESSORS_ONLN), u.release,
		  cfg.work.c_str()));
	if (!versions.empty())
		print("Packages: " + versions + ".\n");
}

[[noreturn]] void usage()
{
	std::fputs("usage: bench-runner --tovrin PATH --producer PATH --stamp PATH --allocount PATH\n"
		   "                    [--work DIR] [--quick] [--rounds N] [--plot-data FILE] [--sections LIST]\n"
		   "sections: throughput,idle,startup,delay,restart,alloc\n",
		   stderr);
	std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
	bool rounds_given = false;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		// Takes the next argument as the option's value and moves i past it, so the loop does not
		// read it as an option. A missing value ends in usage.
		auto value = [&]() -> std::string {
			if (i + 1 >= argc)
				usage();
			return argv[++i];
		};
		if (a == "--tovrin")
			cfg.tovrin = value();
		else if (a == "--producer")
			cfg.producer = value();
		else if (a == "--stamp")
			cfg.stamp = value();
		else if (a == "--allocount")
			cfg.allocount = value();
		else if (a == "--work")
			cfg.work = value();
		else if (a == "--quick")
			cfg.quick = true;
		else if (a == "--rounds") {
			cfg.rounds = std::atoi(value().c_str());
			// Remembered so that --quick lowers the rounds to 1 only when no number was given,
			// whichever of the two options comes first.
			rounds_given = true;
		} else if (a == "--plot-data")
			cfg.plot_data = value();
		else if (a == "--sections") {
			std::string list = value();
			std::size_t start = 0;
			// Splits at commas in the same way find_program splits PATH: "idle,delay" inserts
			// "idle" and "delay".
			while (start <= list.size()) {
				std::size_t end = list.find(',', start);
				if (end == std::string::npos)
					end = list.size();
				cfg.sections.insert(list.substr(start, end - start));
				start = end + 1;
			}
		} else
			usage();
	}
	if (cfg.tovrin.empty() || cfg.producer.empty() || cfg.stamp.empty() || cfg.allocount.empty())
		usage();
	for (std::string *path : {&cfg.tovrin, &cfg.producer, &cfg.stamp, &cfg.allocount}) {
		// realpath allocates its result, which is freed once copied. It fails for a path that does
		// not exist, so a wrong program path is reported before anything runs.
		char *full = realpath(path->c_str(), nullptr);
		if (full == nullptr)
			die("%s: %s", path->c_str(), std::strerror(errno));
		*path = full;
		std::free(full);
	}
	if (cfg.quick && !rounds_given)
		cfg.rounds = 1;
	// atoi gives 0 for text that is not a number, so that is turned away here too.
	if (cfg.rounds < 1)
		usage();

	bool own_work = cfg.work.empty();
	if (own_work) {
		// /dev/shm is backed by memory, which keeps disk speed out of the figures. Only a
		// directory chosen here is removed at the end; one given with --work stays.
		std::string base = exists("/dev/shm") ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
		cfg.work = base + "/tovrin-bench." + std::to_string(getpid());
	}
	// The result is not checked, because the directory may exist already. If it cannot be used,
	// the first fresh_dir reports it.
	mkdir(cfg.work.c_str(), 0755);
	dev_null = open("/dev/null", O_RDWR | O_CLOEXEC);
	// Must come before anything is launched: a supervisor that detached earlier would be adopted
	// by another process, and the runner could neither wait for it nor read its state as a zombie.
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1)
		die("PR_SET_CHILD_SUBREAPER: %s", std::strerror(errno));
	// Lets a write to the go fifo fail with an error that can be reported, instead of killing the
	// benchmark, when the reader has gone. spawn undoes this for the children.
	signal(SIGPIPE, SIG_IGN);

	header();
	if (section("throughput"))
		throughput_section();
	if (section("idle"))
		idle_section();
	if (section("startup"))
		startup_section();
	if (section("delay"))
		delay_section();
	if (section("restart"))
		restart_section();
	if (section("alloc"))
		allocation_section();
	// Last chance to collect adopted processes before their work directory is deleted.
	reap_all(5 * SEC);
	if (own_work)
		remove_tree(cfg.work);
	if (any_failure)
		print("\nSome runs failed (see above): the figures of those runs are missing.\n");
	return any_failure ? 1 : 0;
}
