/*
 * The output relay: the child's stream cut into pieces (piece.h). The
 * system log gets one message per piece; the output file and standard output get the bytes in
 * order, all the pieces of one read in a single write; under -d each line
 * there starts with the time its first byte was read.
 */
#include "relay.h"

#include "cold.h"
#include "sink.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <err.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

/* Pages of their own, given back after a burst: an idle supervisor leaves them untouched. */
COLD_AREA alignas(4096) char line_buffer[LBUF_SIZE];
COLD_AREA alignas(4096) char read_area[LBUF_SIZE + READ_SIZE];
COLD_AREA alignas(4096) char stamp_area[2 * READ_SIZE];
std::uint32_t bytes_read = 0;
bool at_line_start = true;
bool ended_mid_line = false;

namespace {

/*
 * The pipe from the child, as this relay sizes it: its room as made, its room
 * now, and whether the host refused it more since the last rest.
 */
struct pipe_sizing {
	int fd = -1;
	int made_room = 0;
	int room = 0;
	bool refused = false;
};
pipe_sizing child_pipe;

/* How far reads and stamps have come into their areas since these were last given back. */
std::size_t read_touched = 0;
std::size_t stamp_touched = 0;

/* What one turn of the relay takes before the queue is looked at again. */
constexpr std::int64_t RELAY_TURN_BYTES = std::int64_t{64} * 1024;

/* "2026-12-18T17:39:44.705123Z ": the date part runs through the dot. */
constexpr std::size_t STAMP_LEN = 28;
constexpr std::size_t STAMP_DATE_LEN = 20;
/* The stamped lines are copied a word at a time. */
constexpr std::size_t WORD = sizeof(std::uint64_t);

/* The time of the latest read, and of the read that brought the pending line's first byte. */
char read_stamp[STAMP_LEN];
char line_stamp[STAMP_LEN];
/* The second that read_stamp's date part shows. */
time_t stamp_second = 0;
bool stamp_dated = false;
/* How much of stamp_area is filled. */
std::size_t stamp_used = 0;

/* What one read hands over must fit in what the sinks hold while they wait. */
static_assert(LBUF_SIZE + READ_SIZE <= SINK_LOG_BYTES);
static_assert(LBUF_SIZE + READ_SIZE <= SINK_BYTES);
/* With -d too: a read of one-byte lines grows STAMP_LEN + 1 times with its stamps. */
static_assert((LBUF_SIZE + READ_SIZE) * (STAMP_LEN + 1) <= SINK_BYTES);

void log_piece(const char *piece, std::uint32_t len, const supervisor_state *state)
{
	if (state->use_syslog)
		send_to_log(piece, len, state);
}

/* The system log's share of a run of whole pieces: one message each. */
void log_pieces(const char *run, std::size_t len, const supervisor_state *state)
{
	while (len > 0) {
		std::size_t bytes_line = whole_piece_length(run, len);
		assert(run[bytes_line - 1] == '\n' || bytes_line == PIECE_MAX);
		log_piece(run, static_cast<std::uint32_t>(bytes_line), state);
		run += bytes_line;
		len -= bytes_line;
	}
}

/* How much of held bytes that start a piece makes whole pieces; the rest is one unfinished piece. */
std::size_t whole_pieces(const char *held, std::size_t len)
{
	const void *newline = memrchr(held, '\n', len);
	std::size_t after = newline != nullptr ? len - static_cast<std::size_t>(static_cast<const char *>(newline) - held) - 1 : len;
	return len - after % PIECE_MAX;
}

void put_digits(char *at, unsigned long value, int width)
{
	for (int i = width - 1; i >= 0; i--) {
		at[i] = static_cast<char>('0' + value % 10);
		value /= 10;
	}
}

/* The clock, once per read; the date part is formatted again only in a new second. */
void note_read_time()
{
	struct timespec now {};
	clock_gettime(CLOCK_REALTIME, &now);
	if (!stamp_dated || now.tv_sec != stamp_second) {
		format_stamp_date(read_stamp, now.tv_sec);
		stamp_second = now.tv_sec;
		stamp_dated = true;
	}
	put_digits(read_stamp + STAMP_DATE_LEN, static_cast<unsigned long>(now.tv_nsec / 1000), 6);
	read_stamp[STAMP_LEN - 2] = 'Z';
	read_stamp[STAMP_LEN - 1] = ' ';
}

void flush_stamped(const supervisor_state *state)
{
	/* copy_line may have stored a word's bytes beyond what is used. */
	stamp_touched = std::max(stamp_touched, stamp_used + WORD);
	write_to_sinks(stamp_area, stamp_used, state);
	stamp_used = 0;
}

void gather(const char *bytes, std::size_t len, const supervisor_state *state)
{
	while (len > 0) {
		if (stamp_used == sizeof stamp_area)
			flush_stamped(state);
		std::size_t room = std::min(len, sizeof stamp_area - stamp_used);
		std::memcpy(stamp_area + stamp_used, bytes, room);
		stamp_used += room;
		bytes += room;
		len -= room;
	}
}

/* The index of the first byte of a word (in memory order) whose top bit is set in flags. */
unsigned first_flagged_byte(std::uint64_t flags)
{
	if constexpr (std::endian::native == std::endian::little)
		return static_cast<unsigned>(std::countr_zero(flags)) / 8;
	else
		return static_cast<unsigned>(std::countl_zero(flags)) / 8;
}

/*
 * Copies from in to out up to and including the first newline of the n bytes
 * at in, or all n; returns how many. A word at a time, for the short lines
 * that the stamps make numerous. The word that holds the newline is stored
 * whole: up to WORD - 1 bytes of out beyond the count (within n) change.
 */
std::size_t copy_line(char *out, const char *in, std::size_t n)
{
	constexpr std::uint64_t ONES = 0x0101010101010101ULL;
	constexpr std::uint64_t NEWLINES = ONES * '\n';
	constexpr std::uint64_t TOPS = ONES * 0x80;
	std::size_t i = 0;
	for (; i + WORD <= n; i += WORD) {
		std::uint64_t word;
		__builtin_memcpy(&word, in + i, WORD);
		__builtin_memcpy(out + i, &word, WORD);
		std::uint64_t x = word ^ NEWLINES;
		std::uint64_t newline = (x - ONES) & ~x & TOPS;
		if (newline != 0)
			return i + first_flagged_byte(newline) + 1;
	}
	for (; i < n; i++) {
		out[i] = in[i];
		if (in[i] == '\n')
			return i + 1;
	}
	return n;
}

void put_stamp(char *out, const char *stamp)
{
	static_assert(STAMP_LEN == 3 * WORD + 4);
	__builtin_memcpy(out, stamp, WORD);
	__builtin_memcpy(out + WORD, stamp + WORD, WORD);
	__builtin_memcpy(out + 2 * WORD, stamp + 2 * WORD, WORD);
	__builtin_memcpy(out + 3 * WORD, stamp + 3 * WORD, 4);
}

/*
 * Under -d: the run's lines, each behind its stamp (the first the pending
 * line's, the others this read's), gathered in stamp_area and written
 * together, in one write while they fit.
 */
void deliver_stamped(const char *run, std::size_t len, const supervisor_state *state)
{
	if (ended_mid_line && at_line_start) {
		/* The last stream's unfinished line ends before this stream's first stamp. */
		gather("\n", 1, state);
		ended_mid_line = false;
	}
	/* At least a piece fits behind a stamp. */
	constexpr std::size_t ROOM = STAMP_LEN + PIECE_MAX;
	static_assert(sizeof stamp_area >= 2 * ROOM);
	const char *stamp = line_stamp;
	while (len > 0) {
		if (sizeof stamp_area - stamp_used < ROOM)
			flush_stamped(state);
		char *out = stamp_area + stamp_used;
		if (at_line_start) {
			put_stamp(out, stamp);
			out += STAMP_LEN;
		}
		std::size_t span = std::min(len, sizeof stamp_area - static_cast<std::size_t>(out - stamp_area));
		std::size_t copied = copy_line(out, run, span);
		at_line_start = out[copied - 1] == '\n';
		stamp_used = static_cast<std::size_t>(out - stamp_area) + copied;
		run += copied;
		len -= copied;
		stamp = read_stamp;
	}
	flush_stamped(state);
}

/* A run of whole pieces to the file or standard output. */
void deliver_run(const char *run, std::size_t len, const supervisor_state *state)
{
	if (len == 0)
		return;
	if (state->timestamps) {
		deliver_stamped(run, len, state);
		return;
	}
	write_to_sinks(run, len, state);
	at_line_start = run[len - 1] == '\n';
}

/*
 * A read that found the pipe full, or nearly (a pipe may be full with half
 * its room taken, one write to each of its pages), widens it to hold a whole
 * read; once the output rests it is given its first room again. A pipe is
 * widened only while its command writes that much: the pages of the pipes
 * of a user count against a limit of the host, and beyond it every new
 * pipe of that user (in any program) is made smaller than the default.
 */
void widen_full_pipe(int read_end, ssize_t got)
{
	if (read_end != child_pipe.fd || child_pipe.refused || got < child_pipe.room / 2 ||
	    child_pipe.room >= static_cast<int>(READ_SIZE))
		return;
	int room = pipe_room(read_end, static_cast<int>(READ_SIZE));
	if (room > child_pipe.room)
		child_pipe.room = room;
	else
		child_pipe.refused = true;
}

/* One read and the cutting of what it brought: the read's result, errno kept. */
ssize_t read_and_cut(int read_end, supervisor_state *state)
{
	assert(state != NULL); // NOLINT(modernize-use-nullptr)
	assert(bytes_read < LBUF_SIZE - 1);
	char *fresh = read_area + LBUF_SIZE;
	ssize_t n = read(read_end, fresh, READ_SIZE);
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
	line_buffer[LBUF_SIZE - 1] = '\0';
	read_touched = std::max(read_touched, LBUF_SIZE + static_cast<std::size_t>(n));
	widen_full_pipe(read_end, n);
	if (state->timestamps) {
		note_read_time();
		if (bytes_read == 0)
			std::memcpy(line_stamp, read_stamp, STAMP_LEN);
	}

	/* The pending bytes go in front of the fresh ones: the whole pieces of this read are one run. */
	char *held = fresh - bytes_read;
	std::memcpy(held, line_buffer, bytes_read);
	std::size_t held_len = bytes_read + static_cast<std::size_t>(n);
	std::size_t run = whole_pieces(held, held_len);
	if (state->use_syslog)
		log_pieces(held, run, state);
	deliver_run(held, run, state);
	bytes_read = static_cast<std::uint32_t>(held_len - run);
	assert(bytes_read < LBUF_SIZE - 1);
	std::memcpy(line_buffer, held + run, bytes_read);
	if (state->timestamps && run > 0 && bytes_read > 0)
		std::memcpy(line_stamp, read_stamp, STAMP_LEN);
	return n;
}

} // namespace

