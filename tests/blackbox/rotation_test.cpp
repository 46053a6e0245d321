/* Size rotation of the output file (-Z) by the built binary: where the file is cut, which names are
 * kept, a rotation that fails, -H and -d beside it, and the files it refuses to rotate. */
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <functional>
#include <iostream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

/* A run of this binary as the supervised command writes the numbered-line stream instead. */
[[maybe_unused]] const bool writer_check = become_writer_if_asked();

/* FILE.n for n > 0, FILE itself for 0. */
std::string kept(const std::string &file, int n)
{
	return n == 0 ? file : file + "." + std::to_string(n);
}

/* The length of text's first line, through its newline. */
size_t first_line_length(const std::string &text)
{
	size_t newline = text.find('\n');
	return newline == std::string::npos ? text.size() : newline + 1;
}

/* The length of text's last line, which ends text with its newline. */
size_t last_line_length(const std::string &text)
{
	size_t before = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
	return before == std::string::npos ? text.size() : text.size() - before - 1;
}

/* A line of n bytes, its newline included, of one letter. */
std::string line_of(size_t n, char letter)
{
	return std::string(n - 1, letter) + "\n";
}

/* The command that writes each of parts with a write of its own, in order. */
std::vector<std::string> writes_of(const scratch_dir &dir, const std::vector<std::string> &parts)
{
	std::vector<std::string> command = {"sh", "-c", "for part; do cat \"$part\"; done", "sh"};
	for (size_t i = 0; i < parts.size(); i++) {
		std::string path = dir / ("part" + std::to_string(i));
		EXPECT_TRUE(write_file(path, parts[i]));
		command.push_back(path);
	}
	return command;
}

/*
 * Runs tovrin with options in front of command, which starts once the
 * supervisor's pid is read, and waits for the supervisor's end with the
 * command's; nothing on its standard error.
 */
void run_to_the_end(const scratch_dir &dir, const std::vector<std::string> &options,
		    const std::vector<std::string> &command, const spawn_options &spawn = {})
{
	const std::string pidfile = dir / "s.pid", gate = dir / "go";
	std::vector<std::string> gated_command = concat({"sh", "-c", await(gate) + "exec \"$@\"", "sh"}, command);
	started s = start_supervisor(concat(concat(options, {"--"}), gated_command), pidfile, "", spawn);
	ASSERT_GT(s.supervisor, 0) << s.caller.err();
	touch(gate);
	expect_normal_end(s.supervisor, {pidfile}, 60s);
	EXPECT_EQ(s.caller.err(), "");
}

/* ---- Where the file is cut, and which names are kept ---- */

struct cut_case {
	const char *name;
	const char *rotate;                       /* the value of -Z */
	std::map<int, std::string> before;        /* FILE.n (FILE for 0) that are there at the start */
	std::vector<std::string> other_before;    /* other names beside them, which must stay as they are */
	std::vector<std::string> writes;          /* what the command writes, one write each */
	std::map<int, std::string> after;         /* FILE.n that must be there at the end, and nothing else */
};

void PrintTo(const cut_case &c, std::ostream *os)
{
	*os << c.name;
}

class RotationCut : public binary_test<::testing::TestWithParam<cut_case>> {};

TEST_P(RotationCut, KeepsTheseFilesAndNoOthers)
{
	const cut_case &c = GetParam();
	const std::string logs = dir / "logs";
	ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
	const std::string file = logs + "/out";
	for (const auto &[n, text] : c.before)
		ASSERT_TRUE(write_file(kept(file, n), text, 0600));
	for (const std::string &name : c.other_before)
		ASSERT_TRUE(write_file(logs + "/" + name, "other " + name + "\n", 0600));

	run_to_the_end(dir, {"-o", file, "-Z", c.rotate}, writes_of(dir, c.writes));

	std::vector<std::string> expected_names = c.other_before;
	for (const auto &[n, text] : c.after) {
		expected_names.push_back(n == 0 ? "out" : "out." + std::to_string(n));
		EXPECT_EQ(read_file(kept(file, n)).value_or("(missing)"), text) << kept(file, n);
	}
	std::sort(expected_names.begin(), expected_names.end());
	EXPECT_EQ(dir_entries(logs), expected_names);
	for (const std::string &name : c.other_before)
		EXPECT_EQ(read_file(logs + "/" + name).value_or("(missing)"), "other " + name + "\n");
}

