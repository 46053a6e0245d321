/* The watchdog (-A): a ready child that stops showing it is alive is aborted, killed if need be, and
 * restarted, under -w notify and -w fd:N; and under -F the service manager's protocol passed through:
 * the supervisor's own WATCHDOG=1, the child's STATUS=, STOPPING=1, and nothing of the manager's
 * watchdog or socket in the child's environment. A socket of the test's own stands for the manager. */
#include "harness.h"
#include "manager_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

extern char **environ;

using namespace harness;

namespace {

/* ---- The test binary as the command ---- */

std::int64_t clock_ns()
{
	timespec at{};
	clock_gettime(CLOCK_MONOTONIC, &at);
	return std::int64_t{at.tv_sec} * 1000000000 + at.tv_nsec;
}

/* Written whole or not at all, so that the test never reads half a file. */
void put_file(const std::string &path, const std::string &text)
{
	std::string part = path + ".part";
	int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd == -1 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || close(fd) == -1 ||
	    rename(part.c_str(), path.c_str()) == -1)
		_exit(5);
}

void send_to_notify_socket(const std::string &text)
{
	const char *name = std::getenv("NOTIFY_SOCKET");
	if (name == nullptr || std::strlen(name) >= sizeof(sockaddr_un{}.sun_path))
		_exit(3);
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::memcpy(address.sun_path, name, std::strlen(name));
	if (name[0] == '@')
		address.sun_path[0] = '\0';
	auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(name));
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd == -1 || sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&address), length) == -1)
		_exit(4);
	close(fd);
}

/* Where the SIGABRT handler marks that the signal came. */
char abort_mark[4096];

void on_abort(int)
{
	int fd = open(abort_mark, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd >= 0)
		close(fd);
	_exit(70);
}

/*
 * --watchdog-child ACTION...: each action in turn, then it hangs (sleeps a
 * minute) unless the last is "exit":
 *   send:TEXT        one datagram to NOTIFY_SOCKET
 *   ping:N:MS        N times WATCHDOG=1, MS milliseconds apart
 *   line:FD:N:MS     N times a newline to descriptor FD, MS milliseconds apart
 *   mark:PATH        the monotonic clock now, in ns, into PATH
 *   env:PATH         its environment into PATH, a variable a line
 *   pid:PATH         its pid into PATH
 *   abort:PATH       SIGABRT marks PATH and ends it (no core)
 *   ignore-abort     SIGABRT ignored
 *   await:PATH       until PATH exists (30 s at most)
 */
[[noreturn]] void watchdog_child(const std::vector<std::string> &actions)
{
	for (const std::string &action : actions) {
		std::string verb = action.substr(0, action.find(':'));
		std::string rest = action.find(':') == std::string::npos ? "" : action.substr(action.find(':') + 1);
		if (verb == "send") {
			send_to_notify_socket(rest);
		} else if (verb == "ping" || verb == "line") {
			int fd = -1;
			if (verb == "line") {
				fd = std::stoi(rest);
				rest = rest.substr(rest.find(':') + 1);
			}
			int count = std::stoi(rest);
			int ms = std::stoi(rest.substr(rest.find(':') + 1));
			for (int i = 0; i < count; i++) {
				if (fd >= 0 && write(fd, "\n", 1) != 1)
					_exit(6);
				if (fd < 0)
					send_to_notify_socket("WATCHDOG=1");
				usleep(static_cast<useconds_t>(ms) * 1000);
			}
		} else if (verb == "mark") {
			put_file(rest, std::to_string(clock_ns()));
		} else if (verb == "env") {
			std::string all;
			for (char **e = environ; *e != nullptr; e++)
				all += std::string(*e) + "\n";
			put_file(rest, all);
		} else if (verb == "pid") {
			put_file(rest, std::to_string(getpid()) + "\n");
		} else if (verb == "abort") {
			rlimit none{0, 0};
			setrlimit(RLIMIT_CORE, &none);
			std::snprintf(abort_mark, sizeof abort_mark, "%s", rest.c_str());
			signal(SIGABRT, on_abort);
		} else if (verb == "ignore-abort") {
			signal(SIGABRT, SIG_IGN);
		} else if (verb == "await") {
			for (int i = 0; i < 3000 && access(rest.c_str(), F_OK) != 0; i++)
				usleep(10000);
		} else if (verb == "exit") {
			_exit(0);
		}
	}
	sleep(60);
	_exit(0);
}

