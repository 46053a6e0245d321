/*
 * A full disk under the output file: the supervisor warns, keeps relaying to the
 * system log, writes to the file again once there is room, and ends normally.
 * A full disk under a pid file: the start fails, and nothing is left behind.
 */
#include "harness.h"
#include "reliability.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>

using namespace harness;

namespace {

constexpr int LINES_PER_PHASE = 200;

/* A small file system at full, in a mount namespace of this test process alone. */
class SmallDisk : public ::testing::Test {
protected:
	void mount_small(const char *options)
	{
		if (auto why = namespaces_unavailable())
			GTEST_SKIP() << *why;
		ASSERT_EQ(reliability::private_tmpfs(full, 0, options), "");
		mounted = true;
	}
	void TearDown() override
	{
		reap_everything();
		if (mounted)
			umount2(full.c_str(), MNT_DETACH);
	}
	scratch_dir dir;
	const std::string full = dir / "full";
	bool mounted = false;
};

class FullDisk : public SmallDisk {
protected:
	void SetUp() override { mount_small("size=256k,mode=0700"); }
};

/* Fills the file system at path's directory to the last byte. */
std::uint64_t fill(const std::string &path)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd == -1)
		return 0;
	std::string block(4096, 'f');
	std::uint64_t total = 0;
	for (;;) {
		ssize_t n = write(fd, block.data(), block.size());
		if (n <= 0)
			break;
		total += static_cast<std::uint64_t>(n);
	}
	/* A last partial page, byte by byte. */
	while (write(fd, "f", 1) == 1)
		total++;
	close(fd);
	return total;
}

std::string phase_lines(const char *phase)
{
	std::string text;
	for (int i = 1; i <= LINES_PER_PHASE; i++)
		text += std::string(phase) + " " + std::to_string(i) + "\n";
	return text;
}

TEST_F(FullDisk, WritesFailWithAWarningAndTheOtherSinkGetsEverything)
{
	const std::string out = full + "/out";
	const std::string filler = full + "/filler";
	const std::string super_pid = dir / "s.pid";
	const std::string fifo = dir / "go";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	/* The output file exists, empty, before the disk is full. */
	write_file(out, "");
	std::uint64_t filled = fill(filler);
	ASSERT_GT(filled, 0u);

	syslog_capture log(dir / "log.sock");
	spawn_options options;
	options.syslog_socket = log.path();
	const std::string script = "i=1; while [ $i -le " + std::to_string(LINES_PER_PHASE) +
				   " ]; do echo \"one $i\"; i=$((i+1)); done; read x < \"$0\"; i=1; while [ $i -le " +
				   std::to_string(LINES_PER_PHASE) + " ]; do echo \"two $i\"; i=$((i+1)); done";
	process caller = spawn({"-S", "-o", out, "-P", super_pid, "--", "sh", "-c", script, fifo}, options);
	outcome started = wait(caller);
	ASSERT_TRUE(started.exited);
	ASSERT_EQ(started.status, 0) << started.err;
	auto supervisor = read_pidfile(super_pid);
	ASSERT_TRUE(supervisor.has_value());

	/* Phase one, with the disk full: every line still reaches the system log. */
	std::string logged;
	auto collect = [&](int count) {
		for (int i = 0; i < count; i++) {
			auto datagram = log.next(10s);
			if (!datagram)
				return false;
			auto message = parse_log_message(*datagram);
			if (!message)
				return false;
			logged += message->text;
		}
		return true;
	};
	ASSERT_TRUE(collect(LINES_PER_PHASE)) << "system log so far:\n" << logged;
	EXPECT_EQ(logged, phase_lines("one"));
	/* The system log gets a read's lines before the file does: the last write is tried only then. */
	ASSERT_TRUE(wait_until([&] { return waiting_for_events(*supervisor); }));
	EXPECT_EQ(read_file(out).value_or("?"), "");
	EXPECT_TRUE(alive(*supervisor));

	/* Room again: phase two goes to the file as well. */
	ASSERT_EQ(unlink(filler.c_str()), 0);
	ASSERT_TRUE(wait_until([&] { return fifo_has_reader(fifo); }));
	ASSERT_TRUE(collect(LINES_PER_PHASE)) << "system log so far:\n" << logged;
	auto end = wait_pid(*supervisor, 20s);
	EXPECT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1);
	EXPECT_FALSE(exists(super_pid));

	EXPECT_EQ(logged, phase_lines("one") + phase_lines("two"));
	/* Every line after room was made is in the file: no write failed any more. */
	EXPECT_EQ(read_file(out).value_or("?"), phase_lines("two"));
	/*
	 * Two lines for the whole time without room: one when output began to be
	 * dropped, one when it was written again, with every byte of phase one
	 * counted as dropped.
	 */
	const std::string expected = "tovrin: write: " + std::string(std::strerror(ENOSPC)) + "\ntovrin: " + out +
				     " written again, " + std::to_string(phase_lines("one").size()) + " bytes dropped\n";
	EXPECT_EQ(caller.err(), expected);
	std::cout << "full disk: " << filled << " bytes of filler, " << LINES_PER_PHASE
		  << " lines while full -> one warning and one 'written again' line naming "
		  << phase_lines("one").size() << " bytes dropped, all " << 2 * LINES_PER_PHASE
		  << " lines in the system log, the " << LINES_PER_PHASE
		  << " lines after room was made in the file, supervisor status " << end.status << "\n";
}

