/* Supervision in the foreground (-F): the process that was started is the supervisor, in its
 * caller's session; relay, restart, SIGHUP and stop there; Ctrl-C on a real terminal; the first
 * process of a PID namespace; a real s6-supervise; the examples' unit and run script. */
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

class Foreground : public binary_test<::testing::Test> {};

/* The text before the first NUL of the command line: what a process title shows. */
std::string shown_title(pid_t pid)
{
	std::string cmdline = proc_cmdline(pid);
	// When there is no NUL, find gives npos and the whole text is kept.
	return cmdline.substr(0, cmdline.find('\0'));
}

// The fields begin with the process state, so index 0 is the letter. A process with no fields to
// read counts as no zombie.
bool is_zombie(pid_t pid)
{
	std::vector<std::string> fields = proc_stat_fields(pid);
	return !fields.empty() && fields[0] == "Z";
}

std::vector<pid_t> zombies_among(const std::vector<pid_t> &pids)
{
	std::vector<pid_t> out;
	for (pid_t pid : pids)
		if (is_zombie(pid))
			out.push_back(pid);
	return out;
}

// Used in failure messages: pids 12 and 34 give "[12 34]".
std::string joined(const std::vector<pid_t> &pids)
{
	std::ostringstream text;
	text << "[";
	for (size_t i = 0; i < pids.size(); i++)
		text << (i == 0 ? "" : " ") << pids[i];
	text << "]";
	return text.str();
}

} // namespace

/* ---- The process that was started is the supervisor ---- */

TEST_F(Foreground, TheStartedProcessSupervisesInItsCallersSessionAndEndsWithItsStatus)
{
	// The command waits for the file go to appear, which keeps it alive while the test looks at
	// the running processes.
	std::string spid = dir / "s.pid", cpid = dir / "c.pid", go = dir / "go";
	process p = spawn({"-F", "-P", spid, "-p", cpid, "-t", "fg", "--", "sh", "-c",
			   "echo out; echo err >&2; " + await(go) + "echo last; exit 0"});
	// Once the child's pid file is filled, both processes exist and can be compared.
	std::optional<pid_t> child = wait_pidfile(cpid);
	ASSERT_TRUE(child.has_value()) << p.err();
	EXPECT_EQ(read_pidfile(spid), p.pid) << "the supervisor pid file names another process";
	EXPECT_TRUE(alive(p.pid)) << "the process that was started did not stay";
	EXPECT_EQ(proc_ppid(p.pid), getpid());
	EXPECT_EQ(proc_sid(p.pid), getsid(0)) << "the supervisor left its caller's session";
	EXPECT_EQ(getpgid(p.pid), getpgrp()) << "the supervisor left its caller's process group";
	EXPECT_EQ(proc_ppid(*child), p.pid);
	// A supervisor that had detached itself would appear here under another pid than the one
	// spawned.
	EXPECT_EQ(adopted(), std::vector<pid_t>{p.pid}) << "a process other than the supervisor was left to the caller";
	// With child 1234 the title is "fg[1234]", accepted with or without "tovrin: " before it. It
	// is polled for, since it need not be in place as soon as the pid file is.
	std::string title = "fg[" + std::to_string(*child) + "]";
	EXPECT_TRUE(wait_until([&] { return shown_title(p.pid) == title || shown_title(p.pid) == "tovrin: " + title; }))
		<< "title shown: " << shown_title(p.pid);
	EXPECT_TRUE(wait_until([&] { return p.out() == "out\nerr\n"; })) << p.out();

	// Opening the gate lets the command finish. Its exit 0 still gives 1 from the supervisor,
	// because -e was not given.
	touch(go);
	outcome end = wait(p);
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1);
	EXPECT_EQ(end.out, "out\nerr\nlast\n");
	EXPECT_EQ(end.err, "");
	EXPECT_FALSE(exists(spid));
	EXPECT_FALSE(exists(cpid));
}

/* The caller sees the supervisor's own status: 1, or under -e the command's. */
struct status_case {
	// One run: the options go in between the fixed ones and "--", and command is handed to sh -c.
	std::string name;
	std::vector<std::string> options;
	std::string command;
	int status;
};

// gtest finds this overload through the type's namespace and then shows the row's name instead of
// its raw bytes.
void PrintTo(const status_case &c, std::ostream *os)
{
	*os << c.name;
}

class ForegroundStatus : public binary_test<::testing::TestWithParam<status_case>> {};

TEST_P(ForegroundStatus, IsTheCallers)
{
	const status_case &c = GetParam();
	std::string spid = dir / "s.pid";
	// The command must come after "--", so the row's options are joined on before it.
	outcome end = run(concat(concat({"-F", "-P", spid}, c.options), {"--", "sh", "-c", c.command}));
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, c.status);
	EXPECT_EQ(end.err, "");
	EXPECT_FALSE(exists(spid));
}

// Without -e both exit 0 and exit 7 end in 1. With -e the status passes through, and a command
// killed by a signal gives 128 plus its number: for SIGKILL, 128 + 9 = 137.
INSTANTIATE_TEST_SUITE_P(Foreground, ForegroundStatus,
			 ::testing::Values(status_case{"CommandSucceeds", {}, "exit 0", 1},
					   status_case{"CommandFails", {}, "exit 7", 1},
					   status_case{"CommandSucceedsUnderExitStatus", {"-e"}, "exit 0", 0},
					   status_case{"CommandFailsUnderExitStatus", {"-e"}, "exit 7", 7},
					   status_case{"CommandKilledUnderExitStatus", {"-e"}, "kill -KILL $$", 128 + SIGKILL}),
			 by_name());