const std::string L40A = line_of(40, 'a'), L40B = line_of(40, 'b'), L40C = line_of(40, 'c'), L20D = line_of(20, 'd');
const std::string L100 = line_of(100, 'h'), L300 = line_of(300, 'l'), L10000 = line_of(10000, 'p');

INSTANTIATE_TEST_SUITE_P(
	Rotation, RotationCut,
	::testing::Values(
		cut_case{"BelowTheSizeNothingIsRotated", "100", {}, {}, {L40A, L40B}, {{0, L40A + L40B}}},
		cut_case{"UpToTheSizeExactlyNothingIsRotated", "100", {}, {}, {L40A, L40B, L20D}, {{0, L40A + L40B + L20D}}},
		cut_case{"ALineThatWouldPassTheSizeStartsANewFile", "100", {}, {}, {L40A, L40B, L40C},
			 {{1, L40A + L40B}, {0, L40C}}},
		/* One write of three lines: the lines that fit go first, the rest into the new file. */
		cut_case{"OneWriteIsSplitAtTheLastLineEndThatFits", "100", {}, {}, {L40A + L40B + L40C},
			 {{1, L40A + L40B}, {0, L40C}}},
		cut_case{"ALineLongerThanTheSizeGoesWholeIntoAFileOfItsOwn", "100", {}, {}, {L20D, L300, L40A},
			 {{2, L20D}, {1, L300}, {0, L40A}}},
		cut_case{"ALineLongerThanAPieceGoesWholeIntoAFileOfItsOwn", "1000", {}, {}, {L20D, L10000, L40A},
			 {{2, L20D}, {1, L10000}, {0, L40A}}},
		/* An empty file is not rotated: the long line goes into it. */
		cut_case{"AnEmptyFileTakesALongLine", "100", {}, {}, {L300, L40A}, {{1, L300}, {0, L40A}}},
		cut_case{"WhatTheFileHeldAtTheStartCounts", "100", {{0, L100}}, {}, {L40A}, {{1, L100}, {0, L40A}}},
		cut_case{"TheKeptFilesMoveOnAndTheOldestIsRemoved", "100,2", {{0, L100}, {1, "one\n"}, {2, "two\n"}}, {},
			 {L40A}, {{2, "one\n"}, {1, L100}, {0, L40A}}},
		cut_case{"ACountOfOneKeepsOneFile", "100,1", {{0, L100}, {1, "one\n"}}, {}, {L40A, L40B, L40C},
			 {{1, L40A + L40B}, {0, L40C}}},
		/* A smaller count than before: the names past it go at the first rotation; other names stay. */
		cut_case{"ACountSmallerThanBeforeRemovesTheNamesPastIt",
			 "100,3",
			 {{0, L100}, {1, "one\n"}, {2, "two\n"}, {3, "three\n"}, {4, "four\n"}, {5, "five\n"}, {6, "six\n"}},
			 {"out.0", "out.01", "out.7x", "out.old", "out.1.gz", "other"},
			 {L40A},
			 {{3, "two\n"}, {2, "one\n"}, {1, L100}, {0, L40A}}},
		/* A missing name takes the shift: older files past it stay where they are. */
		cut_case{"AGapAmongTheKeptNamesTakesTheShift", "100,5", {{0, L100}, {1, "one\n"}, {3, "three\n"}}, {},
			 {L40A}, {{3, "three\n"}, {2, "one\n"}, {1, L100}, {0, L40A}}},
		cut_case{"KiBAreCountedIn1024Bytes", "1k", {}, {}, {line_of(1000, 'k'), line_of(24, 'e'), L20D},
			 {{1, line_of(1000, 'k') + line_of(24, 'e')}, {0, L20D}}}),
	by_name());

/* ---- Each suffix of a size: a power of 1024, in either case ---- */

struct suffix_case {
	const char *name;
	const char *rotate;  /* the value of -Z */
	std::uint64_t bytes; /* the size it stands for */
};

