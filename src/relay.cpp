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
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
/*
 * Under -d the newlines are looked for a block at a time; short parts of
 * lines are copied a chunk at a time, the stamps as two chunks, longer
 * parts by memcpy.
 */
constexpr std::size_t BLOCK = 64;
constexpr std::size_t CHUNK = 16;
constexpr std::size_t STAMP_STORED = 2 * CHUNK;
constexpr std::size_t SHORT_PART = 8 * CHUNK;
/* A line this long without its end is looked through by memchr. */
constexpr std::size_t LONG_LINE = BLOCK;
static_assert(STAMP_STORED >= STAMP_LEN && STAMP_STORED - STAMP_LEN < CHUNK);

/* The time of the latest read, and of the read that brought the pending line's first byte. */
char read_stamp[STAMP_STORED];
char line_stamp[STAMP_STORED];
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
	/* Short lines and stamps are stored as whole chunks, which may reach beyond what is used. */
	stamp_touched = std::max(stamp_touched, stamp_used + CHUNK);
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

#if defined(__SSE2__)
/* The newlines among the 16 bytes at at, one bit each. */
[[gnu::always_inline]] inline std::uint64_t newlines_of_16(const char *at)
{
	__m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
	return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
}
#else
/* The newlines among the 8 bytes at at, one bit each. */
[[gnu::always_inline]] inline std::uint64_t newlines_of_8(const char *at)
{
	constexpr std::uint64_t LOWS = 0x7f7f7f7f7f7f7f7fULL;
	constexpr std::uint64_t NEWLINES = 0x0101010101010101ULL * '\n';
	/* Gathers the low bit of each byte into one byte, the least significant byte's the lowest. */
	constexpr std::uint64_t GATHER = 0x0102040810204080ULL;
	std::uint64_t word;
	__builtin_memcpy(&word, at, sizeof word);
	if constexpr (std::endian::native == std::endian::big)
		word = __builtin_bswap64(word);
	std::uint64_t x = word ^ NEWLINES;
	/* The top bit of exactly the bytes that were newlines. */
	std::uint64_t found = ~(((x & LOWS) + LOWS) | x | LOWS);
	return (found >> 7) * GATHER >> 56;
}
#endif

/*
 * The newlines among the BLOCK bytes at at, one bit each, the first byte's
 * the lowest. The lines' ends are found a block at a time, apart from where
 * each line starts, so that one line's search does not wait for the last.
 * Inlined, as the copy of each line below is, where small code would call.
 */
[[gnu::always_inline]] inline std::uint64_t newline_mask(const char *at)
{
	static_assert(BLOCK == 64);
#if defined(__SSE2__)
	return newlines_of_16(at) | newlines_of_16(at + 16) << 16 | newlines_of_16(at + 32) << 32 |
	       newlines_of_16(at + 48) << 48;
#else
	return newlines_of_8(at) | newlines_of_8(at + 8) << 8 | newlines_of_8(at + 16) << 16 |
	       newlines_of_8(at + 24) << 24 | newlines_of_8(at + 32) << 32 | newlines_of_8(at + 40) << 40 |
	       newlines_of_8(at + 48) << 48 | newlines_of_8(at + 56) << 56;
#endif
}

/* The mask of what is left of a run shorter than a block: the missing bytes are no newlines. */
std::uint64_t tail_newline_mask(const char *at, std::size_t n)
{
	assert(n < BLOCK);
	char block[BLOCK] = {};
	std::memcpy(block, at, n);
	return newline_mask(block);
}

/*
 * The start of the block, from the one at at on, that holds the next newline
 * of the run, or the run's end: a long line's end is found faster by the C
 * library than a block at a time.
 */
std::size_t long_line_end(const char *run, std::size_t at, std::size_t len)
{
	const void *newline = at < len ? std::memchr(run + at, '\n', len - at) : nullptr;
	if (newline == nullptr)
		return std::max(at, len);
	std::size_t to = static_cast<std::size_t>(static_cast<const char *>(newline) - run);
	return at + (to - at) / BLOCK * BLOCK;
}

