/* The relay throughput into a file, and the CPU of the relaying process per million lines. */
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

// What one run gives back. Only the finish functions set ok, after the byte check, and seconds is
// filled in before that check. A failed run can therefore hold a time, so look at ok first.
struct run_result {
	bool ok = false;
	std::string problem;
	double seconds = NAN;
	double cpu_seconds = NAN; /* of the relaying process; NAN when there is none */
};

// One row of the tables: run gets an empty directory of its own and does the whole job, from
// starting the processes to checking the output.
struct relay_kind {
	std::string name;    /* as shown in the tables */
	std::string command; /* how it is run, for the notes under the table */
	bool quick;          /* part of the short run */
	std::function<bool()> available;
	std::function<run_result(const std::string &dir, std::uint64_t lines, std::size_t length)> run;
};

// The producer leaves its start time in dir/stamp, where finish looks for it.
std::vector<std::string> producer_argv(const std::string &dir, std::uint64_t lines, std::size_t length)
{
	return {cfg.producer, std::to_string(lines), std::to_string(length), "--stamp", dir + "/stamp"};
}

/* Fills in the time and the byte check once the relay is done. */
void finish(run_result *r, const std::string &dir, ns_t end, const std::vector<std::string> &files,
	    std::uint64_t lines, std::size_t length)
{
	// Without a start time there is nothing to subtract from the end, so the run fails before its
	// output is compared.
	std::string stamp = slurp(dir + "/stamp");
	if (stamp.empty()) {
		r->problem = "no start stamp";
		return;
	}
	ns_t start = static_cast<ns_t>(std::strtoll(stamp.c_str(), nullptr, 10));
	// Both times are nanoseconds and must come from the same clock. A start of 5000000000 and an
	// end of 5250000000 give 0.25 s.
	r->seconds = static_cast<double>(end - start) / 1e9;
	// An empty answer means the files, joined in the order given, hold exactly the produced
	// stream. The order of files therefore matters.
	r->problem = compare_with_stream(files, lines, length);
	r->ok = r->problem.empty();
}

/* As finish, for a relay that stamps its lines: the stamps are taken off first. */
void finish_stamped(run_result *r, const std::string &dir, ns_t end, const std::vector<std::string> &files,
		    std::uint64_t lines, std::size_t length)
{
	// The stripped copy goes into the run's own directory and is removed with it. The end time was
	// taken before this, so stripping does not count as relay time. If stripping fails, its
	// problem stands and ok stays false.
	std::string bare = dir + "/bare";
	r->problem = strip_stamps(files, bare, length);
	if (r->problem.empty())
		finish(r, dir, end, {bare}, lines, length);
}

