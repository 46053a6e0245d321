/* The output relay: the child's byte stream cut into pieces and delivered to the sinks. */
#ifndef TOVRIN_RELAY_H
#define TOVRIN_RELAY_H

#include "state.h"

#include <cstdint>

constexpr std::uint32_t LBUF_SIZE = 4096;

/* Text received and not yet delivered: bytes_read bytes at the start of line_buffer. */
extern char line_buffer[LBUF_SIZE];
extern std::uint32_t bytes_read;

/* One read and its pieces; true while there may be more to read. */
bool listen_child(int read_end, supervisor_state *state);

/* Reads until the announced bytes are taken; false when end of file or an error came first. */
bool listen_child_for(int read_end, std::int64_t announced, supervisor_state *state);

/* What the descriptor holds to be read now; 0 when that cannot be told. */
std::int64_t readable_bytes(int fd);

/*
 * The reading policy of the supervisor's queue. relay_output serves one
 * readiness report of announced bytes, and what the pipe holds beyond it,
 * for one turn of a bounded size; true when output is left for the next
 * turn. drain_pipe takes what the child left when it ended, then the
 * pending partial line.
 */
bool relay_output(supervisor_state *state, std::int64_t announced);
void drain_pipe(supervisor_state *state);

/* Delivers the pending bytes as one piece, if there are any. */
void flush_pending(supervisor_state *state);

/* Delivers one piece of at most LBUF_SIZE bytes to every configured sink. */
void do_output(const char *piece, std::uint32_t len, supervisor_state *state);

/* Opens the output file for appending, by the name it had at start-up; -1 on failure. */
int open_output_file(const supervisor_state *state);

#endif
