/* The host's service tools against a real supervisor: logrotate with examples/logrotate.conf,
 * start-stop-daemon and examples/init.d-example, pkill, pgrep and ps, and the unit in examples/tovrin-example.service. */
#include "harness.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <utility>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

/* The names the examples use for the imagined service "feeder". */
const std::string example_tovrin = "/usr/local/sbin/tovrin";
const std::string example_feeder = "/usr/local/sbin/feeder";
const std::string example_log = "/var/log/feeder.log";
const std::string example_supervisor_pidfile = "/run/feeder.supervisor.pid";
const std::string example_child_pidfile = "/run/feeder.pid";

outcome run_tool(const std::vector<std::string> &argv, std::vector<std::string> env = {}, milliseconds limit = 30s)
{
	return wait(spawn_tool(argv, std::move(env)), limit);
}

/* What a stopper that has to see the supervisor go needs: the supervisor (adopted by
 * this test) reaped while the stopper still runs, then the stopper's own end. */
void expect_stopped_by(const process &stopper, pid_t supervisor, pid_t child, const std::vector<std::string> &pidfiles)
{
	expect_normal_end(supervisor, pidfiles, 30s);
	outcome end = wait(stopper, 30s);
	EXPECT_TRUE(end.exited && end.status == 0)
		<< "stopper ended with " << end.status << ", out: " << end.out << ", err: " << end.err;
	EXPECT_TRUE(wait_until([&] { return !alive(child); }, 10s)) << "child " << child << " still running";
}

/* The numbered lines "line 1\n" ... in text, in order and complete: how many, or -1 (and a failure). */
long numbered_lines(const std::string &text)
{
	long expected = 1;
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
		if (end == std::string::npos || line != "line " + std::to_string(expected)) {
			ADD_FAILURE() << "after " << expected - 1 << " lines, byte " << at << " starts \"" << line.substr(0, 40)
				      << "\"" << (end == std::string::npos ? " without a newline" : "") << ", expected \"line "
				      << expected << "\"";
			return -1;
		}
		expected++;
		at = end + 1;
	}
	return expected - 1;
}

/*
 * The imagined service as the examples run it: says it is up, says
 * "reloaded" on every SIGHUP, and lives as long as the one worker it forks.
 */
const std::string feeder_script = "trap 'echo reloaded' HUP\necho up\nsleep 600 &\nworker=$!\n"
				  "while kill -0 $worker 2>/dev/null; do wait $worker; done\n";

/* The worker of a feeder_script run as child, once it runs; -1 (and a failure) otherwise. */
pid_t feeder_worker(pid_t child)
{
	pid_t worker = -1;
	EXPECT_TRUE(wait_until([&] {
		std::vector<pid_t> workers = children_of(child);
		if (workers.size() != 1 || proc_comm(workers[0]) != "sleep")
			return false;
		worker = workers[0];
		return true;
	})) << "feeder " << child << " forked no worker";
	return worker;
}

std::string ps_line(const std::string &out, pid_t pid)
{
	for (const std::string &line : lines_of(out)) {
		std::string trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
		if (trimmed.rfind(std::to_string(pid) + " ", 0) == 0)
			return trimmed;
	}
	return "";
}

} // namespace

/* ---- logrotate with the example configuration ---- */

class LogRotation : public binary_test<::testing::Test> {};