// Opened for appending, so that processes sharing the file add to it and do not write over each
// other.
int open_err(const std::string &dir)
{
	return open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

/* producer | RELAY, the relay writing into out (standard output) or into a logging directory. */
run_result run_pipeline(const std::vector<std::string> &relay_argv, bool to_stdout, bool log_dir,
			const std::string &dir, std::uint64_t lines, std::size_t length, bool stamped = false)
{
	run_result r;
	std::string out = dir + "/out";
	// For a logging directory this list is only a first look: the logger has not started yet, and
	// the list is read again once it has ended.
	std::vector<std::string> files = log_dir ? log_dir_files(dir + "/log") : std::vector<std::string>{out};
	int err = open_err(dir);
	int p[2];
	// Both ends are close-on-exec, so each child keeps only the end it is given as a standard
	// stream. A relay that inherited the write end would hold its own input open and never see the
	// end of it.
	if (pipe2(p, O_CLOEXEC) == -1)
		die("pipe: %s", std::strerror(errno));
	int out_fd = -1;
	if (to_stdout)
		out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	pid_t producer = spawn(producer_argv(dir, lines, length), -1, p[1], err);
	pid_t relay = spawn(relay_argv, p[0], out_fd, err);
	// The runner must let go of both ends. An open write end here would keep the relay waiting for
	// more input after the producer has ended, and an open read end would leave the producer
	// blocked on a full pipe if the relay died.
	close(p[0]);
	close(p[1]);
	if (out_fd >= 0)
		close(out_fd);
	close(err);
	// A logging directory is listed anew at each call, because rotation adds and renames files
	// while the relay runs.
	auto progress = [&] { return total_size(log_dir ? log_dir_files(dir + "/log") : files); };
	ns_t end = wait_end(relay, 600 * SEC, progress);
	if (end < 0) {
		r.problem = fmt("stalled after %llu of %llu bytes", static_cast<unsigned long long>(progress()),
				static_cast<unsigned long long>(lines * length));
		kill(relay, SIGKILL);
		kill(producer, SIGKILL);
		reap(relay);
		reap(producer);
		return r;
	}
	// Read the CPU time before reaping: once the process is reaped, its entry in /proc is gone and
	// the pid may be used again.
	ns_t cpu = cpu_ns(relay);
	int status = reap(relay);
	// The producer's own status is not looked at. If it ended early, the output is short and the
	// byte comparison reports it.
	reap(producer);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		r.problem = fmt("relay ended with status %d", status);
		return r;
	}
	r.cpu_seconds = static_cast<double>(cpu) / 1e9;
	// Now that the logger has ended, the list holds its final set of archives and the current
	// file.
	if (log_dir)
		files = log_dir_files(dir + "/log");
	if (stamped)
		finish_stamped(&r, dir, end, files, lines, length);
	else
		finish(&r, dir, end, files, lines, length);
	return r;
}

// The baseline without a relay: the producer's standard output is the file itself. cpu_seconds
// stays NAN, since no process does any relaying.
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

/* The output file and, oldest first, the files -Z moved aside from it: out.N ... out.1, out. */
std::vector<std::string> rotated_files(const std::string &out)
{
	// Higher numbers are older, so each one found goes to the front. With out, out.1 and out.2
	// present the list grows from {out} to {out.1, out} to {out.2, out.1, out}, which is the order
	// the bytes were written in. The search stops at the first missing number.
	std::vector<std::string> files = {out};
	for (int n = 1; access((out + "." + std::to_string(n)).c_str(), F_OK) == 0; n++)
		files.insert(files.begin(), out + "." + std::to_string(n));
	return files;
}

/*
 * Waits for the supervisor's end while its files grow to total bytes: the
 * end's time, with its CPU time in r and everything reaped; or -1, with
 * the stall in r and everything killed.
 */
ns_t supervisor_end(run_result *r, pid_t supervisor, const std::function<std::uint64_t()> &progress, std::uint64_t total)
{
	ns_t end = wait_end(supervisor, 600 * SEC, progress);
	if (end < 0) {
		r->problem = fmt("stalled after %llu of %llu bytes", static_cast<unsigned long long>(progress()),
				 static_cast<unsigned long long>(total));
		// The supervisor still has a producer below it, so the whole tree is killed. Processes
		// that lose their parent this way are handed to the runner, and reap_all collects them, so
		// that none runs on into the next measurement.
		kill_tree(supervisor);
		reap_all(5 * SEC);
		return -1;
	}
	ns_t cpu = cpu_ns(supervisor);
	reap(supervisor);
	reap_all(5 * SEC);
	r->cpu_seconds = static_cast<double>(cpu) / 1e9;
	// The end time was taken before the reaping above, so the time spent cleaning up is not part
	// of the result.
	return end;
}

