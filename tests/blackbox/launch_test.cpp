/* How the built binary turns a process into the command: plain-mode detaching, the user switch
 * (ids, groups, environment), commands that cannot run, and the signal state the command starts with. */
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace {

std::set<gid_t> numbers(const std::string &text)
{
	std::set<gid_t> out;
	std::istringstream in(text);
	unsigned long n = 0;
	while (in >> n)
		out.insert(static_cast<gid_t>(n));
	return out;
}

uint64_t signal_bits(const std::string &hex)
{
	return hex.empty() ? ~uint64_t{0} : std::stoull(hex, nullptr, 16);
}

constexpr uint64_t bit(int sig)
{
	return uint64_t{1} << (sig - 1);
}

/* Waits until pid has replaced itself with a program of the given name. */
bool runs(pid_t pid, const std::string &comm)
{
	return wait_until([&] { return proc_comm(pid) == comm; });
}

enum class mode { plain, supervised };

std::string mode_name(mode m)
{
	return m == mode::plain ? "Plain" : "Supervised";
}

/*
 * Runs script with sh as the command, in either mode, and returns everything the command
 * wrote on both streams once the detached process has ended: in plain mode the command sends
 * its streams into a file of the scratch directory itself, supervised they are relayed to an
 * output file. The directory is opened to everyone, since the command may run as another user.
 */
struct script_result {
	outcome caller;
	outcome detached;
	std::string output;
};

script_result run_script(mode m, const std::vector<std::string> &options, const std::string &script,
			 const scratch_dir &dir, const spawn_options &spawn_opts = {})
{
	chmod(dir.path().c_str(), 0777);
	std::vector<std::string> args = options;
	std::string body = script;
	if (m == mode::supervised) {
		args.push_back("-o");
		args.push_back(dir / "out");
	} else {
		body = "exec >'" + (dir / "out") + "' 2>&1; " + script;
	}
	args.insert(args.end(), {"--", "sh", "-c", body});
	script_result r;
	r.caller = run(args, spawn_opts);
	if (!r.caller.exited || r.caller.status != 0)
		return r;
	r.detached = wait_pid(detached_process());
	r.output = read_file(dir / "out").value_or("");
	return r;
}

/* Test users are made with the system's tools, which may find the password file locked by a neighbour. */
std::unique_ptr<temporary_user> make_user(const std::string &name, const std::string &shell,
					  const std::vector<std::string> &groups = {})
{
	for (int attempt = 0; attempt < 3; attempt++) {
		auto user = std::make_unique<temporary_user>(name, shell, groups);
		if (user->ok())
			return user;
	}
	return nullptr;
}

/* Users are removed only once nothing runs as them any more. */
class Launch : public ::testing::Test {
protected:
	void TearDown() override
	{
		reap_everything();
		user.reset();
	}
	scratch_dir dir;
	std::unique_ptr<temporary_user> user;
};

} // namespace

/* ---- Plain mode: the detached process is the command ---- */

TEST_F(Launch, PlainModeBecomesTheCommandInANewSession)
{
	process p = spawn({"--", "sleep", "30"});
	outcome caller = wait(p);
	ASSERT_TRUE(caller.exited);
	EXPECT_EQ(caller.status, 0);
	pid_t command = detached_process();
	ASSERT_TRUE(runs(command, "sleep"));
	EXPECT_NE(command, p.pid);
	EXPECT_EQ(proc_cmdline(command), std::string("sleep\0" "30\0", 9));
	EXPECT_EQ(proc_sid(command), command) << "the command must lead a session of its own";
	EXPECT_NE(proc_sid(command), getsid(0));
	EXPECT_TRUE(children_of(command).empty());
}

