/* Pid files of the built binary: their content when the caller returns, their locks against a
 * second instance (also one started at the same moment), paths that cannot be used, and removal. */
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

/* The refusal for a held file: the holder's pid and which of the two files is held. */
std::string already_running(pid_t pid, const std::string &which, const std::string &path)
{
	return "tovrin: process already running, pid: " + std::to_string(pid) + " (" + which + " pid file " + path + ")\n";
}

class Pidfile : public binary_test<::testing::Test> {};

/* A start on a file another program holds. */
struct held_row {
	const char *name;
	std::vector<std::string> options;
	const char *which;
	std::string own;  /* a pid file of the refused start that must be gone again */
};

/* The held file as the child and as the supervisor pid file, beside a file of the start's own; then extra. */
std::vector<held_row> held_rows(const scratch_dir &dir, const std::string &held, const held_row &extra)
{
	return {{"as child pid file", {"-p", held, "-P", dir / "s.pid"}, "child", dir / "s.pid"},
		{"as supervisor pid file", {"-p", dir / "c.pid", "-P", held}, "supervisor", dir / "c.pid"},
		extra};
}

/* The start is refused at once naming the holder, leaves the held file as it was and nothing of its own. */
void expect_refused(const held_row &r, const std::string &held, pid_t holder, const std::string &content)
{
	auto o = run(concat(r.options, {"--", "true"}));
	EXPECT_TRUE(o.exited) << "the start waited for the lock";
	EXPECT_EQ(o.status, 3);
	EXPECT_EQ(o.err, already_running(holder, r.which, held));
	EXPECT_EQ(read_file(held).value_or("(missing)"), content);
	if (!r.own.empty()) {
		EXPECT_FALSE(exists(r.own));
	}
}

/* The moment the caller returns, the files hold the live supervisor and its first child. */
TEST_F(Pidfile, PidFilesHoldTheirPidsWhenTheCallerReturns)
{
	struct row {
		const char *name;
		bool child_file;
	};
	const row rows[] = {{"both pid files", true}, {"supervisor pid file only", false}};
	const int starts = 100;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		for (int i = 0; i < starts; i++) {
			SCOPED_TRACE("start " + std::to_string(i));
			std::vector<std::string> options = {"-P", dir / "s.pid"};
			if (r.child_file)
				options = concat(options, {"-p", dir / "c.pid"});
			auto o = run(concat(options, {"--", "sleep", "30"}));
			ASSERT_TRUE(o.exited);
			ASSERT_EQ(o.status, 0) << o.err;
			/* No waiting here: the files must already be complete. */
			auto supervisor = read_pidfile(dir / "s.pid");
			ASSERT_TRUE(supervisor.has_value()) << "supervisor pid file: " << read_file(dir / "s.pid").value_or("(missing)");
			ASSERT_TRUE(alive(*supervisor));
			ASSERT_EQ(proc_ppid(*supervisor), getpid()) << "not the detached supervisor";
			if (r.child_file) {
				auto child = read_pidfile(dir / "c.pid");
				ASSERT_TRUE(child.has_value()) << "child pid file: " << read_file(dir / "c.pid").value_or("(missing)");
				ASSERT_TRUE(alive(*child));
				ASSERT_EQ(proc_ppid(*child), *supervisor) << "not the supervisor's child";
			}
			stop_supervisor(*supervisor);
			ASSERT_FALSE(exists(dir / "s.pid"));
			ASSERT_FALSE(exists(dir / "c.pid"));
			reap_everything();
		}
	}
}

