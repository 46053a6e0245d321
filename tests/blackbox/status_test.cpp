/* What the supervisor tells of its children, seen from outside: the line for each end under a
 * restart option (standard error and the system log), the restart limit, the status file through
 * a whole run, its query's answers, and the stop signal of -K. */
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

using status_map = std::map<std::string, std::string>;

/* The key=value lines of a status file; empty when there is none. */
status_map status_of(const std::string &path)
{
	status_map values;
	for (const std::string &line : lines_of(read_file(path).value_or(""))) {
		size_t eq = line.find('=');
		if (eq != std::string::npos)
			values[line.substr(0, eq)] = line.substr(eq + 1);
	}
	return values;
}

std::string describe(const status_map &values)
{
	std::string text;
	for (const auto &[key, value] : values)
		text += key + "=" + value + "\n";
	return text.empty() ? "(no status file)" : text;
}

/* When pid started, as the process table counts it (the 22nd field of its stat line). */
std::string start_of(pid_t pid)
{
	std::vector<std::string> fields = proc_stat_fields(pid);
	return fields.size() > 19 ? fields[19] : "";
}

/* The pids the children wrote, one a line, into a file. */
std::vector<std::string> pids_in(const std::string &path)
{
	return lines_of(read_file(path).value_or(""));
}

std::string end_line(const std::string &pid, const std::string &how, const std::string &then)
{
	return "tovrin: child " + pid + " " + how + "; " + then + "\n";
}

std::string killed_by(int signo)
{
	return "killed by signal " + std::to_string(signo);
}

/* What a status query of path answers: its exit status, what it printed and said. */
outcome query(const std::string &path)
{
	return run({"-Q", path});
}

spawn_options in_directory(const std::string &cwd)
{
	spawn_options options;
	options.cwd = cwd;
	return options;
}

/* "2026-12-18T17:39:44.705123Z", as -d stamps a line: digits where the pattern has 9. */
bool is_stamp(const std::string &text)
{
	const std::string pattern = "9999-99-99T99:99:99.999999Z";
	if (text.size() != pattern.size())
		return false;
	for (size_t i = 0; i < text.size(); i++) {
		bool fits = pattern[i] == '9' ? text[i] >= '0' && text[i] <= '9' : text[i] == pattern[i];
		if (!fits)
			return false;
	}
	return true;
}

/* A name that some process beside the file's own could be writing: a temporary left beside it. */
bool has_temporary(const std::string &dir)
{
	for (const std::string &name : dir_entries(dir))
		if (name.find(".tmp.") != std::string::npos)
			return true;
	return false;
}

} // namespace

class ChildEnds : public binary_test<::testing::Test> {
protected:
	std::string pids() const { return dir / "pids"; }
	/* A child that writes its pid, then does what tail says. */
	std::vector<std::string> child(const std::string &tail) const
	{
		return {"sh", "-c", "echo $$ >> '" + pids() + "'; " + tail};
	}
};

/* The crash loop of a segfaulting command: each end told with its cause and the backoff's growing pause. */
TEST_F(ChildEnds, CrashLoopIsToldWithCausesAndPausesUntilTheLimitGivesUp)
{
	std::string spid = dir / "s.pid", cpid = dir / "c.pid";
	process p = spawn(concat({"-F", "-b", "4", "-L", "3/60", "-P", spid, "-p", cpid, "-o", dir / "out", "--"},
				 child("echo start; ulimit -c 0; kill -SEGV $$")));
	outcome end = wait(p, 30s);
	ASSERT_TRUE(end.exited) << end.err;
	EXPECT_EQ(end.status, 8) << end.err;
	std::vector<std::string> ran = pids_in(pids());
	ASSERT_EQ(ran.size(), 3u) << end.err;
	EXPECT_EQ(end.err, end_line(ran[0], killed_by(SIGSEGV), "restart in 1 s") +
				   end_line(ran[1], killed_by(SIGSEGV), "restart in 2 s") +
				   end_line(ran[2], killed_by(SIGSEGV), "giving up (3 ends in 60 s)"));
	EXPECT_EQ(read_file(dir / "out").value_or(""), "start\nstart\nstart\n") << "only the child's bytes go to the file";
	EXPECT_FALSE(exists(spid));
	EXPECT_FALSE(exists(cpid));
}

