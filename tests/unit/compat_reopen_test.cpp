// The host layer's reopening of a descriptor's file: a description of its own, at the same file,
// whose status flags change alone; and the descriptors it cannot reopen.
#include "compat.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using harness::pipe_ends;

TEST(CompatReopen, PipeGetsADescriptionOfItsOwn)
{
	pipe_ends p;
	int again = reopen_descriptor(p.fds[1], O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_NE(again, -1) << std::strerror(errno);
	struct stat a {}, b {};
	ASSERT_EQ(fstat(p.fds[1], &a), 0);
	ASSERT_EQ(fstat(again, &b), 0);
	EXPECT_EQ(a.st_ino, b.st_ino) << "not the same pipe";
	EXPECT_NE(fcntl(again, F_GETFL) & O_NONBLOCK, 0);
	EXPECT_EQ(fcntl(p.fds[1], F_GETFL) & O_NONBLOCK, 0) << "the original's flags changed with it";
	ASSERT_EQ(write(again, "x", 1), 1);
	char c = 0;
	EXPECT_EQ(read(p.fds[0], &c, 1), 1);
	EXPECT_EQ(c, 'x');
	close(again);
}

TEST(CompatReopen, FileIsOpenedAgainWithTheFlagsAskedFor)
{
	harness::scratch_dir dir;
	harness::write_file(dir / "f", "content");
	int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_NE(fd, -1);
	ASSERT_EQ(unlink((dir / "f").c_str()), 0);
	/* By the descriptor, not by the name: the file is found though its name is gone. */
	int again = reopen_descriptor(fd, O_RDONLY | O_CLOEXEC);
	ASSERT_NE(again, -1) << std::strerror(errno);
	char buf[16] = {};
	EXPECT_EQ(read(again, buf, sizeof buf), 7);
	EXPECT_EQ(std::string(buf), "content");
	EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "the offset is shared with the original";
	close(again);
	close(fd);
}

TEST(CompatReopen, WhatCannotBeReopenedFails)
{
	errno = 0;
	EXPECT_EQ(reopen_descriptor(-1, O_RDONLY), -1);
	EXPECT_EQ(errno, EBADF);
	int closed = dup(0);
	close(closed);
	EXPECT_EQ(reopen_descriptor(closed, O_RDONLY), -1);
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
	EXPECT_EQ(reopen_descriptor(sv[0], O_RDWR), -1) << "a socket has no file to open";
	close(sv[0]);
	close(sv[1]);
}

} // namespace
