// The host layer's pipe room: a pipe asked to hold more gets it, never less than it had, and keeps
// what it has beyond the host's limit; a widened pipe gives its room back once its bytes fit.
#include "compat.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

using harness::pipe_ends;

/* The bytes the pipe takes before a write would block. */
int bytes_taken(int write_end)
{
	fcntl(write_end, F_SETFL, O_NONBLOCK);
	static const std::string page(4096, 'x');
	int total = 0;
	for (;;) {
		ssize_t n = write(write_end, page.data(), page.size());
		if (n <= 0)
			return total;
		total += static_cast<int>(n);
	}
}

TEST(CompatPipeRoom, PipeHoldsWhatWasAskedFor)
{
	pipe_ends p;
	int room = pipe_room(p.fds[1], 256 * 1024);
	if (room == -1)
		GTEST_SKIP() << "this host sizes its pipes itself";
	EXPECT_GE(room, 256 * 1024);
	EXPECT_GE(bytes_taken(p.fds[1]), 256 * 1024) << "the pipe does not take what its room says";
}

TEST(CompatPipeRoom, SmallerRequestLeavesTheRoomAsItIs)
{
	pipe_ends p;
	int before = fcntl(p.fds[1], F_GETPIPE_SZ);
	ASSERT_GT(before, 0);
	EXPECT_EQ(pipe_room(p.fds[1], 1), before) << "a pipe shrank";
}

TEST(CompatPipeRoom, BeyondTheLimitThePipeKeepsWhatItHas)
{
	if (geteuid() == 0)
		GTEST_SKIP() << "root's pipes may grow beyond the host's limit";
	std::string text = harness::read_file("/proc/sys/fs/pipe-max-size").value_or("");
	int limit = std::atoi(text.c_str());
	if (limit <= 0)
		GTEST_SKIP() << "the host names no limit of a pipe's size";
	pipe_ends p;
	int before = fcntl(p.fds[1], F_GETPIPE_SZ);
	ASSERT_GT(before, 0);
	EXPECT_EQ(pipe_room(p.fds[1], limit * 2), before);
	EXPECT_EQ(fcntl(p.fds[1], F_GETPIPE_SZ), before);
}

TEST(CompatPipeRoom, AWidenedEmptyPipeGivesTheRoomBack)
{
	pipe_ends p;
	int before = fcntl(p.fds[1], F_GETPIPE_SZ);
	ASSERT_GT(before, 0);
	if (pipe_room(p.fds[1], 4 * before) <= before)
		GTEST_SKIP() << "this host does not widen the pipe";
	EXPECT_EQ(pipe_room_give_back(p.fds[1], before), before);
	EXPECT_EQ(fcntl(p.fds[1], F_GETPIPE_SZ), before);
}

TEST(CompatPipeRoom, APipeKeepsTheRoomItsBytesNeed)
{
	pipe_ends p;
	int before = fcntl(p.fds[1], F_GETPIPE_SZ);
	ASSERT_GT(before, 0);
	int wide = pipe_room(p.fds[1], 4 * before);
	if (wide <= before)
		GTEST_SKIP() << "this host does not widen the pipe";
	int held = bytes_taken(p.fds[1]);
	ASSERT_GT(held, before);
	EXPECT_EQ(pipe_room_give_back(p.fds[1], before), wide) << "a pipe shrank below what it holds";
}

} // namespace
