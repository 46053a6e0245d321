// The host layer's locked pid files: what the file holds, who holds the lock and what a second
// opener learns of the holder, what removal leaves, and the paths that are refused.
#include "compat.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace harness;

// Checks pidfile_open, pidfile_write and pidfile_remove against real files in a scratch directory
// that each test gets anew. Where another process must hold the lock, the test forks it and reads
// from a pipe until that process reports that it has the file, so the test's own open surely comes
// second. A refused open shows as a null handle, EEXIST in errno and the holder's pid in the last
// argument, or -1 when the file names none. The parameterized suite at the end feeds in paths that
// must fail and compares the directory's entries before and after.
class CompatPidfile : public ::testing::Test {
protected:
	void TearDown() override { reap_everything(); }
	scratch_dir dir;
	std::string path = dir / "x.pid";
};

/* A child that holds the pid file at path (written unless write is false) until it is killed. */
struct holder {
	// Stays -1 when the pipe or the fork fails, and goes back to -1 when the child could not take
	// the file, so tests check for a pid above 0 before relying on the lock.
	pid_t pid = -1;
	// Returns once the child has sent its byte, which it does after the open and the optional
	// write. From then on the lock is held, with no sleep needed.
	holder(const std::string &path, bool write)
	{
		int ready[2];
		if (pipe(ready) == -1)
			return;
		pid = fork();
		if (pid == 0) {
			close(ready[0]);
			pidfh *h = pidfile_open(path.c_str(), 0600, nullptr);
			if (h == nullptr || (write && pidfile_write(h) != 0))
				_exit(1);
			(void)!::write(ready[1], "x", 1);
			for (;;)
				pause();
		}
		// With the parent's copy closed, a child that exits early leaves no writer, so the read
		// below returns 0 instead of blocking for good.
		close(ready[1]);
		char byte = 0;
		if (read(ready[0], &byte, 1) != 1) {
			waitpid(pid, nullptr, 0);
			// The child is already reaped here; a pid left in place would make the destructor
			// signal a number that may belong to another process by then.
			pid = -1;
		}
		close(ready[0]);
	}
	~holder()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
	// A copy would kill and wait for the same pid a second time.
	holder(const holder &) = delete;
	holder &operator=(const holder &) = delete;
};

TEST_F(CompatPidfile, OpenLocksAnEmptyFileWriteFillsItRemoveTakesItAway)
{
	// Longer than a pid and its newline, so that any byte left over would show in the size or in
	// the text read back.
	write_file(path, "99999\nstale text that is longer\n");
	pidfh *h = pidfile_open(path.c_str(), 0600, nullptr);
	ASSERT_NE(h, nullptr) << std::strerror(errno);
	struct stat st {};
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 0) << "what the last holder left is not cleared";
	ASSERT_EQ(pidfile_write(h), 0);
	EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
	ASSERT_EQ(pidfile_write(h), 0);
	EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n") << "a second write appends";
	EXPECT_EQ(pidfile_remove(h), 0);
	EXPECT_FALSE(exists(path));
}

TEST_F(CompatPidfile, NewFileHasTheModeAskedFor)
{
	// The umask takes bits away from the mode of a new file: under 077, 0640 would become 0600. It
	// is cleared for the open alone and put back before any assertion can leave the test.
	mode_t old = umask(0);
	pidfh *h = pidfile_open(path.c_str(), 0640, nullptr);
	umask(old);
	ASSERT_NE(h, nullptr);
	struct stat st {};
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	pidfile_remove(h);
}

TEST_F(CompatPidfile, SecondOpenerLearnsTheHoldersPid)
{
	holder other(path, true);
	ASSERT_GT(other.pid, 0);
	pid_t found = 0;
	errno = 0;
	EXPECT_EQ(pidfile_open(path.c_str(), 0600, &found), nullptr);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(found, other.pid);
	EXPECT_EQ(read_file(path), std::to_string(other.pid) + "\n") << "the refused opener changed the file";
}