/* "(core dumped)" exactly when the host wrote a core for the child, as it would for the same command run alone. */
TEST_F(ChildEnds, ACoreDumpIsNamed)
{
	const std::string script = "ulimit -c unlimited 2>/dev/null; kill -SEGV $$";
	std::string sh = find_tool("sh");
	ASSERT_FALSE(sh.empty());
	process alone = start_process({sh, "-c", script}, in_directory(dir.path()));
	int status = reap(alone.pid);
	ASSERT_TRUE(WIFSIGNALED(status));
	bool dumped = WCOREDUMP(status);

	process p = spawn(concat({"-F", "-r", "-L", "1/60", "--"}, child(script)), in_directory(dir.path()));
	outcome end = wait(p, 30s);
	ASSERT_TRUE(end.exited);
	EXPECT_EQ(end.status, 8);
	std::vector<std::string> ran = pids_in(pids());
	ASSERT_EQ(ran.size(), 1u);
	EXPECT_EQ(end.err,
		  end_line(ran[0], killed_by(SIGSEGV) + (dumped ? " (core dumped)" : ""), "giving up (1 end in 60 s)"));
}

struct end_case {
	std::string name;
	std::string tail;      /* what the child does after writing its pid */
	std::string how;       /* how the line says it ended */
	int exit_status;       /* the supervisor's end under -e */
};

class EndLines : public ChildEnds, public ::testing::WithParamInterface<end_case> {};

/* Two ends within the limit: the first restarts, the second gives up; status 8, or the child's under -e. */
TEST_P(EndLines, AreToldUntilTheLimitGivesUp)
{
	const end_case &c = GetParam();
	for (bool with_e : {false, true}) {
		SCOPED_TRACE(with_e ? "with -e" : "without -e");
		remove_tree(pids());
		std::string spid = dir / "s.pid", cpid = dir / "c.pid";
		std::vector<std::string> args = {"-F", "-r", "-L", "2/60", "-P", spid, "-p", cpid};
		if (with_e)
			args.push_back("-e");
		outcome end = wait(spawn(concat(concat(args, {"--"}), child(c.tail))), 30s);
		ASSERT_TRUE(end.exited);
		EXPECT_EQ(end.status, with_e ? c.exit_status : 8) << end.err;
		std::vector<std::string> ran = pids_in(pids());
		ASSERT_EQ(ran.size(), 2u) << end.err;
		EXPECT_EQ(end.err, end_line(ran[0], c.how, "restart in 1 s") +
					   end_line(ran[1], c.how, "giving up (2 ends in 60 s)"));
		EXPECT_FALSE(exists(spid)) << "the supervisor pid file was left";
		EXPECT_FALSE(exists(cpid)) << "the child pid file was left";
	}
}

INSTANTIATE_TEST_SUITE_P(Ends, EndLines,
			 ::testing::Values(end_case{"ExitStatus3", "exit 3", "exited with status 3", 3},
					   end_case{"ExitStatus0", "exit 0", "exited with status 0", 0},
					   end_case{"KilledByTerm", "kill -TERM $$", killed_by(SIGTERM), 128 + SIGTERM},
					   end_case{"KilledByKill", "kill -KILL $$", killed_by(SIGKILL), 128 + SIGKILL}),
			 by_name());

/* Without a restart option there is nothing to tell: the end is the supervisor's own. */
TEST_F(ChildEnds, AreNotToldWithoutARestartOption)
{
	outcome end = wait(spawn(concat({"-F", "-e", "-o", dir / "out", "--"}, child("exit 3"))));
	ASSERT_TRUE(end.exited);
	EXPECT_EQ(end.status, 3);
	EXPECT_EQ(end.err, "");
}

/* The end that a stop causes is not told, with or without a kill after -k. */
TEST_F(ChildEnds, AnEndTheStopCausedIsNotTold)
{
	for (std::string trap : {"", "trap '' TERM; "}) {
		SCOPED_TRACE(trap.empty() ? "ends on SIGTERM" : "killed after -k");
		remove_tree(pids());
		process p = spawn(concat({"-F", "-r", "-k", "1", "-o", dir / "out", "--"},
					 child(trap + "echo up; while :; do sleep 0.05; done")));
		ASSERT_TRUE(wait_until([&] { return pids_in(pids()).size() == 1; }));
		ASSERT_TRUE(wait_until([&] { return read_file(dir / "out").value_or("").find("up\n") != std::string::npos; }));
		signal_pid(p.pid, SIGTERM);
		outcome end = wait(p, 15s);
		ASSERT_TRUE(end.exited);
		EXPECT_EQ(end.status, 1);
		EXPECT_EQ(count_of(end.err, "tovrin: child "), trap.empty() ? 0u : 1u) << end.err;
		EXPECT_EQ(count_of(end.err, "did not stop in 1 s: killed"), trap.empty() ? 0u : 1u) << end.err;
		remove_tree(dir / "out");
	}
}