TEST_F(Launch, PlainModeCommandKeepsTheStreamsAndItsOwnExitStatus)
{
	process p = spawn({"--", "sh", "-c", "id -u; echo to-err >&2; exit 3"});
	outcome caller = wait(p);
	ASSERT_TRUE(caller.exited);
	EXPECT_EQ(caller.status, 0);
	outcome command = wait_pid(detached_process());
	EXPECT_TRUE(command.exited);
	EXPECT_EQ(command.status, 3) << "the detached process is the command, so its status is the command's";
	EXPECT_EQ(p.out(), std::to_string(geteuid()) + "\n");
	EXPECT_EQ(p.err(), "to-err\n");
}

/* ---- Running as another user ---- */

struct user_case {
	const char *name;
	mode how;
	std::string user; /* distinct per case: cases may run side by side */
	std::vector<std::string> groups;
	std::string shell;          /* as written in the password file */
	std::string expected_shell; /* what SHELL must hold */
};

void PrintTo(const user_case &c, std::ostream *os)
{
	*os << c.name;
}

class UserSwitch : public ::testing::TestWithParam<user_case> {
protected:
	void TearDown() override
	{
		reap_everything();
		user.reset();
	}
	scratch_dir dir;
	std::unique_ptr<temporary_user> user;
};

TEST_P(UserSwitch, CommandRunsWithTheUsersIdsGroupsAndEnvironment)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "switching users needs root";
	const user_case &c = GetParam();
	user = make_user(c.user, c.shell, c.groups);
	if (!user)
		GTEST_SKIP() << "useradd could not create a test user";
	const struct passwd *pw = getpwnam(user->name().c_str());
	ASSERT_NE(pw, nullptr);
	const uid_t uid = pw->pw_uid;
	const gid_t gid = pw->pw_gid;
	const std::string home = pw->pw_dir;
	std::set<gid_t> groups{gid};
	for (const std::string &g : c.groups) {
		const struct group *gr = getgrnam(g.c_str());
		ASSERT_NE(gr, nullptr) << g;
		groups.insert(gr->gr_gid);
	}

	spawn_options options;
	options.env = {"USER=h1-before", "LOGNAME=h1-before", "HOME=/h1-before", "SHELL=/h1-before", "H1_KEPT=kept"};
	options.cwd = dir.path();
	script_result r = run_script(
		c.how, {"-u", user->name()},
		"id -u; id -g; id -G; echo \"$USER|$LOGNAME|$HOME|$SHELL|$H1_KEPT\"; "
		"grep -E '^(Uid|Gid|Groups|CapPrm|CapEff):' /proc/self/status",
		dir, options);
	ASSERT_TRUE(r.caller.exited);
	ASSERT_EQ(r.caller.status, 0) << r.caller.err;

	std::vector<std::string> lines = lines_of(r.output);
	ASSERT_EQ(lines.size(), 9u) << r.output;
	EXPECT_EQ(lines[0], std::to_string(uid));
	EXPECT_EQ(lines[1], std::to_string(gid));
	EXPECT_EQ(numbers(lines[2]), groups) << lines[2];
	EXPECT_EQ(lines[3], user->name() + "|" + user->name() + "|" + home + "|" + c.expected_shell + "|kept");
	/* Real, effective, saved and file-system ids all are the user's: there is no way back. */
	std::string u = std::to_string(uid), g = std::to_string(gid);
	EXPECT_EQ(lines[4], "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u);
	EXPECT_EQ(lines[5], "Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g);
	ASSERT_EQ(lines[6].rfind("Groups:", 0), 0u);
	EXPECT_EQ(numbers(lines[6].substr(7)), groups) << lines[6];
	EXPECT_EQ(lines[7], "CapPrm:\t0000000000000000");
	EXPECT_EQ(lines[8], "CapEff:\t0000000000000000");
}

INSTANTIATE_TEST_SUITE_P(
	Launch, UserSwitch,
	::testing::Values(
		user_case{"PlainWithGroupsAndShell", mode::plain, "tvh1pg", {"tvh1pga", "tvh1pgb"},
			  "/usr/sbin/nologin", "/usr/sbin/nologin"},
		user_case{"SupervisedWithGroupsAndShell", mode::supervised, "tvh1sg", {"tvh1sga", "tvh1sgb"},
			  "/usr/sbin/nologin", "/usr/sbin/nologin"},
		/* Without groups of its own the user must not keep the caller's. */
		user_case{"PlainNoGroupsEmptyShell", mode::plain, "tvh1pn", {}, "", "/bin/sh"},
		user_case{"SupervisedNoGroupsEmptyShell", mode::supervised, "tvh1sn", {}, "", "/bin/sh"}),
	[](const auto &test) { return std::string(test.param.name); });

TEST_F(Launch, SupervisorKeepsItsIdentityAndTheChildPidfileHoldsTheCommand)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "switching users needs root";
	user = make_user("tvh1sup", "/bin/sh");
	if (!user)
		GTEST_SKIP() << "useradd could not create a test user";
	const struct passwd *pw = getpwnam(user->name().c_str());
	ASSERT_NE(pw, nullptr);
	std::string u = std::to_string(pw->pw_uid);

	outcome caller = run({"-u", user->name(), "-P", dir / "s.pid", "-p", dir / "c.pid", "--", "sleep", "30"});
	ASSERT_TRUE(caller.exited);
	ASSERT_EQ(caller.status, 0) << caller.err;
	auto supervisor = read_pidfile(dir / "s.pid");
	auto child = read_pidfile(dir / "c.pid");
	ASSERT_TRUE(supervisor.has_value());
	ASSERT_TRUE(child.has_value());
	ASSERT_TRUE(runs(*child, "sleep"));
	EXPECT_EQ(proc_ppid(*child), *supervisor);
	EXPECT_EQ(proc_status_field(*child, "Uid"), u + "\t" + u + "\t" + u + "\t" + u);
	std::string root = std::to_string(geteuid());
	EXPECT_EQ(proc_status_field(*supervisor, "Uid"), root + "\t" + root + "\t" + root + "\t" + root);
}

