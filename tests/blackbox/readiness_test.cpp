/* Readiness: the caller returns once the command says it is ready (-w fd:N, -w notify) or says
 * why not; later children within the ready timeout; the service manager told under -F
 * (NOTIFY_SOCKET, -n), with a real s6-supervise; the values the options refuse. */
#include "harness.h"
#include "manager_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace harness;

namespace {

/*
 * This test binary doubles as a command that reports to its NOTIFY_SOCKET
 * from its own pid, as a service does:
 *   --tovrin-notify TEXT...       each TEXT in a datagram of its own, then waits to be stopped
 *   --tovrin-notify-once TEXT...  the same, then ends
 */
[[noreturn]] void notify(const std::vector<std::string> &texts, bool then_wait)
{
	const char *name = std::getenv("NOTIFY_SOCKET");
	if (name == nullptr || std::strlen(name) >= sizeof(sockaddr_un{}.sun_path))
		_exit(3);
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::memcpy(address.sun_path, name, std::strlen(name));
	/* As sd_notify has it: @ for a name in the abstract namespace, whose length is exact. */
	if (name[0] == '@')
		address.sun_path[0] = '\0';
	auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(name));
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	for (const std::string &text : texts) {
		if (sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&address), length) == -1)
			_exit(4);
	}
	if (then_wait)
		sleep(60);
	_exit(0);
}

const bool notifier_mode = [] {
	std::vector<std::string> args = own_arguments();
	if (args.size() >= 3 && (args[1] == "--tovrin-notify" || args[1] == "--tovrin-notify-once"))
		notify(std::vector<std::string>(args.begin() + 2, args.end()), args[1] == "--tovrin-notify");
	return false;
}();


class Readiness : public binary_test<::testing::Test> {
protected:
	std::string spid = dir / "s.pid", cpid = dir / "c.pid", gate = dir / "gate";

	/*
	 * The command sends the extensions, then waits for the gate and reports
	 * READY=1: the caller still waits when still_waiting has passed (the -W
	 * timeout, or an extension shorter than it, would have ended the start by
	 * then), and returns 0 once the gate opens.
	 */
	void expect_extended_start(const std::string &extensions, const std::string &timeout, milliseconds still_waiting)
	{
		/* The sender must still be there when its datagram is read, to be known as one of the group. */
		std::string extend = "'" + self_path() + "' --tovrin-notify " + extensions + " &";
		process caller = spawn({"-P", spid, "-p", cpid, "-W", timeout, "-w", "notify", "-g", "--", "sh",
					      "-c", extend + " " + await(gate) + "exec '" + self_path() + "' --tovrin-notify READY=1"});
		ASSERT_TRUE(wait_until([&] { return read_pidfile(cpid).has_value(); })) << caller.err();
		EXPECT_FALSE(wait_until([&] { return !alive(caller.pid); }, still_waiting)) << caller.err();
		touch(gate);
		outcome end = wait(caller);
		EXPECT_TRUE(end.exited && end.status == 0) << end.err;
		auto supervisor = read_pidfile(spid);
		ASSERT_TRUE(supervisor.has_value());
		stop_supervisor(*supervisor);
	}
};

struct ready_mode_case {
	std::string name;
	std::vector<std::string> options;
	std::string report; /* the shell line after the gate that says "ready" */
};

class CallerWaitsForReady : public binary_test<::testing::TestWithParam<ready_mode_case>> {};

TEST_P(CallerWaitsForReady, ReturnsZeroOnlyOnceTheCommandIsReady)
{
	const ready_mode_case &c = GetParam();
	std::string spid = dir / "s.pid", cpid = dir / "c.pid", gate = dir / "gate";
	process caller = spawn(concat(concat({"-P", spid, "-p", cpid, "-o", dir / "out"}, c.options),
				      {"sh", "-c", "echo starting; " + await(gate) + c.report}));
	ASSERT_TRUE(wait_until([&] {
		auto child = read_pidfile(cpid);
		return child && alive(*child) && read_file(dir / "out").value_or("") == "starting\n";
	})) << "the command did not start: " << caller.err();
	EXPECT_TRUE(alive(caller.pid)) << "the caller returned before the command was ready";
	touch(gate);
	outcome end = wait(caller);
	EXPECT_TRUE(end.exited && end.status == 0) << end.err;
	EXPECT_EQ(end.err, "");
	auto supervisor = read_pidfile(spid);
	auto child = read_pidfile(cpid);
	ASSERT_TRUE(supervisor && child) << "pid files after the start";
	EXPECT_TRUE(alive(*supervisor) && alive(*child));
	EXPECT_EQ(proc_ppid(*child), *supervisor);
	stop_supervisor(*supervisor);
	EXPECT_FALSE(exists(spid) || exists(cpid));
}

