/* Restarts on the owner's terms, seen from outside: ends that -N does not restart, -Y's restart
 * on demand, -B's listening sockets held across restarts, and the sockets of socket activation
 * passed to each child with its own LISTEN_PID. */
#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

/*
 * This test binary doubles as a service that speaks socket activation:
 *   --tovrin-serve       accepts on descriptor 3 for ever
 *   --tovrin-serve-once  accepts one connection, then ends with status 0
 * and answers each connection with one line: its pid, its uid, then
 * LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES as it found them ("-" for one
 * unset). It refuses (status 3) sockets that are not its own by LISTEN_PID,
 * and ends at SIGTERM once the connection it took is answered.
 */
std::string variable(const char *name)
{
	const char *value = std::getenv(name);
	return value != nullptr ? value : "-";
}

volatile sig_atomic_t stop_asked = 0;

void note_stop(int)
{
	stop_asked = 1;
}

/* A stop ends it between two connections: one that it took is always answered. */
[[noreturn]] void serve(bool once)
{
	if (variable("LISTEN_PID") != std::to_string(getpid()))
		_exit(3);
	struct sigaction on_stop {};
	on_stop.sa_handler = note_stop;
	sigaction(SIGTERM, &on_stop, nullptr);
	std::string line = std::to_string(getpid()) + " " + std::to_string(getuid()) + " " + variable("LISTEN_PID") +
			   " " + variable("LISTEN_FDS") + " " + variable("LISTEN_FDNAMES") + "\n";
	while (stop_asked == 0) {
		int client = accept(3, nullptr, nullptr);
		if (client == -1 && errno == EINTR)
			continue;
		if (client == -1)
			_exit(4);
		(void)!write(client, line.data(), line.size());
		close(client);
		if (once)
			_exit(0);
	}
	_exit(0);
}

const bool server_mode = [] {
	std::vector<std::string> args = own_arguments();
	if (args.size() >= 2 && (args[1] == "--tovrin-serve" || args[1] == "--tovrin-serve-once"))
		serve(args[1] == "--tovrin-serve-once");
	return false;
}();

spawn_options not_via_binary()
{
	spawn_options options;
	options.via_binary = false;
	return options;
}

spawn_options in_directory(const std::string &cwd)
{
	spawn_options options;
	options.cwd = cwd;
	return options;
}

std::vector<std::string> server(bool once = false)
{
	return {self_path(), once ? "--tovrin-serve-once" : "--tovrin-serve"};
}

/* What a connection got: the server's line, or the error of the connect (0 when it connected). */
struct answer {
	int error = 0;
	std::string line;
};

answer read_answer(int fd)
{
	answer got;
	pollfd watched{fd, POLLIN, 0};
	char buffer[512];
	while (poll(&watched, 1, 10000) == 1) {
		ssize_t n = read(fd, buffer, sizeof buffer);
		if (n <= 0)
			break;
		got.line.append(buffer, static_cast<size_t>(n));
	}
	close(fd);
	return got;
}

answer ask_tcp(int port, int family = AF_INET)
{
	int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int result = -1;
	if (family == AF_INET6) {
		sockaddr_in6 address{};
		address.sin6_family = AF_INET6;
		address.sin6_addr = in6addr_loopback;
		address.sin6_port = htons(static_cast<uint16_t>(port));
		result = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
	} else {
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = htons(static_cast<uint16_t>(port));
		result = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
	}
	if (result == -1) {
		answer failed{errno, ""};
		close(fd);
		return failed;
	}
	return read_answer(fd);
}

answer ask_unix(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
	if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == -1) {
		answer failed{errno, ""};
		close(fd);
		return failed;
	}
	return read_answer(fd);
}

std::string tcp(int port)
{
	return "tcp:127.0.0.1:" + std::to_string(port);
}

/* The pids the children wrote, one a line. */
std::vector<std::string> pids_in(const std::string &path)
{
	return lines_of(read_file(path).value_or(""));
}

bool has_pids(const std::string &path, size_t count)
{
	return pids_in(path).size() >= count;
}

} // namespace

class Restarts : public binary_test<::testing::Test> {
protected:
	std::string pids() const { return dir / "pids"; }
	std::string spid() const { return dir / "s.pid"; }
	/* A child that writes its pid, then does what tail says. */
	std::vector<std::string> child(const std::string &tail) const
	{
		return {"sh", "-c", "echo $$ >> '" + pids() + "'; " + tail};
	}
	/* A supervisor in the foreground; its pid file read once it is written. */
	process foreground(const std::vector<std::string> &options, const std::vector<std::string> &command)
	{
		process p = spawn(concat(concat(concat({"-F", "-P", spid()}, options), {"--"}), command));
		EXPECT_TRUE(wait_pidfile(spid()).has_value()) << p.err();
		return p;
	}
};

