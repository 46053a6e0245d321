/*
 * Lines per second into the system log: tovrin -S sending each line of its
 * child as a message, beside logger(1) reading the same stream on its
 * standard input. The "system log" is a datagram socket of the runner that
 * only counts what arrives.
 */
#include "bench.h"

#include "system_log.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

constexpr std::size_t LINE_LENGTH = 80;

/* A datagram socket bound at path that counts the messages it gets. */
class counting_log {
public:
	explicit counting_log(const std::string &path)
	{
		fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		struct sockaddr_un addr {};
		addr.sun_family = AF_UNIX;
		if (fd_ == -1 || path.size() >= sizeof addr.sun_path)
			die("log socket: %s", std::strerror(errno));
		std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
		unlink(path.c_str());
		if (bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == -1)
			die("bind %s: %s", path.c_str(), std::strerror(errno));
		int size = 8 * 1024 * 1024;
		setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
		chmod(path.c_str(), 0666);
	}
	~counting_log() { close(fd_); }
	counting_log(const counting_log &) = delete;
	counting_log &operator=(const counting_log &) = delete;

	/*
	 * Counts messages until want have come or none came for the stall
	 * time; the time the last one came. The last message is kept, to see
	 * that it holds the stream's last line.
	 */
	ns_t count(std::uint64_t want, ns_t stall)
	{
		ns_t last = -1;
		ns_t quiet_since = now_ns();
		while (got_ < want) {
			ssize_t n = recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
			if (n >= 0) {
				got_++;
				last = now_ns();
				quiet_since = last;
				last_size_ = static_cast<std::size_t>(n);
				continue;
			}
			if (errno != EAGAIN && errno != EINTR)
				die("recv: %s", std::strerror(errno));
			if (now_ns() - quiet_since > stall)
				break;
			struct pollfd p = {fd_, POLLIN, 0};
			poll(&p, 1, 100);
		}
		return got_ == want ? last : -1;
	}
	std::uint64_t got() const { return got_; }
	std::string last_message() const { return std::string(buf_, last_size_); }

private:
	int fd_ = -1;
	std::uint64_t got_ = 0;
	char buf_[65536];
	std::size_t last_size_ = 0;
};

struct log_result {
	bool ok = false;
	std::string problem;
	double seconds = NAN;
	double cpu_seconds = NAN;
};

/* The stream's last line without its newline, as the last message must end. */
std::string last_line(std::uint64_t lines)
{
	line_stream stream(lines, LINE_LENGTH);
	std::string last;
	for (auto chunk = stream.next(); chunk.second != 0; chunk = stream.next())
		last.assign(chunk.first + chunk.second - LINE_LENGTH, LINE_LENGTH - 1);
	return last;
}

/* Time from the producer's first write to the last message, and whether every line came as one. */
void finish(log_result *r, counting_log &log, const std::string &dir, ns_t end, std::uint64_t lines)
{
	if (end < 0) {
		r->problem = fmt("%llu of %llu messages", static_cast<unsigned long long>(log.got()),
				 static_cast<unsigned long long>(lines));
		return;
	}
	std::string stamp = slurp(dir + "/stamp");
	if (stamp.empty()) {
		r->problem = "no start stamp";
		return;
	}
	std::string last = log.last_message(), want = last_line(lines);
	if (!last.empty() && last.back() == '\n')
		last.pop_back();
	if (last.size() < want.size() || last.compare(last.size() - want.size(), want.size(), want) != 0) {
		r->problem = "the last message is not the last line";
		return;
	}
	r->seconds = static_cast<double>(end - std::strtoll(stamp.c_str(), nullptr, 10)) / 1e9;
	r->ok = true;
}

std::vector<std::string> producer_argv(const std::string &dir, std::uint64_t lines)
{
	return {cfg.producer, std::to_string(lines), std::to_string(LINE_LENGTH), "--stamp", dir + "/stamp"};
}

log_result run_tovrin_in(const std::string &dir, const std::string &outside, std::uint64_t lines)
{
	log_result r;
	std::string sock = outside + "/log.sock";

	counting_log log(sock);
	std::string pidfile = dir + "/tovrin.pid";
	std::vector<std::string> argv = {cfg.tovrin, "-S", "-T", "bench", "-P", pidfile, "--"};
	for (const std::string &a : producer_argv(dir, lines))
		argv.push_back(a);
	pid_t caller = fork();
	if (caller == -1)
		die("fork: %s", std::strerror(errno));
	if (caller == 0) {
		harness::enter_private_dev_log(sock, outside + "/dev-stage");
		std::vector<char *> args;
		for (std::string &a : argv)
			args.push_back(a.data());
		args.push_back(nullptr);
		int null = open("/dev/null", O_RDWR);
		dup2(null, STDIN_FILENO);
		dup2(null, STDOUT_FILENO);
		execv(args[0], args.data());
		_exit(127);
	}
	int status = reap(caller);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		r.problem = fmt("tovrin returned status %d", status);
		return r;
	}
	pid_t supervisor = wait_pid_file(pidfile, 5 * SEC);
	ns_t end = log.count(lines, 3 * SEC);
	if (supervisor > 0 && wait_end(supervisor, 30 * SEC) >= 0)
		r.cpu_seconds = static_cast<double>(cpu_ns(supervisor)) / 1e9;
	else if (supervisor > 0)
		kill_tree(supervisor);
	reap_all(5 * SEC);
	finish(&r, log, dir, end, lines);
	return r;
}