TEST_F(CompatPidfile, HolderThatHasNotWrittenYetIsWaitedFor)
{
	/* The holder locks the file, then writes its pid a moment later. */
	int go[2];
	ASSERT_EQ(pipe(go), 0);
	pid_t child = fork();
	if (child == 0) {
		close(go[0]);
		pidfh *h = pidfile_open(path.c_str(), 0600, nullptr);
		if (h == nullptr)
			_exit(1);
		(void)!write(go[1], "x", 1);
		// The byte went out before this wait of 200 ms, so the opener below meets a locked file
		// that is still empty.
		struct timespec pause_before_write = {0, 200 * 1000 * 1000};
		nanosleep(&pause_before_write, nullptr);
		pidfile_write(h);
		for (;;)
			pause();
	}
	close(go[1]);
	char byte = 0;
	ASSERT_EQ(read(go[0], &byte, 1), 1);
	close(go[0]);
	pid_t found = 0;
	EXPECT_EQ(pidfile_open(path.c_str(), 0600, &found), nullptr);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(found, child) << "the holder's pid was not waited for";
	kill(child, SIGKILL);
	waitpid(child, nullptr, 0);
}

TEST_F(CompatPidfile, HolderThatNeverWritesIsReportedAsUnknown)
{
	holder silent(path, false);
	ASSERT_GT(silent.pid, 0);
	pid_t found = 0;
	EXPECT_EQ(pidfile_open(path.c_str(), 0600, &found), nullptr);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(found, -1);
}

TEST_F(CompatPidfile, FileThisProcessHoldsIsRefusedAtOnce)
{
	pidfh *h = pidfile_open(path.c_str(), 0600, nullptr);
	ASSERT_NE(h, nullptr);
	/* Not written: a wait for this process's own pid would only run out. */
	pid_t found = 0;
	auto before = std::chrono::steady_clock::now();
	EXPECT_EQ(pidfile_open(path.c_str(), 0600, &found), nullptr);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(found, -1);
	EXPECT_LT(std::chrono::steady_clock::now() - before, 4s) << "waited for a pid that nobody will write";
	pidfile_remove(h);
}

TEST_F(CompatPidfile, LockGoesWithTheHolder)
{
	{
		holder gone(path, true);
		ASSERT_GT(gone.pid, 0);
	}
	pidfh *h = pidfile_open(path.c_str(), 0600, nullptr);
	ASSERT_NE(h, nullptr) << "a dead holder still holds the file: " << std::strerror(errno);
	pidfile_remove(h);
}

TEST_F(CompatPidfile, LockOutlivesTheProcessThatTookItWhileAForkedChildKeepsIt)
{
	/* As at a detach: the process that locked and wrote the file forks and exits. */
	int report[2];
	ASSERT_EQ(pipe(report), 0);
	pid_t taker = fork();
	if (taker == 0) {
		close(report[0]);
		pidfh *h = pidfile_open(path.c_str(), 0600, nullptr);
		if (h == nullptr || pidfile_write(h) != 0)
			_exit(1);
		// The keeper inherits the taker's open descriptors, and through them the lock, but never
		// writes: the file goes on naming the taker, which is why found is compared with taker
		// below.
		pid_t keeper = fork();
		if (keeper == 0) {
			for (;;)
				pause();
		}
		(void)!write(report[1], &keeper, sizeof keeper);
		_exit(0);
	}
	close(report[1]);
	pid_t keeper = -1;
	ASSERT_EQ(read(report[0], &keeper, sizeof keeper), static_cast<ssize_t>(sizeof keeper));
	close(report[0]);
	ASSERT_TRUE(wait_pid(taker).exited);
	pid_t found = 0;
	EXPECT_EQ(pidfile_open(path.c_str(), 0600, &found), nullptr) << "the lock went with the process that took it";
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(found, taker);
	kill(keeper, SIGKILL);
	wait_pid(keeper);
	pidfh *h = pidfile_open(path.c_str(), 0600, nullptr);
	EXPECT_NE(h, nullptr) << "the lock outlived its last holder";
	pidfile_remove(h);
}

TEST_F(CompatPidfile, RemovalLeavesAFileThatReplacedOurs)
{
	pidfh *h = pidfile_open(path.c_str(), 0600, nullptr);
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(pidfile_write(h), 0);
	// The handle still refers to the renamed file, while the path now leads to a new one. Removal
	// has to tell the two apart and leave both in place.
	ASSERT_EQ(rename(path.c_str(), (dir / "moved.pid").c_str()), 0);
	write_file(path, "12345\n");
	EXPECT_EQ(pidfile_remove(h), 0);
	EXPECT_EQ(read_file(path), "12345\n") << "another's file was removed";
	EXPECT_TRUE(exists(dir / "moved.pid"));
}

