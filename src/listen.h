/*
 * Listening sockets for the children: -B's, made before the detach, and
 * those that socket activation passed to this program. Every child gets
 * them as descriptors 3, 4, ... with LISTEN_FDS, LISTEN_PID (its own pid)
 * and LISTEN_FDNAMES; the supervisor holds them for its whole life, so that
 * a client that connects between two children waits in the backlog.
 */
#ifndef TOVRIN_LISTEN_H
#define TOVRIN_LISTEN_H

#include "state.h"


/*
 * At start-up, before any descriptor is opened or closed: the sockets that
 * LISTEN_PID and LISTEN_FDS pass to this very process, and the descriptors
 * -B's sockets will take, which -w fd:N and -n may not name (exits 6).
 */
void take_passed_sockets(supervisor_state *state);

/* The first descriptor past the passed sockets: what -f closes from. */
int first_unpassed_descriptor(const supervisor_state *state);

/* Right after -f's closing: -B's descriptors are held, so that nothing else the program opens lands on them. */
void reserve_listen_descriptors(const supervisor_state *state);

/* Whether a relative unix socket's name must be removed from the start's directory after -c has left it. */
bool listen_names_relative_file(const supervisor_state *state);

/*
 * Before the detach, while the caller waits: -B's sockets made, a unix
 * socket's file given to the command's user. On failure nothing is left:
 * what was made is removed, the pid files too, and the caller exits 7 with
 * "cannot listen on ADDR: reason".
 */
void open_listen_sockets(supervisor_state *state);

/* In the process that becomes the command: the sockets at 3, 4, ... and their variables, LISTEN_PID its own pid. */
void hand_listen_sockets(supervisor_state *state);

/* At the supervisor's end: -B's sockets closed, the unix socket files it made removed. */
void close_listen_sockets(supervisor_state *state);

#endif