void PrintTo(const suffix_case &c, std::ostream *os)
{
	*os << c.name;
}

class RotationSuffix : public binary_test<::testing::TestWithParam<suffix_case>> {};

/*
 * A file that starts 20 bytes short of the size (sparse, so that a GiB costs
 * nothing): a line of 20 bytes fills it to the size exactly, and the next
 * line is the first of a new file.
 */
TEST_P(RotationSuffix, CutsTheFileAtThatManyBytes)
{
	const suffix_case &c = GetParam();
	const std::string file = dir / "out";
	ASSERT_TRUE(write_file(file, "", 0600));
	ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(c.bytes - 20)), 0) << std::strerror(errno);

	run_to_the_end(dir, {"-o", file, "-Z", c.rotate}, writes_of(dir, {L20D, L40A}));

	EXPECT_EQ(file_size(kept(file, 1)), static_cast<long long>(c.bytes)) << kept(file, 1);
	std::ifstream moved(kept(file, 1), std::ios::binary);
	moved.seekg(static_cast<std::streamoff>(c.bytes - 20));
	std::string tail(20, '\0');
	moved.read(tail.data(), 20);
	EXPECT_EQ(tail, L20D) << "the line that filled the file is not at its end";
	EXPECT_EQ(read_file(file).value_or("(missing)"), L40A);
	EXPECT_FALSE(exists(kept(file, 2)));
}

INSTANTIATE_TEST_SUITE_P(
	Rotation, RotationSuffix,
	::testing::Values(suffix_case{"LowerCaseK", "3k", std::uint64_t{3} << 10},
			  suffix_case{"UpperCaseK", "3K", std::uint64_t{3} << 10},
			  suffix_case{"LowerCaseM", "2m", std::uint64_t{2} << 20},
			  suffix_case{"UpperCaseM", "2M", std::uint64_t{2} << 20},
			  suffix_case{"LowerCaseG", "1g", std::uint64_t{1} << 30},
			  suffix_case{"UpperCaseG", "1G", std::uint64_t{1} << 30}),
	by_name());

/* ---- A stream of many rotations ---- */

struct stream_case {
	const char *name;
	std::uint64_t max_write;
	std::uint64_t size;
	int count;
};

void PrintTo(const stream_case &c, std::ostream *os)
{
	*os << c.name;
}

class RotationStream : public binary_test<::testing::TestWithParam<stream_case>> {};

/*
 * The kept files, oldest first, are the stream's tail from a line's start:
 * no line lost, doubled, torn or out of order across the cuts. Each file
 * was rotated only when the next line would not fit, and holds no more than
 * the size, but for a line longer than a piece that began in it.
 */
TEST_P(RotationStream, KeptFilesAreTheTailOfTheStreamCutBetweenLines)
{
	const stream_case &c = GetParam();
	const std::uint64_t stream_bytes = std::uint64_t{4} << 20;
	const std::string file = dir / "out";
	spawn_options options;
	options.env = writer_env(stream_bytes, 20261218, c.max_write);
	run_to_the_end(dir, {"-o", file, "-Z", std::to_string(c.size) + "," + std::to_string(c.count)}, {self_path()},
		       options);

	EXPECT_FALSE(exists(kept(file, c.count + 1)));
	std::vector<std::string> files;
	for (int n = c.count; n >= 0; n--) {
		std::optional<std::string> text = read_file(kept(file, n));
		/* Where every file is kept, the oldest names are still free. */
		if (!text.has_value() && files.empty() && n > 0)
			continue;
		ASSERT_TRUE(text.has_value()) << kept(file, n) << " is missing";
		files.push_back(*text);
	}
	ASSERT_GT(files.size(), 2u);
	std::string tail;
	for (size_t i = 0; i < files.size(); i++) {
		const std::string &text = files[i];
		const std::string name = kept(file, static_cast<int>(files.size() - 1 - i));
		ASSERT_FALSE(text.empty()) << name;
		EXPECT_EQ(text.back(), '\n') << name << " does not end where a line ends";
		if (text.size() > c.size) {
			EXPECT_GT(last_line_length(text), PIECE_MAX) << name << " passes the size, by no long line";
		}
		if (i + 1 < files.size()) {
			EXPECT_GT(text.size() + first_line_length(files[i + 1]), c.size)
				<< name << " was rotated while the next line would have fit";
		}
		tail += text;
	}
	const std::string stream = stream_text(stream_of_at_least(stream_bytes).lines);
	ASSERT_GE(stream.size(), tail.size());
	EXPECT_TRUE(stream.compare(stream.size() - tail.size(), tail.size(), tail) == 0)
		<< "the kept files are not the stream's tail";
	if (stream.size() > tail.size()) {
		EXPECT_EQ(stream[stream.size() - tail.size() - 1], '\n') << "the oldest kept file starts inside a line";
	}
}

