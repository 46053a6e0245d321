/*
 * -S with no system logger to take the lines: one warning when the log
 * cannot be reached, one when it is reached again with the number of lines
 * dropped between, on the supervisor's standard error; the lines after it
 * is back reach it.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace harness;

namespace {

struct unreachable_case {
	const char *name;
	/* A logger listens from the start (and goes away after the first lines), or none does until the end. */
	bool logger_at_start;
	int dropped;
};

class UnreachableLog : public ::testing::TestWithParam<unreachable_case> {
protected:
	void SetUp() override
	{
		if (auto why = namespaces_unavailable())
			GTEST_SKIP() << *why;
	}
	void TearDown() override { reap_everything(); }
	scratch_dir dir;
};

std::vector<std::string> texts(syslog_capture *log, std::size_t count)
{
	std::vector<std::string> got;
	while (got.size() < count) {
		auto datagram = log->next(10s);
		if (!datagram)
			break;
		auto message = parse_log_message(*datagram);
		got.push_back(message ? message->text : "unparsed: " + *datagram);
	}
	return got;
}

TEST_P(UnreachableLog, OneWarningWhenLostOneWhenBackWithTheCount)
{
	const unreachable_case &c = GetParam();
	const std::string socket = dir / "log.sock";
	const std::string go1 = dir / "go1";
	const std::string go2 = dir / "go2";
	const std::string super_pid = dir / "s.pid";
	const std::string written = dir / "b-written";
	ASSERT_EQ(mkfifo(go1.c_str(), 0600), 0);
	ASSERT_EQ(mkfifo(go2.c_str(), 0600), 0);
	auto log = c.logger_at_start ? std::make_unique<syslog_capture>(socket) : nullptr;
	spawn_options options;
	options.syslog_socket = socket;
	process caller = spawn({"-S", "-P", super_pid, "--", "sh", "-c",
				"echo a1; echo a2; read x < \"$0\"; echo b1; echo b2; echo b3; : > \"$2\"; "
				"read x < \"$1\"; echo c1; echo c2",
				go1, go2, written},
			       options);
	outcome started = wait(caller);
	ASSERT_TRUE(started.exited);
	ASSERT_EQ(started.status, 0) << started.err;
	auto supervisor = read_pidfile(super_pid);
	ASSERT_TRUE(supervisor.has_value());

	const std::string lost = "tovrin: cannot reach the system log at /dev/log: No such file or directory\n";
	if (log) {
		EXPECT_EQ(texts(log.get(), 2), (std::vector<std::string>{"a1\n", "a2\n"}));
		/* The logger goes, its socket with it. */
		log.reset();
	}
	ASSERT_TRUE(wait_until([&] { return fifo_has_reader(go1); }));
	ASSERT_TRUE(wait_until([&] { return caller.err() == lost; }, 10s)) << caller.err();
	/* The b lines are in the pipe, and the supervisor has taken them: they were dropped. */
	ASSERT_TRUE(wait_until([&] { return exists(written); }));
	ASSERT_TRUE(wait_until([&] { return waiting_for_events(*supervisor); }));
	/* Told once, however many lines go. */
	EXPECT_EQ(caller.err(), lost);

	log = std::make_unique<syslog_capture>(socket);
	ASSERT_TRUE(wait_until([&] { return fifo_has_reader(go2); }));
	EXPECT_EQ(texts(log.get(), 2), (std::vector<std::string>{"c1\n", "c2\n"}));
	auto end = wait_pid(*supervisor, 10s);
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1);
	EXPECT_EQ(caller.err(), lost + "tovrin: system log reached again, " + std::to_string(c.dropped) +
					" lines dropped\n");
	std::cout << c.name << ": one warning when the log was lost, one when it was back naming " << c.dropped
		  << " lines dropped, the lines after it in the log\n";
}

const unreachable_case CASES[] = {
	{"no logger at the start", false, 5},
	{"logger gone while running", true, 3},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnreachableLog, ::testing::ValuesIn(CASES),
			 [](const ::testing::TestParamInfo<unreachable_case> &row) {
				 std::string name = row.param.name;
				 for (char &ch : name)
					 if (ch == ' ')
						 ch = '_';
				 return name;
			 });

} // namespace