TEST_F(LogRotation, ExampleConfigurationRotatesAWritingSupervisorsFileWithoutLosingALine)
{
	std::string logrotate = find_tool("logrotate");
	if (logrotate.empty())
		GTEST_SKIP() << "logrotate is not installed (Debian package logrotate)";
	std::string log = dir / "feeder.log", supervisor_pidfile = dir / "feeder.supervisor.pid",
		    child_pidfile = dir / "feeder.pid", conf = dir / "logrotate.conf", state = dir / "logrotate.state";

	size_t log_names = 0, pidfile_names = 0;
	std::string text = replace_all(example_text("logrotate.conf"), example_log, log, &log_names);
	text = replace_all(text, example_supervisor_pidfile, supervisor_pidfile, &pidfile_names);
	ASSERT_GT(log_names, 0u) << "the example names no " << example_log;
	ASSERT_GT(pidfile_names, 0u) << "the example names no " << example_supervisor_pidfile;
	write_file(conf, text);

	/* The child writes numbered lines as fast as it can until it is stopped. */
	started s = start_supervisor(
		{"-H", "-o", log, "--", "sh", "-c", "i=0; while :; do i=$((i+1)); echo \"line $i\"; done"},
		supervisor_pidfile, child_pidfile);
	ASSERT_GT(s.supervisor, 0);

	const int rotations = 5;
	for (int r = 1; r <= rotations; r++) {
		/* Written to since the last reopen, so this rotation has something to move. */
		ASSERT_TRUE(wait_until([&] { return file_size(log) > 0; }, 20s))
			<< "nothing written to a reopened " << log << " before rotation " << r;
		outcome rotated = run_tool({logrotate, "-f", "-s", state, conf});
		ASSERT_TRUE(rotated.exited && rotated.status == 0)
			<< "logrotate ended with " << rotated.status << ": " << rotated.err;
		ASSERT_TRUE(exists(log + "." + std::to_string(r))) << "rotation " << r << " left no " << log << "." << r;
	}
	ASSERT_TRUE(wait_until([&] { return file_size(log) > 0; }, 20s)) << "nothing written after the last rotation";
	ASSERT_TRUE(alive(s.supervisor));
	stop_supervisor(s.supervisor, 30s);
	EXPECT_FALSE(exists(supervisor_pidfile));
	EXPECT_FALSE(exists(child_pidfile));

	/* Oldest first: feeder.log.5 ... feeder.log.1, then feeder.log. */
	std::string all;
	std::ostringstream sizes;
	for (int r = rotations; r >= 0; r--) {
		std::string name = r == 0 ? log : log + "." + std::to_string(r);
		std::string part = read_file(name).value_or("");
		EXPECT_FALSE(part.empty()) << name << " is empty";
		EXPECT_TRUE(part.empty() || part.back() == '\n') << name << " ends inside a line";
		sizes << (r == rotations ? "" : " ") << count_of(part, "\n");
		all += part;
	}
	EXPECT_FALSE(exists(log + "." + std::to_string(rotations + 1)));
	long lines = numbered_lines(all);
	EXPECT_GT(lines, 0);
	std::printf("logrotate: %d rotations of a running supervisor's file, %ld lines (%zu bytes) in order, "
		    "lines per file oldest first: %s\n",
		    rotations, lines, all.size(), sizes.str().c_str());

	/* The supervisor is gone with its pid file: the postrotate script has no one to tell and still succeeds. */
	outcome after = run_tool({logrotate, "-f", "-s", state, conf});
	EXPECT_TRUE(after.exited && after.status == 0) << "logrotate without a supervisor: " << after.status << ": " << after.err;
	EXPECT_FALSE(exists(log));
	EXPECT_TRUE(exists(log + ".1"));
}

/* ---- start-stop-daemon, pkill: the supervisor found and stopped through its pid file ---- */

struct stopper_row {
	std::string name;
	std::string tool;    /* empty: start-stop-daemon itself */
	std::string package; /* the Debian package of tool */
	/* The command line, given the tool's path, the supervisor pid file and the supervisor's child. */
	std::vector<std::string> (*argv)(const std::string &tool, const std::string &pidfile, pid_t child);
};

std::ostream &operator<<(std::ostream &out, const stopper_row &row) { return out << row.name; }

class Stopping : public binary_test<::testing::TestWithParam<stopper_row>> {};

/* Started by start-stop-daemon, seen running by it, stopped by the tool of the row: a normal end. */
TEST_P(Stopping, SupervisorStartedByStartStopDaemonEndsNormally)
{
	const stopper_row &row = GetParam();
	std::string ssd = find_tool("start-stop-daemon");
	if (ssd.empty())
		GTEST_SKIP() << "start-stop-daemon is not installed (Debian package dpkg)";
	std::string tool = row.tool.empty() ? ssd : find_tool(row.tool);
	if (tool.empty())
		GTEST_SKIP() << row.tool << " is not installed (Debian package " << row.package << ")";
	std::string supervisor_pidfile = dir / "feeder.supervisor.pid", child_pidfile = dir / "feeder.pid",
		    log = dir / "feeder.log";
	std::vector<std::string> start = {ssd, "--start", "--pidfile", supervisor_pidfile, "--exec", binary(), "--",
					  "-P", supervisor_pidfile, "-p", child_pidfile, "-o", log, "-t", "feeder",
					  "--", "sleep", "600"};

	outcome started_ = run_tool(start);
	ASSERT_TRUE(started_.exited && started_.status == 0) << started_.status << ": " << started_.out << started_.err;
	pid_t supervisor = read_pidfile(supervisor_pidfile).value_or(-1);
	pid_t child = read_pidfile(child_pidfile).value_or(-1);
	ASSERT_GT(supervisor, 0);
	ASSERT_GT(child, 0);
	ASSERT_TRUE(alive(supervisor));
	/* The title carries the child's pid once the supervisor has seen the fork through. */
	std::string title = "tovrin: feeder[" + std::to_string(child) + "]";
	EXPECT_TRUE(wait_until([&] { return proc_cmdline(supervisor).rfind(title, 0) == 0; }, 20s))
		<< proc_cmdline(supervisor);

	outcome status = run_tool({ssd, "--status", "--pidfile", supervisor_pidfile});
	EXPECT_TRUE(status.exited && status.status == 0) << "--status while running: " << status.status;

	/* start-stop-daemon recognises the supervisor (pid file and executable) and starts nothing. */
	outcome again = run_tool(start);
	EXPECT_TRUE(again.exited && again.status == 1) << "second --start: " << again.status << ": " << again.out << again.err;
	EXPECT_EQ(read_pidfile(supervisor_pidfile).value_or(-1), supervisor);
	EXPECT_EQ(adopted().size(), 1u) << "a second supervisor was left";

	process stopper = spawn_tool(row.argv(tool, supervisor_pidfile, child));
	expect_stopped_by(stopper, supervisor, child, {supervisor_pidfile, child_pidfile});

	status = run_tool({ssd, "--status", "--pidfile", supervisor_pidfile});
	EXPECT_TRUE(status.exited && status.status == 3) << "--status after the stop: " << status.status;
}