/* ---- -N ---- */

struct no_restart_case {
	std::string name;
	std::vector<std::string> options;
	std::string tail;    /* what each child does after writing its pid */
	std::string how;     /* how the end line tells its end */
	int exit_status;     /* the supervisor's */
};

class NoRestart : public Restarts, public ::testing::WithParamInterface<no_restart_case> {};

/* A listed end ends the supervisor as without a restart option: its line, its status, no pid file, "stopped"; -L does not count it. */
TEST_P(NoRestart, ListedEndIsNotRestarted)
{
	const no_restart_case &c = GetParam();
	std::string cpid = dir / "c.pid", status = dir / "status";
	std::vector<std::string> args = concat({"-F", "-P", spid(), "-p", cpid, "-a", status}, c.options);
	outcome end = wait(spawn(concat(concat(args, {"--"}), child(c.tail))), 20s);
	ASSERT_TRUE(end.exited) << end.err;
	EXPECT_EQ(end.status, c.exit_status) << end.err;
	std::vector<std::string> ran = pids_in(pids());
	ASSERT_EQ(ran.size(), 1u) << end.err;
	EXPECT_EQ(end.err, "tovrin: child " + ran[0] + " " + c.how + "; not restarted\n");
	EXPECT_FALSE(exists(spid()));
	EXPECT_FALSE(exists(cpid));
	EXPECT_NE(read_file(status).value_or("").find("state=stopped\n"), std::string::npos) << read_file(status).value_or("");
}

INSTANTIATE_TEST_SUITE_P(
	Ends, NoRestart,
	::testing::Values(no_restart_case{"ListedStatus", {"-r", "-N", "0,3"}, "exit 3", "exited with status 3", 1},
			  no_restart_case{"ListedStatusUnderE", {"-R", "1", "-e", "-N", "7"}, "exit 7", "exited with status 7", 7},
			  no_restart_case{"ListedSignal", {"-r", "-N", "1,SIGUSR1"}, "kill -USR1 $$", "killed by signal 10", 1},
			  no_restart_case{"ListedSignalWithoutSIG", {"-b", "4", "--no-restart-on=TERM"}, "kill -TERM $$",
					  "killed by signal 15", 1},
			  /* Counted, the one end would give up with status 8. */
			  no_restart_case{"NotCountedByTheLimit", {"-r", "-L", "1/60", "-N", "0"}, "exit 0",
					  "exited with status 0", 1}),
	by_name());

/* An end that is not listed is restarted as ever; a listed one later ends the run. */
TEST_F(Restarts, UnlistedEndIsRestarted)
{
	std::string gate = dir / "second";
	outcome end = wait(spawn(concat({"-F", "-r", "-N", "0", "--"},
					child("if [ -e '" + gate + "' ]; then exit 0; fi; touch '" + gate + "'; exit 5"))),
			   20s);
	ASSERT_TRUE(end.exited) << end.err;
	EXPECT_EQ(end.status, 1);
	std::vector<std::string> ran = pids_in(pids());
	ASSERT_EQ(ran.size(), 2u) << end.err;
	EXPECT_EQ(end.err, "tovrin: child " + ran[0] + " exited with status 5; restart in 1 s\ntovrin: child " + ran[1] +
				   " exited with status 0; not restarted\n");
}

/* A child that the supervisor stops does not end on its own: a stop ends the run as ever, without the line. */
TEST_F(Restarts, StoppedChildIsNoListedEnd)
{
	process p = foreground({"-r", "-N", "TERM"}, child("exec sleep 30"));
	ASSERT_TRUE(wait_until([&] { return has_pids(pids(), 1); }));
	stop_supervisor(p.pid);
	EXPECT_EQ(p.err(), "");
}

/* ---- -Y ---- */

