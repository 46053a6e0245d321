/*
 * The sinks: writes that never block. What a sink does not take at once
 * waits here, and the relay reads no more of the child's output until it is
 * gone, so a slow sink slows the child instead of losing its output, and a
 * stuck one never keeps the supervisor from its queue. The sinks are the
 * system log (state->log) and the sinks of bytes (state->byte_sinks): an
 * output file each, or standard output.
 */
#ifndef TOVRIN_SINK_H
#define TOVRIN_SINK_H

#include "state.h"

#include <cstddef>
#include <cstdint>

/*
 * What the sinks hold while they wait: the log the pieces of one read of the
 * relay, a file or standard output its bytes (with their stamps).
 */
constexpr std::size_t SINK_LOG_BYTES = std::size_t{260} * 1024;
/* Room for the stamped bytes of a whole read under -d, one-byte lines included. */
constexpr std::size_t SINK_BYTES = std::size_t{8} * 1024 * 1024;

/* The number that names the log among the sinks; byte sinks are named by their index. */
constexpr int LOG_SINK = BYTE_SINKS_MAX;

/*
 * The system log: a connection of our own to the socket at path (the
 * host's log socket; kept as given, so it must last as long as the log), by
 * datagram or, where the socket is a stream one, by
 * stream, made at once and again after each failure, and messages in the
 * host library's format. Closing forgets what waits for it.
 * Messages carry the pid of the process that opened the log, or that
 * prepared the sinks after it.
 */
void open_log(supervisor_state *state, const char *path);
void close_log(supervisor_state *state);

/*
 * Once, before the first child: each output file's description and, if
 * standard output is a sink, a way to write to it without waiting that
 * leaves the caller's open file as it is; standard error that never makes a
 * line wait, the caller's given back to each child; and, where standard
 * output is no sink and the child's standard output goes to a pipe (no
 * child inherits it), standard output let go of (/dev/null).
 */
void prepare_sinks(supervisor_state *state);

/*
 * One piece as one log message at priority, without its first prefix bytes
 * (a level prefix under -x). The pieces that wait are cut again as the
 * relay cut them (whole pieces, piece.h), but for an unfinished last piece,
 * which comes alone; they wait with their priorities.
 */
void send_to_log(supervisor_state *state, const char *piece, std::uint32_t len, int priority,
		 std::uint32_t prefix = 0);

/*
 * A message of the supervisor's own at level, under the log's facility and
 * tag; dropped when it cannot go now.
 */
void send_own_to_log(supervisor_state *state, const char *text, int level);

/* Bytes for the byte sink numbered sink (nowhere for -1). */
void write_to_sink(supervisor_state *state, int sink, const char *run, std::size_t len);

/* Once nothing waits: the pages that waiting output touched go back to the kernel. */
void give_back_sink_areas(supervisor_state *state);

/* Writes what waits, as far as the sinks take it now; true when nothing waits. */
bool flush_sinks(supervisor_state *state);
bool sinks_idle(const supervisor_state *state);

/*
 * Has the run's queue report (once) when a sink that output waits for can
 * take more; sink_watching names the sink that such a report on fd is for
 * (-1 for none), and sink_writable takes the report. False when the queue
 * refused.
 */
bool watch_sinks(supervisor_state *state);
int sink_watching(const supervisor_state *state, int fd);
void sink_writable(supervisor_state *state, int sink);

/* Before an output file's descriptor is closed for a new one: its watch goes. */
void replacing_output_file(byte_sink *sink);

/*
 * -H: fd, the output file opened again by its name, takes the sink's old
 * file's place: at once where the old file is at a line's start and nothing
 * waits for it, otherwise once the line in progress has ended in the old
 * file and what waits for it is written, so that a line never begins in
 * one file and ends in another.
 */
void replace_output_file(supervisor_state *state, byte_sink *sink, int fd, bool shared_socket);

/*
 * -v: the hook of the supervisor's own lines. Each line goes whole into the
 * output file (-O's, else -o's or standard output where that is the sink),
 * behind -d's stamp; while the child's line in progress there has not
 * ended, the line waits for its end (or for the child's end, which ends
 * that line first: end_held_own_lines, once the child's pipes are closed).
 */
void copy_own_line_to_output(supervisor_state *state, const char *line, std::size_t len);
void end_held_own_lines(supervisor_state *state);

/* Gives up what waits; the name of a sink it waited for, for the message. */
const char *drop_waiting_output(supervisor_state *state);

#endif