TEST_F(Foreground, StreamsLeftOutOfTheMaskAreTheCallersOwn)
{
	// With mask 1 only standard output is relayed. Standard error goes straight to the caller's,
	// whereas the runs without -m have both streams on standard output.
	outcome end = run({"-F", "-m", "1", "--", "sh", "-c", "echo out; echo err >&2"});
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1);
	EXPECT_EQ(end.out, "out\n");
	EXPECT_EQ(end.err, "err\n");
}

TEST_F(Foreground, ChangeDirAndCloseFdsActOnTheSupervisorItself)
{
	/* Pid files named relative to where the supervisor was started, which -c leaves. */
	std::string spid = dir / "s.pid", cpid = dir / "c.pid", go = dir / "go";
	// The relative names s.pid and c.pid resolve in this directory, where the test looks for them.
	spawn_options from_dir;
	from_dir.cwd = dir.path();
	process p = spawn({"-F", "-c", "-f", "-P", "s.pid", "-p", "c.pid", "--", "sh", "-c", "echo lost; " + await(go)},
			  from_dir);
	// Finding the file here shows that its name was resolved against the starting directory and
	// not against "/", where -c moves the supervisor.
	std::optional<pid_t> child = wait_pidfile(cpid);
	ASSERT_TRUE(child.has_value()) << p.err();
	EXPECT_EQ(read_pidfile(spid), p.pid);
	EXPECT_EQ(proc_ppid(*child), p.pid) << "the supervisor is not the process that was started";
	EXPECT_EQ(proc_cwd(p.pid), "/");
	// Standard input, output and error of the supervisor all have to lead to /dev/null under -f.
	for (int fd = 0; fd <= 2; fd++)
		EXPECT_EQ(proc_fd_target(p.pid, fd), "/dev/null") << "descriptor " << fd;
	// The child starts in the directory that the supervisor moved to, so it shows "/" as well.
	EXPECT_EQ(proc_cwd(*child), "/");
	EXPECT_EQ(proc_fd_target(*child, 0), "/dev/null");
	touch(go);
	outcome end = wait(p);
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1);
	EXPECT_EQ(end.out, "") << "with -f the supervisor echoes nothing";
	EXPECT_EQ(end.err, "");
	EXPECT_FALSE(exists(spid));
	EXPECT_FALSE(exists(cpid));
}

/* The start-up's failures are reported as in the background, before anything runs. */
struct startup_case {
	// The two flags choose which obstacle is set up: another supervisor holding the pid file, or
	// an output path that cannot be opened. The message is compared by its beginning only.
	std::string name;
	bool lock_supervisor_pidfile;
	bool output_in_missing_dir;
	int status;
	std::string message_start;
};

void PrintTo(const startup_case &c, std::ostream *os)
{
	*os << c.name;
}

class ForegroundStartup : public binary_test<::testing::TestWithParam<startup_case>> {};

TEST_P(ForegroundStartup, FailsWithTheStatusOfTheBackground)
{
	const startup_case &c = GetParam();
	std::string spid = dir / "s.pid", cpid = dir / "c.pid", marker = dir / "ran";
	// Declared outside the if because its pid is needed again for the expected message further
	// down.
	process holder;
	if (c.lock_supervisor_pidfile) {
		holder = spawn({"-F", "-P", spid, "--", "sleep", "30"});
		// The second start must not come before the holder has its pid file, or it could win the
		// lock itself.
		ASSERT_TRUE(wait_pidfile(spid).has_value()) << holder.err();
	}
	std::vector<std::string> args = {"-F", "-P", spid, "-p", cpid};
	// The directory "missing" is not created, so opening the output file in it fails.
	if (c.output_in_missing_dir)
		args.insert(args.end(), {"-o", dir / "missing/out"});
	outcome end = run(concat(args, {"--", "touch", marker}));
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, c.status);
	// Finding the text at position 0 means that the message begins with it.
	EXPECT_EQ(end.err.rfind(c.message_start, 0), 0u) << end.err;
	// The command would create this file, so its absence shows that the failure came before the
	// command was started.
	EXPECT_FALSE(exists(marker)) << "the command ran";
	EXPECT_FALSE(exists(cpid)) << "the child pid file was left";
	// In the locked case the supervisor pid file belongs to the holder and stays; only in the
	// other case can the test demand that it is gone.
	if (c.lock_supervisor_pidfile)
		EXPECT_EQ(end.err, "tovrin: process already running, pid: " + std::to_string(holder.pid) +
					   " (supervisor pid file " + spid + ")\n");
	else
		EXPECT_FALSE(exists(spid));
}

INSTANTIATE_TEST_SUITE_P(Foreground, ForegroundStartup,
			 ::testing::Values(startup_case{"SupervisorPidfileLocked", true, false, 3,
							"tovrin: process already running, pid: "},
					   startup_case{"OutputFileCannotBeOpened", false, true, 7, "tovrin: open "}),
			 by_name());

/* ---- Restart, SIGHUP and stop in the foreground ---- */

