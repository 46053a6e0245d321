/*
 * The sinks: writes that never block. What a sink does not take at once
 * waits here, and the relay reads no more of the child's output until it is
 * gone, so a slow sink slows the child instead of losing its output, and a
 * stuck one never keeps the supervisor from its queue.
 */
#ifndef TOVRIN_SINK_H
#define TOVRIN_SINK_H

#include "state.h"

#include <cstddef>
#include <cstdint>

/*
 * What the sinks hold while they wait: the log the pieces of one read of the
 * relay, the file or standard output its bytes (with their stamps).
 */
constexpr std::size_t SINK_LOG_BYTES = std::size_t{260} * 1024;
/* Room for the stamped bytes of a whole read under -d, one-byte lines included. */
constexpr std::size_t SINK_BYTES = std::size_t{8} * 1024 * 1024;

/*
 * The system log: a connection of our own to the socket at path (the
 * host's log socket), by datagram or, where the socket is a stream one, by
 * stream, made at once and again after each failure, and messages in the
 * host library's format. Closing forgets what waits for it.
 * Messages carry the pid of the process that opened the log, or that
 * prepared the sinks after it.
 */
void open_log(const char *path);
void close_log();

/*
 * Once, before the first child: the output file's description and, if
 * standard output is a sink, a way to write to it without waiting that
 * leaves the caller's open file as it is; standard error that never makes a
 * message wait, the caller's given back to each child; and, where standard
 * output is no sink and the child's streams both go to the pipe, standard
 * output let go of (/dev/null).
 */
void prepare_sinks(const supervisor_state *state);

/*
 * One piece as one log message. The pieces that wait are cut again as the
 * relay cut them (whole pieces, piece.h), but for an
 * unfinished last piece, which comes alone.
 */
void send_to_log(const char *piece, std::uint32_t len, const supervisor_state *state);

/*
 * A message of the supervisor's own at level, under the log's facility and
 * tag; dropped when it cannot go now.
 */
void send_own_to_log(const char *text, int level, const supervisor_state *state);

/* Bytes for the output file, or for standard output when that is the sink. */
void write_to_sinks(const char *run, std::size_t len, const supervisor_state *state);

/* What waits for the log and for the file or standard output. */
extern char sink_log_area[SINK_LOG_BYTES];
extern char sink_byte_area[SINK_BYTES];

/* Once nothing waits: the pages that waiting output touched go back to the kernel. */
void give_back_sink_areas();

/* Writes what waits, as far as the sinks take it now; true when nothing waits. */
bool flush_sinks(const supervisor_state *state);
bool sinks_idle();

/*
 * Has the queue report (once) when a sink that output waits for can take
 * more; sink_writable takes that report. False when the queue refused.
 */
bool watch_sinks(int queue, const supervisor_state *state);
void sink_writable(std::uintptr_t fd);

/* Before the output file's descriptor is closed for a new one; what waits goes to the new one. */
void replacing_output_file(int fd);

/* Gives up what waits; the name of a sink it waited for, for the message. */
const char *drop_waiting_output(const supervisor_state *state);

/* Whether a short message to standard error would be written without waiting (or be dropped, not wait). */
bool stderr_takes_message();

/* In a forked child that becomes the command: the caller's standard error again, as it was passed to us. */
void give_back_caller_stderr();

#endif
