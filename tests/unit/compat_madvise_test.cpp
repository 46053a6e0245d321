// The host layer's memory advice: the request to be spared by the out-of-memory killer is accepted
// and does nothing, every other advice reaches the host as it is.
#include "compat.h"

#include <gtest/gtest.h>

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