/*
 * tovrin -S in a mount namespace of its own, whose /dev/log is the counting
 * socket. The namespace has a /dev of its own: the socket and the view of
 * the real /dev are kept outside it, whatever the work directory.
 */
log_result run_tovrin(const std::string &dir, std::uint64_t lines)
{
	log_result r;
	char outside[] = "/tmp/tovrin-bench-log.XXXXXX";
	if (mkdtemp(outside) == nullptr)
		die("mkdtemp: %s", std::strerror(errno));
	r = run_tovrin_in(dir, std::string(outside), lines);
	remove_tree(outside);
	return r;
}

/* producer | logger, each line of its standard input one message to the socket. */
log_result run_logger(const std::string &dir, std::uint64_t lines)
{
	log_result r;
	std::string sock = dir + "/log.sock";
	counting_log log(sock);
	int p[2];
	if (pipe2(p, O_CLOEXEC) == -1)
		die("pipe: %s", std::strerror(errno));
	pid_t producer = spawn(producer_argv(dir, lines), -1, p[1]);
	pid_t logger = spawn({"logger", "-d", "-u", sock, "-t", "bench"}, p[0]);
	close(p[0]);
	close(p[1]);
	ns_t end = log.count(lines, 3 * SEC);
	if (wait_end(logger, 30 * SEC) >= 0)
		r.cpu_seconds = static_cast<double>(cpu_ns(logger)) / 1e9;
	else
		kill(logger, SIGKILL);
	reap(logger);
	reap(producer);
	finish(&r, log, dir, end, lines);
	return r;
}

struct log_relay {
	std::string name;
	std::string command;
	std::function<log_result(const std::string &dir, std::uint64_t lines)> run;
};

} // namespace

void syslog_section()
{
	if (auto why = harness::namespaces_unavailable()) {
		print("\n(system log section skipped: " + *why + ")\n");
		return;
	}
	std::vector<log_relay> relays = {
		{"tovrin -S", "`tovrin -S -T bench -P PIDFILE -- producer`, its /dev/log the counting socket", run_tovrin},
	};
	if (have("logger"))
		relays.push_back({"logger", "`producer | logger -d -u SOCKET -t bench`", run_logger});
	else
		print("(logger is not installed: skipped)\n");
	std::uint64_t lines = cfg.quick ? 20000 : 1000000;
	std::vector<std::vector<double>> seconds(relays.size()), cpu(relays.size());
	std::vector<std::string> problems(relays.size());
	for (int round = 0; round < cfg.rounds; round++) {
		for (std::size_t i = 0; i < relays.size(); i++) {
			std::size_t k = (i + static_cast<std::size_t>(round)) % relays.size();
			std::string dir = fresh_dir("syslog");
			log_result r = relays[k].run(dir, lines);
			remove_tree(dir);
			note("  syslog %llu lines, round %d, %-10s %s\n", static_cast<unsigned long long>(lines), round + 1,
			     relays[k].name.c_str(),
			     r.ok ? fmt("%.3f s, %.0f lines/s", r.seconds, static_cast<double>(lines) / r.seconds).c_str()
				  : r.problem.c_str());
			if (!r.ok) {
				problems[k] = r.problem;
				any_failure = true;
				continue;
			}
			seconds[k].push_back(r.seconds);
			if (!std::isnan(r.cpu_seconds))
				cpu[k].push_back(r.cpu_seconds);
		}
	}
	std::string t = fmt("\n### Lines into the system log, %zu-byte lines (median of %d round%s)\n\n"
			    "| relay | M lines/s | MB/s | CPU s per M lines |\n|---|---:|---:|---:|\n",
			    LINE_LENGTH, cfg.rounds, cfg.rounds == 1 ? "" : "s");
	for (std::size_t i = 0; i < relays.size(); i++) {
		if (seconds[i].empty()) {
			t += "| " + relays[i].name + " | " + problems[i] + " | — | — |\n";
			continue;
		}
		double per_second = static_cast<double>(lines) / median(seconds[i]);
		t += "| " + relays[i].name + " | " + num(per_second / 1e6) + " | " +
		     num(per_second * static_cast<double>(LINE_LENGTH) / 1e6) + " | " +
		     (cpu[i].empty() ? std::string("—") : num(median(cpu[i]) / static_cast<double>(lines) * 1e6)) + " |\n";
	}
	t += fmt("\n%llu lines, one message each, into a datagram socket that only counts them; time from the "
		 "producer's first write to the last message's arrival. CPU of the supervisor, or of logger.\n\n",
		 static_cast<unsigned long long>(lines));
	for (const log_relay &r : relays)
		t += "- " + r.name + ": " + r.command + "\n";
	print(t);
}

} // namespace bench