const bool child_mode = [] {
	std::vector<std::string> args = own_arguments();
	if (args.size() >= 2 && args[1] == "--watchdog-child")
		watchdog_child(std::vector<std::string>(args.begin() + 2, args.end()));
	return false;
}();

std::vector<std::string> child(const std::vector<std::string> &actions)
{
	return concat({"--", self_path(), "--watchdog-child"}, actions);
}

/* ---- The manager ---- */


/* ---- The fixture ---- */

class Watchdog : public binary_test<::testing::Test> {
protected:
	std::string spid = dir / "s.pid", cpid = dir / "c.pid", mark = dir / "mark", aborted = dir / "aborted";
	std::string gate = dir / "gate";

	/* The child pid file once it names a child other than before. */
	pid_t next_child(pid_t before, milliseconds limit = 10s)
	{
		pid_t now = -1;
		wait_until(
			[&] {
				auto pid = read_pidfile(cpid);
				now = pid.value_or(-1);
				return now > 0 && now != before;
			},
			limit);
		return now != before ? now : -1;
	}

	/* How long after the child's mark it was seen to end; -1 when it did not end within limit. */
	double secs_from_mark_to_end(pid_t pid, milliseconds limit)
	{
		if (!wait_until([&] { return !alive(pid); }, limit))
			return -1;
		std::int64_t ended = clock_ns();
		std::int64_t marked = std::stoll(read_file(mark).value_or("0"));
		return static_cast<double>(ended - marked) / 1e9;
	}
};

std::string status_value(const std::string &status_file, const std::string &key)
{
	for (const std::string &line : lines_of(read_file(status_file).value_or("")))
		if (line.rfind(key + "=", 0) == 0)
			return line.substr(key.size() + 1);
	return "<no " + key + ">";
}

/* ---- The child's watchdog ---- */

/*
 * Under notify: pings on time keep the child for many periods; once they
 * stop, SIGABRT comes within the period and a little more, the end is told
 * as the watchdog's, and the next child follows.
 */
TEST_F(Watchdog, NotifyPingsKeepTheChildAndSilenceAbortsItWithinThePeriod)
{
	std::string status = dir / "status";
	started s = start_supervisor(
		concat({"-r", "-a", status, "-w", "notify", "-A", "0.4"},
		       child({"abort:" + aborted, "send:READY=1", "ping:30:100", "mark:" + mark})),
		spid, cpid);
	ASSERT_GT(s.child, 0) << s.caller.err();
	/* Thirty pings a tenth of a second apart: seven and a half periods. */
	ASSERT_TRUE(wait_until([&] { return exists(mark) || !alive(s.child); }, 20s));
	ASSERT_TRUE(exists(mark)) << "stopped while it pinged on time: " << s.caller.err();
	double took = secs_from_mark_to_end(s.child, 5s);
	ASSERT_GE(took, 0) << "a silent child was not stopped";
	EXPECT_LE(took, 0.4 + 0.2) << "stopped " << took << " s after its last ping";
	EXPECT_TRUE(exists(aborted)) << "the child was not sent SIGABRT";
	pid_t second = next_child(s.child);
	EXPECT_GT(second, 0) << "no restart after the miss";
	EXPECT_TRUE(wait_until([&] {
		return s.caller.err().find("tovrin: child " + std::to_string(s.child) +
					   " missed its watchdog (0.4 s); restart in 1 s\n") != std::string::npos;
	})) << s.caller.err();
	EXPECT_EQ(status_value(status, "last_exit"), "watchdog");
	stop_supervisor(s.supervisor);
}

