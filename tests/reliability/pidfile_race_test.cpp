/*
 * Pid-file races: round after round, two instances released at the same instant on the
 * same pid files. Exactly one may run; the other must refuse with status 3.
 */
#include "harness.h"
#include "reliability.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace harness;

namespace {

/* An instance of tovrin that waits, already forked, until the gate opens. */
struct gated_instance {
	pid_t pid = -1;
	std::string out_path, err_path;
};

gated_instance spawn_gated(const std::vector<std::string> &args, int gate_read, int gate_write,
			   const std::string &capture)
{
	gated_instance g;
	g.out_path = capture + ".out";
	g.err_path = capture + ".err";
	std::vector<std::string> words = concat({binary()}, args);
	std::vector<char *> argv = argv_pointers(words);
	std::fflush(nullptr);
	g.pid = fork();
	if (g.pid == 0) {
		close(gate_write);
		int in = open("/dev/null", O_RDONLY);
		int out = open(g.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int err = open(g.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (in == -1 || out == -1 || err == -1 || dup2(in, 0) == -1 || dup2(out, 1) == -1 || dup2(err, 2) == -1)
			_exit(127);
		for (int fd = 3; fd < 1024; fd++) {
			if (fd != gate_read)
				close(fd);
		}
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		char byte = 0;
		/* Returns at end of file: when the test closes the last write end, both go at once. */
		while (read(gate_read, &byte, 1) == -1 && errno == EINTR) {
		}
		close(gate_read);
		execv(argv[0], argv.data());
		_exit(127);
	}
	return g;
}

struct race_case {
	const char *name;
	bool child_pidfile;
	bool supervisor_pidfile;
	int rounds;
};

class PidfileRace : public binary_test<::testing::TestWithParam<race_case>> {};

TEST_P(PidfileRace, ExactlyOneInstanceRunsAndNoPidFileIsLeft)
{
	const race_case &c = GetParam();
	const std::string child_pid = dir / "c.pid";
	const std::string super_pid = dir / "s.pid";
	const std::string fifo = dir / "release";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

	std::vector<std::string> args;
	if (c.child_pidfile)
		args.insert(args.end(), {"-p", child_pid});
	if (c.supervisor_pidfile)
		args.insert(args.end(), {"-P", super_pid});
	/* The command runs until the test writes to the fifo, so the loser always meets a live winner. */
	args.insert(args.end(), {"-o", dir / "out", "--", "sh", "-c", "read x < \"$0\"", fifo});

	int winners = 0, refusals = 0, leftovers = 0, strays = 0;
	for (int round = 1; round <= c.rounds; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		int gate[2];
		ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
		const std::string capture = dir / std::to_string(round);
		gated_instance a = spawn_gated(args, gate[0], gate[1], capture + "a");
		gated_instance b = spawn_gated(args, gate[0], gate[1], capture + "b");
		close(gate[0]);
		close(gate[1]);

		outcome ea = wait_pid(a.pid, 20s);
		outcome eb = wait_pid(b.pid, 20s);
		ASSERT_TRUE(ea.exited && eb.exited) << "an instance did not end by exit";
		std::string err_a = read_file(a.err_path).value_or("?");
		std::string err_b = read_file(b.err_path).value_or("?");
		bool a_won = ea.status == 0;
		ASSERT_NE(ea.status == 0, eb.status == 0)
			<< "statuses " << ea.status << " and " << eb.status << "; stderr: " << err_a << " | " << err_b;
		int loser_status = a_won ? eb.status : ea.status;
		const std::string &loser_err = a_won ? err_b : err_a;
		const std::string &winner_err = a_won ? err_a : err_b;
		EXPECT_EQ(loser_status, 3) << loser_err;
		EXPECT_EQ(winner_err, "");
		winners++;
		if (loser_status == 3)
			refusals++;

		/* The winner's caller has returned: its pid files hold live pids. */
		std::optional<pid_t> supervisor;
		std::optional<pid_t> child;
		if (c.supervisor_pidfile) {
			supervisor = read_pidfile(super_pid);
			ASSERT_TRUE(supervisor.has_value()) << "supervisor pid file empty or malformed";
			EXPECT_TRUE(alive(*supervisor));
		}
		if (c.child_pidfile) {
			child = read_pidfile(child_pid);
			ASSERT_TRUE(child.has_value()) << "child pid file empty or malformed";
			EXPECT_TRUE(alive(*child));
			if (supervisor)
				EXPECT_EQ(proc_ppid(*child), *supervisor);
			else
				supervisor = proc_ppid(*child);
		}
		ASSERT_TRUE(supervisor.has_value());
		/* The first pid file that both try is the one the loser names. */
		pid_t holder = c.child_pidfile ? *child : *supervisor;
		const std::string held = c.child_pidfile ? "child pid file " + child_pid : "supervisor pid file " + super_pid;
		EXPECT_EQ(loser_err, "tovrin: process already running, pid: " + std::to_string(holder) + " (" + held + ")\n");
		/* The loser left nothing running: the only process of this round is the winner's supervisor. */
		std::vector<pid_t> ours = adopted();
		EXPECT_EQ(ours, std::vector<pid_t>{*supervisor});
		if (ours != std::vector<pid_t>{*supervisor})
			strays++;

		/* End the winner's command; the supervisor ends and removes its pid files. */
		ASSERT_TRUE(wait_until([&] { return fifo_has_reader(fifo); })) << "the command never opened the fifo";
		outcome end = wait_pid(*supervisor, 20s);
		EXPECT_TRUE(end.exited);
		EXPECT_EQ(end.status, 1);
		bool left = exists(child_pid) || exists(super_pid);
		EXPECT_FALSE(left) << "a pid file outlived its supervisor";
		if (left)
			leftovers++;
		std::remove(child_pid.c_str());
		std::remove(super_pid.c_str());
	}
	std::cout << "pid-file race (" << c.name << "): " << c.rounds << " rounds, " << winners << " ran, "
		  << refusals << " refused with status 3, " << leftovers << " pid files left, " << strays
		  << " stray processes\n";
}

/* The case's name, which also names the test. */
void PrintTo(const race_case &c, std::ostream *os)
{
	reliability::print_case_name(c.name, os);
}

INSTANTIATE_TEST_SUITE_P(Rounds, PidfileRace,
			 ::testing::Values(race_case{"both pid files", true, true, 100},
					   race_case{"child pid file only", true, false, 50},
					   race_case{"supervisor pid file only", false, true, 50}),
			 reliability::by_case_name{});

} // namespace

namespace {

/* A pid that no process has: one of a child that has been reaped. */
pid_t dead_pid()
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	int status = 0;
	waitpid(pid, &status, 0);
	return pid;
}

class StalePidfileRace : public binary_test<::testing::Test> {};

/*
 * Many instances at once on a pid file that a crashed run left behind: the
 * losers may find the file locked before the winner has emptied it, and
 * must still name the winner, never the leftover pid.
 */
TEST_F(StalePidfileRace, EveryLoserNamesTheWinner)
{
	constexpr int ROUNDS = 100;
	constexpr int INSTANCES = 20;
	const std::string super_pid = dir / "s.pid";
	const std::string fifo = dir / "release";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const std::vector<std::string> args = {"-P", super_pid, "--", "sh", "-c", "read x < \"$0\"", fifo};

	int refusals = 0, wrong = 0;
	for (int round = 1; round <= ROUNDS; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		const pid_t stale = dead_pid();
		ASSERT_FALSE(alive(stale));
		write_file(super_pid, std::to_string(stale) + "\n");
		int gate[2];
		ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
		std::vector<gated_instance> instances;
		for (int i = 0; i < INSTANCES; i++)
			instances.push_back(spawn_gated(args, gate[0], gate[1], dir / (std::to_string(round) + "-" + std::to_string(i))));
		close(gate[0]);
		close(gate[1]);

		std::vector<std::string> refused;
		int winners = 0;
		for (const gated_instance &g : instances) {
			outcome end = wait_pid(g.pid, 20s);
			ASSERT_TRUE(end.exited);
			if (end.status == 0)
				winners++;
			else
				refused.push_back(read_file(g.err_path).value_or("?"));
		}
		ASSERT_EQ(winners, 1);
		auto supervisor = read_pidfile(super_pid);
		ASSERT_TRUE(supervisor.has_value());
		ASSERT_TRUE(alive(*supervisor));
		const std::string expected = "tovrin: process already running, pid: " + std::to_string(*supervisor) +
					     " (supervisor pid file " + super_pid + ")\n";
		for (const std::string &err : refused) {
			refusals++;
			EXPECT_EQ(err, expected) << "the leftover pid was " << stale;
			if (err != expected)
				wrong++;
		}
		/* Seeing the command's reader also lets the command end. */
		ASSERT_TRUE(wait_until([&] { return fifo_has_reader(fifo); }));
		outcome end = wait_pid(*supervisor, 20s);
		EXPECT_EQ(end.status, 1);
		EXPECT_FALSE(exists(super_pid));
	}
	std::cout << "stale pid file race: " << ROUNDS << " rounds of " << INSTANCES << " instances, " << refusals
		  << " refused, " << wrong << " named another pid than the winner's\n";
}

} // namespace
