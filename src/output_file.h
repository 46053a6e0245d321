/*
 * The output file: found by its name under the rules for links and for the
 * kinds of file that take appended text, and written without waiting.
 */
#ifndef TOVRIN_OUTPUT_FILE_H
#define TOVRIN_OUTPUT_FILE_H

#include "state.h"

#include <cstddef>
#include <sys/types.h>

/*
 * Opens the output file for appending, by the name it had at start-up,
 * created with mode 0600 if missing; -1 with errno set on failure. A link in
 * the name's last place is followed only when root or this process's user
 * owns it; a name of one of this process's descriptors (/dev/stdout,
 * /dev/fd/N) opens that descriptor's file, a socket by a duplicate.
 */
int open_output_file(const supervisor_state *state, int extra_flags = 0);

/* Once, before the first write to fd: no write to it waits, and no description the caller shares is changed. */
void prepare_output_file(int fd);

/* As much of the len bytes as the output file at fd takes now, as write(2) reports it. */
ssize_t write_output_file(int fd, const char *data, std::size_t len);

#endif