/* Under fd:N every further newline is a sign of life. */
TEST_F(Watchdog, FdNewlinesKeepTheChildAndSilenceAbortsIt)
{
	started s = start_supervisor(
		concat({"-r", "-w", "fd:3", "-A", "0.4"}, child({"abort:" + aborted, "line:3:30:100", "mark:" + mark})),
		spid, cpid);
	ASSERT_GT(s.child, 0) << s.caller.err();
	ASSERT_TRUE(wait_until([&] { return exists(mark) || !alive(s.child); }, 20s));
	ASSERT_TRUE(exists(mark)) << "stopped while it wrote its newlines: " << s.caller.err();
	double took = secs_from_mark_to_end(s.child, 5s);
	ASSERT_GE(took, 0) << "a silent child was not stopped";
	EXPECT_LE(took, 0.4 + 0.2);
	EXPECT_TRUE(exists(aborted));
	EXPECT_TRUE(wait_until([&] {
		return s.caller.err().find("tovrin: child " + std::to_string(s.child) + " missed its watchdog (0.4 s)") !=
		       std::string::npos;
	})) << s.caller.err();
	stop_supervisor(s.supervisor);
}

/* WATCHDOG=trigger is a miss at once, long before the period. */
TEST_F(Watchdog, TriggerIsAMissAtOnce)
{
	started s = start_supervisor(
		concat({"-r", "-w", "notify", "-A", "30"},
		       child({"abort:" + aborted, "send:READY=1", "await:" + gate, "mark:" + mark, "send:WATCHDOG=trigger"})),
		spid, cpid);
	ASSERT_GT(s.child, 0) << s.caller.err();
	touch(gate);
	double took = secs_from_mark_to_end(s.child, 10s);
	ASSERT_GE(took, 0) << "the trigger did not stop the child";
	EXPECT_LT(took, 5.0);
	EXPECT_TRUE(exists(aborted));
	EXPECT_TRUE(wait_until([&] {
		return s.caller.err().find("tovrin: child " + std::to_string(s.child) + " missed its watchdog (30 s)") !=
		       std::string::npos;
	})) << s.caller.err();
	stop_supervisor(s.supervisor);
}

/* WATCHDOG_USEC=n sets the child's period from then on: shorter, and longer. */
TEST_F(Watchdog, ChangedPeriodCountsFromThen)
{
	started s = start_supervisor(
		concat({"-r", "-w", "notify", "-A", "30"},
		       child({"abort:" + aborted, "send:READY=1", "await:" + gate, "mark:" + mark,
			      "send:WATCHDOG_USEC=300000"})),
		spid, cpid);
	ASSERT_GT(s.child, 0) << s.caller.err();
	touch(gate);
	double took = secs_from_mark_to_end(s.child, 10s);
	ASSERT_GE(took, 0) << "the shorter period was not kept";
	EXPECT_LE(took, 0.3 + 0.2);
	EXPECT_TRUE(wait_until([&] {
		return s.caller.err().find("tovrin: child " + std::to_string(s.child) + " missed its watchdog (0.3 s)") !=
		       std::string::npos;
	})) << s.caller.err();
	stop_supervisor(s.supervisor);
}

TEST_F(Watchdog, LongerPeriodAskedWithReadinessKeepsTheChild)
{
	started s = start_supervisor(concat({"-r", "-w", "notify", "-A", "0.2"},
					    child({"send:READY=1\nWATCHDOG_USEC=30000000"})),
				     spid, cpid);
	ASSERT_GT(s.child, 0) << s.caller.err();
	EXPECT_FALSE(wait_until([&] { return !alive(s.child); }, 1500ms))
		<< "stopped within its first period of 0.2 s: " << s.caller.err();
	stop_supervisor(s.supervisor);
}