/* Running: the child gets its stop signal and the next starts at once, not after -R's 30 s; the line says why. */
TEST_F(Restarts, RestartSignalRestartsARunningChildAtOnce)
{
	for (bool with_restart : {false, true}) {
		SCOPED_TRACE(with_restart ? "with -R 30" : "without a restart option");
		remove_tree(pids());
		std::vector<std::string> options = {"-Y", "USR2", "-a", dir / "status"};
		if (with_restart)
			options = concat(options, {"-R", "30"});
		process p = foreground(options, child("exec sleep 30"));
		ASSERT_TRUE(wait_until([&] { return has_pids(pids(), 1); }));
		for (size_t n = 2; n <= 3; n++) {
			signal_pid(p.pid, SIGUSR2);
			ASSERT_TRUE(wait_until([&] { return has_pids(pids(), n); }, 5s)) << p.err();
		}
		std::vector<std::string> ran = pids_in(pids());
		EXPECT_TRUE(wait_until([&] { return read_file(dir / "status").value_or("").find("child_pid=" + ran[2]) != std::string::npos; }));
		std::string status = read_file(dir / "status").value_or("");
		EXPECT_NE(status.find("last_exit=restarted\n"), std::string::npos) << status;
		EXPECT_NE(status.find("restarts=2\n"), std::string::npos) << status;
		EXPECT_FALSE(alive(std::stoi(ran[0])));
		stop_supervisor(p.pid);
		EXPECT_EQ(p.err(), "tovrin: child " + ran[0] + " restarted on SIGUSR2\ntovrin: child " + ran[1] +
					   " restarted on SIGUSR2\n");
	}
}

/* In the pause: the next child at once, not after the 30 s left of it. */
TEST_F(Restarts, RestartSignalEndsThePause)
{
	process p = foreground({"-R", "30", "-Y", "SIGWINCH"}, child("exit 2"));
	ASSERT_TRUE(wait_until([&] { return has_pids(pids(), 1) && p.err().find("restart in 30 s") != std::string::npos; }));
	signal_pid(p.pid, SIGWINCH);
	ASSERT_TRUE(wait_until([&] { return has_pids(pids(), 2); }, 5s)) << p.err();
	stop_supervisor(p.pid);
}

/* Under -g the whole group gets the stop signal: what the child started goes with it. */
TEST_F(Restarts, RestartSignalStopsTheGroup)
{
	std::string grandchildren = dir / "grandchildren";
	process p = foreground({"-g", "-Y", "USR1"},
			       child("sleep 30 & echo $! >> '" + grandchildren + "'; wait"));
	ASSERT_TRUE(wait_until([&] { return has_pids(grandchildren, 1); }));
	pid_t first = std::stoi(pids_in(grandchildren)[0]);
	signal_pid(p.pid, SIGUSR1);
	ASSERT_TRUE(wait_until([&] { return has_pids(pids(), 2); }, 5s)) << p.err();
	EXPECT_TRUE(wait_until([&] { return !alive(first); }));
	stop_supervisor(p.pid);
}

/* A child that ignores the stop signal is killed after -k's time, and the next one follows. */
TEST_F(Restarts, RestartSignalKillsAChildThatIgnoresTheStop)
{
	process p = foreground({"-k", "1", "-Y", "USR2"}, child("trap '' TERM; while :; do sleep 0.1; done"));
	ASSERT_TRUE(wait_until([&] { return has_pids(pids(), 1); }));
	signal_pid(p.pid, SIGUSR2);
	ASSERT_TRUE(wait_until([&] { return has_pids(pids(), 2); }, 8s)) << p.err();
	std::string first = pids_in(pids())[0];
	EXPECT_EQ(p.err(), "tovrin: child " + first + " did not stop in 1 s: killed\ntovrin: child " + first +
				   " restarted on SIGUSR2\n");
	signal_pid(p.pid, SIGKILL);
}

/*
 * Between two failures a restart on demand: -b's pause goes on from where
 * the failures left it (1 s, then 2 s, not 4 s), and -L's count of three
 * is not reached by two failures and a restart.
 */
TEST_F(Restarts, RestartSignalCountsNeitherForBackoffNorLimit)
{
	process p = foreground({"-b", "8", "-L", "3/60", "-Y", "USR2"},
			       child("case $(wc -l < '" + pids() + "') in *2|*4) exec sleep 30;; esac; exit 1"));
	ASSERT_TRUE(wait_until([&] { return has_pids(pids(), 2); }, 5s)) << p.err();
	signal_pid(p.pid, SIGUSR2);
	ASSERT_TRUE(wait_until([&] { return has_pids(pids(), 4); }, 10s)) << p.err();
	std::vector<std::string> ran = pids_in(pids());
	EXPECT_TRUE(alive(p.pid));
	EXPECT_EQ(p.err(), "tovrin: child " + ran[0] + " exited with status 1; restart in 1 s\ntovrin: child " + ran[1] +
				   " restarted on SIGUSR2\ntovrin: child " + ran[2] +
				   " exited with status 1; restart in 2 s\n");
	stop_supervisor(p.pid);
}

