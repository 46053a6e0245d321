/*
 * The least a relay from a pipe into a file can do, beside which the
 * benchmark measures tovrin: standard input, a pipe given the room tovrin
 * gives a pipe that its command fills (READ_SIZE), into FILE.
 *
 *   bench-relay-loop --read-write FILE   reads of tovrin's size, each written
 *                                        as it came (FILE opened for appending,
 *                                        as tovrin opens its output file)
 *   bench-relay-loop --splice FILE       splice(2) from the pipe into FILE, up
 *                                        to READ_SIZE at a time (the kernel
 *                                        refuses to splice into a file opened
 *                                        for appending: FILE is not)
 */
#include "relay.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char *what)
{
	std::fprintf(stderr, "bench-relay-loop: %s: %s\n", what, std::strerror(errno));
	std::exit(2);
}

[[noreturn]] void usage()
{
	std::fputs("usage: bench-relay-loop --read-write|--splice FILE\n", stderr);
	std::exit(2);
}

/* Where tovrin's reads land; static, as tovrin's are. */
char buffer[READ_SIZE];

void read_write(int out)
{
	for (;;) {
		ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
		if (n == 0)
			return;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			fail("read");
		}
		for (ssize_t done = 0; done < n;) {
			ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
			if (w < 0 && errno != EINTR)
				fail("write");
			if (w > 0)
				done += w;
		}
	}
}

void splice_all(int out)
{
	for (;;) {
		ssize_t n = splice(STDIN_FILENO, nullptr, out, nullptr, READ_SIZE, SPLICE_F_MOVE | SPLICE_F_MORE);
		if (n == 0)
			return;
		if (n < 0 && errno != EINTR)
			fail("splice");
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3)
		usage();
	bool splicing = std::strcmp(argv[1], "--splice") == 0;
	if (!splicing && std::strcmp(argv[1], "--read-write") != 0)
		usage();
	if (fcntl(STDIN_FILENO, F_SETPIPE_SZ, static_cast<int>(READ_SIZE)) < static_cast<int>(READ_SIZE))
		fail("F_SETPIPE_SZ");
	int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (splicing ? 0 : O_APPEND);
	int out = open(argv[2], flags, 0644);
	if (out == -1)
		fail(argv[2]);
	if (splicing)
		splice_all(out);
	else
		read_write(out);
	if (close(out) == -1)
		fail("close");
	return 0;
}
