// The host layer's memory advice: the request to be spared by the out-of-memory killer is accepted
// and lowers the process's score as far as it may, for the process alone: a child it forks drops it;
// every other advice reaches the host as it is. The score belongs to the process: the cases that
// ask for it run in a child of their own.
#include "compat.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

class CompatMadvise : public ::testing::Test {
protected:
	void SetUp() override
	{
		page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
		map = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		ASSERT_NE(map, MAP_FAILED);
	}
	void TearDown() override { munmap(map, page); }
	size_t page = 0;
	void *map = nullptr;
};

TEST_F(CompatMadvise, ProtectionIsAcceptedForAnyRange)
{
	/* The program asks with no range at all. */
	EXPECT_EQ(madvise(nullptr, 0, MADV_PROTECT), 0);
	EXPECT_EQ(madvise(map, page, MADV_PROTECT), 0);
}

/* The out-of-memory score adjustment of this process. */
int score()
{
	return std::atoi(harness::read_file("/proc/self/oom_score_adj").value_or("0").c_str());
}

TEST(CompatMadviseShield, LowersTheScoreOnceForThisProcessAlone)
{
	EXPECT_EQ(harness::in_child([] {
		int before = score();
		if (madvise(nullptr, 0, MADV_PROTECT) != 0)
			return std::string("the request failed");
		int after = score();
		std::string problems;
		if (after > before)
			problems += "the score rose\n";
		/* As low as the process may go: one less is refused. */
		if (after > -1000 && harness::write_file("/proc/self/oom_score_adj", std::to_string(after - 1) + "\n", 0644) &&
		    score() == after - 1)
			problems += "the score " + std::to_string(after) + " could have gone lower\n";
		/* A child forked now (the command) that drops the protection has the score the process had before. */
		int report[2];
		if (pipe(report) == -1)
			return std::string("pipe");
		pid_t child = fork();
		if (child == 0) {
			drop_inherited_protection();
			int got = score();
			(void)!write(report[1], &got, sizeof got);
			_exit(0);
		}
		close(report[1]);
		int child_score = 12345;
		(void)!read(report[0], &child_score, sizeof child_score);
		close(report[0]);
		waitpid(child, nullptr, 0);
		if (child_score != before)
			problems += "a forked child has the score " + std::to_string(child_score) + ", not " +
				    std::to_string(before) + "\n";
		if (score() != after)
			problems += "the fork changed this process's score\n";
		return problems;
	}),
		  "");
}

TEST_F(CompatMadvise, OtherAdviceTakesEffect)
{
	std::memset(map, 'x', page);
	ASSERT_EQ(madvise(map, page, MADV_DONTNEED), 0);
	/* Dropped: a private anonymous page reads back as zeros. */
	EXPECT_EQ(static_cast<const char *>(map)[0], '\0');
}

TEST_F(CompatMadvise, OtherAdviceFailsAsTheHostSays)
{
	errno = 0;
	EXPECT_EQ(madvise(static_cast<char *>(map) + 1, page - 1, MADV_DONTNEED), -1) << "an unaligned start";
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(madvise(map, page, 0x7fff), -1) << "an advice the host does not know";
	EXPECT_EQ(errno, EINVAL);
}

} // namespace
