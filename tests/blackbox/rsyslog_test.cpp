/* The built binary against a real rsyslogd that listens on a private /dev/log: the daemon files each
 * line by the facility and priority chosen with -l and -s, under the tag and the supervisor's pid. */
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

const char rsyslogd[] = "/usr/sbin/rsyslogd";

/* The files the daemon writes, each for the selector beside it (a bare priority means it and every more severe one). */
struct log_file {
	const char *name;
	const char *selector;
};
const log_file log_files[] = {
	{"local3-info", "local3.info"},
	{"local5-err", "local5.err"},
	{"daemon", "daemon.*"},
	{"all", "*.*"},
};

bool is_socket(const std::string &path)
{
	struct stat st {};
	return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

spawn_options not_via_binary()
{
	spawn_options o;
	o.via_binary = false;
	return o;
}

class RealSyslog : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (access(rsyslogd, X_OK) != 0)
			GTEST_SKIP() << rsyslogd << " is not installed (Debian package rsyslog)";
		if (auto why = namespaces_unavailable())
			GTEST_SKIP() << *why;
		ASSERT_EQ(shell("mkdir '" + dir / "work" + "'"), 0);
		write_file(conf, configuration());
		auto check = run({rsyslogd, "-N1", "-f", conf}, not_via_binary(), 30s);
		ASSERT_TRUE(check.exited && check.status == 0)
			<< "rsyslogd rejects the configuration:\n" << check.out << check.err;
		start_daemon();
	}

	void start_daemon()
	{
		syslogd = spawn({rsyslogd, "-n", "-f", conf, "-i", dir / "rsyslogd.pid"}, not_via_binary());
		ASSERT_TRUE(wait_until([&] { return is_socket(socket_path) || !alive(syslogd.pid); }, 30s));
		ASSERT_TRUE(is_socket(socket_path)) << "rsyslogd made no socket:\n" << syslogd.out() << syslogd.err();
	}

	/* The daemon stopped and started again: its socket is a new one, at the same path. */
	void restart_daemon()
	{
		signal_pid(syslogd.pid, SIGTERM);
		auto end = wait(syslogd, 30s);
		ASSERT_TRUE(end.exited) << "rsyslogd did not end on SIGTERM";
		/* No old socket left to be mistaken for the new daemon's. */
		unlink(socket_path.c_str());
		start_daemon();
	}

	void TearDown() override
	{
		if (syslogd.pid > 0) {
			signal_pid(syslogd.pid, SIGTERM);
			auto end = wait(syslogd, 30s);
			EXPECT_TRUE(end.exited) << "rsyslogd did not end on SIGTERM";
			EXPECT_EQ(end.status, 0) << end.err;
		}
		reap_everything();
	}

	/*
	 * One input on our own socket, without rate limiting (it would drop lines of a burst), and one
	 * worker on the main queue, so that messages are written in the order they arrived. Every file
	 * is flushed at the end of each batch.
	 */
	std::string configuration() const
	{
		std::string c = "global(workDirectory=\"" + dir / "work" + "\")\n"
				"main_queue(queue.workerThreads=\"1\")\n"
				"module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
				"input(type=\"imuxsock\" Socket=\"" + socket_path + "\" CreatePath=\"on\" "
				"ratelimit.interval=\"0\")\n"
				"template(name=\"raw\" type=\"string\" "
				"string=\"%syslogfacility-text%.%syslogseverity-text% %syslogtag%%msg%\\n\")\n";
		for (const log_file &f : log_files)
			c += std::string(f.selector) + " action(type=\"omfile\" file=\"" + file(f.name) +
			     "\" template=\"raw\" flushOnTXEnd=\"on\")\n";
		return c;
	}

	std::string file(const std::string &name) const { return dir / (name + ".log"); }

	/* Runs tovrin against the daemon until its supervisor has ended; returns the supervisor's pid. */
	/* The caller's status is expected_status: 1 for a start that failed after the detach. */
	pid_t run_logged(const std::vector<std::string> &args, int expected_status = 0)
	{
		spawn_options o;
		o.syslog_socket = socket_path;
		auto caller = run(args, o);
		EXPECT_TRUE(caller.exited);
		EXPECT_EQ(caller.status, expected_status) << caller.err;
		/* The supervisor is adopted once the caller is gone; the daemon is the test's other child. */
		std::vector<pid_t> left;
		for (pid_t pid : adopted())
			if (pid != syslogd.pid)
				left.push_back(pid);
		EXPECT_EQ(left.size(), 1u) << "expected exactly one supervisor";
		if (left.size() != 1)
			return -1;
		auto end = wait_pid(left.front());
		EXPECT_TRUE(end.exited);
		EXPECT_EQ(end.status, 1);
		return left.front();
	}

	/*
	 * Sends one message to each of the three selective files and waits until each has it, and the
	 * catch-all all three. The daemon handles messages in arrival order, so then everything sent
	 * before is written.
	 */
	void fence()
	{
		struct mark {
			std::vector<std::string> options;
			std::string file, line;
		};
		std::vector<mark> marks = {
			{{"-l", "local3", "-s", "info"}, "local3-info", "local3.info"},
			{{"-l", "local5", "-s", "err"}, "local5-err", "local5.err"},
			{{"-l", "daemon", "-s", "notice"}, "daemon", "daemon.notice"},
		};
		for (mark &m : marks) {
			pid_t supervisor = run_logged(concat(m.options, {"-T", "fence", "--", "echo", "fence"}));
			m.line += " fence[" + std::to_string(supervisor) + "]: fence";
		}
		for (const mark &m : marks) {
			for (const std::string &name : {m.file, std::string("all")}) {
				bool seen = wait_until([&] {
					return count_of(read_file(file(name)).value_or(""), m.line + "\n") == 1;
				}, 30s);
				ASSERT_TRUE(seen) << m.line << " missing from " << name << ":\n"
						  << read_file(file(name)).value_or("(no file)") << syslogd.err();
			}
		}
	}

	/* The lines of a file that came from the supervisor with this pid. */
	std::vector<std::string> lines_from(const std::string &name, pid_t supervisor) const
	{
		std::string mark = "[";
		mark.append(std::to_string(supervisor)).append("]: ");
		std::vector<std::string> found;
		for (const std::string &line : lines_of(read_file(file(name)).value_or("")))
			if (line.find(mark) != std::string::npos)
				found.push_back(line);
		return found;
	}

	scratch_dir dir;
	const std::string socket_path = dir / "log.sock";
	const std::string conf = dir / "rsyslog.conf";
	process syslogd;
};