INSTANTIATE_TEST_SUITE_P(
	Tools, Stopping,
	::testing::Values(
		stopper_row{"StartStopDaemonStopWithRetry", "", "dpkg",
			    [](const std::string &tool, const std::string &pidfile, pid_t) {
				    return std::vector<std::string>{tool, "--stop", "--pidfile", pidfile, "--exec",
								    binary(), "--retry", "TERM/20"};
			    }},
		stopper_row{"StartStopDaemonStopByPidFileOnly", "", "dpkg",
			    [](const std::string &tool, const std::string &pidfile, pid_t) {
				    return std::vector<std::string>{tool, "--stop", "--pidfile", pidfile, "--retry",
								    "TERM/20"};
			    }},
		stopper_row{"PkillByPidFile", "pkill", "procps",
			    [](const std::string &tool, const std::string &pidfile, pid_t) {
				    return std::vector<std::string>{tool, "-F", pidfile};
			    }},
		stopper_row{"PkillByTitle", "pkill", "procps",
			    [](const std::string &tool, const std::string &, pid_t child) {
				    return std::vector<std::string>{tool, "-f",
								    "^tovrin: feeder\\[" + std::to_string(child) + "\\]$"};
			    }}),
	by_name{});

/* ---- the example init script, run as it is against the built program ---- */

class InitScript : public binary_test<::testing::Test> {
protected:
	void SetUp() override
	{
		ssd_ = find_tool("start-stop-daemon");
		if (ssd_.empty())
			GTEST_SKIP() << "start-stop-daemon is not installed (Debian package dpkg)";
		if (find_tool("pkill").empty())
			GTEST_SKIP() << "pkill is not installed (Debian package procps)";
		script_ = std::string(TOVRIN_SOURCE_DIR) + "/examples/init.d-example";
		ASSERT_TRUE(exists(script_));
	}

	/* The settings the script takes from the environment: everything in dir. */
	std::vector<std::string> environment(const std::string &feeder, const std::string &log,
					     const std::string &piddir = "", const std::string &check = "") const
	{
		std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
		return {"TOVRIN=" + std::string(binary()),
			"DAEMON=" + feeder,
			"DAEMON_CHECK=" + check,
			"PIDDIR=" + (piddir.empty() ? dir_.path() : piddir),
			"LOGFILE=" + log,
			"DEFAULTS=" + (dir_ / "no-defaults"),
			"PATH=" + std::filesystem::path(ssd_).parent_path().string() + ":" + path};
	}

	/* env with NAME set to value in place of what it held. */
	static std::vector<std::string> with_setting(std::vector<std::string> env, const std::string &name,
						     const std::string &value)
	{
		std::erase_if(env, [&](const std::string &entry) { return entry.rfind(name + "=", 0) == 0; });
		env.push_back(name + "=" + value);
		return env;
	}

	process spawn_script(const std::string &action, const std::vector<std::string> &env)
	{
		return spawn_tool({"/bin/sh", script_, action}, env);
	}
	outcome run_script(const std::string &action, const std::vector<std::string> &env)
	{
		return wait(spawn_script(action, env), 30s);
	}

	scratch_dir dir_;
	std::string ssd_, script_;
};