INSTANTIATE_TEST_SUITE_P(
	Readiness, CallerWaitsForReady,
	::testing::Values(
		/* bytes before the newline count for nothing; nothing on the descriptor is relayed */
		ready_mode_case{"FdThree", {"-w", "fd:3"}, "printf 'warming ' >&3; echo up >&3; exec sleep 30"},
		ready_mode_case{"FdNine", {"--wait-ready", "fd:9"}, "echo >&9; exec sleep 30"},
		ready_mode_case{"Notify",
				{"-w", "notify"},
				"exec '" + self_path() + "' --tovrin-notify STATUS=warming 'X=1\nREADY=1'"},
		ready_mode_case{"NotifyInGroup",
				{"-g", "-w", "notify"},
				/* a member of the command's group reports for it */
				"'" + self_path() + "' --tovrin-notify READY=1 & exec sleep 30"}),
	by_name());

/* What the command's descriptor N is under -w fd:N: a pipe, and not the output's. */
TEST_F(Readiness, DescriptorIsAPipeOfItsOwnAndNothingOnItIsRelayed)
{
	started s = start_supervisor({"-o", dir / "out", "-w", "fd:3", "--", "sh", "-c",
				      "echo before >&3; ls -l /proc/$$/fd/3 /proc/$$/fd/1 > '" + (dir / "fds") +
					      "'; echo after >&3; echo out; exec sleep 30"},
				     spid, cpid);
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return read_file(dir / "out").value_or("") == "out\n"; }))
		<< read_file(dir / "out").value_or("");
	std::vector<std::string> fds = lines_of(read_file(dir / "fds").value_or(""));
	ASSERT_EQ(fds.size(), 2u);
	std::string output = fds[0].substr(fds[0].find("-> ")), ready = fds[1].substr(fds[1].find("-> "));
	EXPECT_NE(ready.find("pipe:"), std::string::npos) << fds[1];
	EXPECT_NE(output, ready);
	stop_supervisor(s.supervisor);
}

struct failure_case {
	std::string name;
	std::vector<std::string> options;
	std::string command;
	std::string message;
};

class StartNotReady : public binary_test<::testing::TestWithParam<failure_case>> {};

/*
 * The caller reports why and exits 1, and leaves nothing: no process, no pid
 * file. The default timeout is 60 s: what the command does at once is
 * reported at once, long before it.
 */
TEST_P(StartNotReady, CallerSaysWhyAndLeavesNothing)
{
	const failure_case &c = GetParam();
	std::string spid = dir / "s.pid", cpid = dir / "c.pid";
	std::string command = replace_all(c.command, "GATE", dir / "gate");
	process caller = spawn(concat(concat({"-P", spid, "-p", cpid}, c.options), {"--", "sh", "-c", command}));
	pid_t supervisor = -1, child = -1;
	wait_until([&] {
		auto s = read_pidfile(spid), ch = read_pidfile(cpid);
		if (s)
			supervisor = *s;
		if (ch)
			child = *ch;
		return (supervisor > 0 && child > 0) || !alive(caller.pid);
	});
	outcome end = wait(caller, 30s);
	ASSERT_FALSE(end.timed_out) << "the caller waited for the 60 s timeout";
	EXPECT_TRUE(end.exited && end.status == 1) << end.status << " " << end.err;
	/* The message names the child by the pid its pid file held. */
	std::string message = c.message;
	if (message.find("CHILD") != std::string::npos) {
		ASSERT_GT(child, 0) << "no child pid to look for in: " << end.err;
		message = replace_all(message, "CHILD", std::to_string(child));
	}
	EXPECT_NE(end.err.find("tovrin: " + message + "\n"), std::string::npos) << end.err;
	EXPECT_FALSE(exists(spid));
	EXPECT_FALSE(exists(cpid));
	if (supervisor > 0) {
		EXPECT_TRUE(wait_until([&] { return !alive(supervisor); })) << "the supervisor stayed";
	}
	if (child > 0) {
		EXPECT_TRUE(wait_until([&] { return !alive(child); })) << "the command stayed";
	}
	EXPECT_TRUE(wait_until([&] {
		std::vector<pid_t> left = adopted();
		return std::none_of(left.begin(), left.end(), alive);
	})) << "a process stayed behind";
}

INSTANTIATE_TEST_SUITE_P(
	Readiness, StartNotReady,
	::testing::Values(
		failure_case{"Timeout", {"-W", "1", "-w", "fd:3"}, "exec sleep 30",
			     "command (pid CHILD) not ready in 1 s (fd:3)"},
		failure_case{"NotifyTimeout", {"--ready-timeout", "1", "-w", "notify"}, "exec sleep 30",
			     "command (pid CHILD) not ready in 1 s (notify)"},
		/* the stop is the SIGTERM of a stop, and -k follows it */
		failure_case{"TimeoutThenKill", {"-W", "1", "-k", "1", "-w", "fd:7"}, "trap '' TERM; exec sleep 30",
			     "command (pid CHILD) not ready in 1 s (fd:7)"},
		failure_case{"ExitStatus", {"-w", "fd:3"}, "exit 7", "command ended before it was ready: exit status 7"},
		failure_case{"Signal", {"-w", "notify"}, "kill -KILL $$",
			     "command ended before it was ready: killed by signal 9"},
		/* a daemon that closes every descriptor above 2: reported as it closes, the command still running */
		failure_case{"Closed", {"-w", "fd:5"}, "exec 5>&-; exec sleep 30",
			     "readiness descriptor 5 closed before ready"},
		/*
		 * a datagram from a process that the command did not start counts for nothing: here one
		 * that it started but that was orphaned (its parent gone) before it sent
		 */
		failure_case{"NotifyFromAnother",
			     {"-W", "1", "-w", "notify"},
			     "sh -c 'sh -c \"while kill -0 \\$0 2>/dev/null; do sleep 0.01; done; exec " + self_path() +
				     " --tovrin-notify-once READY=1\" $$ & exit 0'; exec sleep 30",
			     "command (pid CHILD) not ready in 1 s (notify)"},
		failure_case{"ExecFails", {"-w", "fd:3"}, "exec /nonexistent/command",
			     "command ended before it was ready: exit status 127"}),
	by_name());