/* Days to a civil date in the proleptic Gregorian calendar, without the C library's time zone code. */
void format_stamp_date(char *text, time_t seconds)
{
	long long days = seconds / 86400;
	long long in_day = seconds % 86400;
	if (in_day < 0) {
		in_day += 86400;
		days--;
	}
	long long z = days + 719468;
	long long era = (z >= 0 ? z : z - 146096) / 146097;
	long long day_of_era = z - era * 146097;
	long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
	long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
	long long month_index = (5 * day_of_year + 2) / 153;
	long long day = day_of_year - (153 * month_index + 2) / 5 + 1;
	long long month = month_index < 10 ? month_index + 3 : month_index - 9;
	long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
	put_digits(text, static_cast<unsigned long>(std::clamp(year, 0LL, 9999LL)), 4);
	text[4] = '-';
	put_digits(text + 5, static_cast<unsigned long>(month), 2);
	text[7] = '-';
	put_digits(text + 8, static_cast<unsigned long>(day), 2);
	text[10] = 'T';
	put_digits(text + 11, static_cast<unsigned long>(in_day / 3600), 2);
	text[13] = ':';
	put_digits(text + 14, static_cast<unsigned long>(in_day / 60 % 60), 2);
	text[16] = ':';
	put_digits(text + 17, static_cast<unsigned long>(in_day % 60), 2);
	text[19] = '.';
}