/* Whatever was in the file before, afterwards it holds exactly the new pid; a new file has mode 0600. */
TEST_F(Pidfile, ContentReplacesWhatWasThere)
{
	struct row {
		const char *name;
		std::optional<std::string> before;
	};
	const row rows[] = {
		{"no file", std::nullopt},
		{"empty file", ""},
		{"stale longer pid", "1234567890123\n"},
		{"garbage longer than any pid", "this is not a pid file at all, and it is long\n"},
		{"pid of a process that is gone", "999999\n"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::remove((dir / "c.pid").c_str());
		std::remove((dir / "s.pid").c_str());
		if (r.before) {
			write_file(dir / "c.pid", *r.before);
			write_file(dir / "s.pid", *r.before);
		}
		mode_t saved = ::umask(0);
		auto o = run({"-p", dir / "c.pid", "-P", dir / "s.pid", "--", "sleep", "30"});
		::umask(saved);
		ASSERT_TRUE(o.exited);
		ASSERT_EQ(o.status, 0) << o.err;
		auto supervisor = read_pidfile(dir / "s.pid");
		auto child = read_pidfile(dir / "c.pid");
		ASSERT_TRUE(supervisor.has_value());
		ASSERT_TRUE(child.has_value());
		EXPECT_EQ(read_file(dir / "s.pid").value_or(""), std::to_string(*supervisor) + "\n");
		EXPECT_EQ(read_file(dir / "c.pid").value_or(""), std::to_string(*child) + "\n");
		EXPECT_EQ(proc_ppid(*child), *supervisor);
		if (!r.before) {
			for (const char *name : {"s.pid", "c.pid"}) {
				struct stat st {};
				ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
				EXPECT_TRUE(S_ISREG(st.st_mode));
				EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
			}
		}
		stop_supervisor(*supervisor);
		EXPECT_FALSE(exists(dir / "s.pid"));
		EXPECT_FALSE(exists(dir / "c.pid"));
		reap_everything();
	}
}

/*
 * A second instance on a pid file that a running one holds: status 3, the message names the holder
 * (the child for a child pid file, the supervisor for a supervisor pid file), the pid file it created
 * itself is gone again, and the running instance keeps its files untouched.
 */
TEST_F(Pidfile, SecondInstanceOnALockedPidFileIsRefused)
{
	enum holder_kind { CHILD, SUPERVISOR };
	struct row {
		const char *name;
		std::vector<std::string> first;   /* pid file options; names relative to the scratch dir */
		std::vector<std::string> second;
		holder_kind holder;
		std::vector<std::string> absent;  /* files of the second that must not be left */
	};
	const row rows[] = {
		{"same child pid file", {"-p", "c"}, {"-p", "c"}, CHILD, {}},
		{"same supervisor pid file", {"-P", "s"}, {"-P", "s"}, SUPERVISOR, {}},
		{"same both", {"-p", "c", "-P", "s"}, {"-p", "c", "-P", "s"}, CHILD, {}},
		{"child locked, own supervisor file not opened", {"-p", "c", "-P", "s"}, {"-p", "c", "-P", "s2"}, CHILD, {"s2"}},
		{"supervisor locked, own child file removed again", {"-P", "s"}, {"-p", "c2", "-P", "s"}, SUPERVISOR, {"c2"}},
		{"supervisor locked, both given to the first", {"-p", "c", "-P", "s"}, {"-p", "c2", "-P", "s"}, SUPERVISOR, {"c2"}},
		{"long forms", {"--child-pidfile", "c", "--supervisor-pidfile", "s"}, {"--child-pidfile=c2", "--supervisor-pidfile=s"}, SUPERVISOR, {"c2"}},
	};
	auto paths = [&](const std::vector<std::string> &options) {
		std::vector<std::string> out;
		for (size_t i = 0; i < options.size(); i++) {
			const std::string &o = options[i];
			size_t eq = o.find('=');
			if (o.rfind("--", 0) == 0 && eq != std::string::npos)
				out.push_back(o.substr(0, eq + 1) + (dir / o.substr(eq + 1)));
			else if (o[0] == '-')
				out.push_back(o);
			else
				out.push_back(dir / o);
		}
		return out;
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		auto first = run(concat(paths(r.first), {"-o", dir / "first.out", "--", "sleep", "30"}));
		ASSERT_TRUE(first.exited);
		ASSERT_EQ(first.status, 0) << first.err;
		std::vector<pid_t> supervisors = adopted();
		ASSERT_EQ(supervisors.size(), 1u);
		pid_t supervisor = supervisors[0];
		std::vector<pid_t> kids = children_of(supervisor);
		ASSERT_EQ(kids.size(), 1u);
		pid_t child = kids[0];
		std::vector<std::pair<std::string, std::optional<std::string>>> before;
		for (const char *name : {"c", "s"})
			before.emplace_back(dir / name, read_file(dir / name));

		auto second = run(concat(paths(r.second), {"--", "true"}));
		ASSERT_TRUE(second.exited);
		EXPECT_EQ(second.status, 3);
		/* The file as the second instance was given it. */
		auto given = [&](const char *option) {
			std::vector<std::string> p = paths(r.second);
			for (size_t i = 0; i < p.size(); i++) {
				if (p[i] == option && i + 1 < p.size())
					return p[i + 1];
				if (p[i].rfind(std::string(option) + "=", 0) == 0)
					return p[i].substr(std::string(option).size() + 1);
			}
			return std::string();
		};
		std::string held = r.holder == CHILD ? given("-p") + given("--child-pidfile")
						     : given("-P") + given("--supervisor-pidfile");
		EXPECT_EQ(second.err, already_running(r.holder == CHILD ? child : supervisor,
						      r.holder == CHILD ? "child" : "supervisor", held));
		EXPECT_EQ(second.out, "");
		for (const std::string &name : r.absent)
			EXPECT_FALSE(exists(dir / name)) << name;
		for (const auto &[path, content] : before)
			EXPECT_EQ(read_file(path), content) << path << " of the running instance changed";
		EXPECT_TRUE(alive(supervisor));
		EXPECT_TRUE(alive(child));
		EXPECT_EQ(adopted(), std::vector<pid_t>{supervisor}) << "the refused instance left a process";

		stop_supervisor(supervisor);
		for (const char *name : {"c", "s"})
			EXPECT_FALSE(exists(dir / name));
		reap_everything();
	}
}

/*
 * Between two children the child pid file is empty, its lock kept, and the title names no child:
 * a signal sent to the pid of a child that has ended could reach another process. The next child
 * writes its own pid.
 */
TEST_F(Pidfile, ChildPidFileIsEmptyBetweenChildren)
{
	const std::string spid = dir / "s.pid", cpid = dir / "c.pid";
	started s = start_supervisor({"-R", "3", "-t", "svc", "-o", dir / "out", "--", "sleep", "30"}, spid, cpid);
	ASSERT_GT(s.child, 0);
	auto title = [&] {
		std::string cmdline = proc_cmdline(s.supervisor);
		std::string shown = cmdline.substr(0, cmdline.find('\0'));
		return shown.rfind("tovrin: ", 0) == 0 ? shown.substr(8) : shown;
	};
	EXPECT_TRUE(wait_until([&] { return title() == "svc[" + std::to_string(s.child) + "]"; })) << title();

	kill(s.child, SIGKILL);
	EXPECT_TRUE(wait_until([&] { return file_size(cpid) == 0; })) << read_file(cpid).value_or("(none)");
	EXPECT_TRUE(wait_until([&] { return title() == "svc"; })) << title();
	/* The lock is kept: a second instance on the file is refused. */
	outcome second = run({"-p", cpid, "--", "true"});
	EXPECT_EQ(second.status, 3) << second.err;

	pid_t next = -1;
	EXPECT_TRUE(wait_until([&] {
		next = read_pidfile(cpid).value_or(-1);
		return next > 0 && next != s.child;
	})) << read_file(cpid).value_or("(none)");
	EXPECT_TRUE(wait_until([&] { return title() == "svc[" + std::to_string(next) + "]"; })) << title();
	stop_supervisor(s.supervisor);
	EXPECT_FALSE(exists(cpid));
	EXPECT_FALSE(exists(spid));
}

/* A lock held by some other program: the pid is the one its file holds, and the file stays as it is. */
TEST_F(Pidfile, LockHeldByAnotherProgramNamesThePidInTheFile)
{
	const std::string held = dir / "held.pid";
	write_file(held, "4242\n");
	int fd = open(held.c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_NE(fd, -1);
	ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
	for (const held_row &r : held_rows(dir, held, {"as supervisor pid file alone", {"-P", held}, "supervisor", ""})) {
		SCOPED_TRACE(r.name);
		expect_refused(r, held, 4242, "4242\n");
		EXPECT_TRUE(adopted().empty());
	}
	close(fd);
}

/*
 * A record lock that another program keeps on the file (lockf, a common way
 * for a daemon to lock its pid file) is never waited for: the start is
 * refused with the pid of the lock's holder, and the file stays as it is.
 */
TEST_F(Pidfile, RecordLockOfAnotherProgramRefusesTheStartAtOnce)
{
	const std::string held = dir / "held.pid";
	for (const held_row &r : held_rows(dir, held, {"in the foreground", {"-F", "-P", held}, "supervisor", ""})) {
		SCOPED_TRACE(r.name);
		/* The other program: writes its pid, locks the file with lockf and keeps it until told to go. */
		int told[2], locked[2];
		ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
		ASSERT_EQ(pipe2(locked, O_CLOEXEC), 0);
		std::fflush(nullptr);
		pid_t holder = fork();
		ASSERT_NE(holder, -1);
		if (holder == 0) {
			close(told[1]);
			close(locked[0]);
			int fd = open(held.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
			if (fd == -1 || lockf(fd, F_TLOCK, 0) != 0)
				child_fail("lockf");
			char text[32];
			int len = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
			if (write(fd, text, static_cast<size_t>(len)) != len || write(locked[1], "1", 1) != 1)
				child_fail("write");
			char byte = 0;
			while (read(told[0], &byte, 1) == -1 && errno == EINTR) {
			}
			_exit(0);
		}
		close(told[0]);
		close(locked[1]);
		char byte = 0;
		ASSERT_EQ(read(locked[0], &byte, 1), 1) << "the other program could not lock the file";
		close(locked[0]);

		expect_refused(r, held, holder, std::to_string(holder) + "\n");
		EXPECT_EQ(adopted(), std::vector<pid_t>{holder}) << "the refused start left a process";

		close(told[1]);
		EXPECT_TRUE(wait_pid(holder).exited);
		unlink(held.c_str());
	}
}

/*
 * One file given as both pid files: the program would hold the lock itself, so no pid would ever
 * be written there. It is refused before anything is opened, naming the two options.
 */
TEST_F(Pidfile, OneFileAsBothPidFilesIsRefused)
{
	const std::string both = dir / "both.pid";
	for (const auto &options : {std::vector<std::string>{"-p", both, "-P", both},
				    std::vector<std::string>{"--child-pidfile=" + both, "--supervisor-pidfile", both}}) {
		SCOPED_TRACE(options[0]);
		auto o = run(concat(options, {"--", "true"}));
		ASSERT_TRUE(o.exited);
		EXPECT_EQ(o.status, 6);
		EXPECT_EQ(o.err, "tovrin: -p and -P name the same file\n");
		EXPECT_EQ(o.out, "");
		EXPECT_FALSE(exists(both));
		EXPECT_TRUE(adopted().empty());
	}
}

/* A path that cannot be opened as a pid file: status 2 and the path with the system's reason. */
TEST_F(Pidfile, PidFileThatCannotBeOpened)
{
	write_file(dir / "plain", "x");
	ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
	struct row {
		const char *name;
		std::string path;
		int error;
	};
	const row rows[] = {
		{"missing directory", dir / "nodir/x.pid", ENOENT},
		{"a directory", dir / "sub", EISDIR},
		{"a directory with a final slash", dir / "sub/", EISDIR},
		{"below a regular file", dir / "plain/x.pid", ENOTDIR},
		{"name too long", dir / std::string(300, 'n'), ENAMETOOLONG},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		{
			SCOPED_TRACE("child pid file");
			auto o = run({"-p", r.path, "-P", dir / "s.pid", "--", "true"});
			ASSERT_TRUE(o.exited);
			EXPECT_EQ(o.status, 2);
			EXPECT_EQ(o.err, "tovrin: pidfile ``" + r.path + "'': " + std::strerror(r.error) + "\n");
			EXPECT_EQ(o.out, "");
			EXPECT_FALSE(exists(dir / "s.pid")) << "the supervisor pid file is opened after the child's";
		}
		{
			SCOPED_TRACE("supervisor pid file");
			auto o = run({"-p", dir / "c.pid", "-P", r.path, "--", "true"});
			ASSERT_TRUE(o.exited);
			EXPECT_EQ(o.status, 2);
			EXPECT_EQ(o.err, "tovrin: ppidfile ``" + r.path + "'': " + std::strerror(r.error) + "\n");
			EXPECT_EQ(o.out, "");
			EXPECT_FALSE(exists(dir / "c.pid")) << "the child pid file was not removed again";
		}
		{
			SCOPED_TRACE("supervisor pid file alone");
			auto o = run({"-P", r.path, "--", "true"});
			ASSERT_TRUE(o.exited);
			EXPECT_EQ(o.status, 2);
			EXPECT_EQ(o.err, "tovrin: ppidfile ``" + r.path + "'': " + std::strerror(r.error) + "\n");
		}
		EXPECT_TRUE(adopted().empty()) << "a refused start left a process";
	}
}

/* Pid files are regular files, and a final symbolic link is not followed: what it leads to stays as it was. */
TEST_F(Pidfile, PidFileIsARegularFileNotFollowedThroughALink)
{
	write_file(dir / "target", "keep\n");
	ASSERT_EQ(mkdir((dir / "subdir").c_str(), 0700), 0);
	struct row {
		const char *name;
		std::function<void(const std::string &)> make;
		std::string target;                  /* what the link leads to, if anything */
		std::optional<std::string> content;  /* the target's content afterwards; nullopt: must not exist */
	};
	const row rows[] = {
		{"link to a file", [&](const std::string &p) { ASSERT_EQ(symlink((dir / "target").c_str(), p.c_str()), 0); },
		 dir / "target", std::string("keep\n")},
		{"dangling link", [&](const std::string &p) { ASSERT_EQ(symlink((dir / "nothing").c_str(), p.c_str()), 0); },
		 dir / "nothing", std::nullopt},
		{"link to a directory", [&](const std::string &p) { ASSERT_EQ(symlink((dir / "subdir").c_str(), p.c_str()), 0); },
		 "", std::nullopt},
		{"a fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "", std::nullopt},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		for (const char *flag : {"-p", "-P"}) {
			SCOPED_TRACE(flag);
			const std::string path = dir / "x.pid";
			std::remove(path.c_str());
			r.make(path);
			struct stat before {};
			ASSERT_EQ(lstat(path.c_str(), &before), 0);
			auto o = run({flag, path, "--", "true"});
			ASSERT_FALSE(o.timed_out);
			ASSERT_TRUE(o.exited);
			EXPECT_EQ(o.status, 2);
			const std::string prefix = std::string(flag[1] == 'p' ? "tovrin: pidfile ``" : "tovrin: ppidfile ``") + path + "'': ";
			EXPECT_EQ(o.err.rfind(prefix, 0), 0u) << o.err;
			EXPECT_GT(o.err.size(), prefix.size() + 1) << "no reason given";
			EXPECT_EQ(o.err.back(), '\n');
			struct stat after {};
			ASSERT_EQ(lstat(path.c_str(), &after), 0) << "the path was removed";
			EXPECT_EQ(after.st_ino, before.st_ino) << "the path was replaced";
			EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
			if (!r.target.empty()) {
				EXPECT_EQ(read_file(r.target), r.content) << "the link was followed";
			}
			EXPECT_TRUE(adopted().empty());
		}
	}
}

/* Relative pid files name files in the starting directory, and are removed from there, also under -c. */
TEST_F(Pidfile, RelativePidFilesUnderChangeDir)
{
	ASSERT_EQ(mkdir((dir / "run").c_str(), 0700), 0);
	const std::string unique = std::to_string(getpid());
	struct row {
		const char *name;
		std::string child, supervisor;
		bool sigterm;
	};
	const row rows[] = {
		{"plain names, command ends", "tovrin-c-" + unique + ".pid", "tovrin-s-" + unique + ".pid", false},
		{"plain names, stopped by SIGTERM", "tovrin-c-" + unique + ".pid", "tovrin-s-" + unique + ".pid", true},
		{"dot-slash names", "./tovrin-c-" + unique + ".pid", "./tovrin-s-" + unique + ".pid", false},
		{"in a subdirectory", "run/tovrin-c-" + unique + ".pid", "run/tovrin-s-" + unique + ".pid", false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		const std::string gate = dir / "go";
		std::remove(gate.c_str());
		ASSERT_FALSE(exists("/" + r.child));
		ASSERT_FALSE(exists("/" + r.supervisor));
		spawn_options opts;
		opts.cwd = dir.path();
		auto o = run(concat({"-c", "-p", r.child, "-P", r.supervisor, "--"}, gated(gate, "exit 0")), opts);
		ASSERT_TRUE(o.exited);
		ASSERT_EQ(o.status, 0) << o.err;
		auto supervisor = read_pidfile(dir / r.supervisor);
		auto child = read_pidfile(dir / r.child);
		ASSERT_TRUE(supervisor.has_value());
		ASSERT_TRUE(child.has_value());
		EXPECT_EQ(proc_cwd(*supervisor), "/");
		EXPECT_EQ(proc_ppid(*child), *supervisor);
		if (r.sigterm)
			kill(*supervisor, SIGTERM);
		else
			write_file(gate, "");
		auto end = wait_pid(*supervisor);
		EXPECT_EQ(end.status, 1);
		EXPECT_FALSE(exists(dir / r.supervisor)) << "left in the starting directory";
		EXPECT_FALSE(exists(dir / r.child)) << "left in the starting directory";
		EXPECT_FALSE(exists("/" + r.child));
		EXPECT_FALSE(exists("/" + r.supervisor));
		reap_everything();
	}
}

/* Two processes held at a barrier (a fifo with no writer left) and released together into tovrin. */
class barrier_pair {
public:
	explicit barrier_pair(const std::string &fifo) : fifo_(fifo)
	{
		std::remove(fifo_.c_str());
		ok_ = mkfifo(fifo_.c_str(), 0600) == 0;
		hold_ = ok_ ? open(fifo_.c_str(), O_RDWR | O_CLOEXEC) : -1;
		ok_ = hold_ != -1;
	}
	~barrier_pair()
	{
		if (hold_ != -1)
			close(hold_);
		std::remove(fifo_.c_str());
	}
	bool ok() const { return ok_; }
	process start(const std::vector<std::string> &args)
	{
		spawn_options opts;
		opts.via_binary = false;
		return spawn(concat({"/bin/sh", "-c", "read x < \"$0\"; exec \"$@\"", fifo_, binary()}, args), opts);
	}
	/* Once both wait on the fifo, the last writer goes and both read its end at once. */
	bool release(const process &a, const process &b)
	{
		bool waiting = wait_until([&] {
			return proc_fd_target(a.pid, 0) == fifo_ && proc_fd_target(b.pid, 0) == fifo_;
		});
		close(hold_);
		hold_ = -1;
		return waiting;
	}

private:
	std::string fifo_;
	int hold_ = -1;
	bool ok_ = false;
};

/*
 * Two instances on the same pid files at the same moment: exactly one runs, the other is refused
 * naming the winner's pid, and the winner's files keep the winner's pids.
 */
TEST_F(Pidfile, TwoInstancesAtOnceOneWins)
{
	struct row {
		const char *name;
		bool child_file, supervisor_file;
	};
	const row rows[] = {
		{"both pid files", true, true},
		{"supervisor pid file only", false, true},
		{"child pid file only", true, false},
	};
	const std::regex refused("tovrin: process already running, pid: ([0-9]+) \\((child|supervisor) pid file [^)]*\\)\n");
	const int rounds = 50;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		for (int i = 0; i < rounds; i++) {
			SCOPED_TRACE("round " + std::to_string(i));
			std::vector<std::string> options;
			if (r.child_file)
				options = concat(options, {"-p", dir / "c.pid"});
			if (r.supervisor_file)
				options = concat(options, {"-P", dir / "s.pid"});
			options = concat(options, {"--", "sleep", "30"});

			barrier_pair barrier(dir / "barrier");
			ASSERT_TRUE(barrier.ok());
			process a = barrier.start(options);
			process b = barrier.start(options);
			ASSERT_TRUE(barrier.release(a, b));
			outcome oa = wait(a);
			outcome ob = wait(b);
			ASSERT_TRUE(oa.exited);
			ASSERT_TRUE(ob.exited);
			ASSERT_TRUE((oa.status == 0 && ob.status == 3) || (oa.status == 3 && ob.status == 0))
				<< "statuses " << oa.status << " and " << ob.status << "\n" << oa.err << ob.err;
			const outcome &winner = oa.status == 0 ? oa : ob;
			const outcome &loser = oa.status == 0 ? ob : oa;
			EXPECT_EQ(winner.err, "");
			EXPECT_EQ(loser.out, "");
			std::smatch m;
			ASSERT_TRUE(std::regex_match(loser.err, m, refused)) << loser.err;
			pid_t named = static_cast<pid_t>(std::stol(m[1].str()));

			std::vector<pid_t> left = adopted();
			ASSERT_EQ(left.size(), 1u) << "exactly one supervisor should run";
			pid_t supervisor = left[0];
			std::vector<pid_t> kids = children_of(supervisor);
			ASSERT_EQ(kids.size(), 1u);
			pid_t child = kids[0];
			/* The winner's files hold the winner's pids: the loser truncated nothing. */
			if (r.supervisor_file) {
				EXPECT_EQ(read_pidfile(dir / "s.pid"), std::optional<pid_t>(supervisor))
					<< read_file(dir / "s.pid").value_or("(missing)");
			}
			if (r.child_file) {
				EXPECT_EQ(read_pidfile(dir / "c.pid"), std::optional<pid_t>(child))
					<< read_file(dir / "c.pid").value_or("(missing)");
			}
			/* The child pid file is locked first, so a loser that has one is refused there. */
			EXPECT_EQ(named, r.child_file ? child : supervisor);

			stop_supervisor(supervisor);
			EXPECT_FALSE(exists(dir / "s.pid"));
			EXPECT_FALSE(exists(dir / "c.pid"));
			reap_everything();
			if (HasFailure())
				return;
		}
	}
}

} // namespace