/* A timeout extended by the command outlasts the one given: the report comes long after the 2 s. */
TEST_F(Readiness, NotifyExtendTimeoutMovesTheDeadline)
{
	expect_extended_start("EXTEND_TIMEOUT_USEC=30000000", "2", 3500ms);
}

/* One datagram to the socket that NOTIFY_SOCKET names, from this process; false when it was not sent. */
bool send_datagram(const std::string &name, const std::string &text)
{
	sockaddr_un address{};
	if (name.empty() || name.size() >= sizeof address.sun_path)
		return false;
	address.sun_family = AF_UNIX;
	std::memcpy(address.sun_path, name.data(), name.size());
	if (name[0] == '@')
		address.sun_path[0] = '\0';
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	bool sent = fd >= 0 && sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&address),
				      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) ==
				       static_cast<ssize_t>(text.size());
	if (fd >= 0)
		close(fd);
	return sent;
}

/*
 * Processes that the command started report for it, however deep (a
 * wrapper's notifier, a shell that forks instead of exec'ing), without -g.
 */
TEST_F(Readiness, ADescendantOfTheCommandReportsForIt)
{
	std::string command = "sh -c \"'" + self_path() + "' --tovrin-notify READY=1; true\" & exec sleep 30";
	process caller = spawn({"-P", spid, "-p", cpid, "-W", "10", "-w", "notify", "--", "sh", "-c", command});
	outcome end = wait(caller, 20s);
	EXPECT_TRUE(end.exited && end.status == 0) << end.err;
	EXPECT_EQ(end.err, "");
	auto supervisor = read_pidfile(spid);
	ASSERT_TRUE(supervisor.has_value());
	stop_supervisor(*supervisor);
}

/* A datagram from any other process counts for nothing and is warned of, naming the sender, once. */
TEST_F(Readiness, ADatagramFromAnotherProcessIsWarnedOfOnce)
{
	std::string name_file = dir / "name";
	process caller = spawn({"-P", spid, "-p", cpid, "-W", "20", "-w", "notify", "--", "sh", "-c",
				"echo \"$NOTIFY_SOCKET\" > '" + name_file + "'; " + await(gate) + "exec '" + self_path() +
					"' --tovrin-notify READY=1"});
	ASSERT_TRUE(wait_until([&] { return read_file(name_file).value_or("").size() > 1; })) << caller.err();
	std::string name = lines_of(*read_file(name_file)).at(0);
	ASSERT_TRUE(send_datagram(name, "READY=1"));
	ASSERT_TRUE(send_datagram(name, "READY=1\nSTATUS=again"));
	std::string warning = "tovrin: notify socket: datagram from process " + std::to_string(getpid()) +
			      " ignored: not the command or a process it started\n";
	EXPECT_TRUE(wait_until([&] { return caller.err().find(warning) != std::string::npos; })) << caller.err();
	EXPECT_TRUE(alive(caller.pid)) << "a datagram of another process made the command ready";
	touch(gate);
	outcome end = wait(caller);
	EXPECT_TRUE(end.exited && end.status == 0) << end.err;
	EXPECT_EQ(end.err, warning);
	auto supervisor = read_pidfile(spid);
	ASSERT_TRUE(supervisor.has_value());
	stop_supervisor(*supervisor);
}


/*
 * An extension moves the deadline only later: EXTEND_TIMEOUT_USEC=0 or one
 * shorter than what is left leaves the timeout as it was.
 */
TEST_F(Readiness, AnExtensionNeverShortensTheTimeout)
{
	expect_extended_start("EXTEND_TIMEOUT_USEC=0 EXTEND_TIMEOUT_USEC=300000", "3", 1500ms);
}