/*
 * Each row's lines arrive as "facility.priority tag[supervisor pid]: text", in the catch-all and in
 * exactly those selective files whose selector matches, in order; no other file has them.
 */
TEST_F(RealSyslog, FiledByFacilityAndPriority)
{
	struct row {
		const char *name;
		std::vector<std::string> args;
		std::string filed_as;            /* facility.priority as the daemon names them */
		std::string tag;
		std::vector<std::string> texts;
		std::vector<std::string> files;  /* the selective files that get the lines; the catch-all always does */
		int status = 0;                  /* the caller's */
	};
	const std::string missing = "/nonexistent-tovrin-h3/cmd";
	const row rows[] = {
		{"short options",
		 {"-S", "-l", "local3", "-s", "info", "-T", "tag1", "--", "printf", "a\\nb\\n"},
		 "local3.info", "tag1", {"a", "b"}, {"local3-info"}},
		{"local5 err",
		 {"-l", "local5", "-s", "err", "-T", "tag2", "--", "printf", "c\\n"},
		 "local5.err", "tag2", {"c"}, {"local5-err"}},
		{"more severe than the selector, both streams",
		 {"-l", "local5", "-s", "crit", "-T", "tag3", "--", "sh", "-c", "echo out; echo err >&2"},
		 "local5.crit", "tag3", {"out", "err"}, {"local5-err"}},
		{"defaults: daemon, notice, tovrin",
		 {"-S", "--", "printf", "d\\n"},
		 "daemon.notice", "tovrin", {"d"}, {"daemon"}},
		{"long forms with =",
		 {"--syslog-facility=daemon", "--syslog-priority=notice", "--syslog-tag=long.form", "--", "echo", "e"},
		 "daemon.notice", "long.form", {"e"}, {"daemon"}},
		{"long forms with separate values",
		 {"--syslog-facility", "local3", "--syslog-priority", "warning", "--", "echo", "f"},
		 "local3.warning", "tovrin", {"f"}, {"local3-info"}},
		{"-l alone keeps notice",
		 {"-l", "local3", "--", "echo", "g"},
		 "local3.notice", "tovrin", {"g"}, {"local3-info"}},
		{"-s alone keeps daemon",
		 {"-s", "err", "--", "echo", "h"},
		 "daemon.err", "tovrin", {"h"}, {"daemon"}},
		{"-T alone",
		 {"-T", "only.tag", "--", "echo", "i"},
		 "daemon.notice", "only.tag", {"i"}, {"daemon"}},
		{"local3 debug is below its selector",
		 {"-l", "local3", "-s", "debug", "-T", "quiet3", "--", "echo", "j"},
		 "local3.debug", "quiet3", {"j"}, {}},
		{"local5 warning is below its selector",
		 {"-l", "local5", "-s", "warning", "-T", "quiet5", "--", "echo", "k"},
		 "local5.warning", "quiet5", {"k"}, {}},
		{"a facility no selective file takes",
		 {"-l", "mail", "-s", "info", "--", "echo", "l"},
		 "mail.info", "tovrin", {"l"}, {}},
		{"a long line in pieces",
		 {"-l", "local3", "-s", "info", "-T", "long", "--", "sh", "-c", "head -c 5000 /dev/zero | tr '\\0' x; echo"},
		 "local3.info", "long", {std::string(harness::RELAY_PIECE_MAX, 'x'), std::string(5000 - harness::RELAY_PIECE_MAX, 'x')}, {"local3-info"}},
		/* A command that cannot be started fails the start: the caller reports it, the log gets nothing. */
		{"a command that cannot be started",
		 {"-S", "-T", "missing", "--", missing},
		 "daemon.notice", "missing", {}, {}, 1},
	};

	std::vector<pid_t> supervisors;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		supervisors.push_back(run_logged(r.args, r.status));
	}
	fence();

	for (size_t i = 0; i < std::size(rows); i++) {
		const row &r = rows[i];
		SCOPED_TRACE(r.name);
		ASSERT_GT(supervisors[i], 0);
		std::vector<std::string> expected;
		for (const std::string &text : r.texts)
			expected.push_back(r.filed_as + " " + r.tag + "[" + std::to_string(supervisors[i]) + "]: " + text);
		for (const log_file &f : log_files) {
			bool gets = std::string(f.name) == "all";
			for (const std::string &name : r.files)
				gets = gets || name == f.name;
			EXPECT_EQ(lines_from(f.name, supervisors[i]), gets ? expected : std::vector<std::string>{})
				<< "in " << f.name << " (" << f.selector << ")";
		}
	}
}

