/* The benchmark's shared helpers: time, figures, files, and processes through the test support. */
#include "bench.h"

#include "processes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

// Carries the runner's own conventions over to the test support's process and file calls: time
// limits come in as nanoseconds and go on as milliseconds, and a process that cannot be started or
// a file that cannot be written ends the run through die with status 2. Where nothing can be read,
// the readers return a neutral value instead, such as empty text, size 0 or pid 0, so polling
// loops can simply ask again. The figure helpers follow the same idea, with NaN for no samples,
// which num prints as a dash. Log files are gathered oldest first so that strip_stamps can treat
// them as one byte stream.
settings cfg;
bool any_failure = false;

namespace {

// Rounds down to whole milliseconds: 1500000 ns becomes 1 ms, and anything below 1 ms becomes 0.
std::chrono::milliseconds ms_of(ns_t d)
{
	return std::chrono::milliseconds(d / MS);
}

} // namespace

ns_t now_ns()
{
	return harness::monotonic_ns();
}

void sleep_ns(ns_t d)
{
	// nanosleep writes the time still left back into t, so after a signal the loop sleeps only the
	// rest, not the full span again.
	struct timespec t = {static_cast<time_t>(d / SEC), static_cast<long>(d % SEC)};
	while (nanosleep(&t, &t) == -1 && errno == EINTR) {
	}
}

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

void note(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	std::vfprintf(stderr, format, args);
	va_end(args);
	std::fflush(stderr);
}

std::string slurp(const std::string &path)
{
	return harness::read_file(path).value_or("");
}

void put_file(const std::string &path, const std::string &text, mode_t mode)
{
	if (!harness::write_file(path, text, mode))
		die("cannot write %s: %s", path.c_str(), std::strerror(errno));
}

bool exists(const std::string &path)
{
	return harness::exists(path);
}

std::uint64_t file_size(const std::string &path)
{
	// The clamp comes before the cast: a negative size turned unsigned would be a huge number and
	// swamp total_size.
	return static_cast<std::uint64_t>(std::max(0LL, harness::file_size(path)));
}

void remove_tree(const std::string &path)
{
	harness::remove_tree(path);
}

std::string fresh_dir(const std::string &name)
{
	// The old tree has to go first, because mkdir fails on an existing directory. Only the last
	// path level is created, so the work directory must already exist.
	std::string path = cfg.work + "/" + name;
	remove_tree(path);
	if (mkdir(path.c_str(), 0755) == -1)
		die("mkdir %s: %s", path.c_str(), std::strerror(errno));
	return path;
}

bool have(const std::string &program)
{
	return harness::find_program(program).has_value();
}

pid_t spawn(const std::vector<std::string> &argv, int in, int out, int err, const std::string &cwd,
	    const std::vector<std::string> &extra_env)
{
	pid_t pid = harness::start_wired(argv, in, out, err, cwd, extra_env);
	if (pid == -1)
		die("cannot start %s: %s", argv[0].c_str(), std::strerror(errno));
	return pid;
}

ns_t wait_end(pid_t pid, ns_t limit, const std::function<std::uint64_t()> &progress, ns_t stall)
{
	return harness::wait_end(pid, ms_of(limit), progress, ms_of(stall));
}

ns_t cpu_ns(pid_t pid)
{
	return harness::cpu_ns(pid);
}

int reap(pid_t pid)
{
	return harness::reap(pid);
}

bool reap_all(ns_t limit)
{
	return harness::reap_all(ms_of(limit));
}

std::vector<pid_t> children_of(pid_t pid)
{
	return harness::children_of(pid);
}

std::string comm_of(pid_t pid)
{
	return harness::proc_comm(pid);
}

void kill_tree(pid_t pid)
{
	harness::kill_tree(pid);
}

pid_t read_pid(const std::string &path)
{
	std::string text = slurp(path);
	// strtol stops at the newline and gives 0 for empty text, which callers take as no pid yet.
	return static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
}

pid_t wait_pid_file(const std::string &path, ns_t limit)
{
	// Polls every millisecond, so a file that exists but is still empty is just read again. A
	// limit of 0 returns 0 without reading it.
	ns_t end = now_ns() + limit;
	while (now_ns() < end) {
		pid_t p = read_pid(path);
		if (p > 0)
			return p;
		sleep_ns(MS);
	}
	return 0;
}

pid_t supervisor_after_return(const std::string &pidfile, ns_t limit)
{
	pid_t p = read_pid(pidfile);
	if (p > 0)
		return p;
	/* The pid file goes just before the supervisor ends: it is adopted here and about to be a zombie. */
	ns_t end = now_ns() + limit;
	while (now_ns() < end) {
		// With WNOHANG, waitid also succeeds when no child has ended, and only si_pid tells the
		// cases apart, hence the zeroed info. WNOWAIT leaves the zombie in place for cpu_ns and
		// reap. P_ALL matches any ended child, so an earlier one left unreaped would be taken for
		// the supervisor.
		siginfo_t info{};
		if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid > 0)
			return info.si_pid;
		sleep_ns(MS);
	}
	return 0;
}