class UnknownUser : public binary_test<::testing::TestWithParam<mode>> {};

TEST_P(UnknownUser, FailsInTheProcessThatWouldHaveBecomeTheCommand)
{
	const std::string name = "tvh1-no-such-user";
	ASSERT_EQ(getpwnam(name.c_str()), nullptr);
	const std::string message = "tovrin: unknown user: " + name + "\n";
	/* The caller waits for the command to run: it prints the failure and exits 1. */
	std::vector<std::string> options = {"-u", name};
	if (GetParam() == mode::supervised)
		options.insert(options.end(), {"-o", dir / "out", "-P", dir / "s.pid"});
	outcome caller = run(concat(options, {"--", "sh", "-c", "echo ran"}));
	ASSERT_TRUE(caller.exited);
	EXPECT_EQ(caller.status, 1);
	EXPECT_EQ(caller.err, message);
	EXPECT_EQ(caller.out, "");
	for (pid_t detached : adopted()) {
		outcome end = wait_pid(detached);
		EXPECT_TRUE(end.exited && end.status == 1);
	}
	EXPECT_EQ(read_file(dir / "out").value_or(""), "");
	EXPECT_FALSE(exists(dir / "s.pid"));
}

INSTANTIATE_TEST_SUITE_P(Launch, UnknownUser, ::testing::Values(mode::plain, mode::supervised),
			 [](const auto &test) { return mode_name(test.param); });

