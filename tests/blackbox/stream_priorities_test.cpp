/* The system log's priority per stream (-E) and per line (-x) by the built binary, read from the
 * datagrams it sends to /dev/log; the output file keeps the bytes as the child wrote them. */
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <sys/wait.h>
#include <vector>

using namespace harness;

namespace {

constexpr int DAEMON = 3 << 3;

class StreamPriorities : public binary_test<::testing::Test> {
protected:
	void SetUp() override
	{
		if (auto why = namespaces_unavailable())
			GTEST_SKIP() << *why;
		log = std::make_unique<syslog_capture>(dir / "log");
	}

	/*
	 * Runs tovrin in the foreground seeing the captured log, which is read
	 * while it runs (a datagram queue holds only a few messages); every
	 * message it sent, as priority and text.
	 */
	std::vector<std::pair<int, std::string>> logged_run(const std::vector<std::string> &args,
							    const std::function<bool()> &read_once = {})
	{
		spawn_options options;
		options.syslog_socket = log->path();
		process p = spawn(concat({"-F"}, args), options);
		/* A logger that reads late: the messages wait in the supervisor meanwhile. */
		if (read_once) {
			EXPECT_TRUE(wait_until(read_once));
		}
		std::vector<std::string> datagrams;
		int status = 0;
		bool ended = false;
		auto deadline = std::chrono::steady_clock::now() + 30s;
		while (!ended && std::chrono::steady_clock::now() < deadline) {
			for (std::string &d : log->drain(50ms))
				datagrams.push_back(std::move(d));
			ended = waitpid(p.pid, &status, WNOHANG) == p.pid;
		}
		if (!ended)
			kill(p.pid, SIGKILL);
		EXPECT_TRUE(ended) << "tovrin did not end";
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << p.err();
		for (std::string &d : log->drain())
			datagrams.push_back(std::move(d));
		std::vector<std::pair<int, std::string>> messages;
		for (const std::string &d : datagrams) {
			auto m = parse_log_message(d);
			EXPECT_TRUE(m.has_value()) << "not a log datagram: " << d;
			if (m)
				messages.emplace_back(m->pri, m->text);
		}
		return messages;
	}

