/* The output relay: the child's byte stream cut into pieces and delivered to the sinks. */
#ifndef TOVRIN_RELAY_H
#define TOVRIN_RELAY_H

#include "piece.h"
#include "state.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

/* The line buffer holds the longest pending piece and the zero byte after it. */
constexpr std::uint32_t LBUF_SIZE = PIECE_MAX + 1;

/* Text received and not yet delivered: bytes_read bytes at the start of line_buffer. */
extern char line_buffer[LBUF_SIZE];
extern std::uint32_t bytes_read;

/* What one read asks for: as much as the pipe from the child is made to hold. */
constexpr std::uint32_t READ_SIZE = 256 * 1024;

/*
 * Where reads land, behind room for the pending bytes, which are put in
 * front of the fresh ones so that the whole pieces of a read are one run.
 * With -d the stamped lines are gathered in stamp_area. Both come after the
 * line buffer: an idle supervisor touches neither.
 */
extern char read_area[LBUF_SIZE + READ_SIZE];
extern char stamp_area[2 * READ_SIZE];

/* The next byte for the file or standard output begins a line (under -d, its stamp is due). */
extern bool at_line_start;
/*
 * Under -d: the last stream ended in the middle of a line, which a newline
 * ends in front of the next stream's first stamp, so that every line of the
 * file has its stamp.
 */
extern bool ended_mid_line;

/* One read and its pieces; true while there may be more to read. */
bool listen_child(int read_end, supervisor_state *state);

/* Reads until the announced bytes are taken; false when end of file or an error came first. */
bool listen_child_for(int read_end, std::int64_t announced, supervisor_state *state);

/* What the descriptor holds to be read now; 0 when that cannot be told. */
std::int64_t readable_bytes(int fd);

/*
 * The reading policy of the supervisor's queue. Nothing is read while a
 * sink has not taken what was read before. relay_output serves one
 * readiness report of announced bytes, and what the pipe holds beyond it,
 * for one turn of a bounded size; true when output is left for the next
 * turn, or waits for the sinks. drain_pipe takes the *left bytes the child
 * left when it ended, then the pending partial line; false when it stopped
 * for the sinks and is to be called again.
 */
bool relay_output(supervisor_state *state, std::int64_t announced);
bool drain_pipe(supervisor_state *state, std::int64_t *left);

/* The date part of a stamp, "YYYY-MM-DDThh:mm:ss." (20 bytes, years 0 to 9999), in UTC. */
void format_stamp_date(char *text, time_t seconds);

/*
 * The relay as at start-up: nothing pending, the next byte at a line's
 * start. Pending bytes otherwise outlive a cycle, to lead the next child's
 * first piece; this is for a stream that begins anew.
 */
void relay_start_over();

/* At the end of a stream: delivers the pending bytes as one piece, if there are any. */
void flush_pending(supervisor_state *state);

/* A new output file starts without the newline that an unfinished line of the old one was owed. */
void forget_open_line();

/*
 * The room of the pipe from the child: as the host makes pipes, and wider
 * while the command's output fills it. Told of each new pipe.
 */
void size_child_pipe(int read_end);

/*
 * Memory after a burst. Once the output has rested for RELAY_REST_SECS and
 * the sinks have taken everything, the relay's and the sinks' large areas go
 * back to the kernel, and the pipe gets its first room back (the
 * supervisor's machine keeps the time). relay_holds_memory says whether
 * there is anything to give back.
 */
constexpr time_t RELAY_REST_SECS = 1;
bool relay_holds_memory();
void give_back_relay_memory(const supervisor_state *state);

/* The touched pages of a page-aligned area, from its start, go back to the kernel: they read as zeros again. */
void give_back_area(char *area, std::size_t touched);

/* Delivers one piece of at most LBUF_SIZE bytes to every configured sink. */
void do_output(const char *piece, std::uint32_t len, supervisor_state *state);

#endif