/* Small writes bring a long line in several reads, and so in pieces, which a cut must not come between. */
INSTANTIATE_TEST_SUITE_P(Rotation, RotationStream,
			 ::testing::Values(stream_case{"SmallWritesEveryFileKept", 700, 16 * 1024, 1000},
					   stream_case{"SmallWritesTailKept", 700, 64 * 1024, 4},
					   stream_case{"LargeWritesTailKept", 65536, 64 * 1024, 4}),
			 by_name());

/* ---- A rotation that fails ---- */

/*
 * The directory's entries made unchangeable for this process: a mode without
 * write permission, or, for root, which a mode does not stop, the immutable
 * attribute. Undone when the object goes.
 */
class locked_directory {
public:
	explicit locked_directory(const std::string &path) : path_(path)
	{
		if (geteuid() != 0) {
			locked_ = chmod(path.c_str(), 0500) == 0;
			return;
		}
		int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		int flags = 0;
		if (fd != -1 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
			flags |= FS_IMMUTABLE_FL;
			immutable_ = locked_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
		}
		why_ = locked_ ? "" : std::strerror(errno);
		if (fd != -1)
			close(fd);
	}
	~locked_directory() { unlock(); }
	locked_directory(const locked_directory &) = delete;
	locked_directory &operator=(const locked_directory &) = delete;

	/* Whether a rename in the directory now fails; why not when it does not. */
	bool holds(std::string *why) const
	{
		const std::string probe = path_ + "/probe";
		if (!locked_) {
			*why = "the directory cannot be locked: " + why_;
			return false;
		}
		if (std::rename(probe.c_str(), (probe + ".moved").c_str()) == 0) {
			*why = "a locked directory still takes renames here";
			return false;
		}
		return true;
	}

	void unlock()
	{
		if (!locked_)
			return;
		if (!immutable_) {
			chmod(path_.c_str(), 0700);
		} else {
			int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
			int flags = 0;
			if (fd != -1 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
				flags &= ~FS_IMMUTABLE_FL;
				ioctl(fd, FS_IOC_SETFLAGS, &flags);
			}
			if (fd != -1)
				close(fd);
		}
		locked_ = false;
	}

private:
	std::string path_;
	std::string why_;
	bool locked_ = false;
	bool immutable_ = false;
};

class Rotation : public binary_test<::testing::Test> {};

/* The numbers 1 to n, a line each, as seq writes them. */
std::string numbers_to(int n)
{
	std::string text;
	for (int i = 1; i <= n; i++)
		text += std::to_string(i) + "\n";
	return text;
}

/*
 * seq's 100,000 lines under -Z 300,3 (about 2,000 rotations) while probe
 * runs again and again in a thread of this test, from the start on; the kept files and FILE
 * must then be the stream's tail, whole lines, in order.
 */
void rotate_under(const scratch_dir &dir, const std::string &file, const std::function<void()> &probe)
{
	const std::string pidfile = dir / "s.pid", gate = dir / "go";
	started s = start_supervisor({"-o", file, "-Z", "300,3", "--", "sh", "-c", await(gate) + "exec seq 1 100000"},
				     pidfile);
	ASSERT_GT(s.supervisor, 0) << s.caller.err();
	/* From once FILE is there, as the start made it. */
	std::atomic<bool> done{false};
	std::thread prober([&] {
		while (!done)
			probe();
	});
	touch(gate);
	expect_normal_end(s.supervisor, {pidfile}, 60s);
	done = true;
	prober.join();
	EXPECT_EQ(s.caller.err(), "");
	std::string kept_text;
	for (int n = 3; n >= 0; n--)
		kept_text += read_file(kept(file, n)).value_or("");
	std::string all = numbers_to(100000);
	ASSERT_GT(kept_text.size(), 0u);
	EXPECT_EQ(all.substr(all.size() - kept_text.size()), kept_text) << "the files are not the stream's tail";
	EXPECT_FALSE(exists(kept(file, 4)));
}

