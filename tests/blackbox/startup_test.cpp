/* Start-up and end of the built binary: the output file, the detach and its exit status, plain
 * mode, -c and -f, the supervisor's own end, and starts with the standard descriptors closed. */
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

/* Every process below root, depth first. */
std::vector<pid_t> descendants(pid_t root)
{
	std::vector<pid_t> out;
	std::vector<pid_t> todo = {root};
	while (!todo.empty()) {
		pid_t p = todo.back();
		todo.pop_back();
		for (pid_t c : children_of(p)) {
			out.push_back(c);
			todo.push_back(c);
		}
	}
	return out;
}

/* The one descendant of this test whose command name is comm, once there is one. */
pid_t wait_descendant(const std::string &comm)
{
	pid_t found = -1;
	wait_until([&] {
		for (pid_t p : descendants(getpid())) {
			if (alive(p) && proc_comm(p) == comm) {
				found = p;
				return true;
			}
		}
		return false;
	});
	return found;
}

std::vector<std::string> fd_targets(pid_t pid)
{
	std::vector<std::string> out;
	std::error_code ec;
	for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
	     !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
		out.push_back(std::filesystem::read_symlink(it->path(), ec).string());
	return out;
}

bool dir_is_empty(const std::string &path)
{
	std::error_code ec;
	return std::filesystem::is_empty(path, ec) && !ec;
}

class Startup : public binary_test<::testing::Test> {};

TEST_F(Startup, OutputFileThatCannotBeOpenedEndsWithSevenBeforeAnyPidFile)
{
	write_file(dir / "plain", "x");
	ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
	struct row {
		const char *name;
		std::string path;
		int error;
	};
	const row rows[] = {
		{"missing directory", dir / "nodir/out", ENOENT},
		{"a directory", dir / "sub", EISDIR},
		{"below a regular file", dir / "plain/out", ENOTDIR},
		{"name too long", dir / std::string(300, 'n'), ENAMETOOLONG},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		auto o = run({"-p", dir / "c.pid", "-P", dir / "s.pid", "-S", "-o", r.path, "--", "true"});
		ASSERT_TRUE(o.exited);
		EXPECT_EQ(o.status, 7);
		EXPECT_EQ(o.err, "tovrin: open " + r.path + ": " + std::strerror(r.error) + "\n");
		EXPECT_EQ(o.out, "");
		EXPECT_FALSE(exists(dir / "c.pid"));
		EXPECT_FALSE(exists(dir / "s.pid"));
		EXPECT_TRUE(adopted().empty()) << "nothing may stay behind";
	}
}

