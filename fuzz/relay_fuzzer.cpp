/*
 * Fuzzer of the output relay: the input's first bytes choose how the rest is
 * cut into writes to a pipe, which the relay reads as it would read a child.
 * At end of file the output file must hold exactly the bytes written, and the
 * system-log messages (caught by sinks of our own, linked in place of the
 * program's) must be the pieces the cutting rules give: each line with its
 * newline, PIECE_MAX-byte runs of a longer line, the rest at the end. The stand-in
 * sinks refuse a number of flushes after each delivery, as a slow sink does,
 * so that the relay must stop reading and take up again without a loss.
 * With stamps chosen, each line in the file must start with one, and the file
 * without them must again be exactly the bytes written. With level prefixes
 * chosen, each message must carry the level its line began with and leave
 * out exactly that prefix. The stream may be that of several children one
 * after the other: each child's unfinished piece is delivered at its end,
 * and under stamps its unfinished line ends with a newline before the next
 * child's first stamp.
 */
#include "relay.h"
#include "sink.h"
#include "state.h"

#include "fuzz_support.h"
#include "streams.h"

#include <algorithm>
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

/* Above this many unread bytes the pipe is emptied before the next write, so no write blocks. */
constexpr int PIPE_HIGH_WATER = 32 * 1024;
constexpr std::size_t PIPE_DEFAULT_ROOM = 64 * 1024;
/* A large stream's chunks reach a full read; its length, four (see large_length). */
constexpr std::size_t LARGE_CHUNK_STEP = READ_SIZE / 65536;
static_assert((std::size_t{256 + 248} << 19) / 256 <= 4 * READ_SIZE && (std::size_t{1} << 19) >= 2 * READ_SIZE);
constexpr int PRIORITY = LOG_LOCAL3 | LOG_INFO;

std::string current_input;
/* Where in the stream the next log message must start: each is checked as it comes. */
size_t logged_up_to = 0;
/* With level prefixes: the level the line being logged began with, or -1. */
int line_level = -1;

[[noreturn]] void fail(const char *what)
{
	std::fprintf(stderr, "relay fuzzer: %s (input of %zu bytes)\n", what, current_input.size());
	std::abort();
}

/* A stamp, "2026-12-18T17:39:44.705123Z ", at the start of text. */
bool is_stamp(const std::string &text, size_t at)
{
	static const char form[] = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
	constexpr size_t len = sizeof form - 1;
	if (text.size() - at < len)
		return false;
	for (size_t i = 0; i < len; i++) {
		char c = text[at + i];
		if (form[i] == 'd' ? (c < '0' || c > '9') : c != form[i])
			return false;
	}
	return true;
}

/* The file without its stamps; fails unless every line starts with exactly one. */
std::string without_stamps(const std::string &file)
{
	constexpr size_t len = 28;
	std::string bare;
	size_t at = 0;
	while (at < file.size()) {
		if (!is_stamp(file, at))
			fail("a line in the file without its stamp");
		at += len;
		size_t newline = file.find('\n', at);
		size_t end = newline == std::string::npos ? file.size() : newline + 1;
		bare.append(file, at, end - at);
		at = end;
	}
	return bare;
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

std::size_t two_bytes(const std::uint8_t *at)
{
	return at[0] | static_cast<std::size_t>(at[1]) << 8;
}

/*
 * A large stream's length from two bytes: below 8 KiB, the first picking the
 * power of two it starts at and the second how far it is to the next; only
 * when the first is 255 does the second pick one of 4 KiB to four full reads
 * (its low 3 bits the power, the rest the way to the next), so that the
 * long streams, slow to check, stay rare among the inputs.
 */
std::size_t large_length(const std::uint8_t *at)
{
	if (at[0] != 255)
		return ((std::size_t{256} + at[1]) << (at[0] % 13)) / 256;
	return ((std::size_t{256} + (at[1] & 0xf8u)) << (12 + (at[1] & 7u))) / 256;
}

/* Where one child's stream ends and the next one's begins, in the order they come. */
std::vector<size_t> child_ends;

/*
 * The piece the cutting rules give at at: through a newline, PIECE_MAX bytes
 * of a longer line, or the rest, which a child's end cuts.
 */
std::string_view expected_piece(size_t at)
{
	size_t end = current_input.size();
	for (size_t child_end : child_ends)
		if (child_end > at) {
			end = child_end;
			break;
		}
	std::string_view rest = std::string_view(current_input).substr(0, end).substr(std::min(at, end));
	std::string_view piece = rest.substr(0, PIECE_MAX);
	size_t newline = piece.find('\n');
	return newline == std::string_view::npos ? piece : piece.substr(0, newline + 1);
}

/* Flushes the stand-in sinks refuse after each delivery, how many are still to be refused, and whether one was. */
int refusals_per_delivery = 0;
int refusals_left = 0;
bool refused = false;

void delivered()
{
	if (refused)
		fail("output handed over while the sinks were full");
	refusals_left = refusals_per_delivery;
}

/* As the supervisor serves readiness reports: turn after turn, a turn stopped for the sinks taken up again. */
void relay_until_empty(supervisor_state *state, int read_end)
{
	child_stream *stream = &state->streams[0];
	for (bool left = relay_output(state, stream, unread_bytes(read_end)); left;)
		left = relay_output(state, stream, unread_bytes(read_end));
	if (unread_bytes(read_end) != 0)
		fail("relay_output left bytes in the pipe");
}

/* What the child left, as the supervisor takes it when the child has ended; the pipe is closed. */
void end_child(supervisor_state *state, int write_end)
{
	child_stream *stream = &state->streams[0];
	close(write_end);
	std::int64_t left = unread_bytes(stream->pipe[0]);
	for (int turn = 0; !drain_pipe(state, stream, &left); turn++)
		if (turn > 1000000)
			fail("the drain does not end");
	while (!flush_sinks(state)) {
	}
	if (listen_child(state, stream))
		fail("the relay does not stop at end of file");
	close(stream->pipe[0]);
	stream->pipe[0] = -1;
	if (stream->pending != 0)
		fail("bytes left pending after end of file");
}

/*
 * What the file must hold: the bytes written, and under -d a newline where a
 * child's stream ended in the middle of a line, before the next one's stamp.
 */
std::string expected_file(bool stamps)
{
	std::string expected;
	size_t from = 0;
	for (size_t child_end : child_ends) {
		expected.append(current_input, from, child_end - from);
		if (stamps && child_end > 0 && current_input[child_end - 1] != '\n')
			expected += '\n';
		from = child_end;
	}
	expected.append(current_input, from, std::string::npos);
	return expected;
}

} // namespace