/* SIGUSR2 named by -Y is the supervisor's; SIGUSR1 still goes to the child. */
TEST_F(Restarts, TheRestartSignalIsNotPassedOn)
{
	std::string got = dir / "got";
	process p = foreground({"-Y", "USR2"},
			       child("trap 'echo USR1 >> " + got + "' USR1; trap 'echo USR2 >> " + got +
				     "' USR2; while :; do sleep 0.05; done"));
	ASSERT_TRUE(wait_until([&] { return has_pids(pids(), 1); }));
	signal_pid(p.pid, SIGUSR1);
	ASSERT_TRUE(wait_until([&] { return read_file(got).value_or("") == "USR1\n"; }));
	signal_pid(p.pid, SIGUSR2);
	ASSERT_TRUE(wait_until([&] { return has_pids(pids(), 2); }, 5s));
	EXPECT_EQ(read_file(got).value_or(""), "USR1\n");
	stop_supervisor(p.pid);
}

/* A restart signal beyond those the supervisor always takes restarts too, and each child gets it back as it was. */
TEST_F(Restarts, AnyOtherRestartSignalIsGivenBackToTheChild)
{
	process p = foreground({"-Y", "VTALRM"}, child("exec sleep 30"));
	ASSERT_TRUE(wait_until([&] { return has_pids(pids(), 1); }));
	signal_pid(p.pid, SIGVTALRM);
	ASSERT_TRUE(wait_until([&] { return has_pids(pids(), 2); }, 5s)) << p.err();
	pid_t second = std::stoi(pids_in(pids())[1]);
	ASSERT_TRUE(wait_until([&] { return proc_comm(second) == "sleep"; }));
	EXPECT_FALSE(proc_signal_set(second, "SigIgn", SIGVTALRM));
	EXPECT_FALSE(proc_signal_set(second, "SigBlk", SIGVTALRM));
	EXPECT_TRUE(alive(p.pid)) << "the supervisor took it, not its default action";
	stop_supervisor(p.pid);
	EXPECT_EQ(p.err(), "tovrin: child " + pids_in(pids())[0] + " restarted on SIGVTALRM\n");
}

/* ---- -B ---- */

/*
 * A client that connects in a loop while the service is restarted 20
 * times is never refused: its connections wait in the backlog for the next
 * child. Every child finds its own pid in LISTEN_PID.
 */
TEST_F(Restarts, ListeningSocketRefusesNoClientThroughRestarts)
{
	int port = free_port();
	ASSERT_GT(port, 0);
	process p = foreground({"-r", "-Y", "USR2", "-B", tcp(port)}, server());
	ASSERT_TRUE(wait_until([&] { return ask_tcp(port).error == 0; })) << p.err();
	std::atomic<bool> done{false};
	std::atomic<int> refused{0}, served{0}, empty{0};
	std::atomic<long> last_pid{0};
	std::set<std::string> pids_seen;
	std::thread client([&] {
		while (!done) {
			answer got = ask_tcp(port);
			if (got.error != 0) {
				refused++;
				continue;
			}
			std::vector<std::string> fields = words(got.line);
			if (fields.size() != 5 || fields[0] != fields[2]) {
				empty++;
				continue;
			}
			served++;
			pids_seen.insert(fields[0]);
			last_pid = std::stol(fields[0]);
		}
	});
	/* Each child serves the client before the next restart. */
	ASSERT_TRUE(wait_until([&] { return last_pid != 0; }));
	for (int i = 0; i < 20; i++) {
		long before = last_pid;
		signal_pid(p.pid, SIGUSR2);
		EXPECT_TRUE(wait_until([&] { return last_pid != before; })) << p.err();
	}
	done = true;
	client.join();
	EXPECT_EQ(refused, 0);
	EXPECT_EQ(empty, 0);
	EXPECT_EQ(pids_seen.size(), 21u) << "every child served the client in turn";
	EXPECT_EQ(count_of(p.err(), "restarted on SIGUSR2"), 20u) << p.err();
	stop_supervisor(p.pid);
}

/* The variables: LISTEN_FDS counts the sockets, LISTEN_FDNAMES names them in order (colons as underscores). */
TEST_F(Restarts, EveryAddressKindIsPassedInOrder)
{
	int port = free_port(), port6 = free_port();
	std::string path = dir / "s.sock";
	process p = foreground({"-B", tcp(port), "-B", "unix:" + path, "-B", "tcp:[::1]:" + std::to_string(port6)},
			       server());
	answer got;
	ASSERT_TRUE(wait_until([&] { return (got = ask_tcp(port)).error == 0; })) << p.err();
	std::vector<std::string> fields = words(got.line);
	ASSERT_EQ(fields.size(), 5u) << got.line;
	EXPECT_EQ(fields[3], "3");
	EXPECT_EQ(fields[4], "tcp_127.0.0.1_" + std::to_string(port) + ":unix_" + path + ":tcp_[__1]_" + std::to_string(port6));
	/* The command accepts on descriptor 3 alone; the others are open and listening too. */
	EXPECT_EQ(proc_fd_target(std::stoi(fields[0]), 4).rfind("socket:", 0), 0u);
	EXPECT_EQ(proc_fd_target(std::stoi(fields[0]), 5).rfind("socket:", 0), 0u);
	stop_supervisor(p.pid);
	EXPECT_FALSE(exists(path));
}