/* A user removed while the supervisor runs: every later child fails to become it, and is restarted. */
TEST_F(Launch, UnknownUserFailsAgainInEveryRestartedChild)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "switching users needs root";
	user = make_user("tvh1gone", "/bin/sh");
	if (!user)
		GTEST_SKIP() << "useradd could not create a test user";
	const std::string name = user->name();
	const std::string message = "tovrin: unknown user: " + name + "\n";
	outcome caller = run({"-r", "-u", name, "-o", dir / "out", "-P", dir / "s.pid", "--", "true"});
	ASSERT_TRUE(caller.exited);
	ASSERT_EQ(caller.status, 0) << caller.err;
	auto supervisor = read_pidfile(dir / "s.pid");
	ASSERT_TRUE(supervisor.has_value());
	/* Between two children nothing runs as the user, and it can be removed. */
	ASSERT_TRUE(wait_until([&] { return shell("userdel " + name + " >/dev/null 2>&1") == 0 || getpwnam(name.c_str()) == nullptr; }, 20s));
	ASSERT_EQ(getpwnam(name.c_str()), nullptr);
	EXPECT_TRUE(wait_until([&] { return read_file(dir / "out").value_or("").size() >= 2 * message.size(); }));
	EXPECT_TRUE(alive(*supervisor));
	signal_pid(*supervisor, SIGKILL);
	wait_pid(*supervisor);
	EXPECT_EQ(read_file(dir / "out").value_or("").substr(0, 2 * message.size()), message + message);
}

/* ---- The output pipe under another user ---- */

struct pipe_by_name_case {
	const char *name;
	const char *user; /* one of each case's own: cases may run at once */
	std::vector<std::string> options;
	std::string script;
	std::string relayed;
};

class OutputPipeByName : public Launch, public ::testing::WithParamInterface<pipe_by_name_case> {};

/*
 * A command that opens its standard output or error by name, as a service's "log to /dev/stdout"
 * does, may do so as the user it runs as; a stream of the caller's that it is given stays the
 * caller's own.
 */
TEST_P(OutputPipeByName, OpensForTheUser)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "switching users needs root";
	const pipe_by_name_case &c = GetParam();
	user = make_user(c.user, "/bin/sh");
	if (!user)
		GTEST_SKIP() << "useradd could not create a test user";
	process caller = spawn(concat(concat({"-u", user->name(), "-P", dir / "s.pid", "-o", dir / "out"}, c.options),
				      {"--", "sh", "-c", c.script}));
	outcome started = wait(caller);
	ASSERT_TRUE(started.exited);
	ASSERT_EQ(started.status, 0) << started.err;
	for (pid_t supervisor : adopted())
		wait_pid(supervisor);
	EXPECT_EQ(read_file(dir / "out").value_or(""), c.relayed);
	struct stat caller_out {};
	ASSERT_EQ(stat(caller.out_path.c_str(), &caller_out), 0);
	EXPECT_EQ(caller_out.st_uid, geteuid()) << "the caller's standard output was given away";
}

INSTANTIATE_TEST_SUITE_P(
	Launch, OutputPipeByName,
	::testing::Values(pipe_by_name_case{"Stderr", "tvpipeerr", {}, "echo x >/dev/stderr", "x\n"},
			  pipe_by_name_case{"Stdout", "tvpipeout", {}, "echo x >/dev/stdout", "x\n"},
			  pipe_by_name_case{"StderrWithTheCallersStdout", "tvpipemix", {"-m", "2"},
					    "echo x >/dev/stderr; echo y", "x\n"}),
	by_name());

/* ---- A first child that never becomes the command ---- */

/*
 * Runs tovrin with args under a file-size limit of 0, with SIGXFSZ at its default (a write past the
 * limit kills) or ignored (the write fails with EFBIG). Its standard error goes through a pipe, which
 * the limit does not touch, to the text returned, followed by "status N".
 */
std::string run_without_file_room(const std::vector<std::string> &args, bool xfsz_ignored)
{
	std::string xfsz = xfsz_ignored ? "--ignore-signal=XFSZ" : "--default-signal=XFSZ";
	std::string script = "r=$( (ulimit -f 0; exec \"$0\" " + xfsz +
			     " \"$@\") 2>&1 >/dev/null; echo \"status $?\"); printf '%s\\n' \"$r\"";
	spawn_options how;
	how.via_binary = false;
	outcome end = wait(spawn(concat({"/bin/sh", "-c", script, find_tool("env"), binary()}, args), how), 20s);
	for (pid_t detached : adopted())
		wait_pid(detached);
	return end.out;
}

