/*
 * A thousand supervisors on one host, as a service manager or a container
 * host runs them: started together, their private memory in total, their
 * end after SIGTERM, and what they leave of their user's pipe budget.
 */
#include "bench.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

/* The unprivileged user the supervisors run as when the benchmark runs as root; "" otherwise. */
std::string pipe_user()
{
	if (geteuid() != 0 || getpwnam("nobody") == nullptr || !have("setpriv"))
		return "";
	return "nobody";
}

/* argv run as the user (through setpriv), or as it is. */
std::vector<std::string> as_user(const std::string &user, std::vector<std::string> argv)
{
	if (user.empty())
		return argv;
	std::vector<std::string> wrapped = {"setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups", "--"};
	wrapped.insert(wrapped.end(), argv.begin(), argv.end());
	return wrapped;
}

long private_kb(pid_t pid)
{
	std::string text = slurp("/proc/" + std::to_string(pid) + "/smaps_rollup");
	long total = 0;
	for (const char *field : {"Private_Clean:", "Private_Dirty:"}) {
		std::size_t at = text.find(field);
		if (at != std::string::npos)
			total += std::strtol(text.c_str() + at + std::strlen(field), nullptr, 10);
	}
	return total;
}

/* The room of a new pipe made by the user now (-1 when it cannot be told). */
long new_pipe_room(const std::string &user)
{
	int report[2];
	if (pipe(report) != 0)
		return -1;
	pid_t child = fork();
	if (child == 0) {
		const struct passwd *pw = user.empty() ? nullptr : getpwnam(user.c_str());
		if (pw != nullptr && (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0))
			_exit(1);
		int ends[2];
		int room = pipe(ends) == 0 ? fcntl(ends[0], F_GETPIPE_SZ) : -1;
		(void)!write(report[1], &room, sizeof room);
		_exit(0);
	}
	close(report[1]);
	int room = -1;
	if (child > 0 && read(report[0], &room, sizeof room) != static_cast<ssize_t>(sizeof room))
		room = -1;
	close(report[0]);
	if (child > 0)
		reap(child);
	return room;
}

/* The supervisor's child once it is the sleep, else 0: from the kernel's list of its children, not a walk of /proc. */
pid_t sleeping_child(pid_t supervisor)
{
	std::string p = std::to_string(supervisor);
	pid_t kid = static_cast<pid_t>(std::atol(slurp("/proc/" + p + "/task/" + p + "/children").c_str()));
	return kid > 0 && comm_of(kid) == "sleep" ? kid : 0;
}

