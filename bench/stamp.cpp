/*
 * A command that only notes when it ran: appends its CLOCK_MONOTONIC start
 * time in nanoseconds, one line, to FILE (default "stamps" in the working
 * directory) and exits; given a descriptor number N as well, it then writes a
 * newline to N, a command that is ready at once. Linked statically so that its
 * own start costs little.
 */
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	struct timespec now {};
	clock_gettime(CLOCK_MONOTONIC, &now);
	const char *path = argc > 1 ? argv[1] : "stamps";
	char text[32];
	int n = std::snprintf(text, sizeof text, "%lld\n",
			      static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
	int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd == -1 || n <= 0 || write(fd, text, static_cast<size_t>(n)) != n)
		return 2;
	close(fd);
	if (argc > 2 && write(std::atoi(argv[2]), "\n", 1) != 1)
		return 2;
	return 0;
}