struct window_case {
	std::string name;
	std::string limit;
	bool gives_up;
};

class RestartWindow : public ChildEnds, public ::testing::WithParamInterface<window_case> {};

/*
 * Children that each run a while: ends are more than a second apart (the
 * pause alone is one), so a window of 1 s never holds two of them, while a
 * window of 30 s holds three: every end counts, not only quick ones.
 */
TEST_P(RestartWindow, HoldsTheEndsThatFellWithinIt)
{
	const window_case &c = GetParam();
	process p = spawn(concat({"-F", "-r", "-L", c.limit, "--"}, child("sleep 0.3; exit 1")));
	if (c.gives_up) {
		outcome end = wait(p, 30s);
		ASSERT_TRUE(end.exited);
		EXPECT_EQ(end.status, 8);
		std::vector<std::string> ran = pids_in(pids());
		ASSERT_EQ(ran.size(), 3u) << end.err;
		EXPECT_EQ(count_of(end.err, "; restart in 1 s\n"), 2u) << end.err;
		const std::string last = "; giving up (3 ends in 30 s)\n";
		EXPECT_EQ(end.err.substr(end.err.size() - std::min(last.size(), end.err.size())), last) << end.err;
		return;
	}
	ASSERT_TRUE(wait_until([&] { return pids_in(pids()).size() >= 4; }, 30s)) << "children stopped starting";
	signal_pid(p.pid, SIGTERM);
	outcome end = wait(p, 15s);
	ASSERT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1) << end.err;
	EXPECT_EQ(count_of(end.err, "giving up"), 0u) << end.err;
	EXPECT_GE(count_of(end.err, "exited with status 1; restart in 1 s\n"), 3u) << end.err;
}

INSTANTIATE_TEST_SUITE_P(Limits, RestartWindow,
			 ::testing::Values(window_case{"SlowEndsFallOutsideAShortWindow", "2/1", false},
					   window_case{"EveryEndCountsInALongWindow", "3/30", true}),
			 by_name());

/* With -S each end is also a log message of its own, after the child's last line, at warning or notice. */
class EndMessages : public ChildEnds, public ::testing::WithParamInterface<end_case> {
protected:
	void SetUp() override
	{
		if (auto why = namespaces_unavailable())
			GTEST_SKIP() << *why;
	}
};

TEST_P(EndMessages, GoToTheSystemLogAfterTheChildsLines)
{
	const end_case &c = GetParam();
	syslog_capture log(dir / "log");
	spawn_options options;
	options.syslog_socket = log.path();
	process p = spawn(concat({"-F", "-r", "-L", "2/60", "-S", "-l", "local3", "--"}, child("echo last; " + c.tail)),
			  options);
	outcome end = wait(p, 30s);
	ASSERT_TRUE(end.exited);
	EXPECT_EQ(end.status, 8);
	std::vector<std::string> ran = pids_in(pids());
	ASSERT_EQ(ran.size(), 2u);
	int level = c.how == "exited with status 0" ? LOG_NOTICE : LOG_WARNING;
	struct expected {
		int pri;
		std::string text;
	};
	const expected messages[] = {
		{LOG_LOCAL3 | LOG_NOTICE, "last\n"},
		{LOG_LOCAL3 | level, "child " + ran[0] + " " + c.how + "; restart in 1 s"},
		{LOG_LOCAL3 | LOG_NOTICE, "last\n"},
		{LOG_LOCAL3 | level, "child " + ran[1] + " " + c.how + "; giving up (2 ends in 60 s)"},
	};
	for (const expected &m : messages) {
		auto datagram = log.next();
		ASSERT_TRUE(datagram.has_value()) << "missing: " << m.text;
		auto message = parse_log_message(*datagram);
		ASSERT_TRUE(message.has_value()) << *datagram;
		EXPECT_EQ(message->pri, m.pri) << *datagram;
		EXPECT_EQ(message->text, m.text);
		EXPECT_EQ(message->tag, "tovrin");
		EXPECT_EQ(message->pid, p.pid);
	}
	EXPECT_TRUE(log.drain().empty());
}

INSTANTIATE_TEST_SUITE_P(Ends, EndMessages,
			 ::testing::Values(end_case{"ExitStatus3AtWarning", "exit 3", "exited with status 3", 3},
					   end_case{"ExitStatus0AtNotice", "exit 0", "exited with status 0", 0},
					   end_case{"SignalAtWarning", "kill -TERM $$", killed_by(SIGTERM), 143}),
			 by_name());