TEST_F(Foreground, RestartsUnderTheSamePidAndStopsOnSigterm)
{
	// Each run adds a line to count and then counts the lines. The first finds 1, fails the test
	// for at least 2 and exits with 3; the second finds 2 and becomes sleep.
	std::string spid = dir / "s.pid", cpid = dir / "c.pid", count = dir / "count";
	/* The first run ends at once; the second stays. */
	process p = spawn({"-F", "-r", "-P", spid, "-p", cpid, "--", "sh", "-c",
			   "echo run >> '" + count + "'; [ \"$(wc -l < '" + count + "')\" -ge 2 ] && exec sleep 30; exit 3"});
	pid_t second = -1;
	// All three conditions are needed to be sure of the second child: two runs recorded, a pid in
	// the file, and that process already turned into sleep. The pid file alone could still name
	// the first child.
	ASSERT_TRUE(wait_until([&] {
		second = read_pidfile(cpid).value_or(-1);
		return read_file(count).value_or("") == "run\nrun\n" && second > 0 && proc_comm(second) == "sleep";
	})) << "runs: " << read_file(count).value_or("(none)") << p.err();
	EXPECT_EQ(read_pidfile(spid), p.pid);
	EXPECT_EQ(proc_ppid(second), p.pid);

	signal_pid(p.pid, SIGTERM);
	outcome end = wait(p);
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1);
	/* The first child's end is told; the second, which the stop ended, is not. */
	EXPECT_EQ(without_end_lines(end.err), "");
	// Exactly one restart is announced, for status 3. A second "child" line would mean that the
	// end caused by the stop was reported too.
	EXPECT_EQ(count_of(end.err, " exited with status 3; restart in 1 s\n"), 1u) << end.err;
	EXPECT_EQ(count_of(end.err, "tovrin: child "), 1u) << end.err;
	EXPECT_TRUE(wait_until([&] { return !alive(second); })) << "the child outlived the stop";
	EXPECT_FALSE(exists(spid));
	EXPECT_FALSE(exists(cpid));
	EXPECT_EQ(read_file(count).value_or(""), "run\nrun\n") << "a child was started after the stop";
}

TEST_F(Foreground, SigtermDuringTheRestartDelayEndsItAtOnce)
{
	std::string spid = dir / "s.pid", count = dir / "count";
	process p = spawn({"-F", "-R", "30", "-P", spid, "--", "sh", "-c", "echo run >> '" + count + "'"});
	// One run recorded and no child left means that the supervisor is inside its 30 s delay.
	ASSERT_TRUE(wait_until([&] { return read_file(count).value_or("") == "run\n" && children_of(p.pid).empty(); }))
		<< p.err();
	// The signal is sent only once the supervisor sits in its wait, so that it is the delay that
	// gets interrupted.
	ASSERT_TRUE(wait_until([&] { return waiting_for_events(p.pid); }));
	signal_pid(p.pid, SIGTERM);
	// The limit of 10 s is well below the 30 s delay, so a supervisor that slept the delay out
	// would time out here.
	outcome end = wait(p, 10s);
	EXPECT_FALSE(end.timed_out) << "the stop waited for the delay";
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1);
	EXPECT_FALSE(exists(spid));
	EXPECT_EQ(read_file(count).value_or(""), "run\n");
}

TEST_F(Foreground, SighupReopensTheOutputFile)
{
	std::string out = dir / "out", cpid = dir / "c.pid", go = dir / "go";
	process p = spawn({"-F", "-H", "-o", out, "-p", cpid, "--", "sh", "-c",
			   "echo before; " + await(go) + "echo after; exec sleep 30"});
	ASSERT_TRUE(wait_pidfile(cpid).has_value()) << p.err();
	ASSERT_TRUE(wait_until([&] { return read_file(out).value_or("") == "before\n"; }));
	// Renaming does not disturb the open descriptor, which goes on writing to the renamed file.
	// New output can reach the old path only if the supervisor opens it again.
	std::filesystem::rename(out, out + ".1");
	signal_pid(p.pid, SIGHUP);
	// The gate is opened after the signal has been taken. Otherwise "after" could be written
	// before the reopening and land in the renamed file.
	ASSERT_TRUE(signal_taken(p.pid, SIGHUP));
	touch(go);
	EXPECT_TRUE(wait_until([&] { return read_file(out).value_or("") == "after\n"; }))
		<< "after SIGHUP: " << read_file(out).value_or("(none)");
	EXPECT_EQ(read_file(out + ".1").value_or(""), "before\n");
	// The command has gone on to a sleep of 30 s, so the supervisor has to be stopped here.
	stop_supervisor(p.pid);
}

/* ---- Ctrl-C on a terminal ---- */

