/*
 * The output relay: the child's stream cut into pieces (piece.h). The
 * system log gets one message per piece; the output file and standard output get the bytes in
 * order, all the pieces of one read in a single write; under -d each line
 * there starts with the time its first byte was read.
 */
#include "relay.h"

#include "cold.h"
#include "date.h"
#include "own_lines.h"
#include "sink.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

/*
 * Pages of their own, given back after a burst: an idle supervisor leaves
 * them untouched. Each stream's pending piece waits in its line area; reads
 * land in the read area behind room for it, and with -d the stamped lines
 * are gathered in the stamp area. One stream is read at a time: the two
 * later areas serve them all.
 */
COLD_AREA alignas(4096) constinit char line_areas[STREAMS_MAX][LBUF_SIZE]{};
COLD_AREA alignas(4096) constinit char read_area[LBUF_SIZE + READ_SIZE]{};
COLD_AREA alignas(4096) constinit char stamp_area[STAMP_AREA_SIZE]{};
static_assert(LBUF_SIZE % 4096 == 0, "each stream's line area is a page of its own");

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
constexpr std::size_t SHORT_PART = 8 * CHUNK;
/* A line this long without its end is looked through by memchr. */
constexpr std::size_t LONG_LINE = BLOCK;
static_assert(STAMP_STORED == 2 * CHUNK && STAMP_STORED >= STAMP_LEN && STAMP_STORED - STAMP_LEN < CHUNK);

/* What one read hands over must fit in what the sinks hold while they wait. */
static_assert(LBUF_SIZE + READ_SIZE <= SINK_LOG_BYTES);
static_assert(LBUF_SIZE + READ_SIZE <= SINK_BYTES);
/* With -d too: a read of one-byte lines grows STAMP_LEN + 1 times with its stamps. */
static_assert((LBUF_SIZE + READ_SIZE) * (STAMP_LEN + 1) <= SINK_BYTES);

char *line_area(const supervisor_state *state, const child_stream *stream)
{
	auto index = stream - state->streams;
	assert(index >= 0 && index < STREAMS_MAX);
	return line_areas[index];
}

/* The length of a level prefix (-x) that piece begins with: "<N>", N from 0 to 7; 0 for none. */
std::uint32_t level_prefix_length(const char *piece, std::uint32_t len)
{
	constexpr std::uint32_t PREFIX_LEN = 3;
	if (len < PREFIX_LEN || piece[0] != '<' || piece[1] < '0' || piece[1] > '7' || piece[2] != '>')
		return 0;
	return PREFIX_LEN;
}

/*
 * One piece to the log at its stream's priority or, under -x, at the level
 * its line begins with: the line's later pieces take the level of its first.
 */
void log_piece(supervisor_state *state, child_stream *stream, const char *piece, std::uint32_t len)
{
	if (!state->use_syslog)
		return;
	int priority = stream->priority >= 0 ? stream->priority : state->syslog_priority;
	std::uint32_t prefix = 0;
	if (state->level_prefix) {
		if (stream->log_line_start) {
			prefix = level_prefix_length(piece, len);
			stream->log_line_level = prefix > 0 ? piece[1] - '0' : -1;
		}
		/* Only a whole piece that is no line's end is followed by more of its line. */
		stream->log_line_start = len != PIECE_MAX || piece[len - 1] == '\n';
		if (stream->log_line_level >= 0)
			priority = stream->log_line_level;
	}
	send_to_log(state, piece, len, priority, prefix);
}