/* The message of a timeout that an extension moved names the time the command was allowed in all. */
TEST_F(Readiness, AnExtendedTimeoutNamesTheTimeAllowed)
{
	std::string extend = "'" + self_path() + "' --tovrin-notify EXTEND_TIMEOUT_USEC=2500000 &";
	process caller = spawn({"-P", spid, "-p", cpid, "-W", "1", "-w", "notify", "-g", "--", "sh", "-c",
				extend + " exec sleep 30"});
	outcome end = wait(caller, 20s);
	ASSERT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1);
	const std::string head = "tovrin: command (pid ";
	size_t at = end.err.find(head);
	ASSERT_NE(at, std::string::npos) << end.err;
	std::string rest = end.err.substr(at + head.size());
	const std::string middle = ") not ready in ";
	ASSERT_NE(rest.find(middle), std::string::npos) << end.err;
	rest = rest.substr(rest.find(middle) + middle.size());
	double allowed = std::stod(rest);
	EXPECT_GE(allowed, 2.5) << end.err;
	EXPECT_LT(allowed, 3.5) << end.err;
	EXPECT_EQ(rest.substr(rest.find(' '), 13), " s (notify)\n") << end.err;
	EXPECT_FALSE(exists(spid) || exists(cpid));
}

/* A stop while the caller waits for readiness: the caller hears that the command ended, and nothing is left. */
TEST_F(Readiness, StopBeforeReadyFailsTheStart)
{
	process caller = spawn({"-P", spid, "-p", cpid, "-w", "fd:3", "--", "sh", "-c", "exec sleep 30"});
	ASSERT_TRUE(wait_until([&] { return read_pidfile(spid) && read_pidfile(cpid); })) << caller.err();
	pid_t supervisor = *read_pidfile(spid);
	ASSERT_TRUE(wait_until([&] { return proc_comm(*read_pidfile(cpid)) == "sleep"; }));
	kill(supervisor, SIGTERM);
	outcome end = wait(caller);
	EXPECT_TRUE(end.exited && end.status == 1) << end.err;
	EXPECT_EQ(end.err, "tovrin: command ended before it was ready: killed by signal 15\n");
	EXPECT_FALSE(exists(spid) || exists(cpid));
}

/* A later child that does not become ready is stopped; its end is an ordinary one, and a restart follows. */
TEST_F(Readiness, RestartedChildThatIsNeverReadyIsStoppedAndRestarted)
{
	std::string starts = dir / "starts";
	std::string script = "echo $$ >> '" + starts + "'; if [ $(wc -l < '" + starts + "') -eq 1 ]; then echo >&3; " +
			     await(gate) + "exit 0; fi; exec sleep 30";
	started s = start_supervisor({"-W", "1", "-r", "-w", "fd:3", "--", "sh", "-c", script}, spid, cpid);
	ASSERT_GT(s.supervisor, 0);
	touch(gate);
	ASSERT_TRUE(wait_until([&] { return lines_of(read_file(starts).value_or("")).size() >= 3; }, 20s))
		<< read_file(starts).value_or("");
	std::vector<std::string> pids = lines_of(read_file(starts).value_or(""));
	pid_t second = std::stoi(pids[1]);
	EXPECT_TRUE(wait_until([&] { return !alive(second); })) << "the second child was not stopped";
	EXPECT_TRUE(alive(s.supervisor));
	EXPECT_NE(s.caller.err().find("tovrin: command (pid " + pids[1] + ") not ready in 1 s (fd:3)\n"),
		  std::string::npos)
		<< s.caller.err();
	stop_supervisor(s.supervisor);
}

/* ---- Under -F: the service manager is told ---- */

TEST_F(Readiness, ForegroundSendsReadyFromItsOwnPidOnceTheCommandIsReady)
{
	manager_socket manager(dir / "notify");
	ASSERT_TRUE(manager.ok()) << std::strerror(errno);
	spawn_options options;
	options.env = {"NOTIFY_SOCKET=" + manager.path()};
	process tovrin = spawn({"-F", "-p", cpid, "-w", "fd:3", "--", "sh", "-c",
				"env > '" + (dir / "env") + "'; " + await(gate) + "echo >&3; exec sleep 30"},
			       options);
	ASSERT_TRUE(wait_until([&] { return exists(dir / "env") && read_pidfile(cpid).has_value(); })) << tovrin.err();
	EXPECT_FALSE(manager.receive(0ms).has_value()) << "READY=1 before the command was ready";
	touch(gate);
	auto message = manager.receive(10000ms);
	ASSERT_TRUE(message.has_value()) << tovrin.err();
	EXPECT_EQ(message->text, "READY=1");
	EXPECT_EQ(message->sender, tovrin.pid) << "not sent from the supervisor's pid";
	EXPECT_EQ(read_file(dir / "env").value_or("").find("NOTIFY_SOCKET"), std::string::npos)
		<< "the command saw the manager's socket";
	signal_pid(tovrin.pid, SIGTERM);
	outcome end = wait(tovrin);
	EXPECT_TRUE(end.exited && end.status == 1) << end.err;
}

TEST_F(Readiness, ForegroundWithoutWaitSendsReadyOnceTheCommandRuns)
{
	manager_socket manager(dir / "notify");
	ASSERT_TRUE(manager.ok()) << std::strerror(errno);
	spawn_options options;
	options.env = {"NOTIFY_SOCKET=" + manager.path()};
	process tovrin = spawn({"-F", "--", "sh", "-c", "env > '" + (dir / "env") + "'; exec sleep 30"}, options);
	auto message = manager.receive(10000ms);
	ASSERT_TRUE(message.has_value()) << tovrin.err();
	EXPECT_EQ(message->text, "READY=1");
	EXPECT_EQ(message->sender, tovrin.pid);
	ASSERT_TRUE(wait_until([&] { return exists(dir / "env"); }));
	EXPECT_EQ(read_file(dir / "env").value_or("").find("NOTIFY_SOCKET"), std::string::npos);
	signal_pid(tovrin.pid, SIGTERM);
	EXPECT_TRUE(wait(tovrin).exited);
}