/* FILE always names a file: whoever follows it by name (tail -F) never finds it missing. */
TEST_F(Rotation, TheFileIsThereThroughoutEveryRotation)
{
	const std::string file = dir / "log";
	std::atomic<long> looks{0}, missing{0}, changes{0};
	ino_t last = 0;
	rotate_under(dir, file, [&] {
		struct stat st {};
		looks++;
		if (lstat(file.c_str(), &st) == -1) {
			if (errno == ENOENT)
				missing++;
			return;
		}
		if (st.st_ino != last)
			changes++;
		last = st.st_ino;
	});
	/* One processor shared with the supervisor may see only a few of the rotations. */
	EXPECT_GT(changes.load(), 2) << "too few rotations seen to tell";
	EXPECT_EQ(missing.load(), 0) << "FILE was missing at " << missing << " of " << looks << " looks";
	std::cout << "rotation: " << looks << " looks, " << changes << " files seen, " << missing << " missing\n";
}

/*
 * A hard link planted at FILE whenever the name is free (as a user who owns
 * the directory could, to a file of root's) never gets the output: the new
 * FILE is made exclusively under a name of its own and renamed over the old.
 */
TEST_F(Rotation, AHardLinkPlantedAtTheFileGetsNoOutput)
{
	const std::string file = dir / "log", victim = dir / "victim";
	ASSERT_TRUE(write_file(victim, "untouched\n", 0600));
	std::atomic<long> planted{0};
	rotate_under(dir, file, [&] {
		if (link(victim.c_str(), file.c_str()) == 0)
			planted++;
	});
	EXPECT_EQ(read_file(victim).value_or(""), "untouched\n") << "the output went into a planted link";
	EXPECT_EQ(planted.load(), 0) << "FILE's name was free " << planted << " times";
	for (const std::string &name : dir_entries(dir.path()))
		EXPECT_EQ(name.find(".tmp."), std::string::npos) << name << " was left behind";
}

/*
 * An entry past the count that cannot be removed (a directory) is warned of
 * by its name, once, and left; the rotation itself goes on.
 */
