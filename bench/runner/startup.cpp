/* Start-up: until the caller returns, and until the command runs. */
#include "bench.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

// Runs each launcher in turn with the same stamp command and takes two times from one starting
// point: when the spawned caller could be reaped, and the time the command wrote to the stamp
// file. The samples stay with their launcher until the table is made from their medians and 90th
// percentiles.
void startup_section()
{
	struct launcher {
		std::string name;
		// Builds the command line for one start. A launcher that makes no pid file ignores the
		// second argument.
		std::function<std::vector<std::string>(const std::string &stamp, const std::string &pidfile)> argv;
		// Changes only the table row, where the caller's time is put in brackets since it covers
		// the command's whole run.
		bool caller_is_command;
		std::vector<double> returned, ran;
		/* The caller's status once it is done: with -F the caller is the supervisor, which ends with 1. */
		int done_status = 0;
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
	// The trailing 3 is an argument of the stamp command, telling it which descriptor to write its
	// newline to; it has to match fd:3.
	launchers.push_back({"tovrin -w fd:3 -P PIDFILE", [](const std::string &s, const std::string &p) {
				     return std::vector<std::string>{cfg.tovrin, "-w", "fd:3", "-P", p, cfg.stamp, s, "3"};
			     }, false, {}, {}});
	launchers.push_back({"tovrin -F -P PIDFILE", [](const std::string &s, const std::string &p) {
				     return std::vector<std::string>{cfg.tovrin, "-F", "-P", p, cfg.stamp, s};
			     }, true, {}, {}, 1});

	std::string dir = fresh_dir("startup");
	std::string stamp = dir + "/stamp";
	std::string pidfile = dir + "/pid";
	int samples = cfg.quick ? 10 : 40;
	for (int round = 0; round < cfg.rounds; round++) {
		for (int s = 0; s < samples; s++) {
			// The launchers alternate within each sample, so a slow spell of the machine falls on
			// all of them and not on one launcher's block of samples.
			for (launcher &l : launchers) {
				// The path is the same for every start, so a stamp left from the previous one
				// would be read as this command's time.
				unlink(stamp.c_str());
				unlink(pidfile.c_str());
				std::vector<std::string> argv = l.argv(stamp, pidfile);
				ns_t t0 = now_ns();
				pid_t caller = spawn(argv);
				int status = reap(caller);
				ns_t t1 = now_ns();
				ns_t ran = -1;
				bool started = WIFEXITED(status) && WEXITSTATUS(status) == l.done_status;
				// A caller that ended with another status gets 200 ms instead of 5 s, just enough
				// to tell in the note whether the command ran all the same.
				for (ns_t end = now_ns() + (started ? 5 * SEC : 200 * MS); now_ns() < end;) {
					std::string text = slurp(stamp);
					// The closing newline shows that the number is complete; without it a
					// half-written time could be parsed.
					if (!text.empty() && text.back() == '\n') {
						ran = static_cast<ns_t>(std::strtoll(text.c_str(), nullptr, 10));
						break;
					}
					// The pause of 20 µs does not blur the result, as the time comes from the
					// stamp's contents and not from when it is seen.
					sleep_ns(20000);
				}
				// Either both times are kept or neither, so returned and ran stay the same length
				// and describe the same starts.
				if (!started || ran < 0) {
					note("  %s: status %d, command %s\n", l.name.c_str(), status, ran < 0 ? "did not run" : "ran");
					any_failure = true;
				} else {
					l.returned.push_back(static_cast<double>(t1 - t0) / 1e6);
					// Both values must come from the same clock. With t0 = 1000000000 and ran =
					// 1002500000 the result is 2.5 ms.
					l.ran.push_back(static_cast<double>(ran - t0) / 1e6);
				}
				// Waits for what this start left running before the next launcher is timed.
				// Leftovers are noted but do not set any_failure.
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
			t += fmt("| %s | (%s: %.3f) | %.3f | %.3f | %.3f |\n", l.name.c_str(),
				 l.done_status == 0 ? "is the command" : "supervises the command", median(l.returned),
				 percentile(l.returned, 0.9), median(l.ran), percentile(l.ran, 0.9));
		else
			t += fmt("| %s | %.3f | %.3f | %.3f | %.3f |\n", l.name.c_str(), median(l.returned),
				 percentile(l.returned, 0.9), median(l.ran), percentile(l.ran, 0.9));
	}
	t += "\nFrom just before the launcher is spawned to the return of waitpid for it, and to the "
	     "CLOCK_MONOTONIC time the command (a static program that writes that time to a file) notes as it "
	     "starts. nohup does not detach: it becomes the command, so its caller returns when the command ends. "
	     "start-stop-daemon runs as `--start --background --make-pidfile --pidfile F --exec CMD`; "
	     "`tovrin -P` returns once the supervisor and child pid files are written; with `-w fd:3` once the "
	     "command has also written a newline to its descriptor 3, which it does at once. `tovrin -F` does not "
	     "detach: it is the supervisor, and returns (with its status 1) when the command has ended.\n";
	print(t);
}


} // namespace bench