/* The child's environment names its own watchdog, with its own pid, under notify only. */
TEST_F(Watchdog, NotifyChildSeesItsOwnPeriodAndPid)
{
	std::string env = dir / "env";
	started s = start_supervisor(concat({"-w", "notify", "-A", "2.5"}, child({"env:" + env, "send:READY=1", "ping:100:100"})),
				     spid, cpid);
	ASSERT_GT(s.child, 0) << s.caller.err();
	ASSERT_TRUE(wait_until([&] { return exists(env); }));
	std::vector<std::string> vars = lines_of(read_file(env).value_or(""));
	EXPECT_EQ(std::count(vars.begin(), vars.end(), "WATCHDOG_USEC=2500000"), 1) << read_file(env).value_or("");
	EXPECT_EQ(std::count(vars.begin(), vars.end(), "WATCHDOG_PID=" + std::to_string(s.child)), 1)
		<< read_file(env).value_or("");
	stop_supervisor(s.supervisor);
}

/* A child that ignores SIGABRT gets SIGKILL after -k's timeout. */
TEST_F(Watchdog, ChildThatIgnoresTheAbortIsKilled)
{
	std::string status = dir / "status";
	started s = start_supervisor(concat({"-r", "-k", "1", "-a", status, "-w", "fd:3", "-A", "0.3"},
					    child({"ignore-abort", "line:3:1:0"})),
				     spid, cpid);
	ASSERT_GT(s.child, 0) << s.caller.err();
	ASSERT_TRUE(wait_until([&] { return !alive(s.child); }, 5s)) << "not killed";
	std::string c = std::to_string(s.child);
	EXPECT_TRUE(wait_until([&] {
		return s.caller.err().find("tovrin: child " + c + " missed its watchdog (0.3 s); restart in 1 s\n") !=
		       std::string::npos;
	})) << s.caller.err();
	EXPECT_NE(s.caller.err().find("tovrin: child " + c + " did not stop in 1 s: killed\n"), std::string::npos)
		<< s.caller.err();
	EXPECT_EQ(status_value(status, "last_exit"), "watchdog");
	stop_supervisor(s.supervisor);
}

/* Without -k, SIGKILL follows the abort after the bound of every end. */
TEST_F(Watchdog, ChildThatIgnoresTheAbortIsKilledAfterTenSecondsWithoutKillTimeout)
{
	/* From before the start: the abort comes after it, however late this test reads the pid files. */
	std::int64_t from = clock_ns();
	started s = start_supervisor(concat({"-w", "fd:3", "-A", "0.2"}, child({"ignore-abort", "line:3:1:0"})), spid, cpid);
	ASSERT_GT(s.child, 0) << s.caller.err();
	ASSERT_TRUE(wait_until([&] { return !alive(s.child); }, 20s)) << "not killed";
	EXPECT_GE(static_cast<double>(clock_ns() - from) / 1e9, 10.0) << "killed before its 10 s";
	expect_normal_end(s.supervisor, {spid, cpid});
	EXPECT_EQ(s.caller.err(), "tovrin: child " + std::to_string(s.child) + " did not stop in 10 s: killed\n");
}

/* Under -g the abort goes to the child's whole group. */
TEST_F(Watchdog, AbortGoesToTheGroupUnderG)
{
	std::string member_pid = dir / "member.pid", member_aborted = dir / "member.aborted";
	std::string self = self_path();
	self.insert(0, 1, '\'').append("' --watchdog-child ");
	std::string member = self;
	/* The member's pid file says its SIGABRT handler is in place: only then may the watchdog's period begin. */
	member.append("'abort:").append(member_aborted).append("' 'pid:").append(member_pid).append("' & ");
	member.append(await(member_pid)).append("exec ");
	member.append(self).append("'abort:").append(aborted).append("' line:3:1:0");
	started s = start_supervisor({"-g", "-w", "fd:3", "-A", "1", "--", "sh", "-c", member}, spid, cpid);
	ASSERT_GT(s.supervisor, 0) << s.caller.err();
	EXPECT_TRUE(wait_until([&] { return exists(aborted) && exists(member_aborted); }))
		<< "the child or its group's other member got no SIGABRT";
	expect_normal_end(s.supervisor, {spid, cpid});
}