/* Gone, or a zombie that only waits to be reaped. */
bool ended(pid_t pid)
{
	if (kill(pid, 0) == -1)
		return true;
	std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
	std::size_t paren = stat.rfind(')');
	return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

struct crowd_result {
	bool ok = false;
	double start_ms = 0, end_ms = 0;
	long private_total_kb = 0;
	long pipe_room = -1;
};

/*
 * count supervisors started at once; each is ready once its sleep child runs.
 * Then SIGTERM to all, and the time until every one has ended.
 */
crowd_result run_crowd(const std::string &name, int count, const std::string &user)
{
	crowd_result r;
	std::string dir = fresh_dir("many-" + name);
	if (!user.empty()) {
		const struct passwd *pw = getpwnam(user.c_str());
		chmod(cfg.work.c_str(), 0755);
		chmod(dir.c_str(), 0777);
		(void)!chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
	}
	std::vector<pid_t> spawned, supervisors;
	ns_t t0 = now_ns();
	for (int i = 0; i < count; i++) {
		std::string d = dir + "/" + std::to_string(i);
		if (name == "runsv") {
			mkdir(d.c_str(), 0777);
			put_file(d + "/run", "#!/bin/sh\nexec sleep 1000\n", 0755);
			if (!user.empty()) {
				const struct passwd *pw = getpwnam(user.c_str());
				(void)!chown(d.c_str(), pw->pw_uid, pw->pw_gid);
			}
			spawned.push_back(spawn(as_user(user, {"runsv", d})));
		} else {
			spawned.push_back(spawn(as_user(user, {cfg.tovrin, "-P", d + ".pid", "--", "sleep", "1000"})));
		}
	}
	if (name == "runsv") {
		supervisors = spawned;
	} else {
		for (pid_t caller : spawned)
			reap(caller);
		for (int i = 0; i < count; i++)
			supervisors.push_back(wait_pid_file(dir + "/" + std::to_string(i) + ".pid", 30 * SEC));
	}
	/* Ready: every supervisor has its sleep child. */
	std::vector<pid_t> sleeping(supervisors.size(), 0);
	for (std::size_t i = 0; i < supervisors.size(); i++) {
		for (ns_t end = now_ns() + 60 * SEC; supervisors[i] > 0 && sleeping[i] == 0 && now_ns() < end;) {
			sleeping[i] = sleeping_child(supervisors[i]);
			if (sleeping[i] == 0)
				sleep_ns(MS);
		}
	}
	r.start_ms = static_cast<double>(now_ns() - t0) / 1e6;
	r.ok = true;
	for (pid_t kid : sleeping)
		r.ok = r.ok && kid > 0;
	sleep_ns(SEC);
	for (pid_t s : supervisors)
		if (s > 0)
			r.private_total_kb += private_kb(s);
	r.pipe_room = new_pipe_room(user);
	ns_t t1 = now_ns();
	for (pid_t s : supervisors)
		if (s > 0)
			kill(s, SIGTERM);
	for (pid_t s : supervisors)
		if (s > 0 && wait_end(s, 30 * SEC) < 0)
			r.ok = false;
	/* What a supervisor left behind ends too before the time is taken: runsv's children are its service's. */
	for (pid_t kid : sleeping) {
		ns_t end = now_ns() + 30 * SEC;
		while (kid > 0 && !ended(kid) && now_ns() < end)
			sleep_ns(MS);
		r.ok = r.ok && (kid <= 0 || ended(kid));
	}
	r.end_ms = static_cast<double>(now_ns() - t1) / 1e6;
	for (pid_t s : supervisors)
		if (s > 0)
			reap(s);
	reap_all(10 * SEC);
	remove_tree(dir);
	return r;
}

} // namespace

void many_section()
{
	const int count = cfg.quick ? 50 : 1000;
	std::string user = pipe_user();
	std::string t = fmt("\n### %d supervisors started together, each with a `sleep` child\n\n", count) +
			"| supervisor | started: ms | private kB, all | private kB, each | all ended after SIGTERM: ms | "
			"a new pipe of their user: bytes |\n|---|---:|---:|---:|---:|---:|\n";
	for (const char *name : {"tovrin", "runsv"}) {
		if (std::string(name) == "runsv" && (cfg.quick || !have("runsv"))) {
			if (!cfg.quick)
				t += "| runsv | not installed | | | | |\n";
			continue;
		}
		crowd_result r = run_crowd(name, count, user);
		if (!r.ok)
			any_failure = true;
		t += fmt("| %s%s | %.0f | %ld | %.1f | %.0f | %ld |\n", name, r.ok ? "" : " (not all started or ended)",
			 r.start_ms, r.private_total_kb, static_cast<double>(r.private_total_kb) / count, r.end_ms,
			 r.pipe_room);
	}
	t += fmt("\nAll %d started at once (`tovrin -P PIDFILE -- sleep 1000`; `runsv DIR`, `run` execs the sleep), "
		 "each ready once its sleep runs; private memory (Private_Clean + Private_Dirty of "
		 "/proc/PID/smaps_rollup) of the supervisors, summed; then SIGTERM to every supervisor and the time "
		 "until every supervisor and its child has ended.\n\n",
		 count);
	t += user.empty() ? std::string("The supervisors run as the benchmark's user; the last column is the room of a "
					"pipe that user makes while they run.\n")
			  : "The supervisors run as the unprivileged user " + user +
				    " (through setpriv); the last column is the room of a pipe that " + user +
				    " makes while they run (the default is 65536; beyond the user's share of "
				    "fs.pipe-user-pages-soft, " +
				    std::to_string(std::atol(slurp("/proc/sys/fs/pipe-user-pages-soft").c_str())) +
				    " pages here, it is 8192).\n";
	print(t);
}

} // namespace bench
