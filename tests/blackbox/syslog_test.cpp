/* The system-log messages of the built binary, read as the datagrams it sends to /dev/log: tag,
 * pid, <PRI> for the priority and facility names, the connection made at start, and -S with -o. */
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

bool holds_socket(pid_t pid)
{
	std::error_code ec;
	for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
	     !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
		if (std::filesystem::read_symlink(it->path(), ec).string().rfind("socket:", 0) == 0)
			return true;
	}
	return false;
}

/* The pieces the relay cuts text into: lines with their newline, a whole piece of a longer one, the rest. */
std::vector<std::string> pieces_of(const std::string &text)
{
	std::vector<std::string> pieces;
	std::string piece;
	for (char c : text) {
		piece.push_back(c);
		if (c == '\n' || piece.size() == RELAY_PIECE_MAX) {
			pieces.push_back(piece);
			piece.clear();
		}
	}
	if (!piece.empty())
		pieces.push_back(piece);
	return pieces;
}

/* A datagram with its pid and time replaced by fixed words; the time, as seconds of the day, in *seconds. */
std::string without_pid_and_time(const std::string &d, pid_t pid, int *seconds)
{
	std::string out = d;
	size_t close = out.find('>');
	if (close == std::string::npos || close + 16 > out.size())
		return out;
	std::string when = out.substr(close + 1, 15);
	*seconds = std::atoi(when.substr(7, 2).c_str()) * 3600 + std::atoi(when.substr(10, 2).c_str()) * 60 +
		   std::atoi(when.substr(13, 2).c_str());
	out.replace(close + 1, 15, "Mmm dd hh:mm:ss");
	/* Appended, not "[" + ...: g++ 12 sees an overlap in that inlined insert that is not there. */
	std::string bracket = "[";
	bracket += std::to_string(pid);
	bracket += "]: ";
	size_t at = out.find(bracket, close);
	if (at != std::string::npos)
		out.replace(at, bracket.size(), "[PID]: ");
	return out;
}

/* A test whose tovrin sees a socket of the Capture kind as /dev/log. */
template <class Capture>
class logged_test : public binary_test<::testing::Test> {
protected:
	void SetUp() override
	{
		if (auto why = namespaces_unavailable())
			GTEST_SKIP() << *why;
		log = std::make_unique<Capture>(dir / "log");
	}

	spawn_options logged() const
	{
		spawn_options o;
		o.syslog_socket = log->path();
		return o;
	}

	/*
	 * The row's text once through the C library's syslog(), from a child of
	 * the test that sees the same socket as /dev/log, and once through the
	 * program: the program's messages must be the library's bytes but for
	 * the pid and the time (a few seconds apart at most).
	 */
	struct library_row {
		const char *name;
		std::vector<std::string> options;
		std::string tag;
		int facility;
		int priority;
		std::string text;
		std::string tz;   /* the time zone both run in; empty: as the test's */
	};

	void expect_bytes_of_the_library(const library_row &r)
	{
		const std::string text_file = dir / "text";
		write_file(text_file, r.text);
		const std::vector<std::string> pieces = pieces_of(r.text);

		std::fflush(nullptr);
		pid_t library = fork();
		ASSERT_NE(library, -1);
		if (library == 0) {
			enter_private_dev_log(log->path(), dir / "library-dev");
			if (!r.tz.empty())
				setenv("TZ", r.tz.c_str(), 1);
			tzset();
			openlog(r.tag.c_str(), LOG_PID | LOG_NDELAY, r.facility);
			for (const std::string &piece : pieces)
				syslog(r.priority, "%.*s", static_cast<int>(piece.size()), piece.data());
			closelog();
			_exit(0);
		}
		std::vector<std::string> from_library;
		for (size_t i = 0; i < pieces.size(); i++) {
			auto d = log->next();
			ASSERT_TRUE(d.has_value()) << "library message " << i << " missing";
			from_library.push_back(*d);
		}
		int status = 0;
		ASSERT_EQ(waitpid(library, &status, 0), library);

		spawn_options o = logged();
		if (!r.tz.empty())
			o.env.push_back("TZ=" + r.tz);
		process caller = spawn(concat(r.options, {"--", "cat", text_file}), o);
		ASSERT_EQ(wait(caller).status, 0);
		pid_t supervisor = detached_process();
		EXPECT_EQ(wait_pid(supervisor).status, 1);
		for (size_t i = 0; i < pieces.size(); i++) {
			SCOPED_TRACE("piece " + std::to_string(i));
			auto d = log->next();
			ASSERT_TRUE(d.has_value()) << "program message missing";
			int library_time = -1, program_time = -2;
			EXPECT_EQ(without_pid_and_time(*d, supervisor, &program_time),
				  without_pid_and_time(from_library[i], library, &library_time));
			int apart = std::abs(program_time - library_time);
			EXPECT_TRUE(apart <= 5 || apart >= 86400 - 5)
				<< "times: " << from_library[i].substr(0, 25) << " and " << d->substr(0, 25);
		}
		EXPECT_FALSE(log->next(300ms).has_value()) << "more messages than pieces";
	}