double median(std::vector<double> v)
{
	if (v.empty())
		return NAN;
	std::sort(v.begin(), v.end());
	std::size_t n = v.size();
	// An even count averages the two middle values: 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5.
	return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p)
{
	if (v.empty())
		return NAN;
	std::sort(v.begin(), v.end());
	// For 10 values, p = 0.5 gives rank 5 and so v[4]; p = 0.99 gives 9.9, rounded up to rank 10,
	// v[9]. The clamp below keeps rank 0 from wrapping around when 1 is subtracted.
	std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
	return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

std::string fmt(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	va_list again;
	// The measuring pass uses up args, so the printing pass needs its own copy.
	va_copy(again, args);
	int len = std::vsnprintf(nullptr, 0, format, args);
	va_end(args);
	std::string text(len > 0 ? static_cast<std::size_t>(len) : 0, '\0');
	if (len > 0)
		std::vsnprintf(text.data(), text.size() + 1, format, again);
	va_end(again);
	return text;
}

std::string num(double v)
{
	if (std::isnan(v))
		return "—";
	// 123.4 prints as 123, 12.34 as 12.3, 1.234 as 1.23 and 0.1234 as 0.123. The unrounded value
	// picks the format, so 99.96 comes out as 100.0.
	double a = std::fabs(v);
	if (a >= 100)
		return fmt("%.0f", v);
	if (a >= 10)
		return fmt("%.1f", v);
	if (a >= 1)
		return fmt("%.2f", v);
	return fmt("%.3f", v);
}

void print(const std::string &text)
{
	std::fputs(text.c_str(), stdout);
	std::fflush(stdout);
}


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
	// readdir gives no useful order; sorting by name yields writing order as long as the names
	// after the @ sort by time.
	std::sort(archived.begin(), archived.end());
	std::vector<std::string> files;
	for (const std::string &name : archived)
		files.push_back(dir + "/" + name);
	// Added even if it does not exist: total_size then counts it as 0.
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

std::string supervisord_config(const std::string &dir, const std::string &program_section)
{
	return "[supervisord]\nnodaemon=true\nlogfile=" + dir + "/supervisord.log\npidfile=" + dir +
	       "/supervisord.pid\nchildlogdir=" + dir + "\n\n" + program_section;
}

// Joins with single spaces and adds no quoting, so a word containing a space or a shell character
// would not reach the command as one word.
std::string shell_words(const std::vector<std::string> &words)
{
	std::string s;
	for (const std::string &w : words)
		s += (s.empty() ? "" : " ") + w;
	return s;
}

/* The stamp's length is where the stream's first line starts in the first file; a line with another fails the comparison. */
std::string strip_stamps(const std::vector<std::string> &files, const std::string &out, std::size_t length)
{
	line_stream first(1, length);
	std::string first_line(first.next().first, length);
	std::string head = files.empty() ? std::string() : slurp(files[0]).substr(0, 4096);
	// The position of the first line is the stamp's length: a line found at offset 25 means 25
	// bytes to drop from each line. Stamp and line together must fit in the 4096 bytes of head, or
	// nothing is found.
	std::size_t stamp = head.find(first_line);
	if (stamp == std::string::npos || stamp == 0 || stamp > 64)
		return "no stamp in front of the first line";
	int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (to == -1)
		return "cannot create " + out;
	std::vector<char> in(1 << 20), bare;
	bare.reserve(in.size());
	// Bytes of stamp still to drop. It lives outside both loops because a stamp may be cut by the
	// end of a read or of a file: with 25 to drop and 10 left in the buffer, 15 remain for the
	// next read.
	std::size_t skip = stamp;
	for (const std::string &file : files) {
		int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd == -1) {
			close(to);
			return "cannot open " + file;
		}
		ssize_t n;
		while ((n = read(fd, in.data(), in.size())) > 0) {
			bare.clear();
			for (std::size_t i = 0, have = static_cast<std::size_t>(n); i < have;) {
				if (skip > 0) {
					std::size_t k = std::min(skip, have - i);
					skip -= k;
					i += k;
					continue;
				}
				const char *nl = static_cast<const char *>(std::memchr(in.data() + i, '\n', have - i));
				// Without a newline the rest of the buffer is copied and skip stays 0, so the next
				// read carries on in the middle of the line.
				std::size_t end = nl == nullptr ? have : static_cast<std::size_t>(nl - in.data()) + 1;
				bare.insert(bare.end(), in.data() + i, in.data() + end);
				i = end;
				if (nl != nullptr)
					skip = stamp;
			}
			// A short write counts as a failure; a buffer that held only stamp bytes writes 0
			// bytes and passes.
			if (write(to, bare.data(), bare.size()) != static_cast<ssize_t>(bare.size())) {
				close(fd);
				close(to);
				return "cannot write " + out;
			}
		}
		close(fd);
	}
	close(to);
	return {};
}


} // namespace bench