namespace {

/* An interactive bash on a new pseudo-terminal, as a terminal window runs it. */
class terminal_shell {
public:
	// Whenever a step before the fork fails, the constructor returns with pid_ still -1, which
	// ok() reports; the destructor then closes whatever was opened.
	explicit terminal_shell(const std::string &bash)
	{
		// O_NOCTTY keeps the terminal from becoming the test program's own, and O_CLOEXEC keeps
		// the master side out of programs that are executed later.
		master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (master_ == -1 || grantpt(master_) != 0 || unlockpt(master_) != 0)
			return;
		const char *name = ptsname(master_);
		if (name == nullptr)
			return;
		// ptsname may return a static buffer, so the name is copied before anything else can
		// overwrite it.
		std::string slave = name;
		std::string path = std::string("PATH=") + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
		pid_ = fork();
		if (pid_ == 0) {
			// A process must lead a session that has no controlling terminal before TIOCSCTTY can
			// give it one, so this has to come first.
			setsid();
			int fd = open(slave.c_str(), O_RDWR);
			if (fd == -1 || ioctl(fd, TIOCSCTTY, 0) == -1)
				_exit(127);
			for (int std_fd = 0; std_fd <= 2; std_fd++)
				dup2(fd, std_fd);
			// This closes the extra copy of the terminal and the descriptors inherited from the
			// test program, leaving the shell with 0, 1 and 2.
			for (int other = 3; other < 1024; other++)
				close(other);
			// A blocked signal stays blocked and an ignored one stays ignored across exec. Both
			// are reset, or the shell and everything it starts could be deaf to the interrupt
			// character.
			sigset_t none;
			sigemptyset(&none);
			sigprocmask(SIG_SETMASK, &none, nullptr);
			for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
				signal(sig, SIG_DFL);
			// This is the whole environment of the shell: a plain prompt, a terminal without
			// special abilities and the search path.
			const char *env[] = {"PS1=$ ", "TERM=dumb", path.c_str(), nullptr};
			// The argument list of a variadic call must end in a null of pointer type, hence the
			// cast; the environment follows it. The call returns only on failure, which then ends
			// the child with 127.
			execle(bash.c_str(), "bash", "--norc", "--noprofile", "-i", static_cast<char *>(nullptr), env);
			_exit(127);
		}
	}
	~terminal_shell()
	{
		if (pid_ > 0) {
			// An interactive bash ignores SIGTERM, so SIGKILL is used. The wait after it reaps the
			// shell, which would otherwise stay a zombie of the test program.
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		if (master_ >= 0)
			close(master_);
	}
	// A copy would kill the same pid and close the same descriptor a second time.
	terminal_shell(const terminal_shell &) = delete;
	terminal_shell &operator=(const terminal_shell &) = delete;

	bool ok() const { return pid_ > 0; }
	pid_t pid() const { return pid_; }
	const std::string &screen() const { return screen_; }

	// What is written to the master side arrives as if typed, so the byte 0x03 acts as Ctrl-C.
	void type(const std::string &text) { (void)!write(master_, text.data(), text.size()); }

	/* Reads what the terminal shows until text has appeared after the mark, or the limit passes. */
	bool shows(const std::string &text, size_t mark, milliseconds limit = 10s)
	{
		// The deadline is set once, so output that keeps trickling in does not extend it.
		auto deadline = std::chrono::steady_clock::now() + limit;
		// The search covers all the text since mark, so a match split over two reads is still
		// found.
		while (screen_.find(text, mark) == std::string::npos) {
			auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
			if (left.count() <= 0)
				return false;
			struct pollfd readable = {master_, POLLIN, 0};
			// On a timeout or an interrupted poll the loop goes back to the deadline check, which
			// decides whether to give up.
			if (poll(&readable, 1, static_cast<int>(left.count())) <= 0)
				continue;
			char buf[4096];
			ssize_t n = read(master_, buf, sizeof buf);
			// No more can come once the read reports an end or an error, as Linux does when the
			// last user of the terminal has closed it.
			if (n <= 0)
				return false;
			screen_.append(buf, static_cast<size_t>(n));
		}
		return true;
	}

private:
	int master_ = -1;
	pid_t pid_ = -1;
	// Everything read so far, the echo of typed lines included. It grows only inside shows(), so a
	// mark taken from its size covers what had been read by then, not all that the terminal has
	// put out.
	std::string screen_;
};

} // namespace

TEST_F(Foreground, CtrlCInTheShellIsAnOrderlyStop)
{
	std::string bash = find_tool("bash");
	if (bash.empty())
		GTEST_SKIP() << "bash is not installed (Debian package bash)";
	terminal_shell shell(bash);
	ASSERT_TRUE(shell.ok()) << "no pseudo-terminal: " << std::strerror(errno);
	std::string spid = dir / "s.pid", cpid = dir / "c.pid";
	/* With -r an interrupt that were ignored would start the command again. */
	shell.type(std::string("'") + binary() + "' -F -r -P '" + spid + "' -p '" + cpid + "' -- sleep 30\n");
	std::optional<pid_t> child = wait_pidfile(cpid);
	ASSERT_TRUE(child.has_value()) << "terminal:\n" << shell.screen();
	pid_t supervisor = read_pidfile(spid).value_or(-1);
	ASSERT_GT(supervisor, 0);
	EXPECT_EQ(proc_ppid(supervisor), shell.pid());
	std::vector<std::string> stat = proc_stat_fields(supervisor);
	// Guards the indexes below: 2 is the process group, 3 the session and 5 the foreground group
	// of the terminal.
	ASSERT_GT(stat.size(), 5u);
	EXPECT_EQ(stat[3], std::to_string(shell.pid())) << "the supervisor left the terminal's session";
	EXPECT_EQ(stat[5], stat[2]) << "the supervisor is not the terminal's foreground job";

	size_t mark = shell.screen().size();
	// The terminal turns this character into SIGINT for its foreground group, which is the way a
	// user's Ctrl-C arrives.
	shell.type("\x03");
	EXPECT_TRUE(wait_until([&] { return !alive(supervisor) && !alive(*child); }))
		<< "still running: supervisor " << alive(supervisor) << ", child " << alive(*child);
	EXPECT_FALSE(exists(spid)) << "the supervisor pid file was left";
	EXPECT_FALSE(exists(cpid)) << "the child pid file was left";
	// The echo of this typed line contains "status=$?", so "status=1" can come only from the
	// shell's answer.
	shell.type("echo \"status=$?\"\n");
	EXPECT_TRUE(shell.shows("status=1", mark)) << "terminal:\n" << shell.screen();
}

/* The terminal's foreground process group, from a process on it. */
std::string terminal_group(pid_t on_it)
{
	std::vector<std::string> stat = proc_stat_fields(on_it);
	// A process that has gone, or has too few fields, gives an empty string, which matches no
	// group and lets callers keep polling.
	return stat.size() > 5 ? stat[5] : "";
}

/*
 * tovrin -F -g in an interactive shell on a terminal, its command reading a line from it: the
 * command's group holds the terminal while it runs, and gets what is typed.
 */
class GroupOnTerminal : public Foreground {
protected:
	/* Starts it with options and a command that reads "hello" and then runs tail; types the line. */
	void start_reading(const std::string &options, const std::string &tail)
	{
		std::string bash = find_tool("bash");
		if (bash.empty())
			GTEST_SKIP() << "bash is not installed (Debian package bash)";
		shell = std::make_unique<terminal_shell>(bash);
		ASSERT_TRUE(shell->ok()) << "no pseudo-terminal: " << std::strerror(errno);
		// The inner command stands in single quotes, so that the interactive shell leaves $line
		// for sh to expand. For the same reason tail must not contain a single quote.
		shell->type(std::string("'") + binary() + "' -F -g " + options + " -P '" + spid + "' -p '" + cpid +
			    "' -o '" + out + "' -- sh -c 'echo ready; read line; echo \"got:$line\"" + tail + "'\n");
		std::optional<pid_t> first = wait_pidfile(cpid);
		ASSERT_TRUE(first.has_value()) << "terminal:\n" << shell->screen();
		child = *first;
		supervisor = read_pidfile(spid).value_or(-1);
		ASSERT_GT(supervisor, 0);
		ASSERT_TRUE(wait_until([&] { return read_file(out) == "ready\n"; })) << read_file(out).value_or("");
		// Under -g the child leads its own process group, so the group's number is the child's
		// pid. The line is typed only once that group holds the terminal.
		ASSERT_TRUE(wait_until([&] { return terminal_group(supervisor) == std::to_string(child); }))
			<< "the terminal's foreground group is " << terminal_group(supervisor);
		shell->type("hello\n");
		// A background process that reads its terminal is stopped by SIGTTIN. In that case the
		// line would not arrive, and the state in the message would show why.
		ASSERT_TRUE(wait_until([&] { return read_file(out) == "ready\ngot:hello\n"; }))
			<< read_file(out).value_or("") << "; the child is in state " << proc_state(child);
	}