	std::unique_ptr<Capture> log;
};

class Syslog : public logged_test<syslog_capture> {
protected:

	/* Starts tovrin seeing the captured log; returns the detached supervisor (perhaps ended already). */
	pid_t start(const std::vector<std::string> &args, process *p = nullptr)
	{
		process started = spawn(args, logged());
		auto o = wait(started);
		EXPECT_TRUE(o.exited);
		EXPECT_EQ(o.status, 0) << o.err;
		if (p != nullptr)
			*p = started;
		return detached_process();
	}

	std::optional<log_message> next_message()
	{
		auto d = log->next();
		if (!d)
			return std::nullopt;
		auto m = parse_log_message(*d);
		EXPECT_TRUE(m.has_value()) << "not a log datagram: " << *d;
		return m;
	}
};

/* The tag is "tovrin" unless -T names another; the pid is the supervisor's; the text is the line as written. */
TEST_F(Syslog, TagAndPidOfEveryMessage)
{
	struct row {
		const char *name;
		std::vector<std::string> options;
		std::string tag;
	};
	const row rows[] = {
		{"-S", {"-S"}, "tovrin"},
		{"--syslog", {"--syslog"}, "tovrin"},
		{"-S with -f and -c", {"-S", "-f", "-c"}, "tovrin"},
		{"-T alone turns the log on", {"-T", "custom"}, "custom"},
		{"--syslog-tag=", {"--syslog-tag=long.form"}, "long.form"},
		{"the later -T counts", {"-T", "first", "-S", "-T", "second"}, "second"},
		{"tag with a space", {"-T", "two words"}, "two words"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		pid_t supervisor = start(concat(r.options, {"--", "sh", "-c", "echo hello; echo world >&2"}));
		auto end = wait_pid(supervisor);
		EXPECT_EQ(end.status, 1);
		std::vector<std::string> texts;
		for (int i = 0; i < 2; i++) {
			auto m = next_message();
			ASSERT_TRUE(m.has_value()) << "message " << i << " missing";
			EXPECT_EQ(m->tag, r.tag);
			EXPECT_EQ(m->pid, supervisor) << "not the supervisor's pid";
			EXPECT_EQ(m->pri, 29) << "daemon.notice";
			texts.push_back(m->text);
		}
		EXPECT_EQ(texts, (std::vector<std::string>{"hello\n", "world\n"}));
		EXPECT_TRUE(log->drain(0ms).empty()) << "more messages than lines";
	}
}

/*
 * <PRI> for each name of both tables: the facility given at start and the priority.
 */
TEST_F(Syslog, PriorityAndFacilityNames)
{
	struct row {
		std::vector<std::string> options;
		int pri;
	};
	const row rows[] = {
		/* priorities with the default facility, daemon */
		{{"-s", "alert"}, 25},
		{{"-s", "crit"}, 26},
		{{"-s", "debug"}, 31},
		{{"-s", "emerg"}, 24},
		{{"-s", "err"}, 27},
		{{"-s", "error"}, 27},
		{{"-s", "info"}, 30},
		{{"-s", "notice"}, 29},
		{{"-s", "panic"}, 24},
		{{"-s", "warn"}, 28},
		{{"-s", "warning"}, 28},
		/* facilities with the default priority, notice */
		{{"-l", "auth"}, 37},
		{{"-l", "authpriv"}, 85},
		{{"-l", "console"}, 117},
		{{"-l", "cron"}, 77},
		{{"-l", "daemon"}, 29},
		{{"-l", "ftp"}, 93},
		{{"-l", "kern"}, 5},  /* facility 0 is taken as given, not replaced by user */
		{{"-l", "lpr"}, 53},
		{{"-l", "mail"}, 21},
		{{"-l", "news"}, 61},
		{{"-l", "ntp"}, 101},
		{{"-l", "security"}, 109},
		{{"-l", "syslog"}, 45},
		{{"-l", "user"}, 13},
		{{"-l", "uucp"}, 69},
		{{"-l", "local0"}, 133},
		{{"-l", "local1"}, 141},
		{{"-l", "local2"}, 149},
		{{"-l", "local3"}, 157},
		{{"-l", "local4"}, 165},
		{{"-l", "local5"}, 173},
		{{"-l", "local6"}, 181},
		{{"-l", "local7"}, 189},
		/* both */
		{{"-l", "kern", "-s", "emerg"}, 0},
		{{"-l", "local3", "-s", "err"}, 155},
		{{"--syslog-priority=info", "--syslog-facility=mail"}, 22},
		{{"--syslog-priority", "warning", "--syslog-facility", "uucp"}, 68},
		{{"-l", "local1", "-l", "cron"}, 77},
		{{"-s", "debug", "-s", "crit"}, 26},
	};
	for (const row &r : rows) {
		std::string name;
		for (const std::string &o : r.options)
			name += o + " ";
		SCOPED_TRACE(name);
		pid_t supervisor = start(concat(r.options, {"--", "echo", "text"}));
		EXPECT_EQ(wait_pid(supervisor).status, 1);
		auto m = next_message();
		ASSERT_TRUE(m.has_value()) << "no message";
		EXPECT_EQ(m->pri, r.pri);
		EXPECT_EQ(m->tag, "tovrin");
		EXPECT_EQ(m->pid, supervisor);
		EXPECT_EQ(m->text, "text\n");
		EXPECT_TRUE(log->drain(0ms).empty());
	}
}

/* The connection is made at start, before any output; without a log option there is none and nothing is sent. */
TEST_F(Syslog, ConnectionOnlyWithTheLog)
{
	struct row {
		const char *name;
		std::vector<std::string> options;
		bool logs;
	};
	const row rows[] = {
		{"-S", {"-S", "-P", dir / "s.pid"}, true},
		{"-s", {"-s", "info", "-P", dir / "s.pid"}, true},
		{"-l", {"-l", "user", "-P", dir / "s.pid"}, true},
		{"-T", {"-T", "t", "-P", dir / "s.pid"}, true},
		{"pid file only", {"-P", dir / "s.pid"}, false},
		{"output file only", {"-o", dir / "out", "-P", dir / "s.pid"}, false},
		{"restart only", {"-r", "-P", dir / "s.pid"}, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		const std::string gate = dir / "go";
		std::remove(gate.c_str());
		std::remove((dir / "out").c_str());
		process p;
		pid_t supervisor = start(concat(concat(r.options, {"--"}), gated(gate, "echo line")), &p);
		auto recorded = read_pidfile(dir / "s.pid");
		ASSERT_TRUE(recorded.has_value());
		EXPECT_EQ(*recorded, supervisor);
		EXPECT_EQ(holds_socket(supervisor), r.logs) << "connection to the log at start";
		write_file(gate, "");
		if (r.logs) {
			auto m = next_message();
			ASSERT_TRUE(m.has_value());
			EXPECT_EQ(m->text, "line\n");
		} else {
			/* The line went elsewhere; once it is there, whatever was sent for it has arrived. */
			EXPECT_TRUE(wait_until([&] {
				return p.out() == "line\n" || read_file(dir / "out").value_or("") == "line\n";
			}));
		}
		kill(supervisor, SIGTERM);
		EXPECT_EQ(wait_pid(supervisor).status, 1);
		EXPECT_TRUE(log->drain(0ms).empty()) << "sent to the log without a log option";
		reap_everything();
	}
}

/* Plain mode: the command holds no connection to the log, and nothing is sent. */
TEST_F(Syslog, PlainModeDoesNotLog)
{
	process p;
	pid_t command = start({"--", "sh", "-c", "echo plain; exec sleep 30"}, &p);
	ASSERT_GT(command, 0);
	ASSERT_TRUE(wait_until([&] { return proc_comm(command) == "sleep"; }));
	EXPECT_FALSE(holds_socket(command));
	EXPECT_TRUE(wait_until([&] { return p.out() == "plain\n"; }));
	EXPECT_TRUE(log->drain(0ms).empty());
}

/* With -S and -o every line goes to both, in order, and nothing to standard output. */
TEST_F(Syslog, LogAndOutputFileBothGetEveryLine)
{
	const std::vector<std::string> lines = {"one\n", "two two\n", "three\n", "\n", "last\n"};
	process p;
	pid_t supervisor = start({"-S", "-o", dir / "out", "--", "printf", "one\\ntwo two\\nthree\\n\\nlast\\n"}, &p);
	EXPECT_EQ(wait_pid(supervisor).status, 1);
	std::vector<std::string> texts;
	for (size_t i = 0; i < lines.size(); i++) {
		auto m = next_message();
		ASSERT_TRUE(m.has_value()) << "message " << i << " missing";
		EXPECT_EQ(m->pid, supervisor);
		texts.push_back(m->text);
	}
	EXPECT_EQ(texts, lines);
	EXPECT_TRUE(log->drain(0ms).empty());
	EXPECT_EQ(read_file(dir / "out").value_or(""), "one\ntwo two\nthree\n\nlast\n");
	EXPECT_EQ(p.out(), "") << "printed although both sinks are set";
}

/* Across restarts every message still carries the one supervisor's pid. */
TEST_F(Syslog, RestartedChildrenLogUnderTheSupervisorPid)
{
	pid_t supervisor = start({"-S", "-r", "-P", dir / "s.pid", "--", "sh", "-c", "echo \"child $$\""});
	std::vector<std::string> texts;
	for (int i = 0; i < 2; i++) {
		auto m = next_message();
		ASSERT_TRUE(m.has_value()) << "message " << i << " missing";
		EXPECT_EQ(m->pid, supervisor);
		texts.push_back(m->text);
	}
	EXPECT_NE(texts[0], texts[1]) << "the second message should come from a new child";
	kill(supervisor, SIGTERM);
	EXPECT_EQ(wait_pid(supervisor).status, 1);
}

/* The program's messages are the bytes the C library's syslog() sends for a log opened with the pid. */
TEST_F(Syslog, MessagesAreTheBytesOfTheLibrary)
{
	const library_row rows[] = {
		{"defaults", {"-S"}, "tovrin", LOG_DAEMON, LOG_NOTICE, "hello\n", ""},
		{"tag with a space, local7.err", {"-T", "two words", "-l", "local7", "-s", "err"}, "two words",
		 LOG_LOCAL7, LOG_ERR, "a\nb\n", ""},
		{"mail.info", {"-s", "info", "-l", "mail"}, "tovrin", LOG_MAIL, LOG_INFO, "n\n", ""},
		{"kern.emerg is priority 0", {"-l", "kern", "-s", "emerg"}, "tovrin", LOG_KERN, LOG_EMERG, "k\n", ""},
		{"text up to a zero byte", {"-S"}, "tovrin", LOG_DAEMON, LOG_NOTICE, std::string("before\0after\n", 13), ""},
		{"percent signs", {"-S"}, "tovrin", LOG_DAEMON, LOG_NOTICE, "100% %s %n\n", ""},
		{"pieces of a long line, no final newline", {"-S"}, "tovrin", LOG_DAEMON, LOG_NOTICE,
		 std::string(5000, 'x') + "\n" + "tail", ""},
		{"long tag", {"-T", std::string(300, 't')}, std::string(300, 't'), LOG_DAEMON, LOG_NOTICE, "t\n", ""},
		{"local time", {"-S"}, "tovrin", LOG_DAEMON, LOG_NOTICE, "tz\n", "XYZ+5"},
	};
	for (const library_row &r : rows) {
		SCOPED_TRACE(r.name);
		expect_bytes_of_the_library(r);
		reap_everything();
	}
}

} // namespace

namespace {

/* ---- A system log that listens on a stream socket ---- */

class SyslogStream : public logged_test<syslog_stream_capture> {};

} // namespace

/*
 * Over a stream the messages are the library's too: each the bytes of the
 * datagram it would have been, ended by a zero byte.
 */
TEST_F(SyslogStream, MessagesAreTheBytesOfTheLibraryEachEndedByAZeroByte)
{
	const library_row rows[] = {
		{"defaults", {"-S"}, "tovrin", LOG_DAEMON, LOG_NOTICE, "hello\nworld\n", ""},
		{"pieces of a long line, no final newline", {"-S"}, "tovrin", LOG_DAEMON, LOG_NOTICE,
		 std::string(5000, 'x') + "\n" + "tail", ""},
		{"long tag, local7.err", {"-T", std::string(300, 't'), "-l", "local7", "-s", "err"}, std::string(300, 't'),
		 LOG_LOCAL7, LOG_ERR, "t\n", ""},
	};
	for (const library_row &r : rows) {
		SCOPED_TRACE(r.name);
		expect_bytes_of_the_library(r);
		EXPECT_EQ(log->unended(), "") << "a message without its end";
		reap_everything();
	}
}

/*
 * A logger that reads late makes the stream take messages in part: what it
 * did not take goes before the next message, so that every line arrives
 * whole, once, in order.
 */
TEST_F(SyslogStream, LoggerThatReadsLateGetsEveryLineWholeAndInOrder)
{
	constexpr int LINES = 3000;
	/* Lines of many lengths, up to nearly a whole piece, so that the socket's room ends inside some. */
	auto line = [](int i) { return std::to_string(i) + " " + std::string(static_cast<size_t>(i * 37 % 4000), 'a' + static_cast<char>(i % 26)); };
	std::string text;
	for (int i = 1; i <= LINES; i++)
		text += line(i) + "\n";
	write_file(dir / "text", text);
	const std::string child_pidfile = dir / "c.pid";
	process caller = spawn({"-S", "-p", child_pidfile, "--", "cat", dir / "text"}, logged());
	ASSERT_EQ(wait(caller).status, 0) << caller.err();
	pid_t supervisor = detached_process();
	auto child = read_pidfile(child_pidfile);
	ASSERT_TRUE(child.has_value());
	/* Until the logger reads, the child waits for room: the stream has been full for a while. */
	ASSERT_TRUE(wait_until([&] {
		std::string where = read_file("/proc/" + std::to_string(*child) + "/wchan").value_or("");
		return where == "pipe_write" || where == "anon_pipe_write";
	}, 20s)) << "the child never had to wait for the logger";
	for (int i = 1; i <= LINES; i++) {
		auto m = log->next(10s);
		ASSERT_TRUE(m.has_value()) << "line " << i << " missing";
		auto parsed = parse_log_message(*m);
		ASSERT_TRUE(parsed.has_value()) << *m;
		ASSERT_EQ(parsed->text, line(i) + "\n") << "line " << i;
	}
	EXPECT_EQ(wait_pid(supervisor).status, 1);
	EXPECT_FALSE(log->next(300ms).has_value()) << "more messages than lines";
	EXPECT_EQ(log->unended(), "");
}

/*
 * A message longer than the stream takes at once (a long tag makes one): the
 * rest follows before the next message, and every message arrives whole.
 */
TEST_F(SyslogStream, MessagesLongerThanTheStreamTakesAtOnceArriveWhole)
{
	constexpr int LINES = 20;
	const std::string tag(110000, 'T');
	std::string text;
	for (int i = 1; i <= LINES; i++)
		text += "line " + std::to_string(i) + "\n";
	write_file(dir / "text", text);
	const std::string child_pidfile = dir / "c.pid";
	process caller = spawn({"-T", tag, "-p", child_pidfile, "--", "cat", dir / "text"}, logged());
	ASSERT_EQ(wait(caller).status, 0) << caller.err();
	pid_t supervisor = detached_process();
	auto child = read_pidfile(child_pidfile);
	ASSERT_TRUE(child.has_value());
	/* Nothing is read until the child has written everything and ended: the stream is full. */
	ASSERT_TRUE(wait_until([&] { return !alive(*child); }));
	for (int i = 1; i <= LINES; i++) {
		auto m = log->next(10s);
		ASSERT_TRUE(m.has_value()) << "line " << i << " missing";
		auto parsed = parse_log_message(*m);
		ASSERT_TRUE(parsed.has_value()) << m->substr(0, 80);
		EXPECT_EQ(parsed->tag, tag) << "line " << i;
		ASSERT_EQ(parsed->text, "line " + std::to_string(i) + "\n");
	}
	EXPECT_EQ(wait_pid(supervisor).status, 1);
	EXPECT_FALSE(log->next(300ms).has_value()) << "more messages than lines";
	EXPECT_EQ(log->unended(), "");
}
