/* The supervisor against what it inherits and what its child does: ignored SIGCHLD or SIGPIPE, a lost reader,
 * a flooding child, a non-blocking output, an unreadable start directory, a detach that fails after its fork. */
#include "harness.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace harness;

namespace {

/* Whether pid has sig set to SIG_IGN. */
bool ignores(pid_t pid, int sig)
{
	return proc_signal_set(pid, "SigIgn", sig);
}

bool is_regular(const std::string &path)
{
	struct stat st {};
	return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

/*
 * How the program is started. The harness's spawn gives it default signal
 * settings and its own standard output; these tests need what a parent may
 * leave behind: ignored signals, a pipe (perhaps non-blocking) as standard
 * output, another user, another mount namespace.
 */
struct launch_options {
	int stdout_fd = -1;                 /* -1: a capture file */
	std::string cwd;                    /* empty: the test's */
	std::function<void()> prepare;      /* in the child, before the exec; no allocation */
};

struct launched {
	pid_t pid = -1;
	std::string err_path;
	std::string err() const { return read_file(err_path).value_or(""); }
};

launched launch(const scratch_dir &dir, const std::vector<std::string> &args, const launch_options &options = {})
{
	static int counter = 0;
	counter++;
	launched l;
	l.err_path = dir / ("launch-" + std::to_string(counter) + ".err");
	std::string out_path = dir / ("launch-" + std::to_string(counter) + ".out");

	std::vector<std::string> argv_strings = concat({binary()}, args);
	std::vector<char *> argv = argv_pointers(argv_strings);

	std::fflush(nullptr);
	pid_t pid = fork();
	if (pid == -1) {
		ADD_FAILURE() << "fork failed";
		return l;
	}
	if (pid == 0) {
		int in = open("/dev/null", O_RDONLY);
		if (in == -1 || dup2(in, STDIN_FILENO) == -1)
			child_fail("stdin");
		int out = options.stdout_fd;
		if (out == -1)
			out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
		if (out == -1 || dup2(out, STDOUT_FILENO) == -1)
			child_fail("stdout");
		int err = open(l.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
		if (err == -1 || dup2(err, STDERR_FILENO) == -1)
			child_fail("stderr");
		for (int fd = 3; fd < 1024; fd++)
			close(fd);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		signal(SIGPIPE, SIG_DFL);
		signal(SIGCHLD, SIG_DFL);
		if (options.prepare)
			options.prepare();
		if (!options.cwd.empty() && chdir(options.cwd.c_str()) == -1)
			child_fail("chdir");
		execv(argv[0], argv.data());
		child_fail("execv");
	}
	l.pid = pid;
	return l;
}

/*
 * A consumer slower than the writers: takes a few KiB, then pauses. The
 * pause is the point (a slow sink), not a wait for anything.
 */
class slow_reader {
public:
	explicit slow_reader(int fd) : fd_(fd), thread_([this] { run(); }) {}
	~slow_reader()
	{
		stop_ = true;
		thread_.join();
		close(fd_);
	}
	slow_reader(const slow_reader &) = delete;
	slow_reader &operator=(const slow_reader &) = delete;
	size_t total() const { return total_; }

private:
	void run()
	{
		std::vector<char> buf(4096);
		while (!stop_) {
			struct pollfd p = {fd_, POLLIN, 0};
			if (poll(&p, 1, 50) > 0) {
				ssize_t n = read(fd_, buf.data(), buf.size());
				if (n > 0)
					total_ += static_cast<size_t>(n);
			}
			std::this_thread::sleep_for(2ms);
		}
	}

	int fd_;
	std::atomic<bool> stop_{false};
	std::atomic<size_t> total_{0};
	std::thread thread_;
};

class Hardening : public ::testing::Test {
protected:
	void TearDown() override
	{
		for (pid_t pid : recorded)
			signal_pid(pid, SIGKILL);
		reap_everything();
		user.reset();
	}

	std::string supervisor_pidfile() const { return dir / "s.pid"; }
	std::string child_pidfile() const { return dir / "c.pid"; }
	std::string content(const std::string &name) const { return read_file(dir / name).value_or(""); }

	/* Starts tovrin with both pid files, waits for the caller; the supervisor's and the child's pids. */
	std::pair<pid_t, pid_t> start(const std::vector<std::string> &args, const launch_options &options = {})
	{
		launched caller = launch(dir, concat({"-P", supervisor_pidfile(), "-p", child_pidfile()}, args), options);
		outcome end = wait_pid(caller.pid);
		if (!end.exited || end.status != 0) {
			ADD_FAILURE() << "caller ended with " << end.status << ", stderr: " << caller.err();
			return {-1, -1};
		}
		pid_t supervisor = read_pidfile(supervisor_pidfile()).value_or(-1);
		pid_t child = read_pidfile(child_pidfile()).value_or(-1);
		if (supervisor <= 0 || child <= 0)
			ADD_FAILURE() << "pid files not written";
		if (supervisor > 0)
			recorded.push_back(supervisor);
		return {supervisor, child};
	}

	/* The normal end: status 1 and no pid files left. */
	void expect_normal_end(pid_t supervisor, milliseconds limit = 10s)
	{
		harness::expect_normal_end(supervisor, {supervisor_pidfile(), child_pidfile()}, limit);
	}

	/* A user called name, made for the test (a few tries) and removed after it; its account, or
	 * null when it could not be made. */
	const struct passwd *make_user(const std::string &name)
	{
		for (int attempt = 0; attempt < 3 && !(user && user->ok()); attempt++)
			user = std::make_unique<temporary_user>(name, "/bin/sh");
		if (!(user && user->ok()))
			return nullptr;
		return getpwnam(user->name().c_str());
	}

	/* Pids a test started outside the harness (background writers), killed at the end. */
	std::vector<pid_t> recorded;
	scratch_dir dir;
	std::unique_ptr<temporary_user> user;
};

} // namespace

/* ---- Started with SIGCHLD ignored ---- */

enum class child_end { by_itself, sigterm, restart };

struct sigchld_case {
	const char *name;
	child_end end;
};

void PrintTo(const sigchld_case &c, std::ostream *os)
{
	*os << c.name;
}

class IgnoredSigchld : public Hardening, public ::testing::WithParamInterface<sigchld_case> {};

/*
 * A parent that ignores SIGCHLD passes that on through exec; the kernel would
 * then collect the child unseen. The supervisor must still see every end.
 */
TEST_P(IgnoredSigchld, TheChildsEndIsSeen)
{
	const sigchld_case &c = GetParam();
	launch_options ignoring;
	ignoring.prepare = [] { signal(SIGCHLD, SIG_IGN); };
	std::string runs = dir / "runs", go = dir / "go";

	pid_t supervisor = -1, child = -1;
	switch (c.end) {
	case child_end::by_itself:
		/* The child waits for the go, so that the pid files can be read before it ends. */
		std::tie(supervisor, child) = start({"-o", dir / "out", "sh", "-c", "echo hi; " + await(go)}, ignoring);
		ASSERT_GT(supervisor, 0);
		touch(go);
		expect_normal_end(supervisor);
		EXPECT_EQ(content("out"), "hi\n");
		break;
	case child_end::sigterm:
		std::tie(supervisor, child) = start({"-o", dir / "out", "sleep", "30"}, ignoring);
		ASSERT_GT(supervisor, 0);
		ASSERT_TRUE(wait_until([&] { return proc_comm(child) == "sleep"; }));
		kill(supervisor, SIGTERM);
		expect_normal_end(supervisor);
		EXPECT_FALSE(alive(child));
		break;
	case child_end::restart:
		std::tie(supervisor, child) =
			start({"-r", "-o", dir / "out", "sh", "-c", "echo run >> '" + runs + "'; " + await(go)}, ignoring);
		ASSERT_GT(supervisor, 0);
		touch(go);
		EXPECT_TRUE(wait_until([&] { return content("runs").rfind("run\nrun\n", 0) == 0; }))
			<< "not started again; runs: " << content("runs");
		kill(supervisor, SIGTERM);
		expect_normal_end(supervisor);
		break;
	}
}

INSTANTIATE_TEST_SUITE_P(Ends, IgnoredSigchld,
			 ::testing::Values(sigchld_case{"ByItself", child_end::by_itself},
					   sigchld_case{"StoppedBySigterm", child_end::sigterm},
					   sigchld_case{"Restarted", child_end::restart}),
			 by_name());

/* ---- What the command gets ---- */

enum class command_run { plain, supervised, after_restart };

struct disposition_case {
	const char *name;
	command_run run;
	bool sigchld_ignored;
	bool sigpipe_ignored;
};

void PrintTo(const disposition_case &c, std::ostream *os)
{
	*os << c.name;
}

class CommandDispositions : public Hardening, public ::testing::WithParamInterface<disposition_case> {};

/*
 * The supervisor needs SIGCHLD at default and SIGPIPE ignored for itself; the
 * command gets both as the program was started with.
 */
TEST_P(CommandDispositions, AreThoseTheProgramWasStartedWith)
{
	const disposition_case &c = GetParam();
	launch_options options;
	bool chld = c.sigchld_ignored, pipe = c.sigpipe_ignored;
	options.prepare = [chld, pipe] {
		if (chld)
			signal(SIGCHLD, SIG_IGN);
		if (pipe)
			signal(SIGPIPE, SIG_IGN);
	};

	pid_t command = -1;
	switch (c.run) {
	case command_run::plain: {
		launched caller = launch(dir, {"sleep", "31"}, options);
		outcome end = wait_pid(caller.pid);
		ASSERT_TRUE(end.exited && end.status == 0) << caller.err();
		ASSERT_TRUE(wait_until([&] {
			for (pid_t pid : adopted())
				if (proc_comm(pid) == "sleep")
					command = pid;
			return command > 0;
		})) << "the detached command never became sleep";
		break;
	}
	case command_run::supervised:
		command = start({"sleep", "30"}, options).second;
		ASSERT_GT(command, 0);
		ASSERT_TRUE(wait_until([&] { return proc_comm(command) == "sleep"; }));
		break;
	case command_run::after_restart: {
		/* Straight into the command: a shell in between would set SIGCHLD its own way. */
		pid_t first = start({"-r", "sleep", "30"}, options).second;
		ASSERT_GT(first, 0);
		ASSERT_TRUE(wait_until([&] { return proc_comm(first) == "sleep"; }));
		kill(first, SIGKILL);
		ASSERT_TRUE(wait_until([&] {
			command = read_pidfile(child_pidfile()).value_or(-1);
			return command > 0 && command != first && proc_comm(command) == "sleep";
		})) << "no second child";
		break;
	}
	}
	EXPECT_EQ(ignores(command, SIGCHLD), c.sigchld_ignored);
	EXPECT_EQ(ignores(command, SIGPIPE), c.sigpipe_ignored);
	EXPECT_FALSE(ignores(command, SIGHUP));
	EXPECT_FALSE(ignores(command, SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(
	Starts, CommandDispositions,
	::testing::Values(disposition_case{"PlainDefaults", command_run::plain, false, false},
			  disposition_case{"PlainBothIgnored", command_run::plain, true, true},
			  disposition_case{"SupervisedDefaults", command_run::supervised, false, false},
			  disposition_case{"SupervisedSigchldIgnored", command_run::supervised, true, false},
			  disposition_case{"SupervisedSigpipeIgnored", command_run::supervised, false, true},
			  disposition_case{"SupervisedBothIgnored", command_run::supervised, true, true},
			  disposition_case{"RestartedDefaults", command_run::after_restart, false, false},
			  disposition_case{"RestartedSigchldIgnored", command_run::after_restart, true, false}),
	by_name());

/* ---- The reader of standard output goes away ---- */

struct lost_reader_case {
	const char *name;
	bool read_first_line;   /* the reader takes the first line before it goes */
};

void PrintTo(const lost_reader_case &c, std::ostream *os)
{
	*os << c.name;
}

class LostReader : public Hardening, public ::testing::WithParamInterface<lost_reader_case> {};

/*
 * `tovrin -P pid cmd | head -1`: once the reader is gone, echoing fails; the
 * supervisor must not die of it, and must still end normally.
 */
TEST_P(LostReader, SupervisorSurvivesAndEndsNormally)
{
	const lost_reader_case &c = GetParam();
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	launch_options options;
	options.stdout_fd = p[1];
	/* More than a pipe can hold: when "written" exists, the supervisor has echoed most of it. */
	std::string script = "echo first; " + await(dir / "go") + "yes b | head -c 300000; : > '" + dir / "written" +
			     "'; " + await(dir / "end") + "echo last";
	auto [supervisor, child] = start({"sh", "-c", script}, options);
	close(p[1]);
	ASSERT_GT(supervisor, 0);

	if (c.read_first_line) {
		std::string got;
		ASSERT_TRUE(wait_until([&] {
			struct pollfd pf = {p[0], POLLIN, 0};
			char buf[64];
			if (poll(&pf, 1, 0) > 0) {
				ssize_t n = read(p[0], buf, sizeof buf);
				if (n > 0)
					got.append(buf, static_cast<size_t>(n));
			}
			return got == "first\n";
		})) << "got: " << got;
	}
	close(p[0]);
	touch(dir / "go");
	ASSERT_TRUE(wait_until([&] { return exists(dir / "written"); }, 30s));
	EXPECT_TRUE(alive(supervisor)) << "the supervisor died writing to a pipe without a reader";
	EXPECT_TRUE(exists(supervisor_pidfile()));
	EXPECT_TRUE(alive(child));

	touch(dir / "end");
	expect_normal_end(supervisor);
}

INSTANTIATE_TEST_SUITE_P(When, LostReader,
			 ::testing::Values(lost_reader_case{"AfterTheFirstLine", true},
					   lost_reader_case{"BeforeAnyOutput", false}),
			 by_name());

/* ---- A child that writes without pause ---- */

enum class sink { file, slow_stdout, slow_fifo };

struct flood_case {
	const char *name;
	sink where;
};

void PrintTo(const flood_case &c, std::ostream *os)
{
	*os << c.name;
}

class Flood : public Hardening, public ::testing::WithParamInterface<flood_case> {
protected:
	/* The child and a process it leaves behind both keep the pipe full. */
	std::vector<std::string> flooding_command()
	{
		return {"sh", "-c", "yes X & echo $! > '" + dir / "bg.pid" + "'; exec yes Y"};
	}

	/* Sets up the sink; the options in front of the command, and how much it has taken so far. */
	std::vector<std::string> prepare_sink(sink where, launch_options &options, const std::vector<std::string> &extra)
	{
		std::string out = dir / "flood.log";
		switch (where) {
		case sink::file:
			taken = [out] { return file_size(out); };
			return concat(extra, {"-o", out});
		case sink::slow_stdout: {
			int p[2];
			if (pipe2(p, O_CLOEXEC) != 0)
				return {};
			options.stdout_fd = p[1];
			write_end = p[1];
			reader = std::make_unique<slow_reader>(p[0]);
			taken = [this] { return static_cast<long long>(reader->total()); };
			return extra;
		}
		case sink::slow_fifo: {
			if (mkfifo(out.c_str(), 0600) != 0)
				return {};
			int fd = open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
			if (fd == -1)
				return {};
			reader = std::make_unique<slow_reader>(fd);
			taken = [this] { return static_cast<long long>(reader->total()); };
			return concat(extra, {"-o", out});
		}
		}
		return {};
	}

	/* Starts the flood and waits until it is well under way. */
	std::pair<pid_t, pid_t> start_flood(const std::vector<std::string> &extra)
	{
		launch_options options;
		std::vector<std::string> args = prepare_sink(GetParam().where, options, extra);
		auto pids = start(concat(args, flooding_command()), options);
		if (write_end != -1)
			close(write_end);
		auto bg = wait_pidfile(dir / "bg.pid");
		if (bg)
			recorded.push_back(*bg);
		else
			ADD_FAILURE() << "the background writer's pid was not recorded";
		if (!wait_until([&] { return taken() >= 256 * 1024; }, 20s))
			ADD_FAILURE() << "the flood did not get going";
		return pids;
	}

	void TearDown() override
	{
		Hardening::TearDown();
		reader.reset();
	}

	std::function<long long()> taken;
	std::unique_ptr<slow_reader> reader;
	int write_end = -1;
};

TEST_P(Flood, SigtermIsActedOn)
{
	auto [supervisor, child] = start_flood({});
	ASSERT_GT(supervisor, 0);
	kill(supervisor, SIGTERM);
	/* The limit only keeps a stuck supervisor from hanging the test. */
	expect_normal_end(supervisor, 10s);
	EXPECT_TRUE(wait_until([&] { return !alive(child); }));
}

INSTANTIATE_TEST_SUITE_P(Sinks, Flood,
			 ::testing::Values(flood_case{"File", sink::file}, flood_case{"SlowStdout", sink::slow_stdout},
					   flood_case{"SlowFifo", sink::slow_fifo}),
			 by_name());

class FloodReopen : public Flood {};

TEST_P(FloodReopen, SighupReopensTheFile)
{
	auto [supervisor, child] = start_flood({"-H"});
	ASSERT_GT(supervisor, 0);
	ASSERT_EQ(std::rename((dir / "flood.log").c_str(), (dir / "flood.1").c_str()), 0);
	kill(supervisor, SIGHUP);
	EXPECT_TRUE(wait_until([&] { return is_regular(dir / "flood.log"); }, 10s))
		<< "the output file was not reopened while the child kept writing";
	kill(supervisor, SIGTERM);
	expect_normal_end(supervisor, 10s);
}

INSTANTIATE_TEST_SUITE_P(Sinks, FloodReopen,
			 ::testing::Values(flood_case{"File", sink::file}, flood_case{"SlowFifo", sink::slow_fifo}),
			 by_name());

/* ---- A non-blocking standard output ---- */

struct nonblocking_case {
	const char *name;
	std::string script;
	std::string expected;
};

void PrintTo(const nonblocking_case &c, std::ostream *os)
{
	*os << c.name;
}

std::string numbered_lines()
{
	std::string s;
	char line[16];
	for (int i = 1; i <= 50000; i++) {
		std::snprintf(line, sizeof line, "%05d\n", i);
		s += line;
	}
	return s;
}

char letter(int i)
{
	return static_cast<char>('a' + i % 26);
}

/* Lines longer than the relay's buffer, each of its own letter. */
std::string long_lines()
{
	std::string s;
	for (int i = 0; i < 60; i++)
		s += std::string(5000, letter(i)) + "\n";
	return s;
}

std::string long_lines_script()
{
	std::string letters;
	for (int i = 0; i < 60; i++)
		letters += std::string(" ") + letter(i);
	return "for c in" + letters + "; do head -c 5000 /dev/zero | tr '\\0' $c; echo; done";
}

class NonBlockingStdout : public Hardening, public ::testing::WithParamInterface<nonblocking_case> {};

/*
 * Whoever started the program may have left O_NONBLOCK on the open file
 * that is its standard output; the echo still hands over every byte.
 */
TEST_P(NonBlockingStdout, EveryByteArrivesInOrder)
{
	const nonblocking_case &c = GetParam();
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	ASSERT_EQ(fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK), 0);
	launch_options options;
	options.stdout_fd = p[1];
	/* The command waits until the pid files are read: it may end long before the echo does. */
	auto [supervisor, child] = start({"sh", "-c", await(dir / "go") + c.script}, options);
	close(p[1]);
	ASSERT_GT(supervisor, 0);
	touch(dir / "go");

	/* A slow reader, so that the pipe fills up; end of file once the supervisor is gone. */
	std::string got;
	bool at_end = false;
	std::vector<char> buf(4096);
	EXPECT_TRUE(wait_until(
		[&] {
			struct pollfd pf = {p[0], POLLIN, 0};
			if (poll(&pf, 1, 0) > 0) {
				ssize_t n = read(p[0], buf.data(), buf.size());
				if (n > 0)
					got.append(buf.data(), static_cast<size_t>(n));
				else if (n == 0)
					at_end = true;
			}
			std::this_thread::sleep_for(3ms);
			return at_end;
		},
		60s));
	close(p[0]);
	EXPECT_EQ(got.size(), c.expected.size());
	EXPECT_TRUE(got == c.expected) << "output differs from the child's";
	expect_normal_end(supervisor);
}

INSTANTIATE_TEST_SUITE_P(
	Outputs, NonBlockingStdout,
	::testing::Values(nonblocking_case{"ShortLines", "seq -w 1 50000", numbered_lines()},
			  nonblocking_case{"LongLines", long_lines_script(), long_lines()},
			  nonblocking_case{"NoFinalNewline", "seq -w 1 50000; printf tail",
					   numbered_lines() + "tail"}),
	by_name());

/* ---- -c with a relative output file in a directory that cannot be read ---- */

struct start_dir_case {
	const char *name;
	mode_t mode;
	bool owned_by_user;
	const char *user;   /* one per row: rows may run side by side */
};

void PrintTo(const start_dir_case &c, std::ostream *os)
{
	*os << c.name;
}

class UnreadableStartDir : public Hardening, public ::testing::WithParamInterface<start_dir_case> {};

/*
 * The program leaves its start directory under -c; a relative output file
 * must still be reopened there on SIGHUP, even where the directory may be
 * written and searched but not read.
 */
TEST_P(UnreadableStartDir, SighupReopensTheFileThere)
{
	const start_dir_case &c = GetParam();
	if (geteuid() != 0) {
		GTEST_SKIP() << "switching users needs root";
	}
	const struct passwd *pw = make_user(c.user);
	ASSERT_NE(pw, nullptr) << "could not create the test user";
	uid_t uid = pw->pw_uid;
	gid_t gid = pw->pw_gid;

	std::string start_dir = dir / "start";
	ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
	ASSERT_EQ(mkdir(start_dir.c_str(), 0700), 0);
	if (c.owned_by_user) {
		ASSERT_EQ(chown(start_dir.c_str(), uid, gid), 0);
	}
	ASSERT_EQ(chmod(start_dir.c_str(), c.mode), 0);
	bool root_had_it = exists("/rel.log");

	launch_options as_user;
	as_user.cwd = start_dir;
	as_user.prepare = [uid, gid] {
		if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
			child_fail("switching to the test user");
	};
	std::string go = start_dir + "/go", end = start_dir + "/end";
	std::string script = "echo one; " + await(go) + "echo two; " + await(end);
	launched caller = launch(dir, {"-c", "-H", "-o", "rel.log", "-P", "s.pid", "sh", "-c", script}, as_user);
	outcome caller_end = wait_pid(caller.pid);
	ASSERT_TRUE(caller_end.exited && caller_end.status == 0) << caller.err();
	pid_t supervisor = read_pidfile(start_dir + "/s.pid").value_or(-1);
	ASSERT_GT(supervisor, 0);
	recorded.push_back(supervisor);

	ASSERT_TRUE(wait_until([&] { return read_file(start_dir + "/rel.log") == "one\n"; }));
	ASSERT_EQ(std::rename((start_dir + "/rel.log").c_str(), (start_dir + "/rotated.log").c_str()), 0);
	kill(supervisor, SIGHUP);
	ASSERT_TRUE(signal_taken(supervisor, SIGHUP));
	touch(go);
	EXPECT_TRUE(wait_until([&] { return read_file(start_dir + "/rel.log") == "two\n"; }))
		<< "rel.log: " << read_file(start_dir + "/rel.log").value_or("(none)");
	EXPECT_EQ(read_file(start_dir + "/rotated.log"), "one\n");
	EXPECT_FALSE(contains(caller.err(), "open:")) << caller.err();
	if (!root_had_it) {
		EXPECT_FALSE(exists("/rel.log")) << "reopened in / instead of the start directory";
	}

	touch(end);
	outcome sup_end = wait_pid(supervisor);
	EXPECT_TRUE(sup_end.exited && sup_end.status == 1);
	EXPECT_FALSE(exists(start_dir + "/s.pid"));
}

INSTANTIATE_TEST_SUITE_P(Modes, UnreadableStartDir,
			 ::testing::Values(start_dir_case{"Readable", 0700, true, "tvh8rd"},
					   start_dir_case{"WriteSearchOnly", 0333, true, "tvh8ws"},
					   start_dir_case{"OwnerWriteSearchOthersSearch", 0311, true, "tvh8wsos"},
					   start_dir_case{"OthersWriteSearchOnly", 0703, false, "tvh8ows"}),
			 by_name());

/* ---- A detach that fails after its fork ---- */

struct late_detach_case {
	const char *name;
	std::vector<std::string> pidfiles;
};

void PrintTo(const late_detach_case &c, std::ostream *os)
{
	*os << c.name;
}

class LateDetachFailure : public Hardening, public ::testing::WithParamInterface<late_detach_case> {};

/*
 * The host's detach forks first and only then redirects to /dev/null; where
 * /dev/null is not a device that second step fails, after the middle process
 * has gone. The caller of a supervised start must still learn of it.
 */
TEST_P(LateDetachFailure, IsReportedToTheCaller)
{
	const late_detach_case &c = GetParam();
	if (auto reason = namespaces_unavailable()) {
		GTEST_SKIP() << *reason;
	}
	std::string fake = dir / "fake-null";
	touch(fake);
	const char *fake_path = fake.c_str();
	launch_options broken_null;
	broken_null.prepare = [fake_path] {
		if (unshare(CLONE_NEWNS) != 0)
			child_fail("unshare");
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			child_fail("mount private");
		if (mount(fake_path, "/dev/null", nullptr, MS_BIND, nullptr) != 0)
			child_fail("bind /dev/null");
	};
	std::vector<std::string> args{"-f"};
	for (const std::string &name : c.pidfiles)
		args.push_back(name == "-P" || name == "-p" ? name : dir / name);
	args.push_back("true");

	launched caller = launch(dir, args, broken_null);
	outcome end = wait_pid(caller.pid);
	ASSERT_FALSE(end.timed_out);
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1) << "stderr: " << caller.err();
	EXPECT_TRUE(wait_until([&] { return contains(caller.err(), "tovrin: daemon: "); })) << caller.err();
	EXPECT_TRUE(wait_until([&] { return !exists(dir / "s.pid") && !exists(dir / "c.pid"); }))
		<< "pid files left behind";
}

INSTANTIATE_TEST_SUITE_P(PidFiles, LateDetachFailure,
			 ::testing::Values(late_detach_case{"Supervisor", {"-P", "s.pid"}},
					   late_detach_case{"Both", {"-P", "s.pid", "-p", "c.pid"}}),
			 by_name());

/* ---- The output file's place taken by a link of the command's user ---- */

/* What the file that pid has open under a name starting with path holds, read through the descriptor. */
std::string content_of_open_file(pid_t pid, const std::string &path)
{
	for (int fd = 0; fd < 64; fd++) {
		if (proc_fd_target(pid, fd).rfind(path, 0) == 0)
			return read_file("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).value_or("");
	}
	return "(not open)";
}

class PlantedLink : public Hardening {};

/*
 * The supervisor runs as root, the command as a user who owns the log's
 * directory. The user puts a link to a root-only file in the log's place: the
 * reopen on SIGHUP must not follow it, nor a later start; a link of root's
 * own is followed as before.
 */
TEST_F(PlantedLink, IsFollowedNeitherOnReopenNorAtStart)
{
	if (geteuid() != 0) {
		GTEST_SKIP() << "switching users needs root";
	}
	const struct passwd *pw = make_user("tvh9link");
	ASSERT_NE(pw, nullptr) << "could not create the test user";

	ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
	const std::string logs = dir / "logs";
	ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
	ASSERT_EQ(chown(logs.c_str(), pw->pw_uid, pw->pw_gid), 0);
	const std::string secret = dir / "secret";
	write_file(secret, "root only\n");
	ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
	const std::string log = logs + "/app.log";
	const std::string planted = logs + "/planted", hup_done = logs + "/hup-done", end = logs + "/end";
	const std::string script = "echo one; " + await(logs + "/go") + "rm -f '" + log + "'; ln -s '" + secret + "' '" +
				   log + "'; touch '" + planted + "'; " + await(hup_done) + "echo two; " + await(end);
	launched caller = launch(dir, {"-u", user->name(), "-H", "-o", log, "-P", supervisor_pidfile(), "--", "sh", "-c", script});
	outcome caller_end = wait_pid(caller.pid);
	ASSERT_TRUE(caller_end.exited && caller_end.status == 0) << caller.err();
	pid_t supervisor = read_pidfile(supervisor_pidfile()).value_or(-1);
	ASSERT_GT(supervisor, 0);
	recorded.push_back(supervisor);

	ASSERT_TRUE(wait_until([&] { return read_file(log) == "one\n"; }));
	touch(logs + "/go");
	ASSERT_TRUE(wait_until([&] { return exists(planted); }));
	kill(supervisor, SIGHUP);
	ASSERT_TRUE(signal_taken(supervisor, SIGHUP));
	const std::string refused = "tovrin: open " + log + ": " + std::string(std::strerror(ELOOP)) + "\n";
	EXPECT_TRUE(wait_until([&] { return caller.err() == refused; })) << caller.err();
	touch(hup_done);
	/* The old file stays in use and gets "two"; it is no longer in the directory. */
	EXPECT_TRUE(wait_until([&] { return content_of_open_file(supervisor, log) == "one\ntwo\n"; }))
		<< content_of_open_file(supervisor, log);
	EXPECT_EQ(read_file(secret), "root only\n") << "the supervisor wrote through the user's link";

	touch(end);
	expect_normal_end(supervisor);
	EXPECT_EQ(read_file(secret), "root only\n");

	/* The next start meets the link and refuses it before anything runs. */
	outcome again = run({"-o", log, "-P", supervisor_pidfile(), "--", "echo", "three"});
	ASSERT_TRUE(again.exited);
	EXPECT_EQ(again.status, 7);
	EXPECT_EQ(again.err, refused);
	EXPECT_FALSE(exists(supervisor_pidfile()));
	EXPECT_EQ(read_file(secret), "root only\n");

	/* A link of root's own still leads to its file. */
	ASSERT_EQ(unlink(log.c_str()), 0);
	const std::string kept = dir / "kept.log";
	ASSERT_EQ(symlink(kept.c_str(), log.c_str()), 0);
	outcome admin = run({"-o", log, "-P", supervisor_pidfile(), "--", "echo", "four"});
	ASSERT_TRUE(admin.exited);
	EXPECT_EQ(admin.status, 0) << admin.err;
	for (pid_t p : adopted())
		EXPECT_EQ(wait_pid(p).status, 1);
	EXPECT_EQ(read_file(kept), "four\n");
}

/* ---- The out-of-memory shield ---- */

struct oom_case {
	const char *name;
	bool as_user;
	const char *user;
};

void PrintTo(const oom_case &c, std::ostream *os)
{
	*os << c.name;
}

class OomShield : public Hardening, public ::testing::WithParamInterface<oom_case> {};

int oom_score_adj(pid_t pid)
{
	return std::stoi(read_file("/proc/" + std::to_string(pid) + "/oom_score_adj").value_or("9999"));
}

/*
 * The supervisor goes as low as the kernel lets a process started like it go
 * (all the way with the privilege, else down to the floor that the kernel
 * keeps for it), silently; the command starts with the score the program was
 * started with.
 */
TEST_P(OomShield, SupervisorAsLowAsAllowedCommandAsStarted)
{
	const oom_case &c = GetParam();
	if (!exists("/proc/self/oom_score_adj")) {
		GTEST_SKIP() << "no out-of-memory score on this host";
	}
	std::string as;
	if (c.as_user) {
		if (geteuid() != 0) {
			GTEST_SKIP() << "switching users needs root";
		}
		const struct passwd *pw = make_user(c.user);
		ASSERT_NE(pw, nullptr) << "could not create the test user";
		ASSERT_EQ(chown(dir.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
		as = "setpriv --reuid=" + std::to_string(pw->pw_uid) + " --regid=" + std::to_string(pw->pw_gid) +
		     " --clear-groups ";
	}
	/* Whoever starts the program sets its score first: as root, that also sets the user's floor. */
	const std::string start = "echo 250 > /proc/self/oom_score_adj && exec " + as;
	spawn_options options;
	options.via_binary = false;
	outcome started_end = run({"/bin/sh", "-c", start + "'" + std::string(binary()) + "' -P '" + supervisor_pidfile() +
						   "' -p '" + child_pidfile() + "' -- sleep 30"},
				  options);
	ASSERT_TRUE(started_end.exited);
	ASSERT_EQ(started_end.status, 0) << started_end.err;
	EXPECT_EQ(started_end.err, "") << "the shield is asked for silently";
	pid_t supervisor = read_pidfile(supervisor_pidfile()).value_or(-1);
	pid_t child = read_pidfile(child_pidfile()).value_or(-1);
	ASSERT_GT(supervisor, 0);
	ASSERT_GT(child, 0);
	recorded.push_back(supervisor);

	const int shield = oom_score_adj(supervisor);
	EXPECT_LE(shield, 250);
	EXPECT_EQ(oom_score_adj(child), 250) << "the command did not get the score the program started with";
	/* Nothing started the same way can go lower. */
	if (shield > -1000) {
		outcome probe = run({"/bin/sh", "-c", start + "sh -c 'echo " + std::to_string(shield - 1) +
						  " > /proc/self/oom_score_adj' 2>/dev/null"},
				    options);
		ASSERT_TRUE(probe.exited);
		EXPECT_NE(probe.status, 0) << "a process started the same way could go down to " << shield - 1;
	}
	stop_supervisor(supervisor);
}

INSTANTIATE_TEST_SUITE_P(Starts, OomShield,
			 ::testing::Values(oom_case{"AsStarted", false, ""}, oom_case{"AsAnotherUser", true, "tvh9oom"}),
			 by_name());