/* ---- The status file ---- */

class StatusFile : public binary_test<::testing::Test> {
protected:
	std::string status() const { return dir / "status"; }
	std::string cpid() const { return dir / "c.pid"; }

	/* Waits until the file says state (and whatever else cond asks); its values then. */
	status_map await_state(const std::string &state, const std::function<bool(status_map &)> &cond = {})
	{
		status_map values;
		bool seen = wait_until([&] {
			values = status_of(status());
			return values["state"] == state && (!cond || cond(values));
		});
		EXPECT_TRUE(seen) << "never " << state << ": " << describe(values);
		EXPECT_FALSE(has_temporary(dir.path())) << "a temporary beside the status file";
		return values;
	}

	/* What the file says once the supervisor has ended: kept, without a child. */
	status_map expect_end(const std::string &state, const std::string &restarts, const std::string &last_exit)
	{
		status_map values = status_of(status());
		EXPECT_EQ(values["state"], state) << describe(values);
		EXPECT_EQ(values["child_pid"], "0");
		EXPECT_EQ(values["restarts"], restarts);
		EXPECT_EQ(values["last_exit"], last_exit);
		expect_query(3);
		return values;
	}

	/* A query's answer, and that it printed the file as it is. */
	void expect_query(int code)
	{
		std::string before = read_file(status()).value_or("");
		outcome q = query(status());
		ASSERT_TRUE(q.exited);
		EXPECT_EQ(q.status, code) << q.err;
		/* The file may change while the query reads it: then what was printed is the newer text. */
		if (read_file(status()).value_or("") == before) {
			EXPECT_EQ(q.out, before);
		}
		EXPECT_EQ(q.err, "");
	}
};

/*
 * One run through every state a restarting supervisor shows: running, the
 * pause after a child's end, running again, stopping while the stopped child
 * takes its time, and stopped at the end, with the file kept.
 */
TEST_F(StatusFile, FollowsEveryStateOfARun)
{
	std::string runs = dir / "runs", gate1 = dir / "gate1", gate2 = dir / "gate2";
	std::string script = "echo run >> '" + runs + "'; if [ \"$(wc -l < '" + runs + "')\" -eq 1 ]; then " +
			     await(gate1) + "exit 5; fi; trap '" + replace_all(await(gate2), "'", "'\\''") +
			     "exit 0' TERM; echo second up; while :; do sleep 0.05; done";
	mode_t old_mask = umask(027);
	process p = spawn({"-F", "-R", "2", "-a", status(), "-p", cpid(), "-o", dir / "out", "--", "sh", "-c", script});
	umask(old_mask);

	status_map first = await_state("running", [&](status_map &v) {
		return v["child_pid"] == std::to_string(read_pidfile(cpid()).value_or(-1));
	});
	EXPECT_EQ(first["supervisor_pid"], std::to_string(p.pid));
	EXPECT_EQ(first["supervisor_start"], start_of(p.pid));
	EXPECT_EQ(first["restarts"], "0");
	EXPECT_EQ(first["last_exit"], "none");
	EXPECT_TRUE(is_stamp(first["since"])) << first["since"];
	EXPECT_EQ(first.size(), 7u) << describe(first);
	struct stat st {};
	ASSERT_EQ(stat(status().c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u) << "mode 0644 less the umask 027";
	expect_query(0);

	touch(gate1);
	status_map pausing = await_state("pausing");
	EXPECT_EQ(pausing["child_pid"], "0");
	EXPECT_EQ(pausing["last_exit"], "status 5");
	EXPECT_EQ(pausing["restarts"], "0");
	EXPECT_LT(first["since"], pausing["since"]);
	expect_query(150);

	/* The child writes its pid file itself, so it may come after the status file names it. */
	status_map second = await_state("running", [&](status_map &v) {
		return v["restarts"] == "1" && v["child_pid"] == std::to_string(read_pidfile(cpid()).value_or(-1));
	});
	pid_t second_child = read_pidfile(cpid()).value_or(-1);
	EXPECT_NE(second["child_pid"], first["child_pid"]);
	EXPECT_EQ(second["last_exit"], "status 5");
	EXPECT_EQ(second["supervisor_start"], first["supervisor_start"]);
	EXPECT_LT(pausing["since"], second["since"]);
	expect_query(0);

	ASSERT_TRUE(wait_until([&] { return read_file(dir / "out").value_or("") == "second up\n"; }));
	signal_pid(p.pid, SIGTERM);
	status_map stopping = await_state("stopping");
	EXPECT_EQ(stopping["child_pid"], std::to_string(second_child)) << "the child still runs while it stops";
	expect_query(150);

	touch(gate2);
	outcome end = wait(p, 40s);
	ASSERT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1) << end.err;
	status_map stopped = expect_end("stopped", "1", "status 0");
	EXPECT_EQ(stopped["supervisor_pid"], std::to_string(p.pid));
	EXPECT_LT(stopping["since"], stopped["since"]);
	EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"gate1", "gate2", "out", "runs", "status"}))
		<< "a temporary or a pid file was left";
}