/* A service run as nobody listens on port 80, which the supervisor bound before the switch. */
TEST_F(Restarts, ServiceOfAnotherUserGetsAPrivilegedPort)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "binding port 80 and switching to nobody need root";
	const passwd *nobody = getpwnam("nobody");
	if (nobody == nullptr)
		GTEST_SKIP() << "no user nobody";
	if (ask_tcp(80).error != ECONNREFUSED)
		GTEST_SKIP() << "something already listens on port 80";
	process p = foreground({"-u", "nobody", "-B", "tcp:127.0.0.1:80"}, server());
	answer got;
	ASSERT_TRUE(wait_until([&] { return (got = ask_tcp(80)).error == 0; })) << p.err();
	std::vector<std::string> fields = words(got.line);
	ASSERT_EQ(fields.size(), 5u) << got.line;
	EXPECT_EQ(fields[1], std::to_string(nobody->pw_uid));
	stop_supervisor(p.pid);
	EXPECT_EQ(ask_tcp(80).error, ECONNREFUSED) << "the socket goes with the supervisor";
}

/* A unix socket's file belongs to the command's user, serves through a restart, and goes at the end. */
TEST_F(Restarts, UnixSocketIsTheUsersAndIsRemovedAtTheEnd)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "switching to nobody needs root";
	const passwd *nobody = getpwnam("nobody");
	if (nobody == nullptr)
		GTEST_SKIP() << "no user nobody";
	std::string path = dir / "service.sock";
	process p = foreground({"-u", "nobody", "-Y", "USR2", "-B", "unix:" + path}, server());
	answer got;
	ASSERT_TRUE(wait_until([&] { return (got = ask_unix(path)).error == 0; })) << p.err();
	struct stat st {};
	ASSERT_EQ(lstat(path.c_str(), &st), 0);
	EXPECT_TRUE(S_ISSOCK(st.st_mode));
	EXPECT_EQ(st.st_uid, nobody->pw_uid);
	signal_pid(p.pid, SIGUSR2);
	answer next;
	ASSERT_TRUE(wait_until([&] { next = ask_unix(path); return next.error == 0 && next.line != got.line; })) << p.err();
	stop_supervisor(p.pid);
	EXPECT_FALSE(exists(path));
}

/* A relative unix path under -c is removed from the directory it was made in. */
TEST_F(Restarts, RelativeUnixSocketIsRemovedAfterChangeDir)
{
	process p = spawn({"-F", "-c", "-P", spid(), "-B", "unix:rel.sock", "--", "sleep", "30"}, in_directory(dir.path()));
	ASSERT_TRUE(wait_pidfile(spid()).has_value()) << p.err();
	EXPECT_TRUE(exists(dir / "rel.sock"));
	stop_supervisor(p.pid);
	EXPECT_FALSE(exists(dir / "rel.sock"));
}

/* An address that is taken: status 7 from the caller, its reason, and nothing left: no socket file, no pid file, no process. */
TEST_F(Restarts, AddressInUseLeavesNothing)
{
	int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof address;
	ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
	ASSERT_EQ(listen(taken, 1), 0);
	ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&address), &length), 0);
	int port = ntohs(address.sin_port);
	std::string cpid = dir / "c.pid", path = dir / "first.sock", existing = dir / "existing";
	touch(existing);
	struct case_ {
		std::string name, address, reason;
	};
	for (const case_ &c : {case_{"tcp", tcp(port), "Address already in use"},
			       case_{"unix", "unix:" + existing, "Address already in use"},
			       case_{"unknown host", "tcp:no-such-host.invalid:80", ""}}) {
		SCOPED_TRACE(c.name);
		outcome end = run({"-P", spid(), "-p", cpid, "-B", "unix:" + path, "-B", c.address, "--", "sleep", "30"});
		ASSERT_TRUE(end.exited);
		EXPECT_EQ(end.status, 7);
		EXPECT_EQ(end.err.rfind("tovrin: cannot listen on " + c.address + ": " + c.reason, 0), 0u) << end.err;
		EXPECT_EQ(count_of(end.err, "\n"), 1u) << end.err;
		EXPECT_FALSE(exists(spid()));
		EXPECT_FALSE(exists(cpid));
		EXPECT_FALSE(exists(path));
		EXPECT_TRUE(exists(existing)) << "a file that was there is not ours to remove";
		EXPECT_TRUE(adopted().empty());
	}
	close(taken);
}