/* With -w notify the command sees the supervisor's own socket, never the manager's. */
TEST_F(Readiness, ForegroundNotifyCommandSeesOnlyTheSupervisorsSocket)
{
	manager_socket manager(dir / "notify");
	ASSERT_TRUE(manager.ok()) << std::strerror(errno);
	spawn_options options;
	options.env = {"NOTIFY_SOCKET=" + manager.path()};
	process tovrin = spawn({"-F", "-w", "notify", "--", "sh", "-c",
				"echo \"$NOTIFY_SOCKET\" > '" + (dir / "env") + "'; exec '" + self_path() +
					"' --tovrin-notify READY=1"},
			       options);
	auto message = manager.receive(10000ms);
	ASSERT_TRUE(message.has_value()) << tovrin.err();
	EXPECT_EQ(message->text, "READY=1");
	EXPECT_EQ(message->sender, tovrin.pid);
	std::string seen = read_file(dir / "env").value_or("");
	EXPECT_NE(seen, "\n");
	EXPECT_NE(seen, manager.path() + "\n");
	/* The socket is the supervisor's own, by a name in no file system. */
	EXPECT_EQ(seen.rfind("@tovrin/" + std::to_string(tovrin.pid) + "/", 0), 0u) << seen;
	signal_pid(tovrin.pid, SIGTERM);
	EXPECT_TRUE(wait(tovrin).exited);
}

/* Under -u the command's user reaches the supervisor's socket, which no file system holds. */
TEST_F(Readiness, NotifySocketIsReachableByTheCommandsUser)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "switching users needs root";
	temporary_user user("tovrinready", "");
	if (!user.ok())
		GTEST_SKIP() << "useradd could not create a test user";
	chmod(dir.path().c_str(), 0755);
	std::string notifier = dir / "notifier";
	std::filesystem::copy_file(self_path(), notifier);
	chmod(notifier.c_str(), 0755);
	started s = start_supervisor({"-u", user.name(), "-w", "notify", "--", notifier, "--tovrin-notify", "READY=1"},
				     spid, cpid);
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(s.child > 0);
	std::string env = read_file("/proc/" + std::to_string(s.child) + "/environ").value_or("");
	size_t at = env.find("NOTIFY_SOCKET=");
	ASSERT_NE(at, std::string::npos);
	std::string socket_name = env.substr(at + 14, env.find('\0', at) - at - 14);
	EXPECT_EQ(socket_name.rfind("@tovrin/" + std::to_string(s.supervisor) + "/", 0), 0u) << socket_name;
	stop_supervisor(s.supervisor);
}

/* The names of /tmp that the program once put its notify sockets in. */
std::vector<std::string> socket_dirs_in_tmp()
{
	std::vector<std::string> found;
	for (const std::string &name : dir_entries("/tmp"))
		if (name.rfind("tovrin.", 0) == 0)
			found.push_back(name);
	return found;
}

/*
 * The command's user cannot make the supervisor remove anything: there is
 * no socket file, nor a directory for the command to rename and replace by
 * a link to another directory whose "notify" the supervisor would then
 * unlink. A command that tries finds no directory; the victim stays.
 */
TEST_F(Readiness, NotifySocketLeavesNothingInTheFileSystemToAttack)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "switching the command's user needs root";
	temporary_user user("tovrinattack", "");
	if (!user.ok())
		GTEST_SKIP() << "useradd could not create a test user";
	chmod(dir.path().c_str(), 0755);
	std::string victim = dir / "victim", seen = dir / "seen";
	ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
	ASSERT_TRUE(write_file(victim + "/notify", "precious\n", 0644));
	touch(seen);
	chmod(seen.c_str(), 0666);
	std::vector<std::string> before = socket_dirs_in_tmp();
	std::string attack = "echo \"$NOTIFY_SOCKET\" > '" + seen + "'; case $NOTIFY_SOCKET in /*) d=$(dirname \"$NOTIFY_SOCKET\"); "
			     "mv \"$d\" \"$d.moved\" && ln -s '" + victim + "' \"$d\";; esac; exit 1";
	outcome caller = run({"-P", spid, "-u", user.name(), "-o", dir / "out", "-w", "notify", "--", "sh", "-c", attack});
	EXPECT_EQ(caller.status, 1) << caller.err;
	for (pid_t pid : adopted())
		wait_pid(pid);
	EXPECT_EQ(read_file(victim + "/notify").value_or("gone"), "precious\n") << "the supervisor removed the victim";
	std::string name = read_file(seen).value_or("");
	EXPECT_EQ(name.rfind("@tovrin/", 0), 0u) << "NOTIFY_SOCKET names a file: " << name;
	EXPECT_EQ(socket_dirs_in_tmp(), before) << "a directory in /tmp was made or left";
	EXPECT_FALSE(exists(spid));
	/* Against a program that made one: what the attack left. */
	for (const std::string &left : socket_dirs_in_tmp())
		if (std::find(before.begin(), before.end(), left) == before.end())
			remove_tree("/tmp/" + left);
}