/* A background start returns once the file says running, so a query right after it answers 0. */
TEST_F(StatusFile, SaysRunningByTheTimeTheCallerReturns)
{
	for (int round = 0; round < 10; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		started s = start_supervisor({"-a", status(), "-o", dir / "out", "--", "sleep", "30"}, dir / "s.pid");
		ASSERT_GT(s.supervisor, 0);
		outcome q = query(status());
		EXPECT_EQ(q.status, 0) << q.out;
		stop_supervisor(s.supervisor);
	}
}

struct gave_up_case {
	std::string name;
	std::string script;
	std::string last_exit;
};

class GaveUp : public StatusFile, public ::testing::WithParamInterface<gave_up_case> {};

TEST_P(GaveUp, IsTheLastStateAndTheFileIsKept)
{
	const gave_up_case &c = GetParam();
	outcome end = wait(spawn({"-F", "-r", "-L", "2/60", "-a", status(), "--", "sh", "-c", c.script}), 30s);
	ASSERT_TRUE(end.exited);
	EXPECT_EQ(end.status, 8) << end.err;
	expect_end("gave-up", "1", c.last_exit);
	EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"status"});
}

INSTANTIATE_TEST_SUITE_P(Ends, GaveUp,
			 ::testing::Values(gave_up_case{"AfterExits", "exit 4", "status 4"},
					   gave_up_case{"AfterSignals", "kill -USR1 $$", "signal " + std::to_string(SIGUSR1)}),
			 by_name());

/* Nothing of the command line or the environment goes into the file. */
TEST_F(StatusFile, HoldsNoCommandLineAndNoEnvironment)
{
	spawn_options options;
	options.env = {"SECRET_VARIABLE=secret-value"};
	outcome end = wait(spawn({"-F", "-a", status(), "--", "sh", "-c", "exit 0", "secret-argument"}, options));
	ASSERT_TRUE(end.exited);
	std::string text = read_file(status()).value_or("");
	EXPECT_NE(text.find("state=stopped\n"), std::string::npos) << text;
	EXPECT_EQ(text.find("secret"), std::string::npos) << text;
	EXPECT_EQ(text.find("exit 0"), std::string::npos) << text;
}

/* A relative name still names the file in the directory of the start when -c leaves it. */
TEST_F(StatusFile, ARelativeNameIsKeptUnderChangeDir)
{
	outcome end = wait(spawn({"-F", "-c", "-a", "status", "--", "sh", "-c", "exit 0"}, in_directory(dir.path())));
	ASSERT_TRUE(end.exited);
	EXPECT_EQ(end.err, "");
	EXPECT_EQ(status_of(status())["state"], "stopped");
}