struct unstarted_case {
	const char *name;
	std::vector<std::string> options;
};

class FirstChildUnstarted : public binary_test<::testing::TestWithParam<unstarted_case>> {};

/*
 * The first child is killed before its exec (its pid file's write passes the file-size limit): the
 * start has failed, with the cause, and nothing is left, in the background as in the foreground.
 */
TEST_P(FirstChildUnstarted, KilledBeforeItsExecFailsTheStartWithTheCause)
{
	std::string said = run_without_file_room(
		concat(GetParam().options, {"-p", dir / "c.pid", "--", "touch", dir / "ran"}), false);
	EXPECT_EQ(said, ended_before_the_command(SIGXFSZ) + "status 1\n");
	EXPECT_FALSE(exists(dir / "ran")) << "the command ran";
	EXPECT_FALSE(exists(dir / "c.pid"));
}

/* The child's pid cannot be written (EFBIG): the start fails with the file named, as a full disk would. */
TEST_P(FirstChildUnstarted, WhosePidCannotBeWrittenFailsTheStartWithTheFileNamed)
{
	std::string said = run_without_file_room(
		concat(GetParam().options, {"-p", dir / "c.pid", "--", "touch", dir / "ran"}), true);
	EXPECT_EQ(said, "tovrin: pidfile ``" + (dir / "c.pid") + "'': " + std::strerror(EFBIG) + "\nstatus 1\n");
	EXPECT_FALSE(exists(dir / "ran")) << "the command ran";
	EXPECT_FALSE(exists(dir / "c.pid"));
}

INSTANTIATE_TEST_SUITE_P(Launch, FirstChildUnstarted,
			 ::testing::Values(unstarted_case{"Background", {}}, unstarted_case{"Foreground", {"-F"}},
					   unstarted_case{"ForegroundWithRestart", {"-F", "-r"}}),
			 by_name());

/*
 * A first child killed while it still becomes the user (here: stopped there, then killed) never
 * became the command: the caller exits 1 with the cause, and the supervisor ends.
 */
TEST_F(Launch, FirstChildKilledWhileItBecomesTheUserFailsTheStart)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "switching users needs root";
	user = make_user("tvkill", "/bin/sh");
	if (!user)
		GTEST_SKIP() << "useradd could not create a test user";
	int caught_early = 0;
	for (int attempt = 0; attempt < 40 && caught_early < 2; attempt++) {
		SCOPED_TRACE("attempt " + std::to_string(attempt));
		const std::string spid = dir / "s.pid", cpid = dir / "c.pid";
		process caller = spawn({"-P", spid, "-p", cpid, "-u", user->name(), "-o", dir / "out", "--", "sleep", "30"});
		pid_t child = -1;
		auto deadline = std::chrono::steady_clock::now() + 10s;
		while (child <= 0 && std::chrono::steady_clock::now() < deadline)
			child = read_pidfile(cpid).value_or(-1);
		ASSERT_GT(child, 0) << "no child pid file";
		kill(child, SIGSTOP);
		ASSERT_TRUE(wait_until([&] { return proc_state(child) == 'T' || !alive(child); }));
		/* SIGTERM is still ignored before the launch gives the command its default. */
		bool early = alive(child) && (signal_bits(proc_status_field(child, "SigIgn")) & bit(SIGTERM)) != 0;
		pid_t supervisor = wait_pidfile(spid).value_or(-1);
		ASSERT_GT(supervisor, 0);
		kill(child, SIGKILL);
		caught_early += early ? 1 : 0;
		expect_caller_after_first_child_killed(wait(caller), early, SIGKILL);
		harness::expect_normal_end(supervisor, {spid, cpid});
		reap_everything();
	}
	std::printf("child caught before it became the command: %d times\n", caught_early);
	if (caught_early == 0)
		GTEST_SKIP() << "the child was never caught before it became the command";
}

/* ---- Commands that cannot be run ---- */