	/* Ctrl-C ends the supervisor in order: no pid file left, status 1 in the shell. */
	void expect_ctrl_c_ends_it()
	{
		size_t mark = shell->screen().size();
		shell->type("\x03");
		EXPECT_TRUE(wait_until([&] { return !alive(supervisor) && !alive(child); }))
			<< "still running: supervisor " << alive(supervisor) << ", child " << alive(child);
		EXPECT_FALSE(exists(spid)) << "the supervisor pid file was left";
		EXPECT_FALSE(exists(cpid)) << "the child pid file was left";
		shell->type("echo \"status=$?\"\n");
		EXPECT_TRUE(shell->shows("status=1", mark)) << "terminal:\n" << shell->screen();
	}

	// Held by pointer because the shell is started only after bash has been found, and a
	// terminal_shell cannot be copied.
	std::unique_ptr<terminal_shell> shell;
	std::string spid = dir / "s.pid", cpid = dir / "c.pid", out = dir / "out";
	pid_t supervisor = -1, child = -1;
};

/*
 * The command reads the terminal instead of being stopped; the interrupt character then reaches the
 * command's group alone, and the supervisor takes it as meant for itself: no restart.
 */
TEST_F(GroupOnTerminal, TheCommandReadsItAndCtrlCStopsInOrder)
{
	// An ASSERT inside a helper ends only the helper; this wrapper makes its failure end the test
	// too.
	ASSERT_NO_FATAL_FAILURE(start_reading("-r", "; exec sleep 30"));
	if (IsSkipped())
		return;
	expect_ctrl_c_ends_it();
}

/* Once the command has ended, the terminal is the supervisor's group's again: Ctrl-C in the pause stops it. */
TEST_F(GroupOnTerminal, ComesBackBetweenChildren)
{
	// With no tail the command ends right after its line. The delay of 60 s then leaves a long
	// pause in which no child holds the terminal.
	ASSERT_NO_FATAL_FAILURE(start_reading("-R 60", ""));
	if (IsSkipped())
		return;
	// The child pid file stays in place between children but is empty, so size 0 marks the pause.
	EXPECT_TRUE(wait_until([&] { return file_size(cpid) == 0; })) << "the child did not end";
	std::string own_group = std::to_string(getpgid(supervisor));
	// The interrupt character goes to whichever group holds the terminal, so it may be typed only
	// after the supervisor's group has it back.
	EXPECT_TRUE(wait_until([&] { return terminal_group(supervisor) == own_group; }))
		<< "the terminal's foreground group is " << terminal_group(supervisor) << ", not " << own_group;
	expect_ctrl_c_ends_it();
}

/* ---- The first process of a PID namespace ---- */

namespace {

// Gives the reason for skipping, or nothing when the namespace tests can run.
std::optional<std::string> pid_namespaces_unavailable()
{
	if (geteuid() != 0)
		return "a new PID namespace needs root";
	std::string unshare = find_tool("unshare");
	if (unshare.empty())
		return "unshare is not installed (Debian package util-linux)";
	// Being root is not always enough, for instance in a container, so a harmless command is tried
	// first.
	outcome probe = wait(spawn_tool({unshare, "--pid", "--fork", "true"}));
	if (!probe.exited || probe.status != 0)
		return "unshare --pid is refused here: " + probe.err;
	return std::nullopt;
}

/* Starts tovrin with args as process 1 of a new PID namespace; its pid outside in *init. */
process spawn_as_init(const std::vector<std::string> &args, pid_t *init)
{
	// A new PID namespace applies to the children of unshare and not to unshare itself, so --fork
	// is needed to make tovrin its process 1. With --kill-child tovrin does not outlive unshare.
	process p = spawn_tool(concat({find_tool("unshare"), "--pid", "--fork", "--kill-child", binary()}, args));
	*init = -1;
	wait_until([&] {
		std::vector<pid_t> children = children_of(p.pid);
		// NSpid lists the pids of a process from the outer namespace inwards, so one ending in a
		// tab and 1, as in 4321 and then 1, is process 1 of the new namespace.
		if (children.size() == 1 && proc_status_field(children[0], "NSpid").ends_with("\t1"))
			*init = children[0];
		return *init > 0;
	});
	// The process returned is unshare, which waits for its child and passes on its exit status.
	// When no process 1 was seen in time, *init is still -1, and callers check that.
	return p;
}

} // namespace

class FirstProcess : public binary_test<::testing::Test> {};

TEST_F(FirstProcess, ReapsEveryOrphanDuringARunBetweenRunsAndInTheRestartDelay)
{
	if (auto why = pid_namespaces_unavailable())
		GTEST_SKIP() << *why;
	/* Each orphan script leaves a process, waiting for its gate, to the namespace's first process. */
	std::vector<std::string> gates = {dir / "during", dir / "with", dir / "delay", dir / "never"};
	std::string leave_orphans;
	for (const std::string &gate : gates) {
		// The script puts a waiting subshell in the background and ends. That leaves the subshell
		// without a parent, and the kernel hands it to process 1.
		std::string body = "(";
		body += await(gate);
		body += "exit 0) &\n";
		write_script(gate + ".sh", body);
		leave_orphans += "sh '" + gate + ".sh'; ";
	}
	// The same path as gates[1], so a single touch ends the command and the second orphan
	// together.
	std::string cpid = dir / "c.pid", end_run = dir / "with";
	pid_t init = -1;
	process p = spawn_as_init({"-F", "-R", "30", "-p", cpid, "--", "sh", "-c",
				   leave_orphans + await(end_run) + "exit 0"},
				  &init);
	ASSERT_GT(init, 0) << "no tovrin as process 1: " << p.err();
	ASSERT_TRUE(wait_pidfile(cpid).has_value()) << p.err();
	/* The command and its four orphans. */
	ASSERT_TRUE(wait_until([&] { return children_of(init).size() == 5; })) << joined(children_of(init));
	// Kept for the end of the test, when all of these must be gone.
	std::vector<pid_t> seen = children_of(init);

	touch(gates[0]);
	// A zombie still counts as a child, so falling from 5 to 4 already needs one to be reaped; the
	// second condition rules out that another is waiting.
	EXPECT_TRUE(wait_until([&] { return children_of(init).size() == 4 && zombies_among(children_of(init)).empty(); }))
		<< "while the command runs: " << joined(children_of(init)) << ", zombies "
		<< joined(zombies_among(children_of(init)));

	/* The command and an orphan end together; the restart delay begins. */
	touch(gates[1]);
	// The command and its orphan leave together, 4 - 2 = 2, so both have to be reaped around the
	// same moment.
	EXPECT_TRUE(wait_until([&] { return children_of(init).size() == 2 && zombies_among(children_of(init)).empty(); }))
		<< "after the run: " << joined(children_of(init)) << ", zombies " << joined(zombies_among(children_of(init)));

	touch(gates[2]);
	// Only the orphan at the closed gate remains. The 30 s delay is running, so no new command is
	// counted.
	EXPECT_TRUE(wait_until([&] { return children_of(init).size() == 1 && zombies_among(children_of(init)).empty(); }))
		<< "in the restart delay: " << joined(children_of(init)) << ", zombies "
		<< joined(zombies_among(children_of(init)));
	EXPECT_TRUE(alive(init));

	/* The last orphan still runs when the supervisor is stopped from outside. */
	signal_pid(init, SIGTERM);
	outcome end = wait(p);
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1) << end.err;
	// When process 1 of a namespace ends, the kernel kills everything still in it, the last orphan
	// included.
	for (pid_t pid : seen)
		EXPECT_FALSE(alive(pid)) << pid << " outlived the namespace";
}