bool listen_child(int read_end, supervisor_state *state)
{
	assert(state != NULL); // NOLINT(modernize-use-nullptr)
	assert(bytes_read < LBUF_SIZE - 1);
	/* Nothing more is read while a sink has not taken the last read's output. */
	if (!flush_sinks(state))
		return true;
	ssize_t n = read_and_cut(read_end, state);
	return n > 0 || (n == -1 && errno == EINTR);
}

bool listen_child_for(int read_end, std::int64_t announced, supervisor_state *state)
{
	while (announced > 0 && flush_sinks(state)) {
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
		/* The rest waits in the pipe, and the child in its write, until the sinks have room. */
		if (!sinks_idle())
			return true;
		taken += announced;
		announced = readable_bytes(state->output_pipe[0]);
		if (taken >= RELAY_TURN_BYTES)
			return announced > 0;
	}
	return false;
}

/*
 * Without waiting for end of file: a process that the command started may
 * still hold the pipe. Resumed while the sinks make room.
 */
bool drain_pipe(supervisor_state *state, std::int64_t *left)
{
	while (*left > 0) {
		if (!flush_sinks(state))
			return false;
		ssize_t n = read_and_cut(state->output_pipe[0], state);
		if (n > 0) {
			*left -= n;
		} else if (n == 0 || errno != EINTR) {
			/* End of file delivered the pending bytes; after an error they stay. */
			*left = 0;
			return true;
		}
	}
	if (!flush_sinks(state))
		return false;
	flush_pending(state);
	return true;
}