/* Only what takes appended text is an output file: a regular file, a FIFO or a character device. */
TEST_F(Startup, OutputFileIsARegularFileAFifoOrACharacterDevice)
{
	const std::string fifo = dir / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	for (const std::string &path : {dir / "regular", fifo, std::string("/dev/null")}) {
		SCOPED_TRACE(path);
		auto o = run({"-o", path, "-P", dir / "s.pid", "--", "echo", "taken"});
		ASSERT_TRUE(o.exited);
		EXPECT_EQ(o.status, 0) << o.err;
		for (pid_t p : adopted())
			EXPECT_EQ(wait_pid(p).status, 1);
	}
	EXPECT_EQ(read_file(dir / "regular").value_or(""), "taken\n");
	char got[16] = {};
	EXPECT_EQ(read(reader, got, sizeof got), 6);
	EXPECT_EQ(std::string(got), "taken\n");
	close(reader);

	if (geteuid() != 0) {
		GTEST_SKIP() << "making a block device needs root";
	}
	const std::string block = dir / "block";
	ASSERT_EQ(mknod(block.c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
	auto o = run({"-o", block, "-P", dir / "s.pid", "--", "echo", "refused"});
	ASSERT_TRUE(o.exited);
	EXPECT_EQ(o.status, 7);
	EXPECT_EQ(o.err, "tovrin: open " + block + ": " + std::strerror(EINVAL) + "\n");
	EXPECT_FALSE(exists(dir / "s.pid"));
	EXPECT_TRUE(adopted().empty()) << "nothing may stay behind";
}

TEST_F(Startup, OutputFileIsCreatedWithModeSixHundredAndAppended)
{
	write_file(dir / "kept", "earlier\n");
	mode_t saved = ::umask(0);
	auto o = run({"-o", dir / "new", "--", "echo", "fresh"});
	::umask(saved);
	ASSERT_TRUE(o.exited);
	EXPECT_EQ(o.status, 0);
	auto o2 = run({"-o", dir / "kept", "--", "echo", "later"});
	ASSERT_TRUE(o2.exited);
	EXPECT_EQ(o2.status, 0);
	for (pid_t p : adopted())
		EXPECT_EQ(wait_pid(p).status, 1);
	struct stat st {};
	ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(read_file(dir / "new").value_or(""), "fresh\n");
	EXPECT_EQ(read_file(dir / "kept").value_or(""), "earlier\nlater\n");
}

/* The caller is back with 0 while the command still runs: it does not wait for the command. */
TEST_F(Startup, CallerReturnsZeroWhileTheCommandRuns)
{
	struct row {
		const char *name;
		std::vector<std::string> options;
	};
	const row rows[] = {
		{"plain", {}},
		{"supervised", {"-P", dir / "s.pid"}},
		{"supervised with both pid files and output file", {"-p", dir / "c.pid", "-P", dir / "s.pid", "-o", dir / "out"}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		auto o = run(concat(r.options, {"--", "sleep", "30"}));
		ASSERT_FALSE(o.timed_out) << "the caller waited for the command";
		ASSERT_TRUE(o.exited);
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.err, "");
		pid_t command = wait_descendant("sleep");
		EXPECT_GT(command, 0) << "the command is not running";
		reap_everything();
	}
}

/*
 * The caller waits until the command runs: a command that cannot be run fails the start. The
 * caller prints the message and exits 1; the supervisor does not restart and leaves no pid file.
 */
TEST_F(Startup, CallerFailsWhenTheCommandCannotRun)
{
	const std::string missing = dir / "no-such-command";
	struct row {
		const char *name;
		std::vector<std::string> options;
		std::vector<std::string> pidfiles;
		bool restart;
	};
	const row rows[] = {
		{"plain", {}, {}, false},
		{"supervised", {"-P", dir / "s.pid"}, {dir / "s.pid"}, false},
		{"supervised with child pid file", {"-p", dir / "c.pid", "-P", dir / "s.pid"}, {dir / "c.pid", dir / "s.pid"}, false},
		{"supervised with restart", {"-r", "-P", dir / "s.pid"}, {dir / "s.pid"}, true},
		{"supervised with -f", {"-f", "-P", dir / "s.pid"}, {dir / "s.pid"}, false},
		{"plain with -f", {"-f"}, {}, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		process p = spawn(concat(r.options, {"--", missing}));
		auto o = wait(p);
		ASSERT_TRUE(o.exited);
		EXPECT_EQ(o.status, 1);
		EXPECT_EQ(o.err, "tovrin: " + missing + ": " + std::strerror(ENOENT) + "\n");
		EXPECT_EQ(o.out, "");
		for (const std::string &f : r.pidfiles)
			EXPECT_FALSE(exists(f)) << f;
		/* What detached has ended, or ends at once, with 1: no restart with -r either. */
		for (pid_t left : adopted()) {
			auto end = wait_pid(left, 5s);
			EXPECT_TRUE(end.exited && end.status == 1) << (r.restart ? "restarted" : "still running");
		}
	}
}

/* Without a supervising option nothing of the program stays: the command is the detached process. */
TEST_F(Startup, PlainModeBecomesTheCommandInANewSession)
{
	spawn_options opts;
	opts.cwd = dir.path();
	auto o = run({"--", "sleep", "30"}, opts);
	ASSERT_TRUE(o.exited);
	EXPECT_EQ(o.status, 0);
	pid_t command = wait_descendant("sleep");
	ASSERT_GT(command, 0);
	EXPECT_EQ(proc_ppid(command), getpid()) << "the command should be the detached process itself";
	EXPECT_EQ(adopted(), std::vector<pid_t>{command}) << "nothing else may stay behind";
	EXPECT_EQ(proc_sid(command), command) << "not the leader of a new session";
	EXPECT_NE(proc_sid(command), getsid(0));
	EXPECT_TRUE(proc_cmdline(command) == std::string("sleep\0" "30\0", 9)) << proc_cmdline(command);
	std::vector<std::string> fds = fd_targets(command);
	EXPECT_EQ(fds.size(), 3u) << "only the standard streams may be open";
	for (const std::string &t : fds)
		EXPECT_EQ(t.find("socket:"), std::string::npos) << "a connection was left open: " << t;
	EXPECT_TRUE(dir_is_empty(dir.path())) << "plain mode created a file";
	/* Restored for the command: SIGHUP and SIGTERM are not ignored. */
	const unsigned long long ignored = std::stoull(proc_status_field(command, "SigIgn"), nullptr, 16);
	EXPECT_EQ(ignored & (1ULL << (SIGHUP - 1)), 0u) << "SIGHUP still ignored";
	EXPECT_EQ(ignored & (1ULL << (SIGTERM - 1)), 0u) << "SIGTERM still ignored";
}

/* -c moves to "/", -f points the standard streams at /dev/null; in plain and supervised mode. */
TEST_F(Startup, ChangeDirAndCloseFds)
{
	struct row {
		const char *name;
		std::vector<std::string> options;
		bool supervised;
		bool to_root;
		bool to_null;
	};
	const row rows[] = {
		{"plain", {}, false, false, false},
		{"plain -c", {"-c"}, false, true, false},
		{"plain -f", {"-f"}, false, false, true},
		{"plain -c -f", {"-c", "-f"}, false, true, true},
		{"plain long forms", {"--change-dir", "--close-fds"}, false, true, true},
		{"supervised", {"-P", dir / "s.pid"}, true, false, false},
		{"supervised -c", {"-c", "-P", dir / "s.pid"}, true, true, false},
		{"supervised -f", {"-f", "-P", dir / "s.pid"}, true, false, true},
		{"supervised -c -f", {"-c", "-f", "-P", dir / "s.pid"}, true, true, true},
	};
	scratch_dir start;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		spawn_options opts;
		opts.cwd = start.path();
		process p = spawn(concat(r.options, {"--", "sleep", "30"}), opts);
		auto o = wait(p);
		ASSERT_TRUE(o.exited);
		ASSERT_EQ(o.status, 0);
		pid_t command = wait_descendant("sleep");
		ASSERT_GT(command, 0);
		const std::string cwd = r.to_root ? "/" : start.path();
		EXPECT_EQ(proc_cwd(command), cwd);
		/* Whoever holds the caller's streams: the command in plain mode, the supervisor otherwise. */
		pid_t holder = command;
		if (r.supervised) {
			auto supervisor = read_pidfile(dir / "s.pid");
			ASSERT_TRUE(supervisor.has_value());
			holder = *supervisor;
			EXPECT_EQ(proc_cwd(holder), cwd);
			/* The command's input is the supervisor's. */
			EXPECT_EQ(proc_fd_target(command, 0), "/dev/null");
		}
		EXPECT_EQ(proc_fd_target(holder, 0), "/dev/null");
		EXPECT_EQ(proc_fd_target(holder, 1), r.to_null ? "/dev/null" : p.out_path);
		EXPECT_EQ(proc_fd_target(holder, 2), r.to_null ? "/dev/null" : p.err_path);
		reap_everything();
	}
}

/*
 * -f passes on nothing but the three standard streams: a descriptor the
 * caller left open reaches neither the supervisor nor the command. Without
 * -f it reaches both, as a service manager's listening sockets must.
 */
TEST_F(Startup, CloseFdsClosesEveryOtherDescriptorTheCallerLeftOpen)
{
	struct row {
		const char *name;
		std::vector<std::string> options;
		bool supervised;
		bool kept;
	};
	const row rows[] = {
		{"plain -f", {"-f"}, false, false},
		{"supervised -f", {"-f", "-P", dir / "s.pid", "-o", dir / "o.log"}, true, false},
		{"supervised --close-fds with both pid files", {"--close-fds", "-P", dir / "s.pid", "-p", dir / "c.pid"}, true, false},
		{"foreground -f", {"-F", "-f", "-P", dir / "s.pid"}, true, false},
		{"plain", {}, false, true},
		{"supervised", {"-P", dir / "s.pid", "-o", dir / "o.log"}, true, true},
	};
	const std::string leak = dir / "leak";
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::string line = "exec 7>'" + leak + "' 9<'" + leak + "'; exec '" + std::string(binary()) + "'";
		for (const std::string &word : concat(r.options, {"--", "sleep", "30"}))
			line += " '" + word + "'";
		line += " </dev/null >'" + (dir / "out") + "' 2>'" + (dir / "err") + "'";
		bool foreground = !r.options.empty() && r.options[0] == "-F";
		if (foreground)
			line += " &";
		ASSERT_EQ(shell(line), 0) << read_file(dir / "err").value_or("");
		pid_t command = wait_descendant("sleep");
		ASSERT_GT(command, 0);
		std::vector<pid_t> holders = {command};
		if (r.supervised) {
			auto supervisor = wait_pidfile(dir / "s.pid");
			ASSERT_TRUE(supervisor.has_value());
			holders.push_back(*supervisor);
		}
		for (pid_t holder : holders) {
			std::vector<std::string> targets = fd_targets(holder);
			size_t leaked = static_cast<size_t>(std::count(targets.begin(), targets.end(), leak));
			EXPECT_EQ(leaked, r.kept ? 2u : 0u) << (holder == command ? "the command" : "the supervisor");
			if (r.kept) {
				EXPECT_EQ(proc_fd_target(holder, 7), leak);
				EXPECT_EQ(proc_fd_target(holder, 9), leak);
			}
		}
		reap_everything();
		remove_tree(dir / "s.pid");
		remove_tree(dir / "c.pid");
	}
}

/*
 * A supervisor that never writes to its standard output lets go of the
 * caller's, so that whoever reads it (x=$(tovrin ...)) sees its end when the
 * caller returns: where the output goes to a file or the log and the
 * command's standard output goes to the pipe. Where the supervisor writes
 * there, or the command was to inherit it, it is kept.
 */
TEST_F(Startup, StandardOutputNobodyWritesIsLetGoOf)
{
	struct row {
		const char *name;
		std::vector<std::string> options;
		bool let_go;
	};
	const row rows[] = {
		{"output file", {"-o", dir / "o.log"}, true},
		{"output file and restart", {"-o", dir / "o.log", "-r"}, true},
		{"standard output is where the output goes", {}, false},
		{"the command's standard output is not captured", {"-o", dir / "o.log", "-m", "2"}, false},
		/* The command's standard error is the caller's; its standard output goes to the pipe. */
		{"the command's standard error is not captured", {"-o", dir / "o.log", "-m", "1"}, true},
		{"only standard output captured, to the system log", {"-S", "-m", "1"}, true},
		/* Written through the output file, and opened again by that name on SIGHUP. */
		{"the output file is standard output by name", {"-H", "-o", "/dev/stdout"}, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		int ends[2];
		ASSERT_EQ(pipe(ends), 0);
		fcntl(ends[0], F_SETFD, FD_CLOEXEC);
		std::string line = "exec '" + std::string(binary()) + "' -P '" + (dir / "s.pid") + "'";
		for (const std::string &word : concat(r.options, {"--", "sleep", "30"}))
			line += " '" + word + "'";
		line += " </dev/null >&" + std::to_string(ends[1]) + " " + std::to_string(ends[1]) + ">&- 2>'" +
			(dir / "err") + "'";
		int status = shell(line);
		close(ends[1]);
		ASSERT_EQ(status, 0) << read_file(dir / "err").value_or("");
		auto supervisor = read_pidfile(dir / "s.pid");
		ASSERT_TRUE(supervisor.has_value());
		/* The caller has returned: the supervisor made its choice before its first child ran. */
		bool at_end = false;
		fcntl(ends[0], F_SETFL, O_NONBLOCK);
		auto seen_end = [&] {
			char byte = 0;
			at_end = read(ends[0], &byte, 1) == 0;
			return at_end;
		};
		if (r.let_go) {
			EXPECT_TRUE(wait_until(seen_end, 10s)) << "the reader of standard output waits for the service";
			EXPECT_EQ(proc_fd_target(*supervisor, 1), "/dev/null");
		} else {
			EXPECT_FALSE(seen_end());
			EXPECT_EQ(proc_fd_target(*supervisor, 1).rfind("pipe:", 0), 0u) << proc_fd_target(*supervisor, 1);
		}
		EXPECT_TRUE(alive(*supervisor));
		close(ends[0]);
		stop_supervisor(*supervisor);
		reap_everything();
	}
}

/* Whatever ends the supervisor, its status is 1 and its pid files are gone. */
TEST_F(Startup, SupervisorEndsWithStatusOneAndRemovesItsPidFiles)
{
	struct row {
		const char *name;
		std::vector<std::string> options;
		std::string tail;  /* what the command does once released */
		bool sigterm;      /* stop the supervisor instead of releasing the command */
	};
	const row rows[] = {
		{"command exits 0", {}, "exit 0", false},
		{"command exits 3", {}, "exit 3", false},
		{"command killed", {}, "kill -KILL $$", false},
		{"command prints and exits", {"-o", dir / "out", "-S"}, "echo bye; exit 0", false},
		{"SIGTERM to the supervisor", {}, "exit 0", true},
		{"SIGTERM with restart", {"-r"}, "exit 0", true},
		{"SIGTERM with -c and -f", {"-c", "-f"}, "exit 0", true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		const std::string gate = dir / "go";
		std::remove(gate.c_str());
		auto o = run(concat(concat(r.options, {"-p", dir / "c.pid", "-P", dir / "s.pid", "--"}), gated(gate, r.tail)));
		ASSERT_TRUE(o.exited);
		ASSERT_EQ(o.status, 0);
		auto supervisor = read_pidfile(dir / "s.pid");
		auto child = read_pidfile(dir / "c.pid");
		ASSERT_TRUE(supervisor.has_value());
		ASSERT_TRUE(child.has_value());
		EXPECT_EQ(proc_ppid(*child), *supervisor);
		if (r.sigterm)
			kill(*supervisor, SIGTERM);
		else
			write_file(gate, "");
		auto end = wait_pid(*supervisor);
		EXPECT_FALSE(end.timed_out);
		EXPECT_TRUE(end.exited);
		EXPECT_EQ(end.status, 1);
		EXPECT_FALSE(exists(dir / "s.pid"));
		EXPECT_FALSE(exists(dir / "c.pid"));
		reap_everything();
	}
}

/* A relative output file names a file in the directory tovrin was started in, also after -c, also on reopen. */
TEST_F(Startup, RelativeOutputFileUnderChangeDirIsInTheStartingDirectory)
{
	const std::string name = "tovrin-startup-" + std::to_string(getpid()) + ".out";
	ASSERT_FALSE(exists("/" + name));
	const std::string gate = dir / "go";
	spawn_options opts;
	opts.cwd = dir.path();
	auto o = run(concat({"-c", "-H", "-o", name, "-P", dir / "s.pid", "--"}, gated(gate, "echo two")),
		     opts);
	ASSERT_TRUE(o.exited);
	ASSERT_EQ(o.status, 0);
	auto supervisor = read_pidfile(dir / "s.pid");
	ASSERT_TRUE(supervisor.has_value());
	EXPECT_EQ(proc_cwd(*supervisor), "/");
	EXPECT_TRUE(exists(dir / name)) << "not created in the starting directory";
	EXPECT_FALSE(exists("/" + name));

	/* Rotated away and reopened on SIGHUP: the new file is again in the starting directory. */
	ASSERT_EQ(std::rename((dir / name).c_str(), (dir / (name + ".1")).c_str()), 0);
	kill(*supervisor, SIGHUP);
	EXPECT_TRUE(wait_until([&] { return exists(dir / name) || exists("/" + name); }));
	EXPECT_FALSE(exists("/" + name));
	write_file(gate, "");
	auto end = wait_pid(*supervisor);
	EXPECT_EQ(end.status, 1);
	EXPECT_EQ(read_file(dir / name).value_or(""), "two\n");
	EXPECT_EQ(read_file(dir / (name + ".1")).value_or(""), "");
	if (exists("/" + name))
		std::remove(("/" + name).c_str());
}

/* Started with some or all of descriptors 0 to 2 closed, the output file still receives everything. */
TEST_F(Startup, ClosedStandardDescriptorsStillWriteTheOutputFile)
{
	struct row {
		const char *name;
		bool in, out, err;
		std::vector<std::string> options;
	};
	const row rows[] = {
		{"0, 1 and 2 closed", true, true, true, {}},
		{"0, 1 and 2 closed with -f", true, true, true, {"-f"}},
		{"0, 1 and 2 closed with -c -f and a child pid file", true, true, true, {"-c", "-f", "-p", dir / "c.pid"}},
		{"1 and 2 closed", false, true, true, {}},
		{"0 closed", true, false, false, {}},
		{"2 closed", false, false, true, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::remove((dir / "out").c_str());
		spawn_options opts;
		opts.close_stdin = r.in;
		opts.close_stdout = r.out;
		opts.close_stderr = r.err;
		auto o = run(concat(r.options, {"-o", dir / "out", "-P", dir / "s.pid", "--", "sh", "-c",
						"echo hello; echo oops >&2; echo bye"}),
			     opts);
		ASSERT_TRUE(o.exited);
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.err, "");
		for (pid_t p : adopted()) {
			auto end = wait_pid(p);
			EXPECT_TRUE(end.exited);
			EXPECT_EQ(end.status, 1);
		}
		EXPECT_EQ(read_file(dir / "out").value_or("(missing)"), "hello\noops\nbye\n");
		EXPECT_FALSE(exists(dir / "s.pid"));
		EXPECT_FALSE(exists(dir / "c.pid"));
	}
}

} // namespace
