/*
 * The output file: found by its name under the rules for links and for the
 * kinds of file that take appended text, and written without waiting.
 */
#ifndef TOVRIN_OUTPUT_FILE_H
#define TOVRIN_OUTPUT_FILE_H

#include "state.h"

#include <climits>
#include <cstddef>
#include <sys/types.h>

/*
 * Opens the sink's output file for appending, by its name (sink->path),
 * created with mode 0600 if missing; -1 with errno set on failure. A link in
 * the name's last place is followed only when root or this process's user
 * owns it; a name of one of this process's descriptors (/dev/stdout,
 * /dev/fd/N) opens that descriptor's file, a socket by a duplicate: then
 * *shared_socket (if given) is true, as the sink's shared_socket must be
 * once the descriptor is its file.
 */
int open_output_file(const supervisor_state *state, const byte_sink *sink, int extra_flags = 0,
		     bool *shared_socket = nullptr);

/*
 * Where a file that is replaced whole by a rename lies, under the same rule
 * for links: path after the links that root or this process's user owns,
 * one at a time, in buffer if it was a link; a name with nothing behind it
 * yet is its own place. Null with errno set when a link may not be
 * followed, or is one of the host's descriptor links, which name no place.
 */
const char *replaced_file_place(int dir, const char *path, char (&buffer)[PATH_MAX]);

/* Once, before the first write to the sink's file: no write to it waits, and no description the caller shares is changed. */
void prepare_output_file(const byte_sink *sink);

/* Whether a write failed with errno error for lack of space (a full disk, a full quota). */
bool out_of_space(int error);

/*
 * As much of the len bytes as the output file takes now, as write(2)
 * reports it. Under -Z the file is first rotated when the bytes, from a
 * line's start, would take it past the rotation size; then only the lines
 * that fit are written, and the caller comes back with the rest. A write
 * refused for lack of space rotates the file at once and drops the oldest
 * kept files until it goes, unless output is being dropped already.
 */
ssize_t write_output_file(const supervisor_state *state, byte_sink *sink, const char *data, std::size_t len);

/*
 * Under -Z: whether the output file's name is a regular file of its own,
 * no link, and fd that file; with fd -1, before the open, whether the name
 * is no other kind of file. Always true without -Z.
 */
bool rotatable_output_file(const supervisor_state *state, const byte_sink *sink, int fd);

/*
 * Under -Z, when fd failed rotatable_output_file: whether it was a regular
 * file by the name, which another rotator renamed away (or replaced by
 * another regular file) since the open.
 */
bool renamed_since_opened(const supervisor_state *state, int fd);

/*
 * Under -Z, when fd failed rotatable_output_file: whether it was a regular
 * file by the sink's name, which another rotator renamed away (or replaced
 * by another regular file) since the open.
 */
bool renamed_since_opened(const supervisor_state *state, const byte_sink *sink, int fd);

/* fd, just opened, is the output file from now on: under -Z its size so far counts toward the next rotation. */
void output_file_taken(const supervisor_state *state, byte_sink *sink, int fd);

#endif
