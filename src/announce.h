/* -n's announcement: a newline to a descriptor of whoever runs the program, never waited for. */
#ifndef TOVRIN_ANNOUNCE_H
#define TOVRIN_ANNOUNCE_H

/*
 * -n's newline to fd, written now or never: no announcement waits for a
 * reader that does not read, and a reader that has gone raises no SIGPIPE.
 * False with errno when the newline was not taken.
 */
bool announce_on(int fd);

#endif