TEST_F(InitScript, StartStatusReloadRestartStop)
{
	std::string feeder = dir_ / "feeder", log = dir_ / "feeder.log", checked = dir_ / "checked";
	std::string supervisor_pidfile = dir_ / "feeder.supervisor.pid", child_pidfile = dir_ / "feeder.pid";
	write_script(feeder, feeder_script);
	write_script(dir_ / "check", "echo >>" + checked + "\n");
	std::vector<std::string> env = environment(feeder, log, "", dir_ / "check");

	outcome start = run_script("start", env);
	ASSERT_TRUE(start.exited && start.status == 0) << start.status << ": " << start.out << start.err;
	EXPECT_EQ(start.out, "Starting feeder: feeder.\n");
	EXPECT_EQ(read_file(checked).value_or(""), "\n") << "the configuration was not tested before the start";
	pid_t supervisor = read_pidfile(supervisor_pidfile).value_or(-1);
	pid_t child = read_pidfile(child_pidfile).value_or(-1);
	ASSERT_GT(supervisor, 0);
	ASSERT_GT(child, 0);
	EXPECT_TRUE(wait_until([&] { return read_file(log).value_or("") == "up\n"; }, 20s)) << read_file(log).value_or("");
	pid_t worker = feeder_worker(child);

	outcome status = run_script("status", env);
	EXPECT_TRUE(status.exited && status.status == 0) << status.status << ": " << status.out;
	EXPECT_EQ(status.out, "feeder is running (supervisor " + std::to_string(supervisor) + ", feeder " +
				      std::to_string(child) + ").\n");

	/* Starting a running service succeeds and starts nothing. */
	outcome again = run_script("start", env);
	EXPECT_TRUE(again.exited && again.status == 0) << again.status << ": " << again.out << again.err;
	EXPECT_EQ(read_pidfile(supervisor_pidfile).value_or(-1), supervisor);
	EXPECT_EQ(adopted().size(), 1u) << "a second supervisor was left";

	/* Reload: feeder itself gets SIGHUP, after the configuration test, and carries on. */
	size_t tests_before = count_of(read_file(checked).value_or(""), "\n");
	outcome reload = run_script("reload", env);
	EXPECT_TRUE(reload.exited && reload.status == 0) << reload.status << ": " << reload.out << reload.err;
	EXPECT_EQ(reload.out, "Reloading feeder: feeder.\n");
	EXPECT_TRUE(wait_until([&] { return read_file(log).value_or("") == "up\nreloaded\n"; }, 20s))
		<< "after the reload: " << read_file(log).value_or("(none)");
	EXPECT_EQ(count_of(read_file(checked).value_or(""), "\n"), tests_before + 1) << "the configuration was not tested before the reload";
	EXPECT_TRUE(alive(child));
	EXPECT_EQ(read_pidfile(supervisor_pidfile).value_or(-1), supervisor);

	/* Restart: the old supervisor ends normally (the script waits for it), and takes feeder's worker along. */
	process restart = spawn_script("restart", env);
	expect_stopped_by(restart, supervisor, child, {});
	EXPECT_TRUE(wait_until([&] { return !alive(worker); })) << "feeder's worker " << worker << " outlived the restart";
	pid_t new_supervisor = read_pidfile(supervisor_pidfile).value_or(-1);
	pid_t new_child = read_pidfile(child_pidfile).value_or(-1);
	ASSERT_GT(new_supervisor, 0);
	ASSERT_GT(new_child, 0);
	EXPECT_NE(new_supervisor, supervisor);
	EXPECT_TRUE(alive(new_supervisor));
	EXPECT_TRUE(wait_until([&] { return read_file(log).value_or("") == "up\nreloaded\nup\n"; }, 20s))
		<< read_file(log).value_or("");
	pid_t new_worker = feeder_worker(new_child);

	process stop = spawn_script("stop", env);
	expect_stopped_by(stop, new_supervisor, new_child, {supervisor_pidfile, child_pidfile});
	EXPECT_EQ(read_file(stop.out_path).value_or(""), "Stopping feeder: feeder.\n");
	EXPECT_TRUE(wait_until([&] { return !alive(new_worker); })) << "feeder's worker " << new_worker << " outlived the stop";

	status = run_script("status", env);
	EXPECT_TRUE(status.exited && status.status == 3) << status.status << ": " << status.out;
	EXPECT_EQ(status.out, "feeder is not running.\n");

	/* Reloading a stopped service fails, and stopping it succeeds. */
	outcome reload_stopped = run_script("reload", env);
	EXPECT_TRUE(reload_stopped.exited && reload_stopped.status == 7) << reload_stopped.status << ": " << reload_stopped.out;
	EXPECT_EQ(reload_stopped.out, "Reloading feeder: not running.\n");
	outcome stop_again = run_script("stop", env);
	EXPECT_TRUE(stop_again.exited && stop_again.status == 0) << stop_again.status << ": " << stop_again.out;
}

/* A configuration that fails its test: the start starts nothing, the reload sends nothing. */
TEST_F(InitScript, FailedConfigurationTestStopsStartAndReload)
{
	std::string feeder = dir_ / "feeder", log = dir_ / "feeder.log";
	std::string supervisor_pidfile = dir_ / "feeder.supervisor.pid", child_pidfile = dir_ / "feeder.pid";
	write_script(feeder, feeder_script);
	write_script(dir_ / "check", "[ ! -e " + (dir_ / "broken") + " ]\n");
	std::vector<std::string> env = environment(feeder, log, "", dir_ / "check");

	touch(dir_ / "broken");
	outcome start = run_script("start", env);
	EXPECT_TRUE(start.exited && start.status == 1) << start.status << ": " << start.out << start.err;
	EXPECT_EQ(start.out, "Starting feeder: failed.\n");
	EXPECT_TRUE(adopted().empty()) << "something was started";
	EXPECT_FALSE(exists(supervisor_pidfile));

	std::filesystem::remove(dir_ / "broken");
	outcome fixed = run_script("start", env);
	ASSERT_TRUE(fixed.exited && fixed.status == 0) << fixed.status << ": " << fixed.out << fixed.err;
	pid_t supervisor = read_pidfile(supervisor_pidfile).value_or(-1);
	pid_t child = read_pidfile(child_pidfile).value_or(-1);
	ASSERT_GT(child, 0);
	EXPECT_TRUE(wait_until([&] { return read_file(log).value_or("") == "up\n"; }, 20s)) << read_file(log).value_or("");

	touch(dir_ / "broken");
	outcome reload = run_script("reload", env);
	EXPECT_TRUE(reload.exited && reload.status == 1) << reload.status << ": " << reload.out << reload.err;
	EXPECT_EQ(reload.out, "Reloading feeder: configuration test failed.\n");
	EXPECT_TRUE(alive(child));

	process stop = spawn_script("stop", env);
	expect_stopped_by(stop, supervisor, child, {supervisor_pidfile, child_pidfile});
}