/* tovrin with the options, -d or -Z among them or not. */
run_result run_tovrin(const std::vector<std::string> &options, const std::string &dir, std::uint64_t lines,
		      std::size_t length)
{
	run_result r;
	std::string out = dir + "/out";
	std::string pidfile = dir + "/tovrin.pid";
	int err = open_err(dir);
	std::vector<std::string> argv = {cfg.tovrin};
	argv.insert(argv.end(), options.begin(), options.end());
	argv.insert(argv.end(), {"-o", out, "-P", pidfile, "--"});
	for (const std::string &a : producer_argv(dir, lines, length))
		argv.push_back(a);
	// This process is only the caller: it returns while the detached supervisor goes on relaying.
	// Its status tells whether the start worked, and the supervisor is then found through the pid
	// file.
	pid_t caller = spawn(argv, -1, -1, err);
	close(err);
	int status = reap(caller);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		r.problem = fmt("tovrin returned status %d: %s", status, slurp(dir + "/stderr").c_str());
		return r;
	}
	pid_t supervisor = supervisor_after_return(pidfile, 5 * SEC);
	if (supervisor <= 0) {
		r.problem = "no supervisor pid";
		reap_all(5 * SEC);
		return r;
	}
	// Progress is summed over the rotated files too. The size of out alone would fall back at each
	// rotation and never reach the total.
	ns_t end = supervisor_end(&r, supervisor, [&] { return total_size(rotated_files(out)); }, lines * length);
	if (end < 0)
		return r;
	// With -d the lines in the file carry stamps that the producer never wrote, so they must come
	// off before the comparison.
	if (std::find(options.begin(), options.end(), "-d") != options.end())
		finish_stamped(&r, dir, end, rotated_files(out), lines, length);
	else
		finish(&r, dir, end, rotated_files(out), lines, length);
	return r;
}

/*
 * -O: two producers at once, one on the child's standard output and one on
 * its standard error, half the lines each, each stream into its own file;
 * the time runs from the first producer's start to the supervisor's end.
 */
run_result run_tovrin_two_streams(const std::string &dir, std::uint64_t lines, std::size_t length)
{
	run_result r;
	// Each producer writes half, so the total awaited below is 2 * half * length and not lines *
	// length: an odd line count would lose one line to the division.
	std::uint64_t half = lines / 2;
	std::string out = dir + "/out", err_file = dir + "/err", pidfile = dir + "/tovrin.pid";
	int err = open_err(dir);
	// The shell gets the producer's path as $0, the line count as $1, the length as $2 and the
	// stamp files as $3 and $4. Passing them as arguments means that no path has to be quoted
	// inside the script. The first producer runs in the background on standard output, the second
	// writes to standard error, and wait keeps the shell alive until the first has ended too.
	std::vector<std::string> argv = {cfg.tovrin, "-o", out, "-O", err_file, "-P", pidfile, "--", "/bin/sh", "-c",
					 "\"$0\" \"$1\" \"$2\" --stamp \"$3\" & \"$0\" \"$1\" \"$2\" --stamp \"$4\" >&2; wait",
					 cfg.producer, std::to_string(half), std::to_string(length), dir + "/stamp",
					 dir + "/stamp2"};
	pid_t caller = spawn(argv, -1, -1, err);
	close(err);
	int status = reap(caller);
	// 0 stands for both failures, a caller that returned an error and a pid file that gave no pid.
	// In the second case the message below shows status 0.
	pid_t supervisor = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? supervisor_after_return(pidfile, 5 * SEC) : 0;
	if (supervisor <= 0) {
		r.problem = fmt("tovrin returned status %d: %s", status, slurp(dir + "/stderr").c_str());
		reap_all(5 * SEC);
		return r;
	}
	ns_t end = supervisor_end(&r, supervisor, [&] { return total_size({out, err_file}); }, 2 * half * length);
	if (end < 0)
		return r;
	/* The earlier of the two starts is the run's. */
	std::string first = slurp(dir + "/stamp"), second = slurp(dir + "/stamp2");
	// finish reads only dir/stamp, so an earlier second start is written over it. With 900 in
	// stamp and 700 in stamp2, the run counts from 700. A missing first stamp is replaced as well.
	if (!second.empty() && (first.empty() || std::strtoll(second.c_str(), nullptr, 10) < std::strtoll(first.c_str(), nullptr, 10)))
		put_file(dir + "/stamp", second);
	// Each producer writes a complete stream of half the lines, so each file is compared by itself
	// against that shorter stream. finish takes the standard output file and sets the time; the
	// standard error file can then still turn the run into a failure.
	finish(&r, dir, end, {out}, half, length);
	if (r.ok) {
		r.problem = compare_with_stream({err_file}, half, length);
		r.ok = r.problem.empty();
	}
	return r;
}

