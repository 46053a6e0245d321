/* The spacing of restarts of a child that exits at once. */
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

// Starts each supervisor in a directory of its own and lets them run side by side, then signals
// each one and works out its gaps from the stamp file its child appended to. A supervisor with too
// few starts gets a failure row and sets any_failure.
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
		// A start that fails gives 0 here. The wait loop then counts it as done and no signal is
		// sent, so it shows up only as a row with too few starts.
		r.pid = k.start(r.dir, {cfg.stamp, r.stamps});
		all.push_back(r);
	}
	auto count = [](const std::string &path) {
		std::string text = slurp(path);
		return std::count(text.begin(), text.end(), '\n');
	};
	// The deadline grows with the starts: 6 give 6 * 3 + 10 = 28 s, 3 give 19 s. It is shared by
	// all supervisors.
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
		/* Those that stop on SIGTERM are asked to; the others are killed, their child being already gone. */
		if (r.pid > 0)
			kill(r.pid, r.kind.stops_on_sigterm ? SIGTERM : SIGKILL);
		std::vector<double> starts_at;
		std::string text = slurp(r.stamps);
		for (const char *p = text.c_str(); *p != '\0';) {
			char *e = nullptr;
			long long v = std::strtoll(p, &e, 10);
			// strtoll skips the newline before each number. After the last one it finds no digits
			// and leaves e at p, which ends the loop.
			if (e == p)
				break;
			starts_at.push_back(static_cast<double>(v) / 1e9);
			p = e;
		}
		std::vector<double> gaps;
		// Starts beyond the wanted number are ignored: with starts = 6, i runs from 1 to 5 and
		// gives at most 5 gaps.
		for (std::size_t i = 1; i < starts_at.size() && static_cast<int>(i) < starts; i++)
			gaps.push_back(starts_at[i] - starts_at[i - 1]);
		if (static_cast<int>(gaps.size()) < starts - 1) {
			t += fmt("| %s | only %zu starts | | |\n", r.kind.name.c_str(), starts_at.size());
			any_failure = true;
			continue;
		}
		t += fmt("| %s | %.4f | %.4f | %.4f |\n", r.kind.name.c_str(), median(gaps),
			 *std::min_element(gaps.begin(), gaps.end()), *std::max_element(gaps.begin(), gaps.end()));
	}
	for (running &r : all) {
		if (r.pid > 0 && wait_end(r.pid, 10 * SEC) < 0)
			kill_tree(r.pid);
	}
	// The directories go only after this, as a supervisor still running could start a child that
	// writes there.
	reap_all(5 * SEC);
	for (running &r : all)
		remove_tree(r.dir);
	t += "\nGaps between the CLOCK_MONOTONIC start times that the child (a static program that notes the time "
	     "and exits) appends to a file. tovrin: `tovrin -r -P PIDFILE -- child`; supervisord: "
	     "`autorestart=true`, `startsecs=0`; the others run the child from their service directory's `run`.\n";
	print(t);
}


} // namespace bench