/*
 * -n: a newline on the program's own descriptor once the command is ready, and the command does
 * not hold it; -f, which closes every other inherited descriptor, keeps that one.
 */
TEST_F(Readiness, NotifyDescriptorGetsANewlineOnceReady)
{
	for (std::string close_fds : {"", "-f "}) {
		SCOPED_TRACE(close_fds.empty() ? "descriptors kept" : "-f");
		std::string notified = dir / ("notified" + close_fds.substr(0, 2));
		std::string fds_file = dir / ("fds" + close_fds.substr(0, 2));
		std::string gate_file = dir / ("gate" + close_fds.substr(0, 2));
		touch(notified);
		std::string line = "exec '" + std::string(binary()) + "' -F " + close_fds + "-n 3 -w fd:4 -- sh -c \"ls /proc/\\$\\$/fd > '" +
				   fds_file + "'; " + replace_all(await(gate_file), "$", "\\$") +
				   "echo >&4; exec sleep 30\" 3>>'" + notified + "'";
		spawn_options options;
		options.via_binary = false;
		process tovrin = spawn({find_tool("sh"), "-c", line}, options);
		ASSERT_TRUE(wait_until([&] { return exists(fds_file); })) << tovrin.err();
		EXPECT_EQ(read_file(notified).value_or("?"), "") << "the newline came before the command was ready";
		std::vector<std::string> fds = lines_of(read_file(fds_file).value_or(""));
		EXPECT_EQ(std::count(fds.begin(), fds.end(), "3"), 0) << "the command holds the notify descriptor";
		touch(gate_file);
		EXPECT_TRUE(wait_until([&] { return read_file(notified).value_or("") == "\n"; })) << tovrin.err();
		signal_pid(tovrin.pid, SIGTERM);
		EXPECT_TRUE(wait(tovrin).exited);
		EXPECT_EQ(read_file(notified).value_or(""), "\n");
	}
}

/*
 * A FIFO whose reader, this test, never reads: full when filled, so that a
 * blocking write to it waits for ever; closed, it has no reader at all.
 */
class stalled_fifo {
public:
	explicit stalled_fifo(const std::string &path) : path_(path)
	{
		if (mkfifo(path.c_str(), 0600) != 0)
			return;
		reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		ok_ = reader_ >= 0;
	}
	~stalled_fifo() { close_reader(); }
	stalled_fifo(const stalled_fifo &) = delete;
	stalled_fifo &operator=(const stalled_fifo &) = delete;
	bool ok() const { return ok_; }
	const std::string &path() const { return path_; }
	/* Fills it to the last byte through a writer of its own. */
	bool fill()
	{
		int writer = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		if (writer < 0)
			return false;
		char chunk[4096] = {};
		while (write(writer, chunk, sizeof chunk) > 0) {
		}
		/* The last few bytes too, below a chunk. */
		while (write(writer, chunk, 1) == 1) {
		}
		close(writer);
		return errno == EAGAIN;
	}
	void close_reader()
	{
		if (reader_ >= 0)
			close(reader_);
		reader_ = -1;
	}

private:
	std::string path_;
	int reader_ = -1;
	bool ok_ = false;
};

/* tovrin with args, started by a shell that gives it descriptor 5 opened on path for writing. */
process spawn_with_descriptor_five(const std::string &path, const std::vector<std::string> &args)
{
	spawn_options options;
	options.via_binary = false;
	return spawn(concat({"/bin/sh", "-c", "exec \"$0\" \"$@\" 5>'" + path + "'", binary()}, args), options);
}

/*
 * Under -F the announcement never waits: -n's descriptor full and never
 * read, the supervisor still relays and answers SIGTERM, with one warning.
 */
TEST_F(Readiness, ForegroundAnnouncementToAFullDescriptorDoesNotWait)
{
	stalled_fifo fifo(dir / "fifo");
	ASSERT_TRUE(fifo.ok()) << std::strerror(errno);
	ASSERT_TRUE(fifo.fill());
	process tovrin = spawn_with_descriptor_five(
		fifo.path(), {"-F", "-n", "5", "-w", "fd:4", "-o", dir / "out", "--", "sh", "-c",
			      "echo >&4; echo after; exec sleep 30"});
	EXPECT_TRUE(wait_until([&] { return read_file(dir / "out").value_or("") == "after\n"; }))
		<< "nothing relayed after the announcement: " << tovrin.err();
	signal_pid(tovrin.pid, SIGTERM);
	outcome end = wait(tovrin, 5s);
	EXPECT_TRUE(end.exited && end.status == 1) << "SIGTERM unanswered";
	EXPECT_EQ(end.err, "tovrin: notify descriptor: Resource temporarily unavailable\n");
}