/* supervisord starts the producer, which waits on a fifo until supervisord is up and idle. */
run_result run_supervisord(const std::string &dir, std::uint64_t lines, std::size_t length)
{
	run_result r;
	std::string out = dir + "/out";
	std::string fifo = dir + "/go";
	// The fifo has to exist before supervisord starts, because the producer is started at once and
	// opens it.
	if (mkfifo(fifo.c_str(), 0600) == -1)
		die("mkfifo: %s", std::strerror(errno));
	std::string command;
	for (const std::string &a : producer_argv(dir, lines, length))
		command += a + " ";
	command += "--wait-fifo " + fifo;
	std::string conf = dir + "/supervisord.conf";
	// A maxbytes of 0 turns off supervisord's log rotation, so out grows as one file and can be
	// compared whole. startsecs=0 lets the producer end quickly without being taken for a failed
	// start.
	put_file(conf, supervisord_config(dir, "[program:producer]\ncommand=" + command +
							"\nautostart=true\nautorestart=false\nstartsecs=0\n"
							"redirect_stderr=true\nstdout_logfile=" + out +
							"\nstdout_logfile_maxbytes=0\nstdout_logfile_backups=0\n"));
	int err = open_err(dir);
	pid_t daemon = spawn({"supervisord", "-n", "-c", conf}, -1, err, err);
	close(err);
	int go = -1;
	// Opening a fifo for writing without blocking fails as long as nobody has it open for reading.
	// The first success therefore shows that supervisord is up and its producer has reached the
	// fifo. Until then it is tried again each millisecond, for at most 20 seconds.
	for (ns_t end = now_ns() + 20 * SEC; go < 0 && now_ns() < end;) {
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
	// Taken just before the producer is let go, so that supervisord's costly start-up stays out of
	// the difference.
	ns_t cpu_before = cpu_ns(daemon);
	if (write(go, "x", 1) != 1)
		die("fifo: %s", std::strerror(errno));
	close(go);
	std::uint64_t want = lines * length;
	ns_t end = -1;
	ns_t last_change = now_ns();
	std::uint64_t last = 0;
	int watch = inotify_init1(IN_CLOEXEC);
	// If out does not exist yet, no watch is added. The loop still works, since poll then times
	// out after 100 ms and the size is read again.
	inotify_add_watch(watch, out.c_str(), IN_MODIFY);
	for (;;) {
		// supervisord goes on running after its program has ended, so its exit cannot mark the end
		// of the transfer. The size of the file does, and the time is taken after the size, so end
		// is never earlier than the complete file.
		std::uint64_t size = file_size(out);
		ns_t t = now_ns();
		if (size >= want) {
			end = t;
			break;
		}
		if (size != last) {
			last = size;
			// Growth resets the clock. Only when the size has stayed the same for more than 3
			// seconds does the loop give up, leaving end at -1.
			last_change = t;
		} else if (t - last_change > 3 * SEC) {
			break;
		}
		struct pollfd p = {watch, POLLIN, 0};
		if (poll(&p, 1, 100) > 0) {
			char buf[4096];
			// The events are read only to empty the queue. Left unread, they would make each later
			// poll return at once and the loop would spin, taking CPU from the processes being
			// measured.
			if (read(watch, buf, sizeof buf) < 0 && errno != EAGAIN)
				break;
		}
	}
	close(watch);
	// Read before SIGTERM, so that the work of shutting down is not counted as relaying.
	ns_t cpu_after = cpu_ns(daemon);
	kill(daemon, SIGTERM);
	if (wait_end(daemon, 10 * SEC) < 0)
		kill_tree(daemon);
	reap(daemon);
	reap_all(5 * SEC);
	// The stall is reported only after the daemon and its children are gone, so both outcomes
	// share the same clean-up.
	if (end < 0) {
		r.problem = fmt("stalled after %llu of %llu bytes", static_cast<unsigned long long>(last),
				static_cast<unsigned long long>(want));
		return r;
	}
	r.cpu_seconds = static_cast<double>(cpu_after - cpu_before) / 1e9;
	finish(&r, dir, end, {out}, lines, length);
	return r;
}

/* producer | svlogd DIR, with the log directory's config. */
run_result run_svlogd(const std::string &config, const std::string &dir, std::uint64_t lines, std::size_t length)
{
	std::string log = dir + "/log";
	mkdir(log.c_str(), 0755);
	// svlogd reads its config from the log directory when it starts, so the directory and the file
	// must be in place before the pipeline is run.
	put_file(log + "/config", config);
	return run_pipeline({"svlogd", log}, false, true, dir, lines, length);
}

// The order here is the order of the table rows. The names are also keys: the cells, the ratio
// lines and the CPU table look relays up by the exact text, so a renamed entry has to be renamed
// there too.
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
			 always, [](const std::string &dir, std::uint64_t lines, std::size_t length) {
				 return run_tovrin({}, dir, lines, length);
			 }});
	kinds.push_back({"tovrin -d", "`tovrin -d -o FILE -P PIDFILE -- producer`, each line stamped (stamps taken "
				      "off before the comparison)",
			 true, always, [](const std::string &dir, std::uint64_t lines, std::size_t length) {
				 return run_tovrin({"-d"}, dir, lines, length);
			 }});
	/* Both streams apart, each half of the lines: the two together beside plain -o's one stream. */
	kinds.push_back({"tovrin -O", "`tovrin -o FILE -O FILE2 -P PIDFILE -- sh -c 'producer & producer >&2'`, "
				      "half of the lines on each stream (both files compared)",
			 true, always, run_tovrin_two_streams});
	/* The least a relay from the pipe into the file can do: the same pipe room and read size as tovrin's. */
	kinds.push_back({"read/write loop",
			 "`producer | bench-relay-loop --read-write FILE`: reads of 256 KiB from a pipe of 256 KiB, "
			 "each written to FILE (opened for appending, as tovrin's is)",
			 true, always, [](const std::string &dir, std::uint64_t lines, std::size_t length) {
				 // The loop opens dir/out by itself, so no standard output is set up for it.
				 // run_pipeline still looks in dir/out for the result, which is why the path must
				 // be this one.
				 return run_pipeline({cfg.relay_loop, "--read-write", dir + "/out"}, false, false, dir,
						     lines, length);
			 }});
	kinds.push_back({"splice loop",
			 "`producer | bench-relay-loop --splice FILE`: splice(2) of up to 256 KiB at a time from a pipe "
			 "of 256 KiB into FILE (opened without O_APPEND: the kernel refuses to splice into a file "
			 "opened for appending)",
			 true, always, [](const std::string &dir, std::uint64_t lines, std::size_t length) {
				 return run_pipeline({cfg.relay_loop, "--splice", dir + "/out"}, false, false, dir, lines,
						     length);
			 }});
	/* Rotating by itself, beside the loggers that rotate at the same size below. */
	kinds.push_back({"tovrin -Z 64M", "`tovrin -Z 64M,1000 -o FILE -P PIDFILE -- producer` (FILE.N ... FILE.1, "
					  "FILE compared)",
			 true, always, [](const std::string &dir, std::uint64_t lines, std::size_t length) {
				 return run_tovrin({"-Z", "64M,1000"}, dir, lines, length);
			 }});
	kinds.push_back({"tovrin -Z 16M", "`tovrin -Z 16M,1000 -o FILE -P PIDFILE -- producer`, beside multilog's "
					  "largest size",
			 false, always, [](const std::string &dir, std::uint64_t lines, std::size_t length) {
				 return run_tovrin({"-Z", "16M,1000"}, dir, lines, length);
			 }});
	kinds.push_back({"s6-log", "`producer | s6-log n1000 s16777215 DIR` (archives + current compared)", false,
			 [] { return have("s6-log"); },
			 [](const std::string &dir, std::uint64_t lines, std::size_t length) {
				 std::string log = dir + "/log";
				 mkdir(log.c_str(), 0755);
				 // n1000 lets s6-log keep up to 1000 archives. The largest run is 256 MB, or about
				 // 16 archives of this size, so none is deleted and the whole stream is there to
				 // compare.
				 return run_pipeline({"s6-log", "n1000", "s16777215", log}, false, true, dir, lines,
						     length);
			 }});
	kinds.push_back({"s6-log T", "`producer | s6-log T n1000 s16777215 DIR`, each line stamped (stamps taken off "
				     "before the comparison)",
			 false, [] { return have("s6-log"); },
			 [](const std::string &dir, std::uint64_t lines, std::size_t length) {
				 std::string log = dir + "/log";
				 mkdir(log.c_str(), 0755);
				 // The last argument marks the output as stamped, because T puts a time before
				 // each line.
				 return run_pipeline({"s6-log", "T", "n1000", "s16777215", log}, false, true, dir, lines,
						     length, true);
			 }});
	kinds.push_back({"svlogd", "`producer | svlogd DIR`, config `s0` (no rotation, no timestamps)", false,
			 [] { return have("svlogd"); },
			 [](const std::string &dir, std::uint64_t lines, std::size_t length) {
				 return run_svlogd("s0\n", dir, lines, length);
			 }});
	kinds.push_back({"svlogd s64M", "`producer | svlogd DIR`, config `s67108864` `n1000` (archives + current "
					"compared)",
			 false, [] { return have("svlogd"); },
			 [](const std::string &dir, std::uint64_t lines, std::size_t length) {
				 // svlogd takes the size in bytes: 64 * 1024 * 1024 = 67108864.
				 return run_svlogd("s67108864\nn1000\n", dir, lines, length);
			 }});
	kinds.push_back({"multilog", "`producer | multilog s16777215 n1000 DIR` (archives + current compared)", false,
			 [] { return have("multilog"); },
			 [](const std::string &dir, std::uint64_t lines, std::size_t length) {
				 std::string log = dir + "/log";
				 // multilog creates its directory itself, so there is no mkdir as for the other
				 // loggers.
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

// The full plan has 16 times the lines of the short one: 64, 128 and 256 MB against 4, 8 and 16
// MB. Keep the counts even, because the two-stream run halves them.
std::vector<size_plan> size_plans()
{
	if (cfg.quick)
		return {{16, 250000}, {80, 100000}, {1000, 16000}};
	return {{16, 4000000}, {80, 1600000}, {1000, 256000}};
}

// The runs of one relay at one line length. Each run adds to either seconds or problems, so their
// sizes sum to runs. cpu can be shorter than seconds, as runs without a CPU figure add nothing to
// it.
struct cell {
	std::vector<double> seconds, cpu;
	std::vector<std::string> problems;
	int runs = 0;
};

} // namespace

// Picks the relays that can run, measures each at each length and round into cells, then builds
// the throughput table, the ratios, the CPU table and the optional plot file from those cells.
// Nothing is printed as a result until the runs are over, apart from a progress note after each
// one.
void throughput_section()
{
	std::vector<relay_kind> kinds;
	for (relay_kind &k : relay_kinds()) {
		// This comes before the check for the program, so the short run does not report relays as
		// missing that it would not run anyway.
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
				// A new directory for each run matters: a stamp, pid file or archive left from the
				// run before would be taken for this one's.
				std::string dir = fresh_dir("run");
				run_result r = k.run(dir, plan.lines, plan.length);
				remove_tree(dir);
				cell &c = cells[{k.name, plan.length}];
				c.runs++;
				note("  %zu B x %llu, round %d, %-15s %s\n", plan.length,
				     static_cast<unsigned long long>(plan.lines), round + 1, k.name.c_str(),
				     r.ok ? fmt("%.3f s, %.0f MB/s", r.seconds,
						static_cast<double>(plan.lines * plan.length) / r.seconds / 1e6)
						    .c_str()
					  : r.problem.c_str());
				if (!r.ok) {
					// A failure is kept for the table and makes the runner exit with 1, but the
					// remaining runs go on.
					c.problems.push_back(r.problem);
					any_failure = true;
					continue;
				}
				c.seconds.push_back(r.seconds);
				// NAN has no place in an ordering, so one such value could spoil the median of the
				// others.
				if (!std::isnan(r.cpu_seconds))
					c.cpu.push_back(r.cpu_seconds);
			}
		}
	}

	// Megabytes are decimal here. 1600000 lines of 80 bytes are 128000000 bytes, and a median of
	// 0.5 s gives 256 MB/s. Call it only for a cell with at least one good run.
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
			if (c.seconds.empty()) {
				// With no good run, the first problem stands in place of the figure.
				t += " " + (c.problems.empty() ? std::string("—") : c.problems.front()) + " | — |";
				continue;
			}
			// The median covers the good runs only, so the mark tells how many are missing from
			// it, as in (1 of 5 runs failed).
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
	/* How tovrin stands against the others, length by length. */
	auto ratio = [&](const std::string &a, const std::string &b) {
		// A relay that was skipped has no cell, and its ratio line is left out. count is used
		// because the index operator would add an empty cell. Looking at the first length is
		// enough, since each relay is run at each length.
		if (cells.count({a, plans[0].length}) == 0 || cells.count({b, plans[0].length}) == 0)
			return;
		t += a + " / " + b + ":";
		for (const size_plan &p : plans) {
			const cell &x = cells[{a, p.length}];
			const cell &y = cells[{b, p.length}];
			if (x.seconds.empty() || y.seconds.empty())
				t += fmt(" %zu B —;", p.length);
			else
				t += fmt(" %zu B %.2f;", p.length, mbps(x, p) / mbps(y, p));
		}
		// Puts a line break in place of the last semicolon.
		t.back() = '\n';
	};
	t += "\n";
	ratio("tovrin", "cat");
	ratio("tovrin", "supervisord");
	ratio("tovrin -d", "cat");
	ratio("tovrin -d", "s6-log T");
	ratio("tovrin", "dd bs=4095");
	ratio("tovrin", "read/write loop");
	ratio("tovrin", "splice loop");
	ratio("tovrin -d", "tovrin");
	ratio("tovrin -Z 64M", "tovrin");
	ratio("tovrin -Z 64M", "svlogd s64M");
	ratio("tovrin -Z 16M", "multilog");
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
		// This row has no relaying process, so it has no CPU time to show.
		if (k.name == "producer > file")
			continue;
		u += "| " + k.name + " |";
		for (const size_plan &p : plans) {
			const cell &c = cells[{k.name, p.length}];
			// Scaled to a million lines: a median of 0.4 s over 1600000 lines shows as 0.25.
			u += " " + (c.cpu.empty() ? std::string("—") : num(median(c.cpu) / static_cast<double>(p.lines) * 1e6)) +
			     " |";
		}
		u += "\n";
	}
	if (cells.count({"tovrin", plans[0].length}) != 0 && cells.count({"cat", plans[0].length}) != 0) {
		u += "\ntovrin / cat:";
		for (const size_plan &p : plans) {
			const cell &a = cells[{"tovrin", p.length}];
			const cell &b = cells[{"cat", p.length}];
			// Both medians are for the same number of lines, so they are divided directly. A value
			// below 1 means that tovrin used less CPU than cat.
			u += a.cpu.empty() || b.cpu.empty() ? fmt(" %zu B —;", p.length)
							    : fmt(" %zu B %.2f;", p.length, median(a.cpu) / median(b.cpu));
		}
		u.back() = '\n';
	}
	u += "\nUser plus system time of the relaying process alone (cat, dd, the logger; tovrin's supervisor, "
	     "without its child), read from /proc/PID/schedstat of the ended process before it is reaped; "
	     "for supervisord the growth of its CPU time during the transfer.\n";
	print(u);

	// The plot file has tabs between its columns, one row for each relay and one column for each
	// length, in MB/s. A relay without a good run gets 0, which keeps the number of columns the
	// same in each row.
	if (!cfg.plot_data.empty()) {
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


} // namespace bench