struct unrunnable_case {
	const char *name;
	mode how;
	const char *command; /* "@" stands for the scratch directory */
	const char *error;
};

void PrintTo(const unrunnable_case &c, std::ostream *os)
{
	*os << c.name;
}

class Unrunnable : public binary_test<::testing::TestWithParam<unrunnable_case>> {};

TEST_P(Unrunnable, EndsWithTheCommandNameAndTheSystemError)
{
	const unrunnable_case &c = GetParam();
	write_file(dir / "not-executable", "#!/bin/sh\necho ran\n");
	chmod((dir / "not-executable").c_str(), 0644);
	std::string command = c.command;
	if (command.rfind("@", 0) == 0)
		command = dir.path() + command.substr(1);
	const std::string message = "tovrin: " + command + ": " + c.error + "\n";

	std::vector<std::string> args;
	if (c.how == mode::supervised)
		args = {"-o", dir / "out"};
	args.insert(args.end(), {"--", command, "arg"});
	/* The caller waits for the command to run: it prints the failure and exits 1. */
	outcome caller = run(args);
	ASSERT_TRUE(caller.exited);
	EXPECT_EQ(caller.status, 1);
	EXPECT_EQ(caller.err, message);
	for (pid_t detached : adopted()) {
		outcome end = wait_pid(detached);
		EXPECT_TRUE(end.exited && end.status == 1);
	}
	EXPECT_EQ(read_file(dir / "out").value_or(""), "");
}

INSTANTIATE_TEST_SUITE_P(
	Launch, Unrunnable,
	::testing::Values(
		unrunnable_case{"PlainMissingPath", mode::plain, "/nonexistent-h1/cmd", "No such file or directory"},
		unrunnable_case{"PlainNotOnPath", mode::plain, "tvh1-no-such-command", "No such file or directory"},
		unrunnable_case{"PlainNotExecutable", mode::plain, "@/not-executable", "Permission denied"},
		unrunnable_case{"PlainDirectory", mode::plain, "@", "Permission denied"},
		unrunnable_case{"SupervisedMissingPath", mode::supervised, "/nonexistent-h1/cmd",
				"No such file or directory"},
		unrunnable_case{"SupervisedNotOnPath", mode::supervised, "tvh1-no-such-command",
				"No such file or directory"},
		unrunnable_case{"SupervisedNotExecutable", mode::supervised, "@/not-executable",
				"Permission denied"}),
	[](const auto &test) { return std::string(test.param.name); });

/* ---- Signal state of the command ---- */

struct signal_case {
	const char *name;
	mode how;
	bool caller_ignores; /* the program is started with SIGHUP and SIGTERM already ignored */
};

void PrintTo(const signal_case &c, std::ostream *os)
{
	*os << c.name;
}

class CommandSignals : public binary_test<::testing::TestWithParam<signal_case>> {};