/* The same for the manager's datagram socket when its queue is full: READY=1 is not waited for. */
TEST_F(Readiness, ForegroundAnnouncementToAFullManagerSocketDoesNotWait)
{
	manager_socket manager(dir / "notify");
	ASSERT_TRUE(manager.ok()) << std::strerror(errno);
	int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(filler, 0);
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::memcpy(address.sun_path, manager.path().c_str(), manager.path().size());
	int queued = 0;
	while (sendto(filler, "X", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&address), sizeof address) == 1)
		queued++;
	ASSERT_EQ(errno, EAGAIN);
	close(filler);
	ASSERT_GT(queued, 0);
	spawn_options options;
	options.env = {"NOTIFY_SOCKET=" + manager.path()};
	process tovrin = spawn({"-F", "-o", dir / "out", "--", "sh", "-c", "echo after; exec sleep 30"}, options);
	EXPECT_TRUE(wait_until([&] { return read_file(dir / "out").value_or("") == "after\n"; }))
		<< "nothing relayed after the announcement: " << tovrin.err();
	EXPECT_TRUE(wait_until([&] { return waiting_for_events(tovrin.pid); }));
	signal_pid(tovrin.pid, SIGTERM);
	outcome end = wait(tovrin, 5s);
	EXPECT_TRUE(end.exited && end.status == 1) << "SIGTERM unanswered";
	EXPECT_EQ(end.err, "tovrin: NOTIFY_SOCKET: Resource temporarily unavailable\n");
}

/*
 * In the background, the caller writes -n's newline as it returns: a reader
 * that has gone is a warning, and the caller's status is the start's, 0.
 */
TEST_F(Readiness, BackgroundAnnouncementToAGoneReaderIsAWarning)
{
	stalled_fifo fifo(dir / "fifo");
	ASSERT_TRUE(fifo.ok()) << std::strerror(errno);
	process caller = spawn_with_descriptor_five(
		fifo.path(), {"-P", spid, "-p", cpid, "-n", "5", "-w", "fd:4", "--", "sh", "-c",
			      await(gate) + "echo >&4; exec sleep 30"});
	ASSERT_TRUE(wait_until([&] { return read_pidfile(cpid).has_value(); })) << caller.err();
	fifo.close_reader();
	touch(gate);
	outcome end = wait(caller);
	EXPECT_FALSE(end.signaled) << "the caller was killed by signal " << end.status;
	EXPECT_TRUE(end.exited && end.status == 0) << end.err;
	EXPECT_EQ(end.err, "tovrin: notify descriptor: Broken pipe\n");
	auto supervisor = read_pidfile(spid);
	ASSERT_TRUE(supervisor.has_value());
	stop_supervisor(*supervisor);
}

/* The examples' feeder: says it is ready on the descriptor after --ready-fd once the gate opens. */
void write_feeder(const std::string &path, const std::string &gate)
{
	write_script(path, "[ \"$1\" = --ready-fd ] || exit 64\necho up\n" + await(gate) + "\necho >&$2\nexec sleep 30\n");
}

/* An example's line with the example's paths replaced by this test's, each found exactly once. */
std::string with_paths(std::string line, const std::vector<std::pair<std::string, std::string>> &paths)
{
	for (const auto &[from, to] : paths) {
		size_t n = 0;
		line = replace_all(line, from, to, &n);
		EXPECT_EQ(n, 1u) << from << " in " << line;
	}
	return line;
}

/* The value of the first "key=" line of a unit file. */
std::string unit_value(const std::string &unit, const std::string &key)
{
	for (const std::string &line : lines_of(unit))
		if (line.rfind(key + "=", 0) == 0)
			return line.substr(key.size() + 1);
	return "";
}

TEST_F(Readiness, ExampleNotifyUnitTellsTheManagerOnceTheServiceIsReady)
{
	std::string unit = example_text("tovrin-notify.service");
	EXPECT_EQ(unit_value(unit, "Type"), "notify");
	std::string exec_start = unit_value(unit, "ExecStart");
	ASSERT_EQ(exec_start.find_first_of("\"'\\$%"), std::string::npos) << "the test splits ExecStart at blanks only";
	std::string feeder = dir / "feeder";
	write_feeder(feeder, gate);
	exec_start = with_paths(exec_start, {{"/usr/local/sbin/tovrin", binary()}, {"/usr/local/sbin/feeder", feeder}});
	manager_socket manager(dir / "notify");
	ASSERT_TRUE(manager.ok()) << std::strerror(errno);
	/* As systemd starts a Type=notify service: NOTIFY_SOCKET in its environment. */
	process main = spawn_tool(words(exec_start), {"NOTIFY_SOCKET=" + manager.path()});
	ASSERT_TRUE(wait_until([&] { return main.out() == "up\n"; })) << main.err();
	EXPECT_FALSE(manager.receive(0ms).has_value()) << "READY=1 before the service was ready";
	touch(gate);
	auto message = manager.receive(10000ms);
	ASSERT_TRUE(message.has_value()) << main.err();
	EXPECT_EQ(message->text, "READY=1");
	EXPECT_EQ(message->sender, main.pid) << "not from the main process";
	signal_pid(main.pid, SIGTERM);
	outcome end = wait(main);
	EXPECT_TRUE(end.exited && end.status == 1) << end.err;
}