void size_child_pipe(int read_end)
{
	child_pipe = pipe_sizing{};
	child_pipe.fd = read_end;
	child_pipe.made_room = child_pipe.room = pipe_room(read_end, 0);
}

void give_back_area(char *area, std::size_t touched)
{
	constexpr std::size_t PAGE = 4096;
	if (touched > 0)
		(void)madvise(area, (touched + PAGE - 1) / PAGE * PAGE, MADV_DONTNEED);
}

bool relay_holds_memory()
{
	return read_touched > 0 || stamp_touched > 0 || child_pipe.room > child_pipe.made_room;
}

void give_back_relay_memory(const supervisor_state *state)
{
	assert(sinks_idle());
	/* Pending bytes of an unfinished line stay where they are; everything else was delivered. */
	give_back_area(read_area, read_touched);
	give_back_area(stamp_area, stamp_touched);
	if (bytes_read == 0)
		give_back_area(line_buffer, LBUF_SIZE);
	read_touched = stamp_touched = 0;
	give_back_sink_areas();
	if (state->output_pipe[0] == child_pipe.fd && child_pipe.room > child_pipe.made_room) {
		int room = pipe_room_give_back(child_pipe.fd, child_pipe.made_room);
		if (room > 0)
			child_pipe.room = room;
	}
	child_pipe.refused = false;
}

void relay_start_over()
{
	bytes_read = 0;
	at_line_start = true;
	ended_mid_line = false;
}

void flush_pending(supervisor_state *state)
{
	if (bytes_read > 0) {
		do_output(line_buffer, bytes_read, state);
		bytes_read = 0;
	}
	/*
	 * An unfinished line ends with its stream, also one whose last piece was
	 * whole (4095 bytes without a newline): the next stream starts a line.
	 */
	if (!at_line_start && state->timestamps)
		ended_mid_line = true;
	at_line_start = true;
}

void forget_open_line()
{
	ended_mid_line = false;
}

void do_output(const char *piece, std::uint32_t len, supervisor_state *state)
{
	assert(len <= LBUF_SIZE);
	if (len == 0)
		return;
	log_piece(piece, len, state);
	deliver_run(piece, len, state);
}