/* A stamp in two chunks: the bytes stored beyond it are overwritten by its line. */
void put_stamp(char *out, const char *stamp)
{
	static_assert(STAMP_STORED == 2 * CHUNK);
	__builtin_memcpy(out, stamp, STAMP_STORED);
}

/*
 * The lines gathered in stamp_area, each behind its stamp: where the next
 * byte goes, and whether a stamp is due before it. The stamp of the line
 * that was pending goes first, then this read's.
 */
struct stamped_out {
	char *at;
	bool line_start;
	const char *stamp;
};

/* What is gathered up to at is written; the next byte goes to the area's start. */
char *flush_gathered(const char *at, const supervisor_state *state)
{
	stamp_used = static_cast<std::size_t>(at - stamp_area);
	flush_stamped(state);
	return stamp_area;
}

/* A long part of a line, or one at the run's end: as far as stamp_area has room at a time. */
char *put_long_part(char *at, const char *from, std::size_t n, const supervisor_state *state)
{
	for (;;) {
		std::size_t part = std::min(n, static_cast<std::size_t>(stamp_area + sizeof stamp_area - at));
		std::memcpy(at, from, part);
		at += part;
		from += part;
		n -= part;
		if (n == 0)
			return at;
		at = flush_gathered(at, state);
	}
}

/*
 * One part of a line, [from, to), behind the stamp if the line starts with
 * it; it ends the line when ends_line. A short part is copied in whole
 * chunks where the run has them: up to CHUNK - 1 bytes of stamp_area beyond
 * it change.
 */
[[gnu::always_inline]] inline void put_line_part(stamped_out *o, const char *from, const char *to, const char *run_end,
						  bool ends_line, const supervisor_state *state)
{
	/* At least a piece fits behind a stamp. */
	if (static_cast<std::size_t>(stamp_area + sizeof stamp_area - o->at) < STAMP_STORED + PIECE_MAX)
		o->at = flush_gathered(o->at, state);
	if (o->line_start) {
		put_stamp(o->at, o->stamp);
		o->at += STAMP_LEN;
	}
	o->stamp = read_stamp;
	o->line_start = ends_line;
	auto n = static_cast<std::size_t>(to - from);
	std::size_t chunked = (n + CHUNK - 1) / CHUNK * CHUNK;
	if (n <= SHORT_PART && static_cast<std::size_t>(run_end - from) >= chunked) {
		for (std::size_t i = 0; i < n; i += CHUNK)
			__builtin_memcpy(o->at + i, from + i, CHUNK);
		o->at += n;
		return;
	}
	o->at = put_long_part(o->at, from, n, state);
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
	static_assert(sizeof stamp_area >= 2 * (STAMP_STORED + PIECE_MAX));
	stamped_out o = {stamp_area + stamp_used, at_line_start, line_stamp};
	const char *const run_end = run + len;
	const char *line = run;
	for (std::size_t at = 0; at < len; at += BLOCK) {
		const char *block = run + at;
		std::uint64_t mask = len - at >= BLOCK ? newline_mask(block) : tail_newline_mask(block, len - at);
		if (mask == 0 && block - line >= static_cast<std::ptrdiff_t>(LONG_LINE)) {
			at = long_line_end(run, at + BLOCK, len) - BLOCK;
			continue;
		}
		for (; mask != 0; mask &= mask - 1) {
			const char *end = block + static_cast<unsigned>(std::countr_zero(mask)) + 1;
			put_line_part(&o, line, end, run_end, true, state);
			line = end;
		}
	}
	if (line < run_end)
		put_line_part(&o, line, run_end, run_end, false, state);
	at_line_start = o.line_start;
	stamp_used = static_cast<std::size_t>(o.at - stamp_area);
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
