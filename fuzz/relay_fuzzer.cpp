/*
 * Fuzzer of the output relay: the input's first bytes choose how the rest is
 * cut into writes to a pipe, which the relay reads as it would read a child.
 * At end of file the output file must hold exactly the bytes written, and the
 * system-log messages (caught by a syslog of our own, which the program calls
 * instead of the C library's) must be the pieces the cutting rules give: each
 * line with its newline, 4095-byte runs of a longer line, the rest at the end.
 */
#include "relay.h"
#include "state.h"

#include "fuzz_support.h"
#include "streams.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t PIECE_MAX = LBUF_SIZE - 1;
static_assert(harness::RELAY_PIECE_MAX == PIECE_MAX, "the oracle cuts as the relay's buffer does");
/* Above this many unread bytes the pipe is emptied before the next write, so no write blocks. */
constexpr int PIPE_HIGH_WATER = 32 * 1024;
constexpr int PRIORITY = LOG_LOCAL3 | LOG_INFO;

struct logged_piece {
	int priority;
	std::string bytes;
};

std::vector<logged_piece> logged;
std::string current_input;

[[noreturn]] void fail(const char *what)
{
	std::fprintf(stderr, "relay fuzzer: %s (input of %zu bytes)\n", what, current_input.size());
	std::abort();
}

void write_all(int fd, const char *data, size_t len)
{
	if (!harness::write_all(fd, std::string_view(data, len)))
		fail("write to the pipe failed");
}

int unread_bytes(int fd)
{
	int n = 0;
	if (ioctl(fd, FIONREAD, &n) == -1)
		fail("FIONREAD");
	return n;
}

} // namespace

/* The relay's system-log sink: every message is one piece, passed as "%.*s". */
extern "C" void syslog(int priority, const char *format, ...)
{
	if (std::strcmp(format, "%.*s") != 0)
		fail("a log message with another format");
	va_list ap;
	va_start(ap, format);
	int len = va_arg(ap, int);
	const char *piece = va_arg(ap, const char *);
	va_end(ap);
	if (len < 0)
		fail("a negative piece length");
	logged.push_back({priority, std::string(piece, static_cast<size_t>(len))});
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
	/*
	 * Header: byte 0 gives the number of chunk sizes (1 to 8) in its low bits
	 * and, in bit 3, whether every write is followed by one read (as for one
	 * readiness report) instead of reads until the pipe is empty. Each chunk
	 * size is two bytes, 1 to 9000; they are used in turn over the payload.
	 */
	if (size < 1)
		return 0;
	size_t count = (data[0] & 7u) + 1;
	bool single_reads = (data[0] & 8u) != 0;
	if (size < 1 + 2 * count)
		return 0;
	std::vector<size_t> chunks;
	for (size_t i = 0; i < count; i++) {
		unsigned v = data[1 + 2 * i] | static_cast<unsigned>(data[2 + 2 * i]) << 8;
		chunks.push_back(v % 9000 + 1);
	}
	const char *payload = reinterpret_cast<const char *>(data) + 1 + 2 * count;
	size_t payload_size = size - 1 - 2 * count;
	current_input.assign(payload, payload_size);

	static const int file_fd = memfd_create("relay-fuzzer-output", MFD_CLOEXEC);
	if (file_fd == -1 || ftruncate(file_fd, 0) == -1 || lseek(file_fd, 0, SEEK_SET) == -1)
		fail("output memfd");
	int pipe_fds[2];
	if (pipe2(pipe_fds, O_CLOEXEC) == -1)
		fail("pipe");

	supervisor_state state;
	state.use_syslog = true;
	state.syslog_priority = PRIORITY;
	state.output_file_fd = file_fd;
	state.no_close = 0;
	state.output_pipe[0] = pipe_fds[0];
	bytes_read = 0;
	logged.clear();

	size_t at = 0;
	for (size_t turn = 0; at < payload_size; turn++) {
		size_t len = std::min(chunks[turn % chunks.size()], payload_size - at);
		write_all(pipe_fds[1], payload + at, len);
		at += len;
		int unread = unread_bytes(pipe_fds[0]);
		if (single_reads && unread < PIPE_HIGH_WATER) {
			if (!listen_child(pipe_fds[0], &state))
				fail("listen_child stopped while data was waiting");
		} else {
			/* As the supervisor serves a readiness report: turn after turn while output is left. */
			for (bool left = relay_output(&state, unread); left;)
				left = relay_output(&state, unread_bytes(pipe_fds[0]));
			if (unread_bytes(pipe_fds[0]) != 0)
				fail("relay_output left bytes in the pipe");
		}
		if (bytes_read >= PIECE_MAX)
			fail("more than 4094 bytes pending between reads");
	}
	close(pipe_fds[1]);
	/* What the child left, as the supervisor takes it when the child has ended. */
	drain_pipe(&state);
	if (listen_child(pipe_fds[0], &state))
		fail("the relay does not stop at end of file");
	close(pipe_fds[0]);
	if (bytes_read != 0)
		fail("bytes left pending after end of file");

	if (read_whole_file(file_fd) != current_input)
		fail("the output file differs from the bytes written");
	std::vector<std::string> pieces = harness::relay_pieces(current_input);
	if (logged.size() != pieces.size())
		fail("the number of log messages differs from the number of pieces");
	for (size_t i = 0; i < pieces.size(); i++) {
		if (logged[i].priority != PRIORITY)
			fail("a log message with another priority");
		if (logged[i].bytes != pieces[i])
			fail("a log message that is not the piece the cutting rules give");
	}
	return 0;
}