/* With -S the miss is in the system log too, at warning. */
TEST_F(Watchdog, MissIsInTheSystemLogAtWarning)
{
	if (auto why = namespaces_unavailable())
		GTEST_SKIP() << *why;
	syslog_capture log(dir / "log");
	spawn_options options;
	options.syslog_socket = log.path();
	/* Alive for 2 s, so that the first child's pid file is read before it misses. */
	process caller = spawn(concat({"-P", spid, "-p", cpid, "-S", "-T", "served", "-r", "-w", "fd:3", "-A", "0.3"},
				      child({"line:3:1:0", "line:3:20:100"})),
			       options);
	outcome start = wait(caller);
	ASSERT_TRUE(start.exited && start.status == 0) << start.err;
	pid_t first = read_pidfile(cpid).value_or(-1);
	pid_t supervisor = read_pidfile(spid).value_or(-1);
	ASSERT_GT(first, 0);
	std::optional<log_message> message;
	ASSERT_TRUE(wait_until([&] {
		auto datagram = log.next(100ms);
		message = datagram ? parse_log_message(*datagram) : std::nullopt;
		return message.has_value();
	})) << "nothing in the system log";
	EXPECT_EQ(message->text, "child " + std::to_string(first) + " missed its watchdog (0.3 s); restart in 1 s");
	EXPECT_EQ(message->pri, LOG_DAEMON | LOG_WARNING);
	EXPECT_EQ(message->tag, "served");
	stop_supervisor(supervisor);
}

/* Without a restart option a miss ends the supervisor, as any end does. */
TEST_F(Watchdog, MissWithoutRestartEndsTheSupervisor)
{
	std::string status = dir / "status";
	/* Kept alive for 2 s after it is ready, so that the supervisor is still there when its pid file is read. */
	started s = start_supervisor(concat({"-a", status, "-w", "notify", "-A", "0.3"}, child({"send:READY=1", "ping:20:100"})),
				     spid, cpid);
	ASSERT_GT(s.supervisor, 0) << s.caller.err();
	expect_normal_end(s.supervisor, {spid, cpid});
	EXPECT_EQ(status_value(status, "state"), "stopped");
	EXPECT_EQ(status_value(status, "last_exit"), "watchdog");
}

/* Misses are ends like any other: -L counts them and gives up. */
TEST_F(Watchdog, MissesCountTowardsTheRestartLimit)
{
	std::string status = dir / "status";
	started s = start_supervisor(concat({"-r", "-L", "2/60", "-a", status, "-w", "fd:3", "-A", "0.2"},
					    child({"line:3:1:0"})),
				     spid);
	ASSERT_GT(s.supervisor, 0) << s.caller.err();
	outcome end = wait_pid(s.supervisor, 20s);
	EXPECT_TRUE(end.exited && end.status == 8) << s.caller.err();
	std::vector<std::string> lines = lines_of(s.caller.err());
	ASSERT_EQ(lines.size(), 2u) << s.caller.err();
	EXPECT_NE(lines[0].find(" missed its watchdog (0.2 s); restart in 1 s"), std::string::npos) << lines[0];
	EXPECT_NE(lines[1].find(" missed its watchdog (0.2 s); giving up (2 ends in 60 s)"), std::string::npos)
		<< lines[1];
	EXPECT_EQ(status_value(status, "state"), "gave-up");
	EXPECT_EQ(status_value(status, "last_exit"), "watchdog");
}