/* A socket file that nobody listens on (a killed supervisor's) is taken over; one that is served is in use. */
TEST_F(Restarts, StaleUnixSocketIsTakenOverAndALiveOneIsNot)
{
	std::string path = dir / "s.sock";
	int live = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::memcpy(address.sun_path, path.c_str(), path.size());
	ASSERT_EQ(bind(live, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
	ASSERT_EQ(listen(live, 1), 0);
	outcome in_use = run({"-P", spid(), "-B", "unix:" + path, "--", "true"});
	EXPECT_TRUE(in_use.exited && in_use.status == 7) << in_use.err;
	EXPECT_EQ(in_use.err, "tovrin: cannot listen on unix:" + path + ": Address already in use\n");
	close(live);
	ASSERT_TRUE(exists(path)) << "a closed socket leaves its file";
	process p = foreground({"-B", "unix:" + path}, server());
	answer got;
	ASSERT_TRUE(wait_until([&] { return (got = ask_unix(path)).error == 0; })) << p.err();
	EXPECT_EQ(words(got.line).size(), 5u);
	stop_supervisor(p.pid);
	EXPECT_FALSE(exists(path));
}

/* -w fd:N and -n may not name a descriptor that a child gets a socket at. */
TEST_F(Restarts, ReadinessAndNotifyDescriptorsMayNotNameASocket)
{
	int port = free_port();
	outcome ready = run({"-w", "fd:4", "-B", tcp(port), "-B", "unix:" + (dir / "a"), "--", "true"});
	EXPECT_TRUE(ready.exited && ready.status == 6) << ready.err;
	EXPECT_EQ(ready.err, "tovrin: descriptor 4 is a passed socket\n");
	std::string sh = find_tool("sh");
	outcome notify = wait(spawn({sh, "-c", "exec 3>/dev/null; exec \"$0\" -n 3 -B \"$1\" -- true", binary(), tcp(port)},
				    not_via_binary()));
	EXPECT_TRUE(notify.exited && notify.status == 6) << notify.err;
	EXPECT_EQ(notify.err, "tovrin: descriptor 3 is a passed socket\n");
	EXPECT_FALSE(exists(dir / "a"));
}

/* ---- Bad values ---- */

struct bad_value_case {
	std::string name;
	std::vector<std::string> options;
	std::string message;
};

class RestartBadValues : public Restarts, public ::testing::WithParamInterface<bad_value_case> {};

TEST_P(RestartBadValues, AreRefusedWithStatus6)
{
	const bad_value_case &c = GetParam();
	outcome end = run(concat(concat(c.options, {"--"}), {"true"}));
	ASSERT_TRUE(end.exited);
	EXPECT_EQ(end.status, 6);
	EXPECT_EQ(end.err, "tovrin: " + c.message + "\n");
}

const std::string NO_RESTART = "invalid no-restart status";
const std::string RESTART_SIGNAL = "invalid restart signal";
const std::string LISTEN = "invalid listen address";

std::vector<std::string> nine_addresses()
{
	std::vector<std::string> options;
	for (int i = 0; i < 9; i++)
		options = concat(options, {"-B", "unix:/tmp/tovrin-nine-" + std::to_string(i)});
	return options;
}

INSTANTIATE_TEST_SUITE_P(
	Values, RestartBadValues,
	::testing::Values(
		bad_value_case{"NoRestartWithoutRestart", {"-N", "0"}, "no-restart list without restart"},
		bad_value_case{"NoRestartEmpty", {"-r", "-N", ""}, NO_RESTART},
		bad_value_case{"NoRestartAbove255", {"-r", "-N", "256"}, NO_RESTART},
		bad_value_case{"NoRestartNegative", {"-r", "-N", "-1"}, NO_RESTART},
		bad_value_case{"NoRestartEmptyItem", {"-r", "-N", "0,,1"}, NO_RESTART},
		bad_value_case{"NoRestartTrailingComma", {"-r", "-N", "0,"}, NO_RESTART},
		bad_value_case{"NoRestartUnknownSignal", {"-r", "-N", "SIGNOPE"}, NO_RESTART},
		bad_value_case{"NoRestartBareSIG", {"-r", "-N", "SIG"}, NO_RESTART},
		bad_value_case{"NoRestartLowerCase", {"-r", "-N", "term"}, NO_RESTART},
		bad_value_case{"RestartSignalTerm", {"-Y", "TERM"}, RESTART_SIGNAL},
		bad_value_case{"RestartSignalInt", {"-Y", "SIGINT"}, RESTART_SIGNAL},
		bad_value_case{"RestartSignalQuit", {"-Y", "QUIT"}, RESTART_SIGNAL},
		bad_value_case{"RestartSignalHup", {"-Y", "1"}, RESTART_SIGNAL},
		bad_value_case{"RestartSignalChld", {"-Y", "CHLD"}, RESTART_SIGNAL},
		bad_value_case{"RestartSignalKill", {"-Y", "9"}, RESTART_SIGNAL},
		bad_value_case{"RestartSignalStop", {"--restart-signal=STOP"}, RESTART_SIGNAL},
		bad_value_case{"RestartSignalZero", {"-Y", "0"}, RESTART_SIGNAL},
		bad_value_case{"RestartSignalUnknown", {"-Y", "USR3"}, RESTART_SIGNAL},
		bad_value_case{"RestartSignalEmpty", {"-Y", ""}, RESTART_SIGNAL},
		bad_value_case{"ListenNoKind", {"-B", "127.0.0.1:80"}, LISTEN},
		bad_value_case{"ListenUdp", {"-B", "udp:127.0.0.1:80"}, LISTEN},
		bad_value_case{"ListenNoPort", {"-B", "tcp:127.0.0.1"}, LISTEN},
		bad_value_case{"ListenEmptyHost", {"-B", "tcp::80"}, LISTEN},
		bad_value_case{"ListenPortZero", {"-B", "tcp:127.0.0.1:0"}, LISTEN},
		bad_value_case{"ListenPortTooLarge", {"-B", "tcp:127.0.0.1:65536"}, LISTEN},
		bad_value_case{"ListenPortNotDigits", {"-B", "tcp:127.0.0.1:8o"}, LISTEN},
		bad_value_case{"ListenV6WithoutBrackets", {"-B", "tcp:::1:80"}, LISTEN},
		bad_value_case{"ListenV6Unclosed", {"-B", "tcp:[::1:80"}, LISTEN},
		bad_value_case{"ListenV6NotAnAddress", {"-B", "tcp:[localhost]:80"}, LISTEN},
		bad_value_case{"ListenUnixEmpty", {"--listen=unix:"}, LISTEN},
		bad_value_case{"ListenUnixTooLong", {"-B", "unix:/" + std::string(120, 'x')}, LISTEN},
		bad_value_case{"ListenNine", nine_addresses(), LISTEN}),
	by_name());

/* ---- Socket activation ---- */

struct activation_case {
	std::string name;
	std::vector<std::string> options;
	bool foreground;
};

class SocketActivation : public Restarts, public ::testing::WithParamInterface<activation_case> {};

/*
 * The real systemd-socket-activate: three connections, each served by the
 * next child in turn, each child finding its own pid in LISTEN_PID; under -F
 * the activated process is the supervisor, in a background start the caller.
 */
TEST_P(SocketActivation, EachChildGetsItsOwnListenPid)
{
	const activation_case &c = GetParam();
	std::optional<std::string> activate = find_program("systemd-socket-activate");
	if (!activate)
		GTEST_SKIP() << "systemd-socket-activate is not installed (the systemd package)";
	int port = free_port();
	std::vector<std::string> args = {*activate, "-l", "127.0.0.1:" + std::to_string(port), "--", binary()};
	args = concat(concat(concat(args, c.options), {"-r", "-P", spid(), "--"}), server(true));
	/* It starts the program at the first connection. */
	process activator = spawn(args, not_via_binary());
	std::set<std::string> served_by;
	for (int i = 0; i < 3; i++) {
		answer got;
		ASSERT_TRUE(wait_until([&] { got = ask_tcp(port); return got.error == 0 && !got.line.empty(); }))
			<< got.error << " " << activator.err();
		std::vector<std::string> fields = words(got.line);
		ASSERT_EQ(fields.size(), 5u) << got.line;
		EXPECT_EQ(fields[0], fields[2]) << "LISTEN_PID is the child's own";
		EXPECT_EQ(fields[3], "1");
		served_by.insert(fields[0]);
	}
	EXPECT_EQ(served_by.size(), 3u);
	if (!c.foreground) {
		EXPECT_EQ(wait(activator, 10s).status, 0) << activator.err();
	}
	ASSERT_TRUE(wait_pidfile(spid()).has_value()) << activator.err();
	stop_supervisor(*read_pidfile(spid()));
}

INSTANTIATE_TEST_SUITE_P(Modes, SocketActivation,
			 ::testing::Values(activation_case{"Foreground", {"-F"}, true},
					   activation_case{"ForegroundClosingDescriptors", {"-F", "-f"}, true},
					   activation_case{"Background", {}, false}),
			 by_name());

/* Passed sockets come first and -B's after them: LISTEN_FDS counts both, LISTEN_FDNAMES names both. */
TEST_F(Restarts, ListenSocketsFollowActivatedOnes)
{
	std::optional<std::string> activate = find_program("systemd-socket-activate");
	if (!activate)
		GTEST_SKIP() << "systemd-socket-activate is not installed (the systemd package)";
	int port = free_port(), own = free_port();
	process activator = spawn(concat({*activate, "-l", "127.0.0.1:" + std::to_string(port), "--", binary(), "-F",
					  "-P", spid(), "-B", tcp(own), "--"},
					 server()),
				  not_via_binary());
	answer got;
	ASSERT_TRUE(wait_until([&] { got = ask_tcp(port); return got.error == 0 && !got.line.empty(); })) << activator.err();
	std::vector<std::string> fields = words(got.line);
	ASSERT_EQ(fields.size(), 5u) << got.line;
	EXPECT_EQ(fields[3], "2");
	EXPECT_EQ(fields[4], "unknown:tcp_127.0.0.1_" + std::to_string(own));
	EXPECT_EQ(proc_fd_target(std::stoi(fields[0]), 4).rfind("socket:", 0), 0u);
	ASSERT_TRUE(wait_pidfile(spid()).has_value());
	stop_supervisor(*read_pidfile(spid()));
}

/* In plain operation the detached command is not the caller that was activated: it gets its own pid too. */
TEST_F(Restarts, PlainCommandGetsItsOwnListenPid)
{
	std::optional<std::string> activate = find_program("systemd-socket-activate");
	if (!activate)
		GTEST_SKIP() << "systemd-socket-activate is not installed (the systemd package)";
	int port = free_port();
	process activator = spawn(concat({*activate, "-l", "127.0.0.1:" + std::to_string(port), "--", binary(), "--"},
					 server(true)),
				  not_via_binary());
	answer got;
	ASSERT_TRUE(wait_until([&] { got = ask_tcp(port); return got.error == 0 && !got.line.empty(); })) << activator.err();
	std::vector<std::string> fields = words(got.line);
	ASSERT_EQ(fields.size(), 5u) << got.line;
	EXPECT_EQ(fields[0], fields[2]);
	EXPECT_NE(fields[0], std::to_string(activator.pid)) << "the command is the detached process";
	EXPECT_EQ(wait(activator, 10s).status, 0) << activator.err();
	EXPECT_TRUE(wait_until([&] { return !alive(std::stoi(fields[0])); })) << "it served its one connection";
}

/* A LISTEN_PID that names another process is not this program's: the variables pass as they are. */
TEST_F(Restarts, ListenPidOfAnotherProcessIsLeftAlone)
{
	std::string seen = dir / "seen";
	spawn_options options;
	options.env = {"LISTEN_PID=1", "LISTEN_FDS=2", "LISTEN_FDNAMES=a:b"};
	process p = spawn({"-F", "-P", spid(), "--", "sh", "-c",
			   "echo \"$LISTEN_PID $LISTEN_FDS $LISTEN_FDNAMES\" > '" + seen + "'; exec sleep 30"},
			  options);
	ASSERT_TRUE(wait_until([&] { return read_file(seen).value_or("") == "1 2 a:b\n"; }))
		<< read_file(seen).value_or("") << p.err();
	stop_supervisor(*wait_pidfile(spid()));
}

/* Socket activation's descriptors may not be named by -w fd:N either. */
TEST_F(Restarts, ReadinessDescriptorMayNotNameAnActivatedSocket)
{
	std::optional<std::string> activate = find_program("systemd-socket-activate");
	if (!activate)
		GTEST_SKIP() << "systemd-socket-activate is not installed (the systemd package)";
	int port = free_port();
	process activator = spawn({*activate, "-l", "127.0.0.1:" + std::to_string(port), "--", binary(), "-F", "-w",
				   "fd:3", "--", "true"},
				  not_via_binary());
	ASSERT_TRUE(wait_until([&] { return ask_tcp(port).error == 0; }));
	outcome end = wait(activator, 10s);
	EXPECT_TRUE(end.exited && end.status == 6) << end.err;
	EXPECT_NE(end.err.find("tovrin: descriptor 3 is a passed socket\n"), std::string::npos) << end.err;
}
