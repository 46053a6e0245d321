/*
 * Readiness: how a child tells that it is ready (-w: a newline on a
 * descriptor of its own, or READY=1 to a datagram socket of the
 * supervisor's), and how the program tells whoever runs it (-n, and under
 * -F the service manager's NOTIFY_SOCKET). The machine in src/supervisor.cpp
 * decides what a report means; this file carries the reports.
 */
#ifndef TOVRIN_READINESS_H
#define TOVRIN_READINESS_H

#include "state.h"

/*
 * At start-up, before anything else is opened: under -w fd:N the number N is
 * kept free for the children; -n's descriptor is kept from the commands;
 * under -F the manager's socket is taken out of the environment, which the
 * commands get without it. Exits on failure.
 */
void prepare_readiness(supervisor_state *state);

/*
 * Before a child is forked: where its readiness reports will arrive. Under
 * fd:N a new pipe's read end; under notify the one socket, made at the first
 * call and given again after (state->ready.read). -1 with errno on failure.
 */
int open_ready_channel(supervisor_state *state);

/* In the forked child: descriptor N, or NOTIFY_SOCKET naming the socket, for the command. */
void hand_ready_channel_to_child(supervisor_state *state);

/* In the supervisor, once the child is forked: the child alone holds the pipe's write end. */
void ready_channel_forked(supervisor_state *state);

enum ready_news : int {
	READY_NEWS_NONE,   /* nothing that counts yet */
	READY_NEWS_READY,  /* the child is ready */
	READY_NEWS_CLOSED, /* fd:N: the pipe closed before a newline came */
};

/*
 * Takes every report that waits on the channel (state->ready.read), from
 * the child or a process it started (under -g, also its group) alone; what
 * they say. Any other sender is warned of. *extend_usecs is the last
 * EXTEND_TIMEOUT_USEC among them, or -1. Under notify the watchdog's news
 * is left in state->ready (watchdog_pinged, watchdog_triggered,
 * watchdog_period_asked), a STATUS= in service_status and, under -F, sent
 * on to the manager.
 */
ready_news read_ready_reports(supervisor_state *state, long long *extend_usecs);

/* The first child is ready: under -F, -n's descriptor gets its newline and the manager READY=1. */
void announce_ready(supervisor_state *state);

/* Under -F with the manager's watchdog for the supervisor: how often it is to hear WATCHDOG=1; 0: never. */
long long manager_ping_usecs(const supervisor_state *state);

/* Under -F: the manager hears WATCHDOG=1 from the supervisor; STOPPING=1 once, as it begins to stop. */
void ping_manager(supervisor_state *state);
void announce_stopping(supervisor_state *state);


#endif
