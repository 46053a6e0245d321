/* The output delay of isolated lines, from the child's write to the file. */
#include "bench.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

/* What a lane started: the processes to wait for, and the daemon that outlives them, if any. */
struct lane_run {
	std::vector<pid_t> pids;
	// Stays 0 when the lane has no daemon or its pid file did not show up in time; delay_section
	// then has nothing to wait for here.
	pid_t daemon = 0;
	bool stop_daemon = false; /* it does not end by itself: SIGTERM once the lines are in */
};

/* One row: how the ticking child's lines reach the file out (in dir) that the benchmark watches. */
struct lane {
	std::string name;
	bool quick;
	std::string program; /* what must be installed; empty: nothing */
	bool log_dir;        /* the file is DIR/log/current, else DIR/out */
	std::string pause_ms; /* the child's pause before its first line, for the relay to settle */
	std::function<lane_run(const std::string &dir, const std::string &out, const std::vector<std::string> &ticker)>
		start;
};

/* ticker | relay, the relay writing into out, or into the logging directory DIR/log that it is given. */
lane_run piped(std::vector<std::string> relay, bool log_dir, const std::string &dir, const std::string &out,
	       const std::vector<std::string> &ticker)
{
	// With a logging directory this stays -1, so the relay's standard output is /dev/null.
	// Otherwise the file is opened without O_CREAT, since delay_section has already made it.
	int out_fd = -1;
	if (log_dir)
		relay.push_back(dir + "/log");
	else
		out_fd = open(out.c_str(), O_WRONLY | O_CLOEXEC);
	int p[2];
	// Close-on-exec keeps the spare pipe ends out of both programs. A relay that inherited the
	// write end would hold its own input open and wait for an end that cannot come.
	if (pipe2(p, O_CLOEXEC) == -1)
		die("pipe: %s", std::strerror(errno));
	lane_run r;
	r.pids.push_back(spawn(ticker, -1, p[1]));
	r.pids.push_back(spawn(relay, p[0], out_fd));
	// The benchmark's own copies must go as well: while it held the write end, the relay would not
	// see end of input after the ticker exits, and the waits in delay_section would run out.
	close(p[0]);
	close(p[1]);
	if (out_fd >= 0)
		close(out_fd);
	return r;
}

/* A row of a logger that writes a logging directory, made first unless the logger makes it. */
lane logger(const std::string &name, std::vector<std::string> relay, bool makes_dir = false, const std::string &config = "")
{
	std::string program = relay[0];
	return {name, false, program, true, "300",
		[relay, makes_dir, config](const std::string &dir, const std::string &out, const std::vector<std::string> &ticker) {
			std::string log = dir + "/log";
			if (!makes_dir)
				mkdir(log.c_str(), 0755);
			// The configuration has to be in the directory before piped starts the logger, which
			// reads it as it starts.
			if (!config.empty())
				put_file(log + "/config", config);
			return piped(relay, true, dir, out, ticker);
		}};
}

std::vector<lane> lanes()
{
	std::vector<lane> all;
	all.push_back({"producer > file", true, "", false, "300",
		       [](const std::string &, const std::string &out, const std::vector<std::string> &ticker) {
			       lane_run r;
			       int fd = open(out.c_str(), O_WRONLY | O_CLOEXEC);
			       r.pids.push_back(spawn(ticker, -1, fd));
			       close(fd);
			       return r;
		       }});
	all.push_back({"cat", true, "cat", false, "300",
		       [](const std::string &dir, const std::string &out, const std::vector<std::string> &ticker) {
			       return piped({"cat"}, false, dir, out, ticker);
		       }});
	all.push_back({"tovrin", true, "", false, "300",
		       [](const std::string &dir, const std::string &out, const std::vector<std::string> &ticker) {
			       std::vector<std::string> argv = {cfg.tovrin, "-o", out, "-P", dir + "/tovrin.pid", "--"};
			       argv.insert(argv.end(), ticker.begin(), ticker.end());
			       // The process started here is only the caller. It is reaped at once, and the
			       // supervisor that carries on is found through its pid file.
			       reap(spawn(argv));
			       lane_run r;
			       r.daemon = wait_pid_file(dir + "/tovrin.pid", 5 * SEC);
			       return r;
		       }});
	all.push_back(logger("s6-log", {"s6-log", "n1000", "s16777215"}));
	all.push_back(logger("svlogd", {"svlogd"}, false, "s0\n"));
	all.push_back(logger("multilog", {"multilog", "s16777215", "n1000"}, true));
	all.push_back({"supervisord", false, "supervisord", false, "1500",
		       [](const std::string &dir, const std::string &out, const std::vector<std::string> &ticker) {
			       std::string conf = dir + "/supervisord.conf";
			       // The ticker runs once and is not restarted. A maximum of 0 bytes turns
			       // rotation off, so the lines stay in the one file being watched. supervisord
			       // itself keeps running after the ticker has ended, hence stop_daemon below.
			       put_file(conf, supervisord_config(dir, "[program:ticker]\ncommand=" + shell_words(ticker) +
									  "\nautostart=true\nautorestart=false\nstartsecs=0\n"
									  "redirect_stderr=true\nstdout_logfile=" + out +
									  "\nstdout_logfile_maxbytes=0\nstdout_logfile_backups=0\n"));
			       lane_run r;
			       r.daemon = spawn({"supervisord", "-n", "-c", conf});
			       r.stop_daemon = true;
			       return r;
		       }});
	return all;
}

} // namespace