/* A burst of lines faster than the daemon writes them: none is lost or reordered on the way. */
TEST_F(RealSyslog, BurstArrivesWholeAndInOrder)
{
	const int count = 5000;
	pid_t supervisor = run_logged({"-l", "local5", "-s", "err", "-T", "burst", "--", "seq", "1", std::to_string(count)});
	ASSERT_GT(supervisor, 0);
	fence();
	std::vector<std::string> expected;
	const std::string head = "local5.err burst[" + std::to_string(supervisor) + "]: ";
	for (int n = 1; n <= count; n++)
		expected.push_back(head + std::to_string(n));
	EXPECT_EQ(lines_from("local5-err", supervisor), expected);
	EXPECT_EQ(lines_from("all", supervisor), expected);
	EXPECT_TRUE(lines_from("local3-info", supervisor).empty());
	EXPECT_TRUE(lines_from("daemon", supervisor).empty());
}

/* The daemon restarts while a supervisor runs: the program connects again, and what comes after arrives. */
TEST_F(RealSyslog, LinesAfterTheDaemonRestartsArrive)
{
	const std::string go = dir / "go", end = dir / "end";
	spawn_options o;
	o.syslog_socket = socket_path;
	started s = start_supervisor({"-l", "local3", "-s", "info", "-T", "restart", "--", "sh", "-c",
				      "echo before; " + await(go) + "echo after; " + await(end) + "echo last"},
				     dir / "s.pid", "", o);
	ASSERT_GT(s.supervisor, 0);
	const std::string head = "local3.info restart[" + std::to_string(s.supervisor) + "]: ";
	ASSERT_TRUE(wait_until([&] { return lines_from("local3-info", s.supervisor).size() == 1; }, 30s));
	restart_daemon();
	touch(go);
	EXPECT_TRUE(wait_until([&] { return lines_from("local3-info", s.supervisor).size() == 2; }, 30s))
		<< read_file(file("local3-info")).value_or("(no file)");
	restart_daemon();
	touch(end);
	expect_normal_end(s.supervisor, {dir / "s.pid"});
	fence();
	EXPECT_EQ(lines_from("local3-info", s.supervisor),
		  (std::vector<std::string>{head + "before", head + "after", head + "last"}));
}

} // namespace
