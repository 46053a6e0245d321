/* Allocations by tovrin's supervisor on the relay path. */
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

// Runs the relay once per mode and line count, checks the relayed output, then picks the
// supervisor's counts out of the log by process id and prints one table row per run.
void allocation_section()
{
	std::string t = "\n### Allocations by tovrin's supervisor\n\n| relay | lines relayed (80 B) | allocation calls | frees |\n|---|---:|---:|---:|\n";
	// Two line counts per mode expose per-line cost: one allocation per line would separate the
	// rows by 999000 calls, or 99000 with cfg.quick.
	for (bool stamps : {false, true})
	for (std::uint64_t lines : {std::uint64_t{1000}, std::uint64_t{cfg.quick ? 100000u : 1000000u}}) {
		std::string dir = fresh_dir("alloc");
		std::string log = dir + "/alloc.log";
		std::string out = dir + "/out";
		std::vector<std::string> argv = {cfg.tovrin};
		if (stamps)
			argv.push_back("-d");
		argv.insert(argv.end(), {"-o", out, "-P", dir + "/tovrin.pid", "--", cfg.producer, std::to_string(lines), "80",
					 "--write-size", "32768"});
		const char *relay = stamps ? "tovrin -d" : "tovrin";
		// Child processes inherit LD_PRELOAD and the log path, so the log may hold lines from
		// processes other than the supervisor.
		pid_t caller = spawn(argv, -1, -1, -1, "", {"LD_PRELOAD=" + cfg.allocount, "BENCH_ALLOC_LOG=" + log});
		reap(caller);
		pid_t supervisor = wait_pid_file(dir + "/tovrin.pid", 5 * SEC);
		if (supervisor > 0 && wait_end(supervisor, 60 * SEC, [&] { return file_size(out); }) < 0)
			kill_tree(supervisor);
		reap_all(5 * SEC);
		std::string problem;
		// The reference stream carries no stamps, so they are stripped into a separate file before
		// comparing.
		if (stamps) {
			problem = strip_stamps({out}, dir + "/bare", 80);
			if (problem.empty())
				problem = compare_with_stream({dir + "/bare"}, lines, 80);
		} else {
			problem = compare_with_stream({out}, lines, 80);
		}
		std::string text = slurp(log);
		// This row stands if no log line matches the supervisor.
		std::string row = fmt("| %s | %llu | not reported | |\n", relay, static_cast<unsigned long long>(lines));
		std::size_t at = 0;
		while (at < text.size()) {
			std::size_t nl = text.find('\n', at);
			// Without a final newline nl is npos; the huge length is clamped by substr, so the
			// last line is still parsed.
			std::string line = text.substr(at, nl - at);
			int pid = 0;
			unsigned long allocs = 0, frees = 0;
			char name[64] = {};
			// The width 63 leaves room for the terminator in name. A later matching line replaces
			// an earlier one.
			if (std::sscanf(line.c_str(), "%d %63s %lu %lu", &pid, name, &allocs, &frees) == 4 && pid == supervisor)
				row = fmt("| %s | %llu | %lu | %lu |\n", relay, static_cast<unsigned long long>(lines), allocs,
					  frees);
			if (nl == std::string::npos)
				break;
			at = nl + 1;
		}
		// Counts from a run with wrong output are discarded in favour of the problem text.
		if (!problem.empty()) {
			row = fmt("| %s | %llu | output differs: %s | |\n", relay, static_cast<unsigned long long>(lines),
				  problem.c_str());
			any_failure = true;
		}
		t += row;
		remove_tree(dir);
	}
	t += "\nCounted by a preloaded library that wraps malloc, calloc, realloc, the aligned forms and free, "
	     "in the supervisor process only (from start-up to exit), for `tovrin [-d] -o FILE -P PIDFILE -- producer` "
	     "writing 32 KiB at a time. Equal counts for both runs mean nothing is allocated per line.\n";
	print(t);
}


} // namespace bench