TEST_P(CommandSignals, HangupAndTerminateAreAtDefaultAndNothingIsBlocked)
{
	const signal_case &c = GetParam();
	std::vector<std::string> args;
	if (c.how == mode::supervised)
		args = {"-P", dir / "s.pid", "-p", dir / "c.pid"};
	args.insert(args.end(), {"--", "sleep", "30"});
	spawn_options options;
	if (c.caller_ignores) {
		std::vector<std::string> wrapped = {"/bin/sh", "-c", "trap '' HUP TERM; exec \"$0\" \"$@\"", binary()};
		wrapped.insert(wrapped.end(), args.begin(), args.end());
		args = wrapped;
		options.via_binary = false;
	}
	outcome caller = run(args, options);
	ASSERT_TRUE(caller.exited);
	ASSERT_EQ(caller.status, 0) << caller.err;

	pid_t command = -1;
	if (c.how == mode::supervised) {
		auto supervisor = read_pidfile(dir / "s.pid");
		auto child = read_pidfile(dir / "c.pid");
		ASSERT_TRUE(supervisor.has_value());
		ASSERT_TRUE(child.has_value());
		command = *child;
		uint64_t ignored = signal_bits(proc_status_field(*supervisor, "SigIgn"));
		EXPECT_EQ(ignored & (bit(SIGHUP) | bit(SIGTERM)), bit(SIGHUP) | bit(SIGTERM))
			<< "the supervisor itself ignores both";
	} else {
		command = detached_process();
	}
	ASSERT_TRUE(runs(command, "sleep"));
	uint64_t ignored = signal_bits(proc_status_field(command, "SigIgn"));
	EXPECT_EQ(ignored & bit(SIGHUP), 0u) << "SigIgn " << proc_status_field(command, "SigIgn");
	EXPECT_EQ(ignored & bit(SIGTERM), 0u) << "SigIgn " << proc_status_field(command, "SigIgn");
	EXPECT_EQ(proc_status_field(command, "SigBlk"), "0000000000000000");

	/* And the defaults act: a hangup ends the command. */
	signal_pid(command, SIGHUP);
	EXPECT_TRUE(wait_until([&] { return !alive(command); }));
}

INSTANTIATE_TEST_SUITE_P(Launch, CommandSignals,
			 ::testing::Values(signal_case{"Plain", mode::plain, false},
					   signal_case{"Supervised", mode::supervised, false},
					   signal_case{"PlainStartedIgnoringBoth", mode::plain, true},
					   signal_case{"SupervisedStartedIgnoringBoth", mode::supervised, true}),
			 [](const auto &test) { return std::string(test.param.name); });

/* ---- -u with the user one already is ---- */

class OwnUser : public Launch, public ::testing::WithParamInterface<mode> {};

/*
 * Without privileges the groups cannot be set, and need not be: switching to
 * the user one already is succeeds, with the user's environment. As root the
 * program is started as a test user for this.
 */
TEST_P(OwnUser, IsNoSwitchAndStillSetsTheEnvironment)
{
	std::vector<std::string> options;
	spawn_options how;
	std::string name;
	if (geteuid() == 0) {
		/* One user per case: cases may run side by side. */
		user = make_user(GetParam() == mode::plain ? "tvh1selfp" : "tvh1selfs", "/bin/sh");
		if (!user)
			GTEST_SKIP() << "useradd could not create a test user";
		name = user->name();
		const struct passwd *pw = getpwnam(name.c_str());
		ASSERT_NE(pw, nullptr);
		how.via_binary = false;
		options = {"/usr/bin/setpriv", "--reuid=" + std::to_string(pw->pw_uid),
			   "--regid=" + std::to_string(pw->pw_gid), "--init-groups", binary()};
	} else {
		const struct passwd *pw = getpwuid(geteuid());
		ASSERT_NE(pw, nullptr);
		name = pw->pw_name;
	}
	const struct passwd *pw = getpwnam(name.c_str());
	ASSERT_NE(pw, nullptr);
	const std::string expected = std::to_string(pw->pw_uid) + "\n" + name + " " + name + " " + pw->pw_dir + " " +
				     (pw->pw_shell[0] != '\0' ? pw->pw_shell : "/bin/sh") + "\n";
	options.insert(options.end(), {"-u", name});
	/* The caller's names for the user are replaced, both of them. */
	how.env = {"USER=caller-before", "LOGNAME=caller-before"};
	script_result r = run_script(GetParam(), options, "id -u; echo \"$USER $LOGNAME $HOME $SHELL\"", dir, how);
	ASSERT_TRUE(r.caller.exited);
	ASSERT_EQ(r.caller.status, 0) << r.caller.err;
	EXPECT_EQ(r.caller.err, "");
	EXPECT_TRUE(r.detached.exited);
	EXPECT_EQ(r.output, expected);
}

INSTANTIATE_TEST_SUITE_P(Launch, OwnUser, ::testing::Values(mode::plain, mode::supervised),
			 [](const auto &test) { return mode_name(test.param); });