/*
 * Under -Z a full disk makes room: the write that fails rotates the file at
 * once and the oldest kept files go, so the newest lines are kept whole and
 * in order, where the size alone (which no longer grows) never rotated.
 */
class FullDiskRotation : public SmallDisk {
protected:
	void SetUp() override { mount_small("size=64k,mode=0700"); }
};

TEST_F(FullDiskRotation, NewestLinesAreKeptWholeAndInOrder)
{
	constexpr int LINES = 5000;
	const std::string log = full + "/log";
	/* 21 bytes a line: 105,000 bytes, more than the 64 KiB file system holds. */
	/* In the foreground the caller is the supervisor: its end is the run's. */
	process caller = spawn({"-F", "-Z", "30000,3", "-o", log, "--", "seq", "-f", "line %08g abcdef", "1",
				std::to_string(LINES)});
	outcome end = wait(caller, 20s);
	ASSERT_TRUE(end.exited);
	EXPECT_EQ(end.status, 1) << end.err;

	/* The files from the oldest kept to FILE, one after the other. */
	std::string kept;
	std::vector<std::string> names;
	for (int n = 3; n >= 1; n--)
		if (auto text = read_file(log + "." + std::to_string(n))) {
			kept += *text;
			names.push_back("log." + std::to_string(n));
		}
	kept += read_file(log).value_or("");
	names.emplace_back("log");
	std::vector<int> numbers;
	std::istringstream lines(kept);
	for (std::string line; std::getline(lines, line);) {
		ASSERT_EQ(line.size(), 20u) << "torn line: " << line;
		numbers.push_back(std::stoi(line.substr(5, 8)));
	}
	ASSERT_FALSE(numbers.empty());
	EXPECT_EQ(numbers.back(), LINES) << "the last lines were lost";
	for (std::size_t i = 1; i < numbers.size(); i++)
		ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "a gap after line " << numbers[i - 1];
	/* At least the last rotation size's worth is kept. */
	EXPECT_GE(numbers.size(), 30000u / 21);
	EXPECT_EQ(kept.back(), '\n');
	/* Room was always made: nothing was dropped, so nothing to tell. */
	EXPECT_EQ(caller.err(), "");
	std::string files;
	for (const auto &name : names)
		files += " " + name;
	std::cout << "full disk under -Z 30000,3 on 64 KiB: " << LINES << " lines, lines " << numbers.front() << " to "
		  << numbers.back() << " kept whole and in order in" << files << "\n";
}

/*
 * A pid that cannot be written is a failed start: a running instance whose pid
 * file is empty would be taken for none, or block the next start.
 */
TEST_F(FullDisk, PidFileThatCannotBeWrittenFailsTheStart)
{
	const std::string filler = full + "/filler";
	ASSERT_GT(fill(filler), 0u);
	const std::string super_pid = full + "/s.pid";
	const std::string child_pid = full + "/c.pid";
	struct row {
		const char *name;
		std::vector<std::string> options;
		std::string message;
	};
	const std::string no_space = std::string(": ") + std::strerror(ENOSPC) + "\n";
	const row rows[] = {
		{"both pid files", {"-P", super_pid, "-p", child_pid}, "tovrin: ppidfile ``" + super_pid + "''" + no_space},
		{"supervisor pid file", {"-P", super_pid}, "tovrin: ppidfile ``" + super_pid + "''" + no_space},
		{"child pid file", {"-p", child_pid}, "tovrin: pidfile ``" + child_pid + "''" + no_space},
		{"child pid file, supervisor's on room", {"-P", dir / "s.pid", "-p", child_pid},
		 "tovrin: pidfile ``" + child_pid + "''" + no_space},
		/* In the foreground the caller is the supervisor, and it ends so. */
		{"child pid file in the foreground", {"-F", "-r", "-P", dir / "s.pid", "-p", child_pid},
		 "tovrin: pidfile ``" + child_pid + "''" + no_space},
	};
	int failed_starts = 0;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		for (int attempt = 1; attempt <= 2; attempt++) {
			/* The second start meets what the first left: nothing. */
			SCOPED_TRACE("start " + std::to_string(attempt));
			outcome caller = run(concat(r.options, {"--", "sleep", "30"}));
			ASSERT_TRUE(caller.exited);
			EXPECT_EQ(caller.status, 1);
			EXPECT_EQ(caller.err, r.message);
			if (caller.status == 1 && caller.err == r.message)
				failed_starts++;
			/* Only the supervisor may have been left to reap, ended with 1; the command never ran. */
			for (pid_t p : adopted()) {
				outcome left = wait_pid(p, 5s);
				EXPECT_TRUE(left.exited && left.status == 1) << "pid " << p << " stayed";
			}
			EXPECT_FALSE(exists(super_pid));
			EXPECT_FALSE(exists(child_pid));
			EXPECT_FALSE(exists(dir / "s.pid"));
		}
	}
	std::cout << "full disk under the pid files: " << failed_starts << " of " << 2 * std::size(rows)
		  << " starts failed with status 1 and the file named, no pid file and no process left\n";
}

} // namespace