/* A link that this user owns is followed, as for the output file: the target is replaced, the link stays. */
TEST_F(StatusFile, AnOwnLinkIsFollowed)
{
	ASSERT_EQ(symlink("target", status().c_str()), 0);
	outcome end = wait(spawn({"-F", "-a", status(), "--", "sh", "-c", "exit 0"}));
	ASSERT_TRUE(end.exited);
	EXPECT_EQ(end.err, "");
	struct stat st {};
	ASSERT_EQ(lstat(status().c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
	EXPECT_EQ(status_of(dir / "target")["state"], "stopped");
	EXPECT_FALSE(has_temporary(dir.path()));
}

/* A write that fails is said once, leaves no temporary, and the file is written again once it can be. */
TEST_F(StatusFile, AFailedWriteIsSaidOnceAndLeavesNothing)
{
	std::string runs = dir / "runs";
	process p = spawn({"-F", "-r", "-a", status(), "--", "sh", "-c", "echo run >> '" + runs + "'; exit 2"});
	ASSERT_TRUE(wait_until([&] { return status_of(status())["state"] == "pausing"; }));
	remove_tree(status());
	ASSERT_EQ(mkdir(status().c_str(), 0755), 0);
	size_t before = lines_of(read_file(runs).value_or("")).size();
	/* Two children come and go: several changes that cannot be written. */
	ASSERT_TRUE(wait_until([&] { return lines_of(read_file(runs).value_or("")).size() >= before + 2; }, 20s));
	EXPECT_FALSE(has_temporary(dir.path()));
	ASSERT_EQ(rmdir(status().c_str()), 0);
	ASSERT_TRUE(wait_until([&] { return !status_of(status()).empty(); }, 20s)) << "not written again";
	signal_pid(p.pid, SIGTERM);
	outcome end = wait(p, 15s);
	ASSERT_TRUE(end.exited);
	EXPECT_EQ(count_of(end.err, "tovrin: status file ``" + status() + "'': Invalid argument\n"), 1u) << end.err;
	EXPECT_EQ(status_of(status())["state"], "stopped");
	EXPECT_FALSE(has_temporary(dir.path()));
}

struct refused_case {
	std::string name;
	std::function<bool(const std::string &path)> prepare; /* false: cannot be set up here (skip) */
	std::string reason;
	bool needs_root;
};

class RefusedPlace : public StatusFile, public ::testing::WithParamInterface<refused_case> {};

/* What cannot stand in the file's place ends the start with status 7, before any pid file. */
TEST_P(RefusedPlace, EndsTheStartWithStatus7)
{
	const refused_case &c = GetParam();
	if (c.needs_root && geteuid() != 0)
		GTEST_SKIP() << "making a link owned by another user needs root";
	std::string path = dir / "place/status";
	ASSERT_EQ(mkdir((dir / "place").c_str(), 0755), 0);
	ASSERT_TRUE(c.prepare(path));
	std::string spid = dir / "s.pid";
	outcome end = run({"-P", spid, "-a", path, "--", "true"});
	ASSERT_TRUE(end.exited);
	EXPECT_EQ(end.status, 7);
	EXPECT_EQ(end.err, "tovrin: status file ``" + path + "'': " + c.reason + "\n");
	EXPECT_FALSE(exists(spid));
	EXPECT_FALSE(has_temporary(dir / "place"));
	EXPECT_TRUE(adopted().empty()) << "something was started";
}

INSTANTIATE_TEST_SUITE_P(
	Places, RefusedPlace,
	::testing::Values(
		refused_case{"Directory", [](const std::string &p) { return mkdir(p.c_str(), 0755) == 0; },
			     "Invalid argument", false},
		refused_case{"Fifo", [](const std::string &p) { return mkfifo(p.c_str(), 0644) == 0; },
			     "Invalid argument", false},
		refused_case{"MissingDirectory",
			     [](const std::string &p) { return rmdir(p.substr(0, p.rfind('/')).c_str()) == 0; },
			     "No such file or directory", false},
		refused_case{"LinkOfAnotherUser",
			     [](const std::string &p) {
				     return symlink("/etc/passwd", p.c_str()) == 0 && lchown(p.c_str(), 65534, 65534) == 0;
			     },
			     "Too many levels of symbolic links", true}),
	by_name());

/* ---- The query ---- */

class Query : public binary_test<::testing::Test> {
protected:
	std::string file() const { return dir / "status"; }
};

struct query_case {
	std::string name;
	std::string text;     /* "@pid" and "@start" stand for a process that runs and its start */
	int code;
};

class QueryAnswers : public Query, public ::testing::WithParamInterface<query_case> {};

/*
 * Hand-written files: the live process is this test itself, a pid beyond
 * the host's pid_max never runs, and a start time one tick off is a later
 * process that got the supervisor's pid.
 */
TEST_P(QueryAnswers, FollowTheStateAndWhetherItsSupervisorRuns)
{
	const query_case &c = GetParam();
	std::string start = start_of(getpid());
	ASSERT_FALSE(start.empty());
	std::string text = replace_all(c.text, "@pid", std::to_string(getpid()));
	text = replace_all(text, "@start+1", std::to_string(std::stoull(start) + 1));
	text = replace_all(text, "@start", start);
	long pid_max = std::stol(read_file("/proc/sys/kernel/pid_max").value_or("4194304"));
	text = replace_all(text, "@free", std::to_string(pid_max + 1));
	ASSERT_TRUE(write_file(file(), text, 0644));
	outcome q = query(file());
	ASSERT_TRUE(q.exited);
	EXPECT_EQ(q.status, c.code) << q.err;
	if (c.code == 4) {
		EXPECT_EQ(q.out, "") << "what is not a status file is not printed";
		EXPECT_EQ(q.err, "tovrin: " + file() + ": not a status file\n");
	} else {
		EXPECT_EQ(q.out, text);
		EXPECT_EQ(q.err, "");
	}
}

std::string status_text(const std::string &state, const std::string &pid = "@pid", const std::string &start = "@start")
{
	return "state=" + state + "\nsupervisor_pid=" + pid + "\nsupervisor_start=" + start +
	       "\nchild_pid=0\nrestarts=0\nlast_exit=none\nsince=2026-12-18T17:39:44.705123Z\n";
}

INSTANTIATE_TEST_SUITE_P(
	Files, QueryAnswers,
	::testing::Values(query_case{"Running", status_text("running"), 0},
			  query_case{"Starting", status_text("starting"), 150},
			  query_case{"Pausing", status_text("pausing"), 150},
			  query_case{"Stopping", status_text("stopping"), 150},
			  query_case{"Stopped", status_text("stopped"), 3},
			  query_case{"GaveUp", status_text("gave-up"), 3},
			  query_case{"StoppedWhosePidIsFree", status_text("stopped", "@free"), 3},
			  query_case{"RunningWhosePidIsFree", status_text("running", "@free"), 1},
			  query_case{"PausingWhosePidIsFree", status_text("pausing", "@free"), 1},
			  query_case{"RunningWhosePidWasReused", status_text("running", "@pid", "@start+1"), 1},
			  query_case{"UnknownState", status_text("sleeping"), 4},
			  query_case{"NoState", "supervisor_pid=1\nsupervisor_start=1\n", 4},
			  query_case{"RunningWithoutPid", "state=running\nsupervisor_start=@start\n", 4},
			  query_case{"RunningWithoutStart", "state=running\nsupervisor_pid=@pid\n", 4},
			  query_case{"PidNotANumber", status_text("running", "x"), 4},
			  query_case{"Empty", "", 4},
			  query_case{"TooLongForAStatusFile", status_text("running") + std::string(600, '#') + "\n", 4}),
	by_name());

/* No status file: nothing was ever started with it, which is "not running" (3), not "unknown". */
TEST_F(Query, AFileThatDoesNotExistIsStatus3)
{
	for (const std::string &path : {file(), dir / "no-such-dir/status"}) {
		outcome missing = query(path);
		ASSERT_TRUE(missing.exited);
		EXPECT_EQ(missing.status, 3) << path;
		EXPECT_EQ(missing.err, "tovrin: " + path + ": No such file or directory\n");
		EXPECT_EQ(missing.out, "");
	}
}

TEST_F(Query, AFileThatCannotBeReadIsStatus4)
{
	ASSERT_EQ(mkdir(file().c_str(), 0755), 0);
	outcome directory = query(file());
	ASSERT_TRUE(directory.exited);
	EXPECT_EQ(directory.status, 4);
	EXPECT_EQ(directory.out, "");
}

/* A supervisor killed outright leaves a file that says it runs: the query sees that it is gone. */
TEST_F(Query, ASupervisorThatWasKilledIsStatus1)
{
	started s = start_supervisor({"-a", file(), "--", "sleep", "30"}, dir / "s.pid", dir / "c.pid");
	ASSERT_GT(s.supervisor, 0);
	ASSERT_GT(s.child, 0);
	ASSERT_TRUE(wait_until([&] { return status_of(file())["state"] == "running"; }));
	outcome live = query(file());
	EXPECT_EQ(live.status, 0) << live.err;
	signal_pid(s.supervisor, SIGKILL);
	wait_pid(s.supervisor);
	signal_pid(s.child, SIGKILL);
	wait_pid(s.child);
	outcome stale = query(file());
	ASSERT_TRUE(stale.exited);
	EXPECT_EQ(stale.status, 1) << stale.err;
	EXPECT_EQ(stale.out, read_file(file()).value_or(""));
}

/*
 * A supervisor killed outright whose parent has not waited for it yet (one
 * that never waits, or a slow init) is a zombie: it is gone all the same.
 * This test is the parent of what detaches and waits only at the end.
 */
TEST_F(Query, AKilledSupervisorThatIsAZombieIsStatus1)
{
	started s = start_supervisor({"-a", file(), "--", "sleep", "30"}, dir / "s.pid", dir / "c.pid");
	ASSERT_GT(s.supervisor, 0);
	ASSERT_GT(s.child, 0);
	ASSERT_TRUE(wait_until([&] { return status_of(file())["state"] == "running"; }));
	ASSERT_EQ(kill(s.supervisor, SIGKILL), 0);
	ASSERT_TRUE(wait_until([&] { return proc_state(s.supervisor) == 'Z'; })) << "the supervisor is no zombie";
	outcome zombie = query(file());
	ASSERT_TRUE(zombie.exited);
	EXPECT_EQ(zombie.status, 1) << zombie.err;
	EXPECT_EQ(zombie.out, read_file(file()).value_or(""));
	wait_pid(s.supervisor);
	signal_pid(s.child, SIGKILL);
}

/* The query starts nothing, opens no pid file and needs no command; the other options change nothing. */
TEST_F(Query, StartsNothingAndNeedsNoCommand)
{
	ASSERT_TRUE(write_file(file(), status_text("stopped", "1", "1"), 0644));
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-Q", file()}, std::vector<std::string>{"--status", file()},
	      std::vector<std::string>{"-P", dir / "s.pid", "-p", dir / "c.pid", "-a", dir / "other", "-Q", file()},
	      std::vector<std::string>{"-Q", file(), "--", "sh", "-c", "touch '" + (dir / "ran") + "'"}}) {
		outcome q = run(args);
		ASSERT_TRUE(q.exited);
		EXPECT_EQ(q.status, 3) << q.err;
		EXPECT_EQ(q.out, status_text("stopped", "1", "1"));
		EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"status"}) << "something was opened or run";
		EXPECT_TRUE(adopted().empty());
	}
}

