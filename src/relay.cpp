/*
 * The output relay. A piece is one line with its newline, or 4095 bytes of a
 * longer line, or what is pending at end of file. The system log gets one
 * message per piece; the output file and standard output get the bytes in
 * order, all the pieces of one read in a single write.
 */
#include "relay.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

/* A page of its own, after every other static: an idle supervisor leaves it untouched. */
alignas(4096) char line_buffer[LBUF_SIZE];
std::uint32_t bytes_read = 0;

namespace {

/* What one turn of the relay takes before the queue is looked at again. */
constexpr std::int64_t RELAY_TURN_BYTES = std::int64_t{64} * 1024;

/*
 * False after a failure other than an interruption. A descriptor that is
 * non-blocking (it may be shared with whoever started us) is waited on.
 */
bool write_fully(int fd, const char *data, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, data, len);
		if (n > 0) {
			data += n;
			len -= static_cast<size_t>(n);
		} else if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			struct pollfd writable = {fd, POLLOUT, 0};
			if (poll(&writable, 1, -1) == -1 && errno != EINTR)
				return false;
		} else if (n == 0) {
			errno = EIO;
			return false;
		} else if (errno != EINTR) {
			return false;
		}
	}
	return true;
}

void log_piece(const char *piece, std::uint32_t len, const supervisor_state *state)
{
	if (state->use_syslog)
		syslog(state->syslog_priority, "%.*s", static_cast<int>(len), piece);
}

/* The file and standard output sinks, for a run of whole pieces. */
void write_sinks(const char *run, size_t len, const supervisor_state *state)
{
	if (len == 0)
		return;
	if (state->output_file_fd != -1) {
		if (!write_fully(state->output_file_fd, run, len))
			warn("write");
	} else if (state->no_close && !state->use_syslog) {
		write_fully(STDOUT_FILENO, run, len);
	}
}

/*
 * Takes the pending bytes from piece through newline off the front as one
 * piece for the log; returns where the rest starts.
 */
char *take_through(char *piece, const void *newline, const supervisor_state *state)
{
	std::uint32_t bytes_line = static_cast<std::uint32_t>(static_cast<const char *>(newline) - piece) + 1;
	assert(bytes_line <= bytes_read);
	log_piece(piece, bytes_line, state);
	bytes_read -= bytes_line;
	return piece + bytes_line;
}

/* One read and the cutting of what it brought: the read's result, errno kept. */
ssize_t read_and_cut(int read_end, supervisor_state *state)
{
	assert(state != NULL); // NOLINT(modernize-use-nullptr)
	assert(bytes_read < LBUF_SIZE - 1);
	ssize_t n = read(read_end, line_buffer + bytes_read, LBUF_SIZE - 1 - bytes_read);
	if (n == 0) {
		flush_pending(state);
		return 0;
	}
	if (n < 0) {
		int saved = errno;
		if (saved != EINTR)
			warn("read");
		errno = saved;
		return n;
	}
	bytes_read += static_cast<std::uint32_t>(n);
	assert(bytes_read <= LBUF_SIZE - 1);
	line_buffer[LBUF_SIZE - 1] = '\0';

	char *piece = line_buffer;
	if (state->use_syslog) {
		/* One message per line. */
		while (bytes_read > 0) {
			const void *newline = std::memchr(piece, '\n', bytes_read);
			if (newline == nullptr)
				break;
			piece = take_through(piece, newline, state);
		}
	} else if (const void *newline = memrchr(piece, '\n', bytes_read)) {
		/* Without the log, the pieces of one read are one run up to the last newline. */
		piece = take_through(piece, newline, state);
	}
	if (bytes_read >= LBUF_SIZE - 1) {
		log_piece(piece, bytes_read, state);
		piece += bytes_read;
		bytes_read = 0;
	}
	write_sinks(line_buffer, static_cast<size_t>(piece - line_buffer), state);
	if (piece != line_buffer && bytes_read > 0)
		std::memmove(line_buffer, piece, bytes_read);
	return n;
}

} // namespace

bool listen_child(int read_end, supervisor_state *state)
{
	assert(state != NULL); // NOLINT(modernize-use-nullptr)
	assert(bytes_read < LBUF_SIZE - 1);
	ssize_t n = read_and_cut(read_end, state);
	return n > 0 || (n == -1 && errno == EINTR);
}

bool listen_child_for(int read_end, std::int64_t announced, supervisor_state *state)
{
	while (announced > 0) {
		ssize_t n = read_and_cut(read_end, state);
		if (n > 0)
			announced -= n;
		else if (n == 0 || errno != EINTR)
			return false;
	}
	return true;
}

std::int64_t readable_bytes(int fd)
{
	int available = 0;
	if (ioctl(fd, FIONREAD, &available) == -1)
		return 0;
	return available;
}

/*
 * A writer that waits for room in the pipe adds data without a new report
 * when the pipe was not empty, so reading goes on while the pipe holds more;
 * but only for one turn, so that signals are not kept waiting by a command
 * that writes without pause.
 */
bool relay_output(supervisor_state *state, std::int64_t announced)
{
	std::int64_t taken = 0;
	while (announced > 0) {
		if (!listen_child_for(state->output_pipe[0], announced, state))
			return false;
		taken += announced;
		announced = readable_bytes(state->output_pipe[0]);
		if (taken >= RELAY_TURN_BYTES)
			return announced > 0;
	}
	return false;
}

/* Without waiting for end of file: a process that the command started may still hold the pipe. */
void drain_pipe(supervisor_state *state)
{
	if (listen_child_for(state->output_pipe[0], readable_bytes(state->output_pipe[0]), state))
		flush_pending(state);
}

void flush_pending(supervisor_state *state)
{
	if (bytes_read > 0) {
		do_output(line_buffer, bytes_read, state);
		bytes_read = 0;
	}
}

void do_output(const char *piece, std::uint32_t len, supervisor_state *state)
{
	assert(len <= LBUF_SIZE);
	if (len == 0)
		return;
	log_piece(piece, len, state);
	write_sinks(piece, len, state);
}

int open_output_file(const supervisor_state *state)
{
	int dir = state->start_dir_fd >= 0 ? state->start_dir_fd : AT_FDCWD;
	return openat(dir, state->output_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}