	std::unique_ptr<syslog_capture> log;
};

struct stream_case {
	const char *name;
	std::vector<std::string> options;
	int out_pri; /* -1: standard output's line is not logged */
	int err_pri;
};

/* Each stream's line at its own priority; the rest of the log's options as they were. */
TEST_F(StreamPriorities, EachStreamAtItsPriority)
{
	const stream_case cases[] = {
		{"-E alone", {"-E", "err"}, DAEMON | 5, DAEMON | 3},
		{"--error-priority with -s", {"-s", "info", "--error-priority=err"}, DAEMON | 6, DAEMON | 3},
		{"-E with a facility", {"-l", "local0", "-E", "debug"}, (16 << 3) | 5, (16 << 3) | 7},
		{"-O with -S: both streams logged", {"-S", "-O", "ERR"}, DAEMON | 5, DAEMON | 5},
		{"-E with standard error alone", {"-m", "2", "-E", "warning"}, -1, DAEMON | 4},
		{"-E with standard output alone", {"-m", "1", "-s", "info", "-E", "err"}, DAEMON | 6, -1},
	};
	for (const stream_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<std::string> args;
		for (const std::string &option : c.options)
			args.push_back(option == "ERR" ? dir / "err" : option);
		auto messages = logged_run(concat(args, {"--", "sh", "-c", "echo out-line; echo err-line >&2"}));
		std::map<std::string, int> pri;
		for (const auto &[p, text] : messages)
			pri[text] = p;
		EXPECT_EQ(messages.size(), static_cast<size_t>((c.out_pri >= 0) + (c.err_pri >= 0)));
		if (c.out_pri >= 0) {
			EXPECT_EQ(pri["out-line\n"], c.out_pri);
		}
		if (c.err_pri >= 0) {
			EXPECT_EQ(pri["err-line\n"], c.err_pri);
		}
	}
	EXPECT_EQ(read_file(dir / "err").value_or(""), "err-line\n") << "-O with -S";
}

/* Written at once and fast, each stream's lines keep their order and their priority. */
TEST_F(StreamPriorities, EachStreamsOrderUnderLoad)
{
	std::string out_text, err_text;
	std::vector<std::string> out_lines, err_lines;
	for (int i = 0; i < 400; i++) {
		out_lines.push_back("out " + std::to_string(i) + "\n");
		err_lines.push_back("err " + std::to_string(i) + "\n");
		out_text += out_lines.back();
		err_text += err_lines.back();
	}
	write_file(dir / "out.src", out_text);
	write_file(dir / "err.src", err_text);
	auto messages = logged_run({"-s", "info", "-E", "crit", "--", "sh", "-c",
				    "cat '" + dir / "out.src" + "' & cat '" + dir / "err.src" + "' >&2; wait"});
	std::vector<std::string> outs, errs;
	for (const auto &[p, text] : messages) {
		if (text.rfind("out ", 0) == 0) {
			EXPECT_EQ(p, DAEMON | 6) << text;
			outs.push_back(text);
		} else {
			EXPECT_EQ(p, DAEMON | 2) << text;
			errs.push_back(text);
		}
	}
	EXPECT_EQ(outs, out_lines);
	EXPECT_EQ(errs, err_lines);
}

/*
 * -x: each valid prefix gives its level and is left out of the message;
 * every other form is logged as it is at the stream's priority; a long
 * line's pieces all take the line's level; the file keeps every byte.
 */
TEST_F(StreamPriorities, LevelPrefixes)
{
	std::string text;
	std::vector<std::pair<int, std::string>> want;
	for (int n = 0; n <= 7; n++) {
		/* Appended, not "<" + ...: g++ 12 sees an overlap in that inlined insert that is not there. */
		std::string line = "level ";
		line += std::to_string(n);
		line += "\n";
		text += '<';
		text += static_cast<char>('0' + n);
		text += '>';
		text += line;
		want.emplace_back(DAEMON | n, line);
	}
	for (const char *as_is : {"<8>eight\n", "<12>twelve\n", "<a>letter\n", "<3\n", "<>\n", "3>\n",
					 " <3>space first\n", "<-1>minus\n", "plain\n"}) {
		text += as_is;
		want.emplace_back(DAEMON | 6, as_is);
	}
	const std::string long_body(5000, 'z');
	text += "<4>" + long_body + "\n";
	want.emplace_back(DAEMON | 4, long_body.substr(0, RELAY_PIECE_MAX - 3));
	want.emplace_back(DAEMON | 4, long_body.substr(RELAY_PIECE_MAX - 3) + "\n");
	text += "after the long line\n";
	want.emplace_back(DAEMON | 6, "after the long line\n");
	/* Unfinished at the end: logged as it is. */
	text += "<3";
	want.emplace_back(DAEMON | 6, "<3");
	write_file(dir / "text", text);

	for (bool late : {false, true}) {
		SCOPED_TRACE(late ? "a logger that reads late" : "a logger that reads at once");
		const std::string out = dir / (late ? "late" : "at-once");
		auto messages = logged_run({"-x", "-s", "info", "-o", out, "--", "cat", dir / "text"},
					   late ? std::function<bool()>([&] {
						  /* The whole lines are in the file; the unfinished end waits behind the log. */
						  return file_size(out) == static_cast<long long>(text.size() - 2);
					  })
						: std::function<bool()>());
		EXPECT_EQ(messages, want);
		EXPECT_TRUE(read_file(out).value_or("") == text) << "the file does not hold the bytes as written";
	}
}

/* A prefix split across two reads, and a prefix on standard error under -E. */
TEST_F(StreamPriorities, PrefixSplitAcrossReadsAndOnEachStream)
{
	auto messages = logged_run({"-x", "-s", "info", "-E", "err", "--", "sh", "-c",
				    "printf '<'; sleep 0.3; printf '2>split\\n'; sleep 0.3; "
				    "echo '<6>told on stderr' >&2; sleep 0.3; echo 'plain on stderr' >&2; "
				    "sleep 0.3; printf '<1'; sleep 0.3; printf '>late\\n'"});
	std::vector<std::pair<int, std::string>> want = {
		{DAEMON | 2, "split\n"},
		{DAEMON | 6, "told on stderr\n"},
		{DAEMON | 3, "plain on stderr\n"},
		{DAEMON | 1, "late\n"},
	};
	/* Two pipes keep no order between them: a loaded supervisor may read one before the other. */
	std::sort(messages.begin(), messages.end());
	std::sort(want.begin(), want.end());
	EXPECT_EQ(messages, want);
}

/* Without -x a prefix is text like any other, as before. */
TEST_F(StreamPriorities, WithoutLevelPrefixThePrefixIsText)
{
	auto messages = logged_run({"-S", "--", "echo", "<3>disk full"});
	const std::vector<std::pair<int, std::string>> want = {{DAEMON | 5, "<3>disk full\n"}};
	EXPECT_EQ(messages, want);
}

} // namespace