// Linux does not deliver SIGTERM or SIGINT to process 1 of a namespace unless it has a handler for
// them. Both senders are covered: a process inside the namespace, and the test outside it.
struct init_signal_case {
	std::string name;
	int signo;
	bool from_inside;
};

void PrintTo(const init_signal_case &c, std::ostream *os)
{
	*os << c.name;
}

class FirstProcessSignal : public binary_test<::testing::TestWithParam<init_signal_case>> {};

TEST_P(FirstProcessSignal, StopsIt)
{
	const init_signal_case &c = GetParam();
	if (auto why = pid_namespaces_unavailable())
		GTEST_SKIP() << *why;
	std::string spid = dir / "s.pid", cpid = dir / "c.pid", go = dir / "go";
	std::string command = "exec sleep 30";
	// Inside the namespace the supervisor is pid 1, so for SIGTERM the command runs "kill -15 1"
	// once the gate opens, and then sleeps.
	if (c.from_inside)
		command = await(go) + "kill -" + std::to_string(c.signo) + " 1; " + command;
	pid_t init = -1;
	// With -r a supervisor that ended its child but did not stop would start another one, and the
	// wait below would time out.
	process p = spawn_as_init({"-F", "-r", "-P", spid, "-p", cpid, "--", "sh", "-c", command}, &init);
	ASSERT_GT(init, 0) << "no tovrin as process 1: " << p.err();
	ASSERT_TRUE(wait_pidfile(cpid).has_value()) << p.err();
	// The supervisor writes the pid it sees for itself, which is 1, while init holds its pid
	// outside.
	EXPECT_EQ(read_pidfile(spid), 1) << "the supervisor pid file holds the pid inside the namespace";
	if (c.from_inside)
		touch(go);
	else
		signal_pid(init, c.signo);
	outcome end = wait(p);
	EXPECT_FALSE(end.timed_out) << "the signal did not stop it";
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1) << end.err;
	EXPECT_FALSE(exists(spid));
	EXPECT_FALSE(exists(cpid));
}