/* ---- The stop signal ---- */

struct stop_signal_case {
	std::string name;
	std::vector<std::string> options;
	int sent_to_supervisor;
	std::string received;
};

class StopSignal : public binary_test<::testing::TestWithParam<stop_signal_case>> {};

/* A child that traps every stop signal says which one came. */
TEST_P(StopSignal, IsWhatTheChildReceives)
{
	const stop_signal_case &c = GetParam();
	std::string script;
	for (const char *name : {"TERM", "QUIT", "INT", "USR1", "USR2", "HUP"})
		script += std::string("trap 'echo got ") + name + "; exit 0' " + name + "; ";
	script += "echo up; while :; do sleep 0.05; done";
	started s = start_supervisor(concat(c.options, {"-o", dir / "out", "--", "sh", "-c", script}), dir / "s.pid",
				     dir / "c.pid");
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return read_file(dir / "out").value_or("") == "up\n"; }));
	signal_pid(s.supervisor, c.sent_to_supervisor);
	expect_normal_end(s.supervisor, {dir / "s.pid", dir / "c.pid"}, 15s);
	EXPECT_EQ(read_file(dir / "out").value_or(""), "up\ngot " + c.received + "\n");
}

INSTANTIATE_TEST_SUITE_P(
	Signals, StopSignal,
	::testing::Values(stop_signal_case{"DefaultIsTerm", {}, SIGTERM, "TERM"},
			  stop_signal_case{"Name", {"-K", "QUIT"}, SIGTERM, "QUIT"},
			  stop_signal_case{"NameWithSig", {"-K", "SIGUSR1"}, SIGTERM, "USR1"},
			  stop_signal_case{"Number", {"-K", std::to_string(SIGUSR2)}, SIGTERM, "USR2"},
			  stop_signal_case{"LongOption", {"--stop-signal=HUP"}, SIGTERM, "HUP"},
			  stop_signal_case{"WithRestart", {"-r", "-K", "QUIT"}, SIGTERM, "QUIT"},
			  stop_signal_case{"SigintIsStillPassedOnAsItself", {"-K", "QUIT"}, SIGINT, "INT"},
			  stop_signal_case{"SigquitIsStillPassedOnAsItself", {"-K", "USR1"}, SIGQUIT, "QUIT"}),
	by_name());

/* Under -g, what the ended child left of its group is told to end with the stop signal too. */
TEST_F(ChildEnds, TheGroupsEndUsesTheStopSignal)
{
	std::string ready = dir / "ready", member = dir / "member";
	std::string script = "(trap 'echo got USR1 > \"" + member + "\"; exit 0' USR1; touch '" + ready +
			     "'; while :; do sleep 0.05; done) & " + await(ready) + await(dir / "go") + "exit 0";
	started s = start_supervisor({"-g", "-K", "USR1", "-o", dir / "out", "--", "sh", "-c", script}, dir / "s.pid",
				     dir / "c.pid");
	ASSERT_GT(s.supervisor, 0);
	touch(dir / "go");
	expect_normal_end(s.supervisor, {dir / "s.pid", dir / "c.pid"}, 20s);
	EXPECT_EQ(read_file(member).value_or("(none)"), "got USR1\n");
}