/*
 * feeder's arguments, set as the script's own in the defaults file: each
 * word reaches feeder as it is quoted there, blanks, quotes, patterns and
 * an empty word included, at the start and at a restart alike.
 */
TEST_F(InitScript, ArgumentsFromTheDefaultsFileReachTheServiceWordForWord)
{
	std::string feeder = dir_ / "feeder", log = dir_ / "feeder.log", defaults = dir_ / "defaults";
	std::string supervisor_pidfile = dir_ / "feeder.supervisor.pid", child_pidfile = dir_ / "feeder.pid";
	write_script(feeder, "for word; do printf '[%s]\\n' \"$word\"; done\nexec sleep 600\n");
	ASSERT_TRUE(write_file(defaults, "set -- -g 'daemon off;' \"two  blanks\" '$HOME' '*' ''\n"));
	std::vector<std::string> env = with_setting(environment(feeder, log), "DEFAULTS", defaults);
	const std::string words = "[-g]\n[daemon off;]\n[two  blanks]\n[$HOME]\n[*]\n[]\n";

	outcome start = run_script("start", env);
	ASSERT_TRUE(start.exited && start.status == 0) << start.status << ": " << start.out << start.err;
	pid_t supervisor = read_pidfile(supervisor_pidfile).value_or(-1);
	ASSERT_GT(supervisor, 0);
	EXPECT_TRUE(wait_until([&] { return read_file(log).value_or("") == words; }, 20s)) << read_file(log).value_or("");

	pid_t child = read_pidfile(child_pidfile).value_or(-1);
	process restart = spawn_script("restart", env);
	expect_stopped_by(restart, supervisor, child, {});
	pid_t new_supervisor = read_pidfile(supervisor_pidfile).value_or(-1);
	pid_t new_child = read_pidfile(child_pidfile).value_or(-1);
	ASSERT_GT(new_supervisor, 0);
	EXPECT_TRUE(wait_until([&] { return read_file(log).value_or("") == words + words; }, 20s))
		<< read_file(log).value_or("");

	process stop = spawn_script("stop", env);
	expect_stopped_by(stop, new_supervisor, new_child, {supervisor_pidfile, child_pidfile});
}