/* ... and -b doubles the pause after children that missed early. */
TEST_F(Watchdog, MissesDoubleTheBackoff)
{
	started s = start_supervisor(concat({"-b", "4", "-w", "fd:3", "-A", "0.2"}, child({"line:3:1:0"})), spid);
	ASSERT_GT(s.supervisor, 0) << s.caller.err();
	ASSERT_TRUE(wait_until([&] { return lines_of(s.caller.err()).size() >= 3; }, 20s)) << s.caller.err();
	std::vector<std::string> lines = lines_of(s.caller.err());
	EXPECT_NE(lines[0].find(" missed its watchdog (0.2 s); restart in 1 s"), std::string::npos) << lines[0];
	EXPECT_NE(lines[1].find(" missed its watchdog (0.2 s); restart in 2 s"), std::string::npos) << lines[1];
	EXPECT_NE(lines[2].find(" missed its watchdog (0.2 s); restart in 4 s"), std::string::npos) << lines[2];
	stop_supervisor(s.supervisor);
}

/* ---- The status file's status= ---- */

struct status_case {
	std::string name;
	std::string sent;  /* the datagram's text after STATUS= */
	std::string shown; /* what status= says */
};

class ServiceStatus : public binary_test<::testing::TestWithParam<status_case>> {};

TEST_P(ServiceStatus, StatusFileKeepsTheChildsLastStatus)
{
	const status_case &c = GetParam();
	std::string spid = dir / "s.pid", status = dir / "status";
	started s = start_supervisor(concat({"-a", status, "-w", "notify"},
					    child({"send:STATUS=first", "send:READY=1", "send:STATUS=" + c.sent})),
				     spid);
	ASSERT_GT(s.supervisor, 0) << s.caller.err();
	std::string want = "status=" + c.shown + "\n";
	EXPECT_TRUE(wait_until([&] {
		std::string text = read_file(status).value_or("");
		return text.size() >= want.size() && text.compare(text.size() - want.size(), want.size(), want) == 0;
	})) << read_file(status).value_or("");
	stop_supervisor(s.supervisor);
	std::string text = read_file(status).value_or("");
	EXPECT_NE(text.find(want), std::string::npos) << "the last status is not kept at the end: " << text;
	/* A query still takes the file for one. */
	EXPECT_EQ(run({"-Q", status}).status, 3);
}

INSTANTIATE_TEST_SUITE_P(
	Watchdog, ServiceStatus,
	::testing::Values(status_case{"Plain", "serving 3 clients", "serving 3 clients"},
			  status_case{"OnlyTheFirstLine", "up\nREADY=1\nsecond line", "up"},
			  status_case{"ControlCharactersReplaced", std::string("a\tb\rc\x1b[0m\x7f"), "a?b?c?[0m?"},
			  status_case{"CutAt256Bytes", std::string(300, 'x'), std::string(256, 'x')},
			  status_case{"NeverInsideACharacter", std::string(255, 'x') + "\xc3\xa9", std::string(255, 'x')},
			  status_case{"WholeCharacterThatFits", std::string(254, 'x') + "\xc3\xa9", std::string(254, 'x') + "\xc3\xa9"},
			  status_case{"Empty", "", ""}),
	[](const auto &test) { return test.param.name; });

/* ---- Under -F: the manager's protocol ---- */

/*
 * The manager hears, from the supervisor's pid: the child's STATUS=, READY=1,
 * WATCHDOG=1 at half of its WATCHDOG_USEC, and STOPPING=1 at the stop; the
 * child sees nothing of the manager's.
 */
