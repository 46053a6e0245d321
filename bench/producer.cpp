/*
 * The benchmark's child: writes the known line stream to standard output in
 * large writes, ticks timestamped lines at an interval, or checks that files
 * hold exactly the stream it would have written.
 *
 *   bench-producer LINES LENGTH [--stamp FILE] [--wait-fifo FIFO] [--write-size BYTES]
 *   bench-producer --verify LINES LENGTH FILE...
 *   bench-producer --tick LINES INTERVAL_MS LENGTH [--pause-ms MS]
 *
 * --stamp writes the CLOCK_MONOTONIC time of the first write (nanoseconds)
 * to FILE; --wait-fifo holds the first write back until a byte arrives on
 * FIFO. Writes are about 1 MiB unless --write-size says otherwise. A tick
 * line starts with the CLOCK_MONOTONIC time of its write, 19 digits, then a
 * space and filler up to LENGTH bytes with the newline.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "line_stream.h"
#include "streams.h"

namespace {

[[noreturn]] void fail(const char *what)
{
	std::fprintf(stderr, "bench-producer: %s: %s\n", what, std::strerror(errno));
	std::exit(2);
}

[[noreturn]] void usage()
{
	std::fputs("usage: bench-producer LINES LENGTH [--stamp FILE] [--wait-fifo FIFO] [--write-size BYTES]\n"
		   "       bench-producer --verify LINES LENGTH FILE...\n"
		   "       bench-producer --tick LINES INTERVAL_MS LENGTH [--pause-ms MS]\n",
		   stderr);
	std::exit(2);
}

std::uint64_t number(const char *text)
{
	char *end = nullptr;
	errno = 0;
	unsigned long long value = std::strtoull(text, &end, 10);
	if (end == text || *end != '\0' || errno != 0)
		usage();
	return value;
}

std::int64_t monotonic_ns()
{
	struct timespec now {};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void write_all(int fd, const char *data, std::size_t len)
{
	if (!harness::write_all(fd, std::string_view(data, len)))
		fail("write");
}

void write_stamp(const char *path)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd == -1)
		fail(path);
	char text[32];
	int n = std::snprintf(text, sizeof text, "%lld\n", static_cast<long long>(monotonic_ns()));
	write_all(fd, text, static_cast<std::size_t>(n));
	close(fd);
}

/* Blocks until the benchmark opens the fifo and sends its go byte. */
void wait_fifo(const char *path)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		fail(path);
	char byte = 0;
	while (read(fd, &byte, 1) == -1 && errno == EINTR) {
	}
	close(fd);
}

int produce(int argc, char **argv)
{
	if (argc < 3)
		usage();
	std::uint64_t lines = number(argv[1]);
	std::size_t length = static_cast<std::size_t>(number(argv[2]));
	if (length < 2)
		usage();
	const char *stamp = nullptr;
	const char *fifo = nullptr;
	std::size_t write_size = 0;
	for (int i = 3; i < argc; i++) {
		if (std::strcmp(argv[i], "--stamp") == 0 && i + 1 < argc)
			stamp = argv[++i];
		else if (std::strcmp(argv[i], "--wait-fifo") == 0 && i + 1 < argc)
			fifo = argv[++i];
		else if (std::strcmp(argv[i], "--write-size") == 0 && i + 1 < argc)
			write_size = static_cast<std::size_t>(number(argv[++i]));
		else
			usage();
	}
	line_stream stream(lines, length);
	auto first = stream.next();
	if (fifo != nullptr)
		wait_fifo(fifo);
	if (stamp != nullptr)
		write_stamp(stamp);
	for (auto chunk = first; chunk.second > 0; chunk = stream.next()) {
		if (write_size == 0) {
			write_all(STDOUT_FILENO, chunk.first, chunk.second);
			continue;
		}
		for (std::size_t at = 0; at < chunk.second; at += write_size)
			write_all(STDOUT_FILENO, chunk.first + at, std::min(write_size, chunk.second - at));
	}
	return 0;
}

int verify(int argc, char **argv)
{
	if (argc < 5)
		usage();
	std::uint64_t lines = number(argv[2]);
	std::size_t length = static_cast<std::size_t>(number(argv[3]));
	if (length < 2)
		usage();
	std::vector<std::string> files(argv + 4, argv + argc);
	std::string problem = compare_with_stream(files, lines, length);
	if (!problem.empty()) {
		std::printf("%s\n", problem.c_str());
		return 1;
	}
	std::printf("identical, %llu bytes\n", static_cast<unsigned long long>(lines * length));
	return 0;
}

int tick(int argc, char **argv)
{
	if (argc < 5)
		usage();
	std::uint64_t lines = number(argv[2]);
	std::int64_t interval = static_cast<std::int64_t>(number(argv[3])) * 1000000LL;
	std::size_t length = std::max<std::size_t>(static_cast<std::size_t>(number(argv[4])), 21);
	std::int64_t pause = 0;
	for (int i = 5; i < argc; i++) {
		if (std::strcmp(argv[i], "--pause-ms") == 0 && i + 1 < argc)
			pause = static_cast<std::int64_t>(number(argv[++i])) * 1000000LL;
		else
			usage();
	}
	std::string line(length, 'x');
	line[19] = ' ';
	line[length - 1] = '\n';
	std::int64_t due = monotonic_ns() + pause;
	for (std::uint64_t i = 0; i < lines; i++) {
		struct timespec at = {static_cast<time_t>(due / 1000000000LL), static_cast<long>(due % 1000000000LL)};
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
		}
		char digits[32];
		std::snprintf(digits, sizeof digits, "%019lld", static_cast<long long>(monotonic_ns()));
		std::memcpy(line.data(), digits, 19);
		write_all(STDOUT_FILENO, line.data(), line.size());
		due += interval;
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc >= 2 && std::strcmp(argv[1], "--verify") == 0)
		return verify(argc, argv);
	if (argc >= 2 && std::strcmp(argv[1], "--tick") == 0)
		return tick(argc, argv);
	return produce(argc, argv);
}