/* ERRFILE and LOGMODE: feeder's errors in a file of their own, both files made with the mode asked for. */
TEST_F(InitScript, ErrorsInAFileOfTheirOwnWithTheModeAsked)
{
	std::string feeder = dir_ / "feeder", log = dir_ / "feeder.log", errors = dir_ / "feeder.err";
	std::string supervisor_pidfile = dir_ / "feeder.supervisor.pid", child_pidfile = dir_ / "feeder.pid";
	write_script(feeder, "echo routine\necho trouble >&2\nexec sleep 600\n");
	std::vector<std::string> env =
		with_setting(with_setting(environment(feeder, log), "ERRFILE", errors), "LOGMODE", "0640");

	outcome start = run_script("start", env);
	ASSERT_TRUE(start.exited && start.status == 0) << start.status << ": " << start.out << start.err;
	pid_t supervisor = read_pidfile(supervisor_pidfile).value_or(-1);
	ASSERT_GT(supervisor, 0);
	EXPECT_TRUE(wait_until([&] { return read_file(errors).value_or("") == "trouble\n"; }, 20s))
		<< read_file(errors).value_or("");
	/* Each stream has a pipe of its own: the routine line may come after the trouble. */
	EXPECT_TRUE(wait_until([&] { return read_file(log).value_or("") == "routine\n"; })) << read_file(log).value_or("");
	for (const std::string &file : {log, errors}) {
		struct stat st {};
		EXPECT_EQ(stat(file.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
	}

	pid_t child = read_pidfile(child_pidfile).value_or(-1);
	process stop = spawn_script("stop", env);
	expect_stopped_by(stop, supervisor, child, {supervisor_pidfile, child_pidfile});
}

/* A string of arguments to split at blanks is refused, not dropped: nothing starts. */
TEST_F(InitScript, ArgumentsAsAStringAreRefused)
{
	std::string feeder = dir_ / "feeder";
	write_script(feeder, "exec sleep 600\n");
	std::vector<std::string> env = environment(feeder, dir_ / "feeder.log");
	env.push_back("DAEMON_ARGS=-g 'daemon off;'");
	outcome start = run_script("start", env);
	EXPECT_TRUE(start.exited && start.status == 6) << start.status << ": " << start.out << start.err;
	EXPECT_EQ(start.out, "");
	EXPECT_NE(start.err.find("feeder: DAEMON_ARGS is not read"), std::string::npos) << start.err;
	EXPECT_TRUE(adopted().empty()) << "something was started";
	EXPECT_FALSE(exists(dir_ / "feeder.supervisor.pid"));
}

/*
 * Why feeder ended, each time it is started again, is in the system log:
 * after a kill -9 of feeder, the supervisor's line for it between feeder's
 * own lines, under feeder's tag; the log file holds feeder's lines alone.
 */
TEST_F(InitScript, TheReasonForARestartIsInTheSystemLog)
{
	if (auto why = namespaces_unavailable())
		GTEST_SKIP() << *why;
	std::string feeder = dir_ / "feeder", log = dir_ / "feeder.log";
	std::string supervisor_pidfile = dir_ / "feeder.supervisor.pid", child_pidfile = dir_ / "feeder.pid";
	write_script(feeder, feeder_script);
	std::vector<std::string> env = with_setting(environment(feeder, log), "RESTART_DELAY", "1");
	syslog_capture system_log(dir_ / "log");
	spawn_options options;
	options.via_binary = false;
	options.env = env;
	options.syslog_socket = system_log.path();

	outcome start = wait(spawn({"/bin/sh", script_, "start"}, options), 30s);
	ASSERT_TRUE(start.exited && start.status == 0) << start.status << ": " << start.out << start.err;
	pid_t supervisor = read_pidfile(supervisor_pidfile).value_or(-1);
	pid_t child = read_pidfile(child_pidfile).value_or(-1);
	ASSERT_GT(supervisor, 0);
	ASSERT_GT(child, 0);
	ASSERT_TRUE(wait_until([&] { return read_file(log).value_or("") == "up\n"; }, 20s)) << read_file(log).value_or("");

	ASSERT_EQ(kill(child, SIGKILL), 0);
	pid_t next = -1;
	ASSERT_TRUE(wait_until(
		[&] {
			next = read_pidfile(child_pidfile).value_or(-1);
			return next > 0 && next != child;
		},
		20s))
		<< "feeder was not started again";
	EXPECT_TRUE(wait_until([&] { return read_file(log).value_or("") == "up\nup\n"; }, 20s))
		<< read_file(log).value_or("");

	struct expected {
		int pri;
		std::string text;
	};
	const expected messages[] = {
		{LOG_DAEMON | LOG_NOTICE, "up\n"},
		{LOG_DAEMON | LOG_WARNING, "child " + std::to_string(child) + " killed by signal 9; restart in 1 s"},
		{LOG_DAEMON | LOG_NOTICE, "up\n"},
	};
	for (const expected &m : messages) {
		auto datagram = system_log.next(10s);
		ASSERT_TRUE(datagram.has_value()) << "not in the system log: " << m.text;
		auto message = parse_log_message(*datagram);
		ASSERT_TRUE(message.has_value()) << *datagram;
		EXPECT_EQ(message->text, m.text);
		EXPECT_EQ(message->pri, m.pri) << *datagram;
		EXPECT_EQ(message->tag, "feeder");
		EXPECT_EQ(message->pid, supervisor);
	}

	process stop = spawn_script("stop", env);
	expect_stopped_by(stop, supervisor, next, {supervisor_pidfile, child_pidfile});
	EXPECT_EQ(read_file(log).value_or(""), "up\nup\n") << "the log file holds more than feeder's lines";
}

/* What goes wrong at start reaches whoever runs the script: tovrin reports it before it detaches. */
struct start_failure_row {
	std::string name;
	std::string log;        /* relative to the scratch directory */
	std::string piddir;     /* likewise */
	std::string message;    /* part of tovrin's message on standard error */
};

std::ostream &operator<<(std::ostream &out, const start_failure_row &row) { return out << row.name; }

class InitScriptStartFailure : public InitScript, public ::testing::WithParamInterface<start_failure_row> {};

TEST_P(InitScriptStartFailure, IsReportedAndLeavesNothingRunning)
{
	const start_failure_row &row = GetParam();
	std::string feeder = dir_ / "feeder";
	write_script(feeder, "exec sleep 600\n");
	std::vector<std::string> env = environment(feeder, dir_ / row.log, dir_ / row.piddir);

	outcome start = run_script("start", env);
	EXPECT_TRUE(start.exited && start.status == 1) << start.status << ": " << start.out << start.err;
	EXPECT_EQ(start.out, "Starting feeder: failed.\n");
	EXPECT_NE(start.err.find(row.message), std::string::npos) << start.err;
	EXPECT_TRUE(adopted().empty()) << "something was left running";
	EXPECT_FALSE(exists(dir_ / (row.piddir + "/feeder.supervisor.pid")));
	EXPECT_FALSE(exists(dir_ / (row.piddir + "/feeder.pid")));
}

INSTANTIATE_TEST_SUITE_P(
	Settings, InitScriptStartFailure,
	::testing::Values(start_failure_row{"LogFileInAMissingDirectory", "missing/feeder.log", ".", "open "},
			  /* The status file, in the same directory, is the first to be refused. */
			  start_failure_row{"PidDirectoryMissing", "feeder.log", "missing", "status file ``"}),
	by_name{});

/* ---- ps and pgrep: the supervisor by its title, the command by its parent and name ---- */

class Listings : public binary_test<::testing::Test> {};

TEST_F(Listings, PsAndPgrepFindTheSupervisorByItsTitle)
{
	std::string ps = find_tool("ps"), pgrep = find_tool("pgrep");
	if (ps.empty() || pgrep.empty())
		GTEST_SKIP() << "ps or pgrep is not installed (Debian package procps)";
	started s = start_supervisor({"-t", "feeder", "-o", dir / "feeder.log", "--", "sleep", "600"},
				     dir / "feeder.supervisor.pid", dir / "feeder.pid");
	ASSERT_GT(s.supervisor, 0);
	ASSERT_GT(s.child, 0);
	std::string title = "tovrin: feeder[" + std::to_string(s.child) + "]";
	std::string sup = std::to_string(s.supervisor), child = std::to_string(s.child);

	/* The title is set once the child is forked, and the command may still be on its way to exec. */
	outcome listing;
	EXPECT_TRUE(wait_until(
		[&] {
			listing = run_tool({ps, "-o", "pid,args", "-p", sup + "," + child});
			return ps_line(listing.out, s.supervisor) == sup + " " + title &&
			       ps_line(listing.out, s.child) == child + " sleep 600";
		},
		20s))
		<< listing.out;

	outcome by_title = run_tool({pgrep, "-f", "^tovrin: feeder\\[" + child + "\\]$"});
	EXPECT_TRUE(by_title.exited && by_title.status == 0);
	EXPECT_EQ(by_title.out, sup + "\n");

	outcome by_prefix = run_tool({pgrep, "-f", "^tovrin: feeder\\["});
	EXPECT_NE(("\n" + by_prefix.out).find("\n" + sup + "\n"), std::string::npos) << by_prefix.out;

	/* The command: the supervisor's only child, under its own name. */
	outcome by_parent = run_tool({pgrep, "-P", sup});
	EXPECT_EQ(by_parent.out, child + "\n");
	outcome by_name = run_tool({pgrep, "-x", "-P", sup, "sleep"});
	EXPECT_EQ(by_name.out, child + "\n");

	outcome comm = run_tool({ps, "-o", "comm=", "-p", sup});
	std::printf("ps args of the supervisor: \"%s\"; its name (comm): \"%s\"\n", title.c_str(),
		    lines_of(comm.out).empty() ? "" : lines_of(comm.out).front().c_str());

	stop_supervisor(s.supervisor, 30s);
	outcome gone = run_tool({pgrep, "-f", "^tovrin: feeder\\[" + child + "\\]$"});
	EXPECT_TRUE(gone.exited && gone.status == 1) << gone.out;
}

/* ---- the systemd unit: what Type=forking and ExecReload rely on, without systemd ---- */

namespace {

/* The value of the first "key=" line of a unit file. */
std::string unit_value(const std::string &unit, const std::string &key)
{
	for (const std::string &line : lines_of(unit))
		if (line.rfind(key + "=", 0) == 0)
			return line.substr(key.size() + 1);
	return "";
}

} // namespace

class SystemdUnit : public binary_test<::testing::Test> {};

TEST_F(SystemdUnit, ExecStartReturnsWithPidFileOfALiveSupervisorAndReloadReachesTheService)
{
	std::string unit = example_text("tovrin-example.service");
	ASSERT_EQ(unit_value(unit, "Type"), "forking");
	ASSERT_EQ(unit_value(unit, "PIDFile"), example_supervisor_pidfile);

	std::string feeder = dir / "feeder", log = dir / "feeder.log", supervisor_pidfile = dir / "feeder.supervisor.pid",
		    child_pidfile = dir / "feeder.pid";
	write_script(feeder, feeder_script);

	std::string exec_start = unit_value(unit, "ExecStart");
	ASSERT_EQ(exec_start.find_first_of("\"'\\$%"), std::string::npos) << "the test splits ExecStart at blanks only";
	for (const auto &[from, to] : std::vector<std::pair<std::string, std::string>>{
		     {example_tovrin, binary()},
		     {example_feeder, feeder},
		     {example_log, log},
		     {example_supervisor_pidfile, supervisor_pidfile},
		     {example_child_pidfile, child_pidfile}}) {
		size_t n = 0;
		exec_start = replace_all(exec_start, from, to, &n);
		EXPECT_EQ(n, 1u) << from << " in ExecStart";
	}
	std::vector<std::string> argv = words(exec_start);
	ASSERT_FALSE(argv.empty());
	EXPECT_EQ(argv.front(), binary());

	/* As systemd does: run ExecStart, wait for it to return, then read PIDFile. */
	outcome caller = run_tool(argv);
	ASSERT_TRUE(caller.exited && caller.status == 0) << caller.status << ": " << caller.err;
	std::optional<pid_t> main_pid = read_pidfile(supervisor_pidfile);
	ASSERT_TRUE(main_pid.has_value()) << "PIDFile not written when ExecStart returned";
	ASSERT_TRUE(alive(*main_pid));
	std::optional<pid_t> child = read_pidfile(child_pidfile);
	ASSERT_TRUE(child.has_value());
	EXPECT_EQ(children_of(*main_pid), std::vector<pid_t>{*child});
	EXPECT_NE(proc_sid(*main_pid), proc_sid(getpid())) << "the supervisor stayed in the caller's session";
	EXPECT_TRUE(wait_until([&] { return read_file(log).value_or("") == "up\n"; }, 20s)) << read_file(log).value_or("");
	pid_t worker = feeder_worker(*child);

	/* ExecReload: SIGHUP to the service itself, whose pid is in the child pid file. */
	std::vector<std::string> reload = words(replace_all(unit_value(unit, "ExecReload"), example_child_pidfile, child_pidfile));
	ASSERT_FALSE(reload.empty());
	if (!exists(reload.front()))
		GTEST_SKIP() << reload.front() << " is not installed (Debian package procps)";
	outcome reloaded = run_tool(reload);
	EXPECT_TRUE(reloaded.exited && reloaded.status == 0) << unit_value(unit, "ExecReload") << ": " << reloaded.err;
	EXPECT_TRUE(wait_until([&] { return read_file(log).value_or("") == "up\nreloaded\n"; }, 20s))
		<< "after ExecReload: " << read_file(log).value_or("(none)");
	EXPECT_TRUE(alive(*child));

	/* Stop: SIGTERM to the main pid; its exit status is one the unit counts as success. */
	kill(*main_pid, SIGTERM);
	outcome stopped = wait_pid(*main_pid, 30s);
	ASSERT_TRUE(stopped.exited) << "the supervisor did not end by exit";
	EXPECT_FALSE(alive(*child));
	EXPECT_TRUE(wait_until([&] { return !alive(worker); })) << "feeder's worker " << worker << " outlived the stop";
	EXPECT_FALSE(exists(supervisor_pidfile));
	EXPECT_FALSE(exists(child_pidfile));
	std::vector<std::string> success = words(unit_value(unit, "SuccessExitStatus"));
	std::string status = std::to_string(stopped.status);
	EXPECT_TRUE(stopped.status == 0 || std::find(success.begin(), success.end(), status) != success.end())
		<< "the supervisor's end after a stop (status " << status << ") would count as a failure";
	/* The supervisor's SIGKILL comes before the service manager's. */
	std::vector<std::string> start_words = words(unit_value(unit, "ExecStart"));
	auto k = std::find(start_words.begin(), start_words.end(), "-k");
	if (k != start_words.end() && k + 1 != start_words.end()) {
		EXPECT_LT(std::stoi(*(k + 1)), std::stoi(unit_value(unit, "TimeoutStopSec")));
	}
}

/* A child pid file that no supervisor holds (one was killed) names a pid that may be anyone's: ExecReload signals nobody. */
TEST_F(SystemdUnit, ReloadSignalsNoPidFromAStaleChildPidFile)
{
	std::string unit = example_text("tovrin-example.service");
	std::string child_pidfile = dir / "feeder.pid";
	std::vector<std::string> reload = words(replace_all(unit_value(unit, "ExecReload"), example_child_pidfile, child_pidfile));
	ASSERT_FALSE(reload.empty());
	if (!exists(reload.front()))
		GTEST_SKIP() << reload.front() << " is not installed (Debian package procps)";
	/* A process of this test's, which SIGHUP would end. */
	process bystander = start_process({find_tool("sleep"), "600"});
	ASSERT_TRUE(wait_until([&] { return proc_comm(bystander.pid) == "sleep"; }));
	ASSERT_TRUE(write_file(child_pidfile, std::to_string(bystander.pid) + "\n", 0600));

	outcome reloaded = run_tool(reload);
	EXPECT_TRUE(reloaded.exited && reloaded.status != 0) << "ExecReload succeeded on a stale pid file";
	EXPECT_FALSE(signal_pending(bystander.pid, SIGHUP));
	EXPECT_TRUE(alive(bystander.pid)) << "ExecReload signalled the pid of a stale pid file";
	signal_pid(bystander.pid, SIGKILL);
	wait(bystander);
}