/* The system log's share of a run of whole pieces: one message each. */
void log_pieces(supervisor_state *state, child_stream *stream, const char *run, std::size_t len)
{
	while (len > 0) {
		std::size_t bytes_line = whole_piece_length(run, len);
		assert(run[bytes_line - 1] == '\n' || bytes_line == PIECE_MAX);
		log_piece(state, stream, run, static_cast<std::uint32_t>(bytes_line));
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

/* The clock, once per read; the date part is formatted again only in a new second. */
void note_read_time(relay_scratch *relay)
{
	struct timespec now {};
	clock_gettime(CLOCK_REALTIME, &now);
	if (!relay->stamp_dated || now.tv_sec != relay->stamp_second) {
		format_stamp_date(relay->read_stamp, now.tv_sec);
		relay->stamp_second = now.tv_sec;
		relay->stamp_dated = true;
	}
	put_digits(relay->read_stamp + STAMP_DATE_LEN, static_cast<unsigned long>(now.tv_nsec / 1000), 6);
	relay->read_stamp[STAMP_LEN - 2] = 'Z';
	relay->read_stamp[STAMP_LEN - 1] = ' ';
}

/*
 * The stamped lines gathered for one stream: where they go, and the
 * relay's bookkeeping of the area.
 */
struct stamping {
	supervisor_state *state;
	int sink;
};

void flush_stamped(const stamping &to)
{
	relay_scratch *relay = &to.state->relay;
	/* Short lines and stamps are stored as whole chunks, which may reach beyond what is used. */
	relay->stamp_touched = std::max(relay->stamp_touched, relay->stamp_used + CHUNK);
	write_to_sink(to.state, to.sink, stamp_area, relay->stamp_used);
	relay->stamp_used = 0;
}

void gather(const stamping &to, const char *bytes, std::size_t len)
{
	relay_scratch *relay = &to.state->relay;
	while (len > 0) {
		if (relay->stamp_used == sizeof stamp_area)
			flush_stamped(to);
		std::size_t room = std::min(len, sizeof stamp_area - relay->stamp_used);
		std::memcpy(stamp_area + relay->stamp_used, bytes, room);
		relay->stamp_used += room;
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
char *flush_gathered(const stamping &to, const char *at)
{
	to.state->relay.stamp_used = static_cast<std::size_t>(at - stamp_area);
	flush_stamped(to);
	return stamp_area;
}

/* A long part of a line, or one at the run's end: as far as stamp_area has room at a time. */
char *put_long_part(const stamping &to, char *at, const char *from, std::size_t n)
{
	for (;;) {
		std::size_t part = std::min(n, static_cast<std::size_t>(stamp_area + sizeof stamp_area - at));
		std::memcpy(at, from, part);
		at += part;
		from += part;
		n -= part;
		if (n == 0)
			return at;
		at = flush_gathered(to, at);
	}
}

/*
 * One part of a line, [from, to), behind the stamp if the line starts with
 * it; it ends the line when ends_line. A short part is copied in whole
 * chunks where the run has them: up to CHUNK - 1 bytes of stamp_area beyond
 * it change.
 */
[[gnu::always_inline]] inline void put_line_part(const stamping &sink, stamped_out *o, const char *from,
						  const char *to, const char *run_end, bool ends_line)
{
	/* At least a piece fits behind a stamp. */
	if (static_cast<std::size_t>(stamp_area + sizeof stamp_area - o->at) < STAMP_STORED + PIECE_MAX)
		o->at = flush_gathered(sink, o->at);
	if (o->line_start) {
		put_stamp(o->at, o->stamp);
		o->at += STAMP_LEN;
	}
	o->stamp = sink.state->relay.read_stamp;
	o->line_start = ends_line;
	auto n = static_cast<std::size_t>(to - from);
	std::size_t chunked = (n + CHUNK - 1) / CHUNK * CHUNK;
	if (n <= SHORT_PART && static_cast<std::size_t>(run_end - from) >= chunked) {
		for (std::size_t i = 0; i < n; i += CHUNK)
			__builtin_memcpy(o->at + i, from + i, CHUNK);
		o->at += n;
		return;
	}
	o->at = put_long_part(sink, o->at, from, n);
}

/*
 * Under -d: the run's lines, each behind its stamp (the first the pending
 * line's, the others this read's), gathered in stamp_area and written
 * together, in one write while they fit.
 */
void deliver_stamped(supervisor_state *state, child_stream *stream, const char *run, std::size_t len)
{
	const stamping to = {state, stream->sink};
	if (stream->ended_mid_line && stream->at_line_start) {
		/* The last child's unfinished line ends before this child's first stamp. */
		gather(to, "\n", 1);
		stream->ended_mid_line = false;
	}
	static_assert(sizeof stamp_area >= 2 * (STAMP_STORED + PIECE_MAX));
	stamped_out o = {stamp_area + state->relay.stamp_used, stream->at_line_start, stream->line_stamp};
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
			put_line_part(to, &o, line, end, run_end, true);
			line = end;
		}
	}
	if (line < run_end)
		put_line_part(to, &o, line, run_end, run_end, false);
	stream->at_line_start = o.line_start;
	state->relay.stamp_used = static_cast<std::size_t>(o.at - stamp_area);
	flush_stamped(to);
}

/* A run of whole pieces to the stream's file or standard output. */
void deliver_run(supervisor_state *state, child_stream *stream, const char *run, std::size_t len)
{
	if (len == 0)
		return;
	if (state->timestamps) {
		deliver_stamped(state, stream, run, len);
		return;
	}
	write_to_sink(state, stream->sink, run, len);
	stream->at_line_start = run[len - 1] == '\n';
}

/*
 * A read that found the pipe full, or nearly (a pipe may be full with half
 * its room taken, one write to each of its pages), widens it to hold a whole
 * read; once the output rests it is given its first room again. A pipe is
 * widened only while its command writes that much: the pages of the pipes
 * of a user count against a limit of the host, and beyond it every new
 * pipe of that user (in any program) is made smaller than the default.
 */
void widen_full_pipe(child_stream *stream, ssize_t got)
{
	pipe_sizing *sizing = &stream->sizing;
	if (stream->pipe[0] != sizing->fd || sizing->refused || got < sizing->room / 2 ||
	    sizing->room >= static_cast<int>(READ_SIZE))
		return;
	int room = pipe_room(sizing->fd, static_cast<int>(READ_SIZE));
	if (room > sizing->room)
		sizing->room = room;
	else
		sizing->refused = true;
}

/* One read of the stream's pipe and the cutting of what it brought: the read's result, errno kept. */
ssize_t read_and_cut(supervisor_state *state, child_stream *stream)
{
	assert(state != NULL); // NOLINT(modernize-use-nullptr)
	assert(stream->pending < LBUF_SIZE - 1);
	relay_scratch *relay = &state->relay;
	char *line = line_area(state, stream);
	char *fresh = read_area + LBUF_SIZE;
	ssize_t n = read(stream->pipe[0], fresh, READ_SIZE);
	if (n == 0) {
		flush_pending(state, stream);
		return 0;
	}
	if (n < 0) {
		if (errno != EINTR)
			own_line_errno(state, "read");
		return n;
	}
	line[LBUF_SIZE - 1] = '\0';
	relay->read_touched = std::max(relay->read_touched, LBUF_SIZE + static_cast<std::size_t>(n));
	widen_full_pipe(stream, n);
	if (state->timestamps) {
		note_read_time(relay);
		if (stream->pending == 0)
			std::memcpy(stream->line_stamp, relay->read_stamp, STAMP_LEN);
	}

	/* The pending bytes go in front of the fresh ones: the whole pieces of this read are one run. */
	char *held = fresh - stream->pending;
	std::memcpy(held, line, stream->pending);
	std::size_t held_len = stream->pending + static_cast<std::size_t>(n);
	std::size_t run = whole_pieces(held, held_len);
	if (state->use_syslog)
		log_pieces(state, stream, held, run);
	deliver_run(state, stream, held, run);
	stream->pending = static_cast<std::uint32_t>(held_len - run);
	assert(stream->pending < LBUF_SIZE - 1);
	std::memcpy(line, held + run, stream->pending);
	if (state->timestamps && run > 0 && stream->pending > 0)
		std::memcpy(stream->line_stamp, relay->read_stamp, STAMP_LEN);
	return n;
}

} // namespace

bool listen_child(supervisor_state *state, child_stream *stream)
{
	assert(state != NULL); // NOLINT(modernize-use-nullptr)
	assert(stream->pending < LBUF_SIZE - 1);
	/* Nothing more is read while a sink has not taken the last read's output. */
	if (!flush_sinks(state))
		return true;
	ssize_t n = read_and_cut(state, stream);
	return n > 0 || (n == -1 && errno == EINTR);
}

bool listen_child_for(supervisor_state *state, child_stream *stream, std::int64_t announced)
{
	while (announced > 0 && flush_sinks(state)) {
		ssize_t n = read_and_cut(state, stream);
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
bool relay_output(supervisor_state *state, child_stream *stream, std::int64_t announced)
{
	std::int64_t taken = 0;
	while (announced > 0) {
		if (!listen_child_for(state, stream, announced))
			return false;
		/* The rest waits in the pipe, and the child in its write, until the sinks have room. */
		if (!sinks_idle(state))
			return true;
		taken += announced;
		announced = readable_bytes(stream->pipe[0]);
		if (taken >= RELAY_TURN_BYTES)
			return announced > 0;
	}
	return false;
}

/*
 * Without waiting for end of file: a process that the command started may
 * still hold the pipe. Resumed while the sinks make room.
 */
bool drain_pipe(supervisor_state *state, child_stream *stream, std::int64_t *left)
{
	while (*left > 0) {
		if (!flush_sinks(state))
			return false;
		ssize_t n = read_and_cut(state, stream);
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
	flush_pending(state, stream);
	return true;
}

void size_child_pipe(child_stream *stream)
{
	stream->sizing = pipe_sizing{};
	stream->sizing.fd = stream->pipe[0];
	stream->sizing.made_room = stream->sizing.room = pipe_room(stream->pipe[0], 0);
}

bool relay_holds_memory(const supervisor_state *state)
{
	bool wider = false;
	for (int i = 0; i < state->stream_count; i++)
		wider = wider || state->streams[i].sizing.room > state->streams[i].sizing.made_room;
	return state->relay.read_touched > 0 || state->relay.stamp_touched > 0 || wider;
}

void give_back_relay_memory(supervisor_state *state)
{
	assert(sinks_idle(state));
	relay_scratch *relay = &state->relay;
	/* Pending bytes of an unfinished line stay where they are; everything else was delivered. */
	give_back_area(read_area, relay->read_touched);
	give_back_area(stamp_area, relay->stamp_touched);
	relay->read_touched = relay->stamp_touched = 0;
	give_back_sink_areas(state);
	for (int i = 0; i < state->stream_count; i++) {
		child_stream *stream = &state->streams[i];
		if (stream->pending == 0)
			give_back_area(line_areas[i], LBUF_SIZE);
		pipe_sizing *sizing = &stream->sizing;
		if (stream->pipe[0] == sizing->fd && sizing->room > sizing->made_room) {
			int room = pipe_room_give_back(sizing->fd, sizing->made_room);
			if (room > 0)
				sizing->room = room;
		}
		sizing->refused = false;
	}
}

void relay_start_over(child_stream *stream)
{
	stream->pending = 0;
	stream->at_line_start = true;
	stream->ended_mid_line = false;
	stream->log_line_start = true;
}

void flush_pending(supervisor_state *state, child_stream *stream)
{
	if (stream->pending > 0) {
		do_output(state, stream, line_area(state, stream), stream->pending);
		stream->pending = 0;
	}
	/*
	 * An unfinished line ends with its stream, also one whose last piece was
	 * whole (4095 bytes without a newline): the next child's stream starts a line.
	 */
	if (!stream->at_line_start && state->timestamps)
		stream->ended_mid_line = true;
	stream->at_line_start = true;
	stream->log_line_start = true;
}

void do_output(supervisor_state *state, child_stream *stream, const char *piece, std::uint32_t len)
{
	assert(len <= LBUF_SIZE);
	if (len == 0)
		return;
	log_piece(state, stream, piece, len);
	deliver_run(state, stream, piece, len);
}

const char *pending_piece(const supervisor_state *state, const child_stream *stream)
{
	return line_area(state, stream);
}
