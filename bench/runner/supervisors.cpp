/* The supervisors that the idle and restart sections run side by side: tovrin and its peers. */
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

/* A service directory whose run script execs the child. */
void service_dir(const std::string &dir, const std::vector<std::string> &child)
{
	// The shell replaces itself with the child through exec, so the supervisor's direct child is
	// CHILD and no shell stays between them. The mode makes the script executable, which these
	// supervisors need to start it.
	put_file(dir + "/run", "#!/bin/sh\nexec " + shell_words(child) + "\n", 0755);
}

} // namespace

// Builds the table of supervisors in a fixed order. Each entry pairs a start function with a check
// for the program, and the start function returns the pid of the running supervisor, or 0 when
// tovrin's command fails. With restart set, tovrin gets -r and supervisord autorestart=true, and
// the -o variants are left out.
std::vector<supervisor_kind> supervisor_kinds(bool restart)
{
	std::vector<supervisor_kind> kinds;
	kinds.push_back({"tovrin", restart ? "`tovrin -r -P PIDFILE -- CHILD`" : "`tovrin -P PIDFILE -- CHILD`", true, true,
			 [] { return true; },
			 [restart](const std::string &dir, const std::vector<std::string> &child) -> pid_t {
				 std::vector<std::string> argv = {cfg.tovrin};
				 if (restart)
					 argv.push_back("-r");
				 argv.insert(argv.end(), {"-P", dir + "/tovrin.pid", "--"});
				 argv.insert(argv.end(), child.begin(), child.end());
				 // The spawned process is only the caller, which ends once the supervisor is
				 // detached. It is reaped here, and the supervisor's own pid comes from the pid
				 // file.
				 pid_t caller = spawn(argv);
				 int status = reap(caller);
				 if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
					 return 0;
				 return wait_pid_file(dir + "/tovrin.pid", 5 * SEC);
			 }});
	/* The idle memory of a second stream and sink: -o against -o with -O, the child's streams into files. */
	if (!restart) {
		// error_file is captured by value because the start function is called long after this
		// loop has ended.
		for (bool error_file : {false, true}) {
			kinds.push_back({error_file ? "tovrin -o -O" : "tovrin -o",
					 error_file ? "`tovrin -o FILE -O FILE2 -P PIDFILE -- CHILD`"
						    : "`tovrin -o FILE -P PIDFILE -- CHILD`",
					 true, true, [] { return true; },
					 [error_file](const std::string &dir, const std::vector<std::string> &child) -> pid_t {
						 std::vector<std::string> argv = {cfg.tovrin, "-o", dir + "/out"};
						 if (error_file)
							 argv.insert(argv.end(), {"-O", dir + "/err"});
						 argv.insert(argv.end(), {"-P", dir + "/tovrin.pid", "--"});
						 argv.insert(argv.end(), child.begin(), child.end());
						 int status = reap(spawn(argv));
						 if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
							 return 0;
						 return wait_pid_file(dir + "/tovrin.pid", 5 * SEC);
					 }});
		}
	}
	// Makes the start function for a supervisor that takes a service directory. These programs
	// stay in the foreground, so the spawned pid is already the supervisor's and no pid file is
	// needed. Only the pointer to the name is captured, so pass a string literal.
	auto service = [](const char *program) {
		return [program](const std::string &dir, const std::vector<std::string> &child) -> pid_t {
			std::string svc = dir + "/service";
			mkdir(svc.c_str(), 0755);
			service_dir(svc, child);
			return spawn({program, svc});
		};
	};
	kinds.push_back({"s6-supervise", "`s6-supervise DIR`, `run` execs CHILD", false, false, [] { return have("s6-supervise"); },
			 service("s6-supervise")});
	kinds.push_back({"runsv", "`runsv DIR`, `run` execs CHILD", false, false, [] { return have("runsv"); }, service("runsv")});
	kinds.push_back({"supervise", "`supervise DIR`, `run` execs CHILD", false, false, [] { return have("supervise"); },
			 service("supervise")});
	kinds.push_back({"supervisord", "`supervisord -n` with one program", false, true, [] { return have("supervisord"); },
			 [restart](const std::string &dir, const std::vector<std::string> &child) -> pid_t {
				 std::string conf = dir + "/supervisord.conf";
				 // startsecs=0 lets a child that exits at once still count as started, so
				 // short-lived children do not use up the start retries.
				 put_file(conf, supervisord_config(dir, "[program:child]\ncommand=" + shell_words(child) +
									 "\nautostart=true\nautorestart=" +
									 (restart ? "true" : "false") +
									 "\nstartsecs=0\nstartretries=1000\n"
									 "stdout_logfile=NONE\nstderr_logfile=NONE\n"));
				 // -n keeps supervisord in the foreground, so the pid returned here is the daemon
				 // itself.
				 return spawn({"supervisord", "-n", "-c", conf});
			 }});
	return kinds;
}


} // namespace bench