INSTANTIATE_TEST_SUITE_P(Foreground, FirstProcessSignal,
			 ::testing::Values(init_signal_case{"SigtermFromOutside", SIGTERM, false},
					   init_signal_case{"SigtermFromInside", SIGTERM, true},
					   init_signal_case{"SigintFromOutside", SIGINT, false},
					   init_signal_case{"SigintFromInside", SIGINT, true}),
			 by_name());

/* ---- Service managers that start their services in the foreground ---- */

TEST_F(Foreground, ExampleRunScriptUnderS6SuperviseStaysUpAndStopsOnItsSignal)
{
	std::string supervise = find_tool("s6-supervise"), svc = find_tool("s6-svc"), svstat = find_tool("s6-svstat");
	if (supervise.empty() || svc.empty() || svstat.empty())
		GTEST_SKIP() << "s6-supervise, s6-svc or s6-svstat is not installed (Debian package s6)";
	std::string service = dir / "feeder", feeder = dir / "feeder-command";
	std::filesystem::create_directory(service);
	// exec keeps the pid, so the number printed by the script is also that of the sleep the test
	// looks for.
	write_script(feeder, "echo up $$\nexec sleep 30\n");
	/* The script's last line starts the service; the paths in it are this test's. */
	std::string run = example_text("sv-run");
	// The last line that begins with exec is the one that starts the service; everything before it
	// is kept as it stands.
	size_t last = run.rfind("\nexec ");
	ASSERT_NE(last, std::string::npos) << "the run script does not end in an exec";
	size_t n = 0;
	// Only that last line is changed, and the path must occur in it exactly once. Otherwise the
	// test would start some other program than the one built.
	std::string exec_line = replace_all(run.substr(last), "/usr/local/sbin/tovrin", binary(), &n);
	EXPECT_EQ(n, 1u) << "the tovrin path in the run script";
	exec_line = replace_all(exec_line, "/usr/local/sbin/feeder", feeder, &n);
	EXPECT_EQ(n, 1u) << "the feeder path in the run script";
	write_file(service + "/run", run.substr(0, last) + exec_line);
	// s6-supervise executes the run file directly, so it has to be executable.
	chmod((service + "/run").c_str(), 0755);

	process s6 = spawn_tool({supervise, service});
	pid_t supervisor = -1;
	pid_t child = -1;
	ASSERT_TRUE(wait_until([&] {
		// The run script's exec replaces its shell, so the direct child of s6-supervise is tovrin
		// itself and the feeder is the child of that.
		std::vector<pid_t> under_s6 = children_of(s6.pid);
		if (under_s6.size() != 1)
			return false;
		std::vector<pid_t> under_tovrin = children_of(under_s6[0]);
		if (under_tovrin.size() != 1 || proc_comm(under_tovrin[0]) != "sleep")
			return false;
		supervisor = under_s6[0];
		child = under_tovrin[0];
		return true;
	})) << "s6-supervise: " << s6.err();
	EXPECT_TRUE(wait_until([&] { return s6.out() == "up " + std::to_string(child) + "\n"; }))
		<< "the service's output: " << s6.out();
	outcome status = wait(spawn_tool({svstat, "-o", "up,pid", service}));
	EXPECT_EQ(status.out, "true " + std::to_string(supervisor) + "\n") << "s6-svstat: " << status.err;

	// -d asks for the service to be brought down and not started again, so the supervisor sees the
	// manager's ordinary stop signal.
	outcome down = wait(spawn_tool({svc, "-d", service}));
	EXPECT_TRUE(down.exited && down.status == 0) << down.err;
	EXPECT_TRUE(wait_until([&] { return !alive(supervisor) && !alive(child); }))
		<< "still running: supervisor " << alive(supervisor) << ", child " << alive(child);
	// Polled, since s6-supervise may record the end a little after the processes have gone. "false
	// 1" means down with exit code 1.
	EXPECT_TRUE(wait_until([&] {
		return wait(spawn_tool({svstat, "-o", "up,exitcode", service})).out == "false 1\n";
	})) << "s6-svstat after the stop: " << wait(spawn_tool({svstat, service})).out;
	EXPECT_EQ(s6.err(), "") << "s6-supervise complained";

	// -x lets s6-supervise itself leave once the service is down, so that the wait below can
	// finish.
	outcome exit_supervise = wait(spawn_tool({svc, "-x", service}));
	EXPECT_TRUE(exit_supervise.exited && exit_supervise.status == 0) << exit_supervise.err;
	outcome s6_end = wait(s6);
	EXPECT_TRUE(s6_end.exited) << "s6-supervise did not leave";
}

