/* Idle supervisors with a sleeping child: memory, CPU and wake-ups. */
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

namespace {

// Starts all chosen supervisors side by side, each with a sleeping child, and prints what they
// hold in memory and use while nothing happens. A supervisor joins the list even when its start
// fails, so it shows up as a failed row and marks the run as failed. Once the sleep children are
// found, CPU time and context switches are sampled before and after one shared pause, and the
// differences are reported; memory is read once, after the pause. The figures come from "name:
// number" lines under /proc, and a name that is absent counts as 0. Killing, reaping and removing
// directories come last.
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

// Adds both kinds of switch, since either means the process had been running. The counters run
// from the start of the process, so only the difference of two calls is of use.
long context_switches(pid_t pid)
{
	auto f = read_kb_fields("/proc/" + std::to_string(pid) + "/status");
	return f["voluntary_ctxt_switches"] + f["nonvoluntary_ctxt_switches"];
}

} // namespace

void idle_section()
{
	struct running {
		supervisor_kind kind;
		std::string dir;
		// 0 in pid means the start failed, 0 in child that no sleep process was found below it;
		// either one makes a failed row.
		pid_t pid = 0;
		pid_t child = 0;
	};
	std::vector<running> all;
	// The two inserts below place their entries second and third, so this list must not be empty.
	std::vector<supervisor_kind> kinds = supervisor_kinds(false);
	/* In the foreground the process started is the supervisor: there is no caller to wait for. */
	kinds.insert(kinds.begin() + 1, {"tovrin -F", "`tovrin -F -P PIDFILE -- CHILD`", true, true, [] { return true; },
					 [](const std::string &dir, const std::vector<std::string> &child) -> pid_t {
						 std::vector<std::string> argv = {cfg.tovrin, "-F", "-P", dir + "/tovrin.pid",
										  "--"};
						 argv.insert(argv.end(), child.begin(), child.end());
						 return spawn(argv);
					 }});
	/* With a health check every second beside the same supervisor without: what the checks cost it. */
	kinds.insert(kinds.begin() + 2, {"tovrin -C, 1 s check", "`tovrin -C true -I 1 -P PIDFILE -- CHILD`", true, true,
					 [] { return true; },
					 [](const std::string &dir, const std::vector<std::string> &child) -> pid_t {
						 std::vector<std::string> argv = {cfg.tovrin, "-C", "true", "-I", "1", "-P",
										  dir + "/tovrin.pid", "--"};
						 argv.insert(argv.end(), child.begin(), child.end());
						 // This form returns to its caller while the supervisor runs on detached.
						 // The started process is therefore reaped for its exit status, and the
						 // pid to measure comes from the pid file.
						 int status = reap(spawn(argv));
						 if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
							 return 0;
						 return wait_pid_file(dir + "/tovrin.pid", 5 * SEC);
					 }});
	for (supervisor_kind &k : kinds) {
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
	/* tovrin once more, after its child has sent 1 GB through it, with stamps and without. */
	if (!cfg.quick) {
		// 12500000 lines of 80 bytes are the 1000000000 bytes named in the title. The exec
		// matters: sh is replaced by sleep under the same pid, so the child turns into sleep only
		// once the producer has finished.
		for (bool stamps : {false, true}) {
			std::string name = stamps ? "tovrin -d, after 1 GB" : "tovrin, after 1 GB";
			// The start function takes stamps by value because it is copied into the list and
			// outlives this turn of the loop.
			supervisor_kind k{name,
					  std::string("`tovrin ") + (stamps ? "-d " : "") +
						  "-o /dev/null -P PIDFILE -- sh -c 'producer 12500000 80; exec sleep 1000'`",
					  false, true, [] { return true; },
					  [stamps](const std::string &dir, const std::vector<std::string> &child) -> pid_t {
						  std::vector<std::string> argv = {cfg.tovrin};
						  if (stamps)
							  argv.push_back("-d");
						  argv.insert(argv.end(), {"-o", "/dev/null", "-P", dir + "/tovrin.pid", "--", "sh",
									   "-c", shell_words({cfg.producer, "12500000", "80"}) +
										     "; exec " + shell_words(child)});
						  int status = reap(spawn(argv));
						  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
							  return 0;
						  return wait_pid_file(dir + "/tovrin.pid", 5 * SEC);
					  }};
			running r{k, fresh_dir("idle-burst"), 0, 0};
			r.pid = k.start(r.dir, {"sleep", "1000"});
			all.push_back(r);
		}
	}
	/* Each must have its sleep child before anything is measured. */
	for (running &r : all) {
		// Allows up to 30 s for each supervisor and skips those with no pid. Matching the name
		// passes over other children, such as a running health check or the sh that still feeds
		// the burst.
		for (ns_t end = now_ns() + 30 * SEC; r.pid > 0 && r.child == 0 && now_ns() < end; sleep_ns(5 * MS)) {
			for (pid_t kid : children_of(r.pid)) {
				if (comm_of(kid) == "sleep")
					r.child = kid;
			}
		}
	}
	// Lets the work of starting up die down, so that it does not count as idle cost.
	sleep_ns(cfg.quick ? 200 * MS : SEC);
	ns_t idle = cfg.quick ? SEC : 5 * SEC;
	std::vector<ns_t> cpu0;
	std::vector<long> cs0;
	// Failed entries are sampled too, which keeps cpu0 and cs0 at the same indexes as all.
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
		// Nanoseconds here, printed as microseconds: 1250000 becomes 1250.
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
		// The check for a positive pid is essential: kill with pid 0 would signal the runner's own
		// process group. The supervisor goes before its child, so it is not there to react to the
		// child's end.
		if (r.pid > 0)
			kill(r.pid, SIGKILL);
		if (r.child > 0)
			kill(r.child, SIGKILL);
	}
	// Directories are removed only after this wait, when the processes that used them have had up
	// to 5 s to end.
	reap_all(5 * SEC);
	for (running &r : all)
		remove_tree(r.dir);
}


} // namespace bench
