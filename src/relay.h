/* The output relay: each stream of the child's output cut into pieces and delivered to the sinks. */
#ifndef TOVRIN_RELAY_H
#define TOVRIN_RELAY_H

#include "piece.h"
#include "state.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

/* A stream's line area holds the longest pending piece and the zero byte after it. */
constexpr std::uint32_t LBUF_SIZE = PIECE_MAX + 1;

/* What one read asks for: as much as the pipe from the child is made to hold. */
constexpr std::uint32_t READ_SIZE = 256 * 1024;

/* Under -d the stamped lines of a read are gathered in an area of this size, and written together. */
constexpr std::size_t STAMP_AREA_SIZE = std::size_t{2} * READ_SIZE;

/* One read of the stream's pipe and its pieces; true while there may be more to read. */
bool listen_child(supervisor_state *state, child_stream *stream);

/* Reads until the announced bytes are taken; false when end of file or an error came first. */
bool listen_child_for(supervisor_state *state, child_stream *stream, std::int64_t announced);

/* What the descriptor holds to be read now; 0 when that cannot be told. */
std::int64_t readable_bytes(int fd);

/*
 * The reading policy of the supervisor's queue. Nothing is read while a
 * sink has not taken what was read before. relay_output serves one
 * readiness report of announced bytes on the stream, and what its pipe
 * holds beyond it, for one turn of a bounded size; true when output is left
 * for the next turn, or waits for the sinks. drain_pipe takes the *left
 * bytes the child left when it ended, then the pending partial line; false
 * when it stopped for the sinks and is to be called again.
 */
bool relay_output(supervisor_state *state, child_stream *stream, std::int64_t announced);
bool drain_pipe(supervisor_state *state, child_stream *stream, std::int64_t *left);

/*
 * The stream as at start-up: nothing pending, the next byte at a line's
 * start. Pending bytes otherwise outlive a child, to lead the next child's
 * first piece; this is for a stream that begins anew.
 */
void relay_start_over(child_stream *stream);

/* At the end of a stream: delivers the pending bytes as one piece, if there are any. */
void flush_pending(supervisor_state *state, child_stream *stream);

/*
 * The room of the stream's pipe: as the host makes pipes, and wider while
 * the command's output fills it. Told of each new pipe.
 */
void size_child_pipe(child_stream *stream);

/*
 * Memory after a burst. Once the output has rested for RELAY_REST_SECS and
 * the sinks have taken everything, the relay's and the sinks' large areas go
 * back to the kernel, and the pipes get their first room back (the
 * supervisor's machine keeps the time). relay_holds_memory says whether
 * there is anything to give back.
 */
constexpr time_t RELAY_REST_SECS = 1;
bool relay_holds_memory(const supervisor_state *state);
void give_back_relay_memory(supervisor_state *state);

/* Delivers one piece of at most LBUF_SIZE bytes of the stream to every sink it goes to. */
void do_output(supervisor_state *state, child_stream *stream, const char *piece, std::uint32_t len);

/* The stream's pending bytes (stream->pending of them). */
const char *pending_piece(const supervisor_state *state, const child_stream *stream);

#endif