// Lanes run one after the other, each in a new directory, so they do not disturb each other's
// figures. Rows are gathered in t and printed at the end, while the notes on skipped programs are
// printed at once and so appear above the table.
void delay_section()
{
	int lines = cfg.quick ? 10 : 100;
	int interval_ms = cfg.quick ? 20 : 50;
	std::string t = fmt("\n### Output delay of isolated lines, µs (%d lines, one every %d ms)\n\n", lines, interval_ms);
	t += "| relay | median | p99 | max |\n|---|---:|---:|---:|\n";
	for (const lane &l : lanes()) {
		if (cfg.quick && !l.quick)
			continue;
		if (!l.program.empty() && !have(l.program)) {
			print(fmt("(%s is not installed: skipped)\n", l.name.c_str()));
			continue;
		}
		std::string dir = fresh_dir("delay");
		std::string out = l.log_dir ? dir + "/log/current" : dir + "/out";
		std::vector<std::string> ticker = {cfg.producer, "--tick", std::to_string(lines), std::to_string(interval_ms),
						   "80", "--pause-ms", l.pause_ms};
		// The file must exist before the start, because the lanes open it without creating it. In
		// a logging directory the logger makes its own file.
		if (!l.log_dir)
			put_file(out, "");
		lane_run run = l.start(dir, out, ticker);
		std::vector<pid_t> &pids = run.pids;
		pid_t daemon = run.daemon;
		// inotify can only watch a path that exists, so a logger gets up to 5 s to create its
		// file. The ticker's pause before its first line leaves time for this and for the watch to
		// be set.
		for (ns_t end = now_ns() + 5 * SEC; !exists(out) && now_ns() < end;)
			sleep_ns(MS);
		int watch = inotify_init1(IN_CLOEXEC);
		inotify_add_watch(watch, out.c_str(), IN_MODIFY);
		int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
		std::vector<double> delays;
		std::string pending;
		// The time the lines need, plus 10 s of grace: 100 lines at 50 ms give 15 s, and the quick
		// run's 10 lines at 20 ms give 10.2 s. The cast makes the sum 64 bits wide before it is
		// turned into nanoseconds.
		ns_t end = now_ns() + (static_cast<ns_t>(lines) * interval_ms + 10000) * MS;
		while (fd >= 0 && static_cast<int>(delays.size()) < lines && now_ns() < end) {
			struct pollfd p = {watch, POLLIN, 0};
			// The 200 ms timeout only brings the loop back to its deadline when nothing is
			// written.
			if (poll(&p, 1, 200) <= 0)
				continue;
			// Taken before any reading, so the cost of fetching and parsing the lines is not
			// counted as delay.
			ns_t seen = now_ns();
			char buf[8192];
			// The events' content does not matter; reading them clears the watch so that the next
			// poll waits for new ones.
			if (read(watch, buf, sizeof buf) < 0)
				break;
			// Reads up to the present end of the file. fd keeps its position between wake-ups, so
			// only new bytes arrive, perhaps several lines or part of one.
			for (;;) {
				ssize_t n = read(fd, buf, sizeof buf);
				if (n <= 0)
					break;
				pending.append(buf, static_cast<std::size_t>(n));
			}
			std::size_t nl;
			// Only complete lines are measured; a part without its newline waits in pending. A
			// line stamped 1,000,000,000 and seen at 1,000,045,000 gives 45 µs. Lines found in one
			// wake-up share the same seen time.
			while ((nl = pending.find('\n')) != std::string::npos) {
				ns_t written = static_cast<ns_t>(std::strtoll(pending.c_str(), nullptr, 10));
				delays.push_back(static_cast<double>(seen - written) / 1e3);
				pending.erase(0, nl + 1);
			}
		}
		if (fd >= 0)
			close(fd);
		close(watch);
		if (run.stop_daemon) {
			kill(daemon, SIGTERM);
			if (wait_end(daemon, 10 * SEC) < 0)
				kill_tree(daemon);
		} else if (daemon > 0 && wait_end(daemon, 10 * SEC) < 0) {
			kill_tree(daemon);
		}
		// wait_end does not reap, so these processes and the daemon remain as zombies until
		// reap_all collects them. A process still running after 10 s is killed first, or it would
		// outlive its row.
		for (pid_t pid : pids) {
			if (wait_end(pid, 10 * SEC) < 0)
				kill(pid, SIGKILL);
		}
		reap_all(5 * SEC);
		remove_tree(dir);
		// A row with missing lines gets no figures, since a median of the lines that did arrive
		// would hide the loss.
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


} // namespace bench