TEST_F(Watchdog, ForegroundPassesTheManagersProtocolThrough)
{
	manager_socket manager(dir / "manager");
	ASSERT_TRUE(manager.ok()) << std::strerror(errno);
	std::string env = dir / "env";
	spawn_options options;
	options.env = {"NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=1000000"};
	process tovrin = spawn(concat({"-F", "-w", "notify"}, child({"env:" + env, "send:STATUS=warming", "send:READY=1",
								      "send:STATUS=serving"})),
			       options);
	std::vector<manager_socket::message> got;
	std::vector<std::int64_t> pings;
	while (pings.size() < 3) {
		auto message = manager.receive(5000ms);
		ASSERT_TRUE(message.has_value()) << "the manager heard no more after " << got.size() << ": " << tovrin.err();
		EXPECT_EQ(message->sender, tovrin.pid) << message->text << " not from the supervisor's pid";
		if (message->text == "WATCHDOG=1")
			pings.push_back(message->at_ns);
		else
			got.push_back(*message);
	}
	/* READY=1 is told once the child's reports are read, which may be after a STATUS= that followed it. */
	std::vector<std::string> texts;
	for (const auto &message : got)
		texts.push_back(message.text);
	std::vector<std::string> statuses;
	std::copy_if(texts.begin(), texts.end(), std::back_inserter(statuses),
		     [](const std::string &text) { return text.rfind("STATUS=", 0) == 0; });
	EXPECT_EQ(statuses, (std::vector<std::string>{"STATUS=warming", "STATUS=serving"}));
	EXPECT_EQ(std::count(texts.begin(), texts.end(), "READY=1"), 1);
	EXPECT_EQ(texts.size(), 3u);
	/* Half the period, not sooner; the loop is free, so not much later either. */
	for (size_t i = 1; i < pings.size(); i++) {
		double gap = static_cast<double>(pings[i] - pings[i - 1]) / 1e9;
		EXPECT_GE(gap, 0.45) << "ping " << i;
		EXPECT_LE(gap, 1.0) << "ping " << i;
	}
	std::vector<std::string> vars = lines_of(read_file(env).value_or(""));
	for (const std::string &var : vars) {
		EXPECT_NE(var.rfind("WATCHDOG_", 0), 0u) << "the child saw the manager's " << var;
		if (var.rfind("NOTIFY_SOCKET=", 0) == 0) {
			EXPECT_EQ(var.rfind("NOTIFY_SOCKET=@tovrin/", 0), 0u) << "the child saw the manager's socket";
		}
	}
	signal_pid(tovrin.pid, SIGTERM);
	auto stopping = manager.receive_other_than({"WATCHDOG=1"}, 5000ms);
	ASSERT_TRUE(stopping.has_value()) << tovrin.err();
	EXPECT_EQ(stopping->text, "STOPPING=1");
	EXPECT_EQ(stopping->sender, tovrin.pid);
	outcome end = wait(tovrin);
	EXPECT_TRUE(end.exited && end.status == 1) << end.err;
	EXPECT_EQ(end.err, "");
}

/* With -A under -F, the child's watchdog is its own, whatever the manager's is. */
TEST_F(Watchdog, ForegroundChildGetsItsOwnWatchdogInPlaceOfTheManagers)
{
	manager_socket manager(dir / "manager");
	ASSERT_TRUE(manager.ok()) << std::strerror(errno);
	std::string env = dir / "env";
	spawn_options options;
	options.env = {"NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=30000000", "WATCHDOG_PID=1"};
	process tovrin = spawn(concat({"-F", "-p", cpid, "-w", "notify", "-A", "7"}, child({"env:" + env, "send:READY=1", "ping:100:100"})),
			       options);
	ASSERT_TRUE(wait_until([&] { return exists(env) && read_pidfile(cpid).has_value(); })) << tovrin.err();
	std::vector<std::string> vars = lines_of(read_file(env).value_or(""));
	EXPECT_EQ(std::count(vars.begin(), vars.end(), "WATCHDOG_USEC=7000000"), 1) << read_file(env).value_or("");
	EXPECT_EQ(std::count(vars.begin(), vars.end(), "WATCHDOG_PID=" + std::to_string(*read_pidfile(cpid))), 1)
		<< read_file(env).value_or("");
	signal_pid(tovrin.pid, SIGTERM);
	EXPECT_TRUE(wait(tovrin).exited);
}