namespace {

/* The value of the first "key=" line of a unit file, and whether there is one. */
std::optional<std::string> unit_value(const std::string &unit, const std::string &key)
{
	for (const std::string &line : lines_of(unit))
		if (line.rfind(key + "=", 0) == 0)
			return line.substr(key.size() + 1);
	return std::nullopt;
}

} // namespace

TEST_F(Foreground, ExampleUnitStartsTheSupervisorAsItsMainProcess)
{
	std::string unit = example_text("tovrin-foreground.service");
	std::string type = unit_value(unit, "Type").value_or("");
	// For both types systemd takes the process it starts as the main process, which is what -F
	// provides.
	EXPECT_TRUE(type == "exec" || type == "simple") << "Type=" << type;
	EXPECT_FALSE(unit_value(unit, "PIDFile").has_value()) << "the main process needs no pid file";

	/* The service: says it is up, and "reloaded" on every SIGHUP. */
	std::string feeder = dir / "feeder", log = dir / "feeder.log", child_pidfile = dir / "feeder.pid";
	// A trapped signal makes wait return early. The loop waits again as long as the worker lives,
	// or the feeder would end at its first SIGHUP.
	write_script(feeder, "trap 'echo reloaded' HUP\necho up\nsleep 600 &\nworker=$!\n"
			     "while kill -0 $worker 2>/dev/null; do wait $worker; done\n");
	std::string exec_start = unit_value(unit, "ExecStart").value_or("");
	// Quotes, backslashes, variables and % specifiers would need systemd's own parsing, so an
	// ExecStart with any of them stops the test.
	ASSERT_EQ(exec_start.find_first_of("\"'\\$%"), std::string::npos) << "the test splits ExecStart at blanks only";
	for (const auto &[from, to] : std::vector<std::pair<std::string, std::string>>{
		     {"/usr/local/sbin/tovrin", binary()},
		     {"/usr/local/sbin/feeder", feeder},
		     {"/var/log/feeder.log", log},
		     {"/run/feeder.pid", child_pidfile}}) {
		size_t n = 0;
		exec_start = replace_all(exec_start, from, to, &n);
		// A path missing from ExecStart, or present twice, would let the test touch the real
		// system path or run the wrong program.
		EXPECT_EQ(n, 1u) << from << " in ExecStart";
	}

	/* As systemd does for these types: the process it starts is the main process, $MAINPID. */
	process main = spawn_tool(words(exec_start));
	// The feeder sets its trap before it prints "up", so from here on a SIGHUP is caught and does
	// not kill it.
	ASSERT_TRUE(wait_until([&] { return read_file(log).value_or("") == "up\n"; }, 20s)) << main.err();
	EXPECT_TRUE(alive(main.pid)) << "ExecStart's process did not stay";
	std::vector<pid_t> children = children_of(main.pid);
	ASSERT_EQ(children.size(), 1u);
	EXPECT_EQ(read_pidfile(child_pidfile).value_or(-1), children[0]);

	/* ExecReload: SIGHUP to the service itself, by its pid file; the supervisor carries on. */
	std::vector<std::string> reload =
		words(replace_all(unit_value(unit, "ExecReload").value_or(""), "/run/feeder.pid", child_pidfile));
	ASSERT_FALSE(reload.empty());
	// The reload command is an outside program that may not be installed. In that case only this
	// step is left out, and the rest of the test still runs.
	if (exists(reload.front())) {
		outcome reloaded = wait(spawn_tool(reload));
		EXPECT_TRUE(reloaded.exited && reloaded.status == 0) << unit_value(unit, "ExecReload").value_or("") << ": "
								     << reloaded.err;
		EXPECT_TRUE(wait_until([&] { return read_file(log).value_or("") == "up\nreloaded\n"; }, 20s))
			<< "after ExecReload: " << read_file(log).value_or("(none)");
	} else {
		std::printf("%s is not installed (Debian package procps): ExecReload was not run\n", reload.front().c_str());
	}
	pid_t worker = -1;
	EXPECT_TRUE(wait_until([&] {
		// The worker is the feeder's background sleep, a grandchild of the supervisor. Its pid is
		// noted now because the feeder will be gone after the stop.
		std::vector<pid_t> workers = children_of(children[0]);
		worker = workers.size() == 1 ? workers[0] : -1;
		return worker > 0;
	})) << "feeder forked no worker";

	signal_pid(main.pid, SIGTERM);
	outcome end = wait(main, 30s);
	EXPECT_TRUE(end.exited);
	std::vector<std::string> success = words(unit_value(unit, "SuccessExitStatus").value_or(""));
	// The unit must list the supervisor's status after a stop, or systemd would record each
	// ordinary stop as a failure.
	EXPECT_NE(std::find(success.begin(), success.end(), std::to_string(end.status)), success.end())
		<< "status " << end.status << " would count as a failure";
	EXPECT_FALSE(alive(children[0]));
	// The worker is not the supervisor's own child, so its end is polled for and not expected at
	// the moment the supervisor leaves.
	EXPECT_TRUE(wait_until([&] { return !alive(worker); })) << "feeder's worker " << worker << " outlived the stop";
	EXPECT_FALSE(exists(child_pidfile));
}