TEST_F(Rotation, AnEntryPastTheCountThatCannotGoDoesNotStopIt)
{
	const std::string file = dir / "log";
	ASSERT_EQ(mkdir(kept(file, 4).c_str(), 0700), 0);
	const std::string pidfile = dir / "s.pid";
	started s = start_supervisor({"-o", file, "-Z", "300,3", "--", "sh", "-c", await(dir / "go") + "exec seq 1 5000"},
				     pidfile);
	ASSERT_GT(s.supervisor, 0) << s.caller.err();
	touch(dir / "go");
	expect_normal_end(s.supervisor, {pidfile}, 30s);
	EXPECT_EQ(s.caller.err(), "tovrin: cannot remove " + kept(file, 4) + ": Is a directory\n");
	EXPECT_LE(file_size(file), 300);
	for (int n = 1; n <= 3; n++)
		EXPECT_LE(file_size(kept(file, n)), 300) << kept(file, n);
	struct stat st {};
	EXPECT_TRUE(stat(kept(file, 4).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
	std::string all = numbers_to(5000);
	EXPECT_EQ(all.substr(all.size() - static_cast<size_t>(file_size(file))), read_file(file).value_or(""));
}

/*
 * Another rotator renamed FILE away and put a file of its own in its place:
 * the rotation says so and leaves that file alone; the output goes on where
 * it went.
 */
TEST_F(Rotation, AFileRenamedByAnotherRotatorIsToldAndLeftAlone)
{
	const std::string file = dir / "log", moved = dir / "log.moved", gate2 = dir / "gate2";
	std::string first = line_of(200, 'a'), second = line_of(200, 'b');
	std::vector<std::string> command = writes_of(dir, {first});
	std::string script = "cat '" + command[4] + "'; " + await(gate2) + "printf '%s\\n' '" + second.substr(0, 199) + "'";
	const std::string pidfile = dir / "s.pid";
	started s = start_supervisor({"-o", file, "-Z", "300,3", "--", "sh", "-c", script}, pidfile);
	ASSERT_GT(s.supervisor, 0) << s.caller.err();
	ASSERT_TRUE(wait_until([&] { return file_size(file) == 200; }));
	ASSERT_EQ(rename(file.c_str(), moved.c_str()), 0);
	ASSERT_TRUE(write_file(file, "theirs\n", 0600));
	touch(gate2);
	expect_normal_end(s.supervisor, {pidfile});
	EXPECT_EQ(s.caller.err(), "tovrin: " + file + " was renamed while it was rotated\n");
	EXPECT_EQ(read_file(file).value_or(""), "theirs\n");
	EXPECT_EQ(read_file(moved).value_or(""), first + second);
	EXPECT_FALSE(exists(kept(file, 1)));
}

/*
 * A directory that refuses renames mid-run: one warning, the output goes on
 * into the current file, and no rotation is tried again before another size
 * of output; once the directory takes renames again, the next try rotates.
 */
TEST_F(Rotation, AFailedRotationWarnsOnceAndLosesNothing)
{
	const std::string logs = dir / "logs";
	ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
	ASSERT_TRUE(write_file(logs + "/probe", ""));
	const std::string file = logs + "/out", locked = dir / "locked", unlocked = dir / "unlocked";
	std::string lines[21];
	for (int i = 0; i < 21; i++)
		lines[i] = std::string(96, static_cast<char>('a' + i)) + std::to_string(100 + i) + "\n";
	auto printed = [&](int from, int to) {
		std::string script;
		for (int i = from; i < to; i++)
			script += "printf '%s\\n' '" + lines[i].substr(0, 99) + "'; ";
		return script;
	};
	/* 900 bytes; locked: 500 more, one rotation fails at the 1100th; unlocked: 700 more, it works at 2100. */
	std::string script = printed(0, 9) + await(locked) + printed(9, 14) + await(unlocked) + printed(14, 21);
	const std::string pidfile = dir / "s.pid";
	started s = start_supervisor({"-o", file, "-Z", "1000,3", "--", "sh", "-c", script}, pidfile);
	ASSERT_GT(s.supervisor, 0) << s.caller.err();

	ASSERT_TRUE(wait_until([&] { return file_size(file) == 900; }));
	locked_directory lock(logs);
	std::string why;
	if (!lock.holds(&why)) {
		touch(locked);
		touch(unlocked);
		expect_normal_end(s.supervisor, {pidfile});
		GTEST_SKIP() << why;
	}
	touch(locked);
	ASSERT_TRUE(wait_until([&] { return file_size(file) == 1400; })) << file_size(file);
	const std::string warning = "tovrin: cannot rotate " + file + ": ";
	EXPECT_TRUE(wait_until([&] { return count_of(s.caller.err(), warning) == 1; })) << s.caller.err();
	EXPECT_FALSE(exists(kept(file, 1)));
	lock.unlock();
	touch(unlocked);
	expect_normal_end(s.supervisor, {pidfile});

	std::string all;
	for (const std::string &line : lines)
		all += line;
	EXPECT_EQ(read_file(kept(file, 1)).value_or("(missing)"), all.substr(0, 2000));
	EXPECT_EQ(read_file(file).value_or("(missing)"), all.substr(2000));
	EXPECT_FALSE(exists(kept(file, 2)));
	EXPECT_EQ(count_of(s.caller.err(), warning), 1u) << s.caller.err();
	EXPECT_EQ(lines_of(s.caller.err()).size(), 1u) << s.caller.err();
}

/*
 * -H beside -Z, with a rotation from outside as logrotate makes it: the
 * file moved to FILE.1, a new one in its place, SIGHUP. The size then counts
 * from what the reopened file holds, and the next rotation moves both on.
 */
TEST_F(Rotation, SighupReopensAndTheSizeCountsFromTheReopenedFile)
{
	const std::string file = dir / "out", moved = dir / "moved", pidfile = dir / "s.pid";
	const std::string first = line_of(100, 'a') + line_of(100, 'b') + line_of(100, 'c');
	const std::string other = std::string(9, 'x') + "\n";
	std::string reopened;
	for (int i = 0; i < 95; i++)
		reopened += other;
	const std::string last = line_of(100, 'z');
	std::string script = "printf '%s' '" + first + "'; " + await(moved) + "printf '%s' '" + last + "'";
	started s = start_supervisor({"-H", "-o", file, "-Z", "1000,3", "--", "sh", "-c", script}, pidfile);
	ASSERT_GT(s.supervisor, 0) << s.caller.err();
	ASSERT_TRUE(wait_until([&] { return file_size(file) == 300; }));

	ASSERT_EQ(std::rename(file.c_str(), kept(file, 1).c_str()), 0);
	ASSERT_TRUE(write_file(file, reopened, 0600));
	signal_pid(s.supervisor, SIGHUP);
	ASSERT_TRUE(signal_taken(s.supervisor, SIGHUP));
	touch(moved);
	expect_normal_end(s.supervisor, {pidfile});

	/* 950 bytes in the reopened file and a line of 100: it is rotated before the line. */
	EXPECT_EQ(read_file(kept(file, 2)).value_or("(missing)"), first);
	EXPECT_EQ(read_file(kept(file, 1)).value_or("(missing)"), reopened);
	EXPECT_EQ(read_file(file).value_or("(missing)"), last);
	EXPECT_FALSE(exists(kept(file, 3)));
	EXPECT_EQ(s.caller.err(), "");
}

/* A reopen that finds no regular file in the name's place keeps the old file, and says why. */
TEST_F(Rotation, SighupKeepsTheOldFileWhenTheNewOneCannotBeRotated)
{
	const std::string file = dir / "out", replaced = dir / "replaced", pidfile = dir / "s.pid";
	std::string script = "echo one; " + await(replaced) + "echo two";
	started s = start_supervisor({"-H", "-o", file, "-Z", "1000", "--", "sh", "-c", script}, pidfile);
	ASSERT_GT(s.supervisor, 0) << s.caller.err();
	ASSERT_TRUE(wait_until([&] { return file_size(file) == 4; }));
	ASSERT_EQ(std::rename(file.c_str(), (dir / "old").c_str()), 0);
	ASSERT_TRUE(write_file(dir / "elsewhere", "", 0600));
	ASSERT_EQ(symlink("elsewhere", file.c_str()), 0);
	signal_pid(s.supervisor, SIGHUP);
	ASSERT_TRUE(signal_taken(s.supervisor, SIGHUP));
	touch(replaced);
	expect_normal_end(s.supervisor, {pidfile});
	EXPECT_EQ(read_file(dir / "old").value_or("(missing)"), "one\ntwo\n");
	EXPECT_EQ(read_file(dir / "elsewhere").value_or("(missing)"), "");
	EXPECT_EQ(s.caller.err(), "tovrin: cannot rotate " + file + ": not a regular file\n");
}

/*
 * A line longer than a piece that comes in two reads: its first piece fits
 * and is written, and the rest, though it passes the size, follows it into
 * the same file instead of being cut from it.
 */
TEST_F(Rotation, ALineBegunInAFileEndsThereThoughItComesInPieces)
{
	const std::string file = dir / "out", half = dir / "half", pidfile = dir / "s.pid";
	const std::string head = line_of(21, 'a'), first(5000, 'l'), rest = std::string(5000, 'm') + "\n";
	ASSERT_TRUE(write_file(dir / "first", first));
	ASSERT_TRUE(write_file(dir / "rest", rest));
	std::string script = "printf '%s' '" + head + "'; cat '" + dir / "first" + "'; " + await(half) + "cat '" +
			     dir / "rest" + "'; echo b";
	started s = start_supervisor({"-o", file, "-Z", "8000", "--", "sh", "-c", script}, pidfile);
	ASSERT_GT(s.supervisor, 0) << s.caller.err();
	/* The first piece is in the file; the rest of the line waits in the relay and in the command. */
	ASSERT_TRUE(wait_until([&] { return file_size(file) == static_cast<long long>(head.size() + PIECE_MAX); }))
		<< file_size(file);
	touch(half);
	expect_normal_end(s.supervisor, {pidfile});
	EXPECT_EQ(read_file(kept(file, 1)).value_or("(missing)"), head + first + rest);
	EXPECT_EQ(read_file(file).value_or("(missing)"), "b\n");
	EXPECT_FALSE(exists(kept(file, 2)));
	EXPECT_EQ(s.caller.err(), "");
}

/* Under -d each line's stamp is part of what the file holds, and of its size. */
TEST_F(Rotation, StampsCountTowardTheSize)
{
	const std::string file = dir / "out";
	/* 30 bytes a line: three fit in 100 bytes; with a stamp of 28 bytes, one does. */
	const std::vector<std::string> lines = {line_of(30, 'a'), line_of(30, 'b'), line_of(30, 'c')};
	run_to_the_end(dir, {"-d", "-o", file, "-Z", "100"}, writes_of(dir, lines));
	const std::regex stamp("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z ");
	for (int n = 2; n >= 0; n--) {
		std::string text = read_file(kept(file, n)).value_or("(missing)");
		std::smatch m;
		EXPECT_TRUE(std::regex_search(text, m, stamp)) << kept(file, n) << ": " << text;
		EXPECT_EQ(m.suffix().str(), lines[static_cast<size_t>(2 - n)]) << kept(file, n);
	}
	EXPECT_FALSE(exists(kept(file, 3)));
}

/* With -c a relative name stays in the directory tovrin was started in, for the renames too. */
TEST_F(Rotation, ARelativeNameUnderChangeDirIsRotatedWhereItWasStarted)
{
	spawn_options options;
	options.cwd = dir.path();
	run_to_the_end(dir, {"-c", "-o", "out", "-Z", "100"}, writes_of(dir, {L40A, L40B, L40C}), options);
	EXPECT_EQ(read_file(dir / "out.1").value_or("(missing)"), L40A + L40B);
	EXPECT_EQ(read_file(dir / "out").value_or("(missing)"), L40C);
}

/* ---- Files that are not rotated ---- */

struct refusal_case {
	const char *name;
	/* Makes the output file's place in dir; returns the name to give -o. */
	std::string (*make)(const scratch_dir &dir);
};

void PrintTo(const refusal_case &c, std::ostream *os)
{
	*os << c.name;
}

class RotationRefused : public binary_test<::testing::TestWithParam<refusal_case>> {};

/* Renaming anything but a regular file by its own name would rotate the wrong thing, or nothing. */
TEST_P(RotationRefused, AtTheStartWithStatusSevenAndNoPidFile)
{
	const refusal_case &c = GetParam();
	std::string output = c.make(dir);
	outcome o = run({"-P", dir / "s.pid", "-o", output, "-Z", "1M", "--", "true"});
	ASSERT_FALSE(o.timed_out) << "the start waited";
	ASSERT_TRUE(o.exited);
	EXPECT_EQ(o.status, 7);
	EXPECT_EQ(o.err, "tovrin: cannot rotate " + output + ": not a regular file\n");
	EXPECT_FALSE(exists(dir / "s.pid"));
}

INSTANTIATE_TEST_SUITE_P(
	Rotation, RotationRefused,
	::testing::Values(refusal_case{"CharacterDevice", [](const scratch_dir &) { return std::string("/dev/null"); }},
			  refusal_case{"FifoWithoutReader",
				       [](const scratch_dir &d) {
					       EXPECT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
					       return d / "fifo";
				       }},
			  refusal_case{"LinkToARegularFile",
				       [](const scratch_dir &d) {
					       EXPECT_TRUE(write_file(d / "real", ""));
					       EXPECT_EQ(symlink("real", (d / "link").c_str()), 0);
					       return d / "link";
				       }},
			  refusal_case{"DescriptorName", [](const scratch_dir &) { return std::string("/dev/stdout"); }}),
	by_name());

} // namespace