/* A manager's watchdog for another process is not the supervisor's to answer, nor the child's to see. */
TEST_F(Watchdog, ManagersWatchdogForAnotherPidIsNotAnswered)
{
	manager_socket manager(dir / "manager");
	ASSERT_TRUE(manager.ok()) << std::strerror(errno);
	std::string env = dir / "env";
	spawn_options options;
	options.env = {"NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=200000", "WATCHDOG_PID=1"};
	process tovrin = spawn(concat({"-F", "-w", "notify"}, child({"env:" + env, "send:READY=1"})), options);
	auto ready = manager.receive(5000ms);
	ASSERT_TRUE(ready.has_value()) << tovrin.err();
	EXPECT_EQ(ready->text, "READY=1");
	auto more = manager.receive(1000ms);
	EXPECT_FALSE(more.has_value()) << "the manager heard " << more->text;
	ASSERT_TRUE(wait_until([&] { return exists(env); }));
	EXPECT_EQ(read_file(env).value_or("").find("WATCHDOG_"), std::string::npos) << read_file(env).value_or("");
	signal_pid(tovrin.pid, SIGTERM);
	EXPECT_TRUE(wait(tovrin).exited);
}

/* WATCHDOG_PID naming the supervisor itself (a shell that execs it keeps its pid) is the supervisor's. */
TEST_F(Watchdog, ManagersWatchdogNamingTheSupervisorIsAnswered)
{
	manager_socket manager(dir / "manager");
	ASSERT_TRUE(manager.ok()) << std::strerror(errno);
	spawn_options options;
	options.via_binary = false;
	options.env = {"NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=400000"};
	process tovrin = spawn({"/bin/sh", "-c", "WATCHDOG_PID=$$ exec \"$0\" -F -- sleep 30", binary()}, options);
	auto first = manager.receive_other_than({"READY=1"}, 5000ms);
	ASSERT_TRUE(first.has_value()) << tovrin.err();
	EXPECT_EQ(first->text, "WATCHDOG=1");
	EXPECT_EQ(first->sender, tovrin.pid);
	signal_pid(tovrin.pid, SIGTERM);
	EXPECT_TRUE(wait(tovrin).exited);
}

/* The manager hears STOPPING=1 also when the supervisor ends after its last child. */
TEST_F(Watchdog, ForegroundTellsStoppingWhenTheLastChildEnds)
{
	manager_socket manager(dir / "manager");
	ASSERT_TRUE(manager.ok()) << std::strerror(errno);
	spawn_options options;
	options.env = {"NOTIFY_SOCKET=" + manager.path()};
	process tovrin = spawn(concat({"-F", "-w", "notify"}, child({"send:READY=1", "exit"})), options);
	auto ready = manager.receive(5000ms);
	ASSERT_TRUE(ready.has_value()) << tovrin.err();
	EXPECT_EQ(ready->text, "READY=1");
	auto stopping = manager.receive(5000ms);
	ASSERT_TRUE(stopping.has_value()) << tovrin.err();
	EXPECT_EQ(stopping->text, "STOPPING=1");
	EXPECT_TRUE(wait(tovrin).exited);
	EXPECT_FALSE(manager.receive(0ms).has_value()) << "more than one STOPPING=1";
}

/* A manager whose socket is gone costs one warning, never a wait, however often the supervisor pings. */
TEST_F(Watchdog, ManagerThatIsGoneIsOneWarning)
{
	spawn_options options;
	options.env = {"NOTIFY_SOCKET=" + (dir / "gone"), "WATCHDOG_USEC=100000"};
	process tovrin = spawn({"-F", "--", "sleep", "30"}, options);
	ASSERT_TRUE(wait_until([&] { return !tovrin.err().empty(); })) << "no warning";
	/* Many pings' time: each one fails, and says so only the first time. */
	EXPECT_FALSE(wait_until([&] { return count_of(tovrin.err(), "\n") > 1; }, 1000ms)) << tovrin.err();
	signal_pid(tovrin.pid, SIGTERM);
	outcome end = wait(tovrin);
	EXPECT_TRUE(end.exited && end.status == 1);
	EXPECT_EQ(end.err, "tovrin: NOTIFY_SOCKET: No such file or directory\n");
}

} // namespace