/* The stand-in sinks: every log message is one piece; the file gets the bytes as they come. */
void send_to_log(supervisor_state *state, const char *piece, std::uint32_t len, int priority, std::uint32_t prefix)
{
	/* A line's level is its first three bytes', "<0>" to "<7>", found here in the whole input. */
	bool line_start = logged_up_to == 0 || current_input[logged_up_to - 1] == '\n';
	std::uint32_t want_prefix = 0;
	if (state->level_prefix && line_start) {
		const std::string_view rest = std::string_view(current_input).substr(logged_up_to);
		bool valid = rest.size() >= 3 && rest[0] == '<' && rest[1] >= '0' && rest[1] <= '7' && rest[2] == '>';
		line_level = valid ? rest[1] - '0' : -1;
		want_prefix = valid ? 3 : 0;
	}
	int want_priority = state->level_prefix && line_level >= 0 ? line_level : PRIORITY;
	if (state->syslog_priority != PRIORITY || priority != want_priority)
		fail("a log message with another priority");
	if (prefix != want_prefix)
		fail(state->level_prefix ? "a level prefix not taken off as its line gives" : "a level prefix taken off without -x");
	if (len == 0 || std::string_view(piece, len) != expected_piece(logged_up_to))
		fail("a log message that is not the piece the cutting rules give");
	logged_up_to += len;
	delivered();
}

void write_to_sink(supervisor_state *state, int sink, const char *run, std::size_t len)
{
	if (len == 0 || sink < 0)
		return;
	write_all(state->byte_sinks[sink].fd, run, len);
	delivered();
}

bool flush_sinks(supervisor_state *)
{
	refused = refusals_left > 0;
	if (refused)
		refusals_left--;
	return !refused;
}

bool sinks_idle(const supervisor_state *)
{
	return refusals_left == 0;
}