TEST_F(Readiness, ExampleS6RunScriptTellsS6SuperviseOnceTheServiceIsReady)
{
	std::string supervise = find_tool("s6-supervise"), svc = find_tool("s6-svc"), svstat = find_tool("s6-svstat");
	if (supervise.empty() || svc.empty() || svstat.empty())
		GTEST_SKIP() << "s6-supervise, s6-svc or s6-svstat is not installed (Debian package s6)";
	std::string service = dir / "svc", feeder = dir / "feeder";
	std::filesystem::create_directory(service);
	write_feeder(feeder, gate);
	write_file(service + "/notification-fd", "3\n");
	std::string run = example_text("s6-notify-run");
	size_t last = run.rfind("\nexec ");
	ASSERT_NE(last, std::string::npos) << "the run script does not end in an exec";
	write_script(service + "/run",
		     run.substr(0, last) + with_paths(run.substr(last), {{"/usr/local/sbin/tovrin", binary()},
									  {"/usr/local/sbin/feeder", feeder}}));
	process s6 = spawn_tool({supervise, service});
	auto up_ready = [&] { return wait(spawn_tool({svstat, "-o", "up,ready", service})).out; };
	ASSERT_TRUE(wait_until([&] { return s6.out() == "up\n"; })) << s6.err();
	/* s6-supervise may write its status a moment after the service's first line. */
	std::string before;
	ASSERT_TRUE(wait_until([&] { return (before = up_ready()).rfind("true", 0) == 0; })) << before;
	EXPECT_EQ(before, "true false\n") << "ready before the service said so";
	touch(gate);
	EXPECT_TRUE(wait_until([&] { return up_ready() == "true true\n"; })) << up_ready();
	EXPECT_TRUE(wait(spawn_tool({svc, "-d", service})).exited);
	EXPECT_TRUE(wait_until([&] { return up_ready().rfind("false", 0) == 0; })) << up_ready();
	EXPECT_EQ(s6.err(), "") << "s6-supervise complained";
	EXPECT_TRUE(wait(spawn_tool({svc, "-x", service})).exited);
	EXPECT_TRUE(wait(s6).exited) << "s6-supervise did not leave";
}

/* ---- The values the options refuse ---- */

struct bad_value_case {
	std::string name;
	std::vector<std::string> options;
	std::string message;
};

class ReadinessBadValue : public binary_test<::testing::TestWithParam<bad_value_case>> {};

TEST_P(ReadinessBadValue, RefusedWithStatusSix)
{
	const bad_value_case &c = GetParam();
	outcome end = run(concat(c.options, {"-P", dir / "s.pid", "true"}));
	EXPECT_TRUE(end.exited && end.status == 6) << end.status << " " << end.err;
	EXPECT_EQ(end.err, "tovrin: " + c.message + "\n");
	EXPECT_FALSE(exists(dir / "s.pid"));
}

INSTANTIATE_TEST_SUITE_P(
	Readiness, ReadinessBadValue,
	::testing::Values(bad_value_case{"ModeWord", {"-w", "ready"}, "invalid readiness mode"},
			  bad_value_case{"ModeStandardStream", {"-w", "fd:2"}, "invalid readiness mode"},
			  bad_value_case{"ModeNoNumber", {"-w", "fd:"}, "invalid readiness mode"},
			  bad_value_case{"ModeTrailing", {"--wait-ready", "fd:3x"}, "invalid readiness mode"},
			  bad_value_case{"ModeSigned", {"-w", "fd:+3"}, "invalid readiness mode"},
			  bad_value_case{"ModeHuge", {"-w", "fd:99999999999"}, "invalid readiness mode"},
			  bad_value_case{"TimeoutZero", {"-W", "0"}, "invalid ready timeout"},
			  bad_value_case{"TimeoutWord", {"--ready-timeout", "soon"}, "invalid ready timeout"},
			  bad_value_case{"NotifyWord", {"-n", "x"}, "invalid notify descriptor"},
			  bad_value_case{"NotifyStandardStream", {"-n", "1"}, "invalid notify descriptor"},
			  bad_value_case{"NotifyClosed", {"--notify-fd", "250"}, "invalid notify descriptor"}),
	by_name());

/* Only -w asks for a supervisor: with -W or -n alone the detached process becomes the command. */
TEST_F(Readiness, TimeoutAloneDoesNotSupervise)
{
	outcome end = run({"-W", "5", "--", "sh", "-c", "echo $$ > '" + (dir / "pid") + "'; exec sleep 30"});
	EXPECT_TRUE(end.exited && end.status == 0) << end.err;
	ASSERT_TRUE(wait_until([&] { return read_pidfile(dir / "pid").has_value(); }));
	pid_t command = *read_pidfile(dir / "pid");
	EXPECT_EQ(detached_process(), command);
	EXPECT_TRUE(wait_until([&] { return proc_comm(command) == "sleep"; }));
}

} // namespace