TEST_F(CompatPidfile, RelativeNameIsRemovedWhereItWasOpened)
{
	// The working directory belongs to the whole process, so it is changed in a child. After the
	// move to "/", the bare name "rel.pid" would no longer lead to the file.
	EXPECT_EQ(in_child([&] {
		if (chdir(dir.path().c_str()) == -1)
			return std::string("chdir");
		pidfh *h = pidfile_open("rel.pid", 0600, nullptr);
		if (h == nullptr)
			return std::string("open: ") + std::strerror(errno);
		if (chdir("/") == -1)
			return std::string("chdir /");
		pidfile_remove(h);
		return exists(dir / "rel.pid") ? std::string("rel.pid is still there") : std::string();
	}),
		  "");
}

TEST_F(CompatPidfile, HandlesAreFewAndComeBack)
{
	std::vector<pidfh *> held;
	// Sixteen is more than the handles available: the loop stops at the first refusal, and the
	// assertions below need at least one success and at most 15.
	for (int i = 0; i < 16; i++) {
		pidfh *h = pidfile_open((dir / (std::to_string(i) + ".pid")).c_str(), 0600, nullptr);
		if (h == nullptr)
			break;
		held.push_back(h);
	}
	ASSERT_FALSE(held.empty());
	ASSERT_LT(held.size(), 16u);
	EXPECT_EQ(pidfile_open((dir / "one-more").c_str(), 0600, nullptr), nullptr);
	EXPECT_EQ(errno, EMFILE);
	pidfile_remove(held.back());
	held.pop_back();
	pidfh *again = pidfile_open((dir / "one-more").c_str(), 0600, nullptr);
	EXPECT_NE(again, nullptr) << "a removed handle is not given out again";
	pidfile_remove(again);
	for (pidfh *h : held)
		pidfile_remove(h);
}

TEST_F(CompatPidfile, NullHandleIsNothingToDo)
{
	EXPECT_EQ(pidfile_write(nullptr), 0);
	EXPECT_EQ(pidfile_remove(nullptr), 0);
}

struct refused_path {
	const char *name;
	std::string (*make)(const scratch_dir &dir);
	int error;
};

class CompatPidfileRefused : public ::testing::TestWithParam<refused_path> {
protected:
	scratch_dir dir;
};

TEST_P(CompatPidfileRefused, FailsWithItsErrorAndCreatesNothing)
{
	const refused_path &c = GetParam();
	std::string path = c.make(dir);
	// Taken after make has run, so the link, its target or the fifo count as already there and
	// only what the open adds would differ.
	std::vector<std::string> before = dir_entries(dir.path());
	errno = 0;
	EXPECT_EQ(pidfile_open(path.c_str(), 0600, nullptr), nullptr);
	EXPECT_EQ(errno, c.error) << std::strerror(errno);
	EXPECT_EQ(dir_entries(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
	Paths, CompatPidfileRefused,
	::testing::Values(
		refused_path{"Empty", [](const scratch_dir &) { return std::string(); }, ENOENT},
		refused_path{"TrailingSlash", [](const scratch_dir &d) { return d / "dir/"; }, EISDIR},
		refused_path{"MissingDirectory", [](const scratch_dir &d) { return d / "missing/x.pid"; }, ENOENT},
		refused_path{"NameTooLong",
			     [](const scratch_dir &d) { return d / std::string(NAME_MAX + 1, 'n'); }, ENAMETOOLONG},
		refused_path{"SymbolicLink",
			     [](const scratch_dir &d) {
				     // The target exists, so the failure comes from the link itself and not from a
				     // name that leads nowhere.
				     write_file(d / "target", "keep\n");
				     (void)!symlink((d / "target").c_str(), (d / "link").c_str());
				     return d / "link";
			     },
			     ELOOP},
		refused_path{"Fifo",
			     [](const scratch_dir &d) {
				     mkfifo((d / "fifo").c_str(), 0600);
				     return d / "fifo";
			     },
			     EINVAL}),
	by_name());

TEST(CompatPidfileNull, NullPathIsInvalid)
{
	errno = 0;
	EXPECT_EQ(pidfile_open(nullptr, 0600, nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

} // namespace