/* The stand-in sinks hold nothing of their own to give back. */
void give_back_sink_areas(supervisor_state *)
{
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
	/*
	 * Header: byte 0 gives the number of chunk sizes (1 to 8) in its low bits
	 * and, in bit 3, whether every write is followed by one read (as for one
	 * readiness report) instead of reads until the pipe is empty, in bit 4
	 * whether lines in the file are stamped, in bits 5 and 6 the flushes
	 * the sinks refuse after each delivery, and in bit 7 whether the stream
	 * is large. Each chunk size is two bytes, 1 to 9000; the first one's top
	 * bit, for a stream that is not large, asks for level prefixes (-x). The
	 * sizes are used in turn over the stream. A large stream is the payload repeated to the length
	 * that two more bytes give (from 1 byte to four full reads, most of them
	 * short), written in chunks of up to a full read and, in single reads, read
	 * when the pipe is full: the relay widens a pipe it finds full to a whole
	 * read, as for a command that writes that much, so that a single read can
	 * take a whole read's size.
	 *
	 * Outside a large stream, a chunk size of 0xc000 or more (its size is
	 * still the value modulo 9000, plus 1) ends the child after that chunk
	 * wherever more follows: its pipe is drained and closed, as at a child's
	 * end, and the rest comes through the next child's pipe.
	 */
	if (size < 1)
		return 0;
	size_t count = (data[0] & 7u) + 1;
	bool single_reads = (data[0] & 8u) != 0;
	bool stamps = (data[0] & 16u) != 0;
	refusals_per_delivery = (data[0] >> 5) & 3;
	bool large = (data[0] & 128u) != 0;
	refusals_left = 0;
	refused = false;
	size_t header = 1 + 2 * count + (large ? 2 : 0);
	if (size < header)
		return 0;
	std::vector<size_t> chunks;
	std::vector<bool> ends_child;
	for (size_t i = 0; i < count; i++) {
		size_t v = two_bytes(data + 1 + 2 * i);
		chunks.push_back(large ? (v + 1) * LARGE_CHUNK_STEP : v % 9000 + 1);
		ends_child.push_back(!large && v >= 0xc000);
	}
	child_ends.clear();
	const char *payload = reinterpret_cast<const char *>(data) + header;
	size_t payload_size = size - header;
	if (large) {
		if (payload_size == 0)
			return 0;
		size_t length = large_length(data + 1 + 2 * count);
		current_input.assign(payload, std::min(payload_size, length));
		while (current_input.size() < length)
			current_input.append(current_input, 0, std::min(current_input.size(), length - current_input.size()));
	} else {
		current_input.assign(payload, payload_size);
	}
	payload = current_input.data();
	payload_size = current_input.size();

	static const int file_fd = memfd_create("relay-fuzzer-output", MFD_CLOEXEC);
	if (file_fd == -1 || ftruncate(file_fd, 0) == -1 || lseek(file_fd, 0, SEEK_SET) == -1)
		fail("output memfd");
	int pipe_fds[2];
	if (pipe2(pipe_fds, O_CLOEXEC) == -1)
		fail("pipe");
	supervisor_state state;
	state.use_syslog = true;
	state.syslog_priority = PRIORITY;
	state.byte_sinks[0].fd = file_fd;
	state.no_close = 0;
	state.streams[0].pipe[0] = pipe_fds[0];
	state.timestamps = stamps;
	/* The top bit of the first chunk size of a stream that is not large: lines' level prefixes (-x). */
	state.level_prefix = !large && (data[1] & 128u) != 0;
	line_level = -1;
	/* As the supervisor tells the relay of each new pipe. */
	size_child_pipe(&state.streams[0]);
	logged_up_to = 0;

	/*
	 * A pipe holds its bytes in pages, and a write that does not fit the
	 * last page's rest starts a new one: how many bytes fit depends on the
	 * writes since the pipe was last empty, each taking at most one page
	 * more than its whole pages. Before a write that might not fit, the pipe
	 * is emptied.
	 */
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	size_t pages = 0;
	size_t at = 0;
	for (size_t turn = 0; at < payload_size; turn++) {
		/* What the pipe holds now: the relay may have widened it. No write may block. */
		int now = pipe_room(pipe_fds[0], 0);
		size_t room = now > 0 ? static_cast<size_t>(now) : PIPE_DEFAULT_ROOM;
		int high_water = large ? now : PIPE_HIGH_WATER;
		size_t len = std::min({chunks[turn % chunks.size()], payload_size - at, room});
		if (unread_bytes(pipe_fds[0]) == 0)
			pages = 0;
		if (pages + len / page + 1 > room / page) {
			relay_until_empty(&state, pipe_fds[0]);
			pages = 0;
		}
		write_all(pipe_fds[1], payload + at, len);
		pages += len / page + 1;
		at += len;
		if (single_reads && unread_bytes(pipe_fds[0]) < high_water) {
			if (!listen_child(&state, &state.streams[0]))
				fail("listen_child stopped while data was waiting");
		} else {
			relay_until_empty(&state, pipe_fds[0]);
		}
		if (state.streams[0].pending >= PIECE_MAX)
			fail("a whole piece left pending between reads");
		if (ends_child[turn % chunks.size()] && at < payload_size) {
			/* The next child, with a pipe of its own; its stream takes up where the last one's ended. */
			child_ends.push_back(at);
			end_child(&state, pipe_fds[1]);
			if (pipe2(pipe_fds, O_CLOEXEC) == -1)
				fail("pipe");
			state.streams[0].pipe[0] = pipe_fds[0];
			size_child_pipe(&state.streams[0]);
			pages = 0;
		}
	}
	end_child(&state, pipe_fds[1]);

	std::string in_file = read_whole_file(file_fd);
	if ((stamps ? without_stamps(in_file) : in_file) != expected_file(stamps))
		fail("the output file differs from the bytes written");
	if (logged_up_to != current_input.size())
		fail("the log messages stop short of the stream's end");
	return 0;
}
