/* The one record of settings and resources of a tovrin process, and its run states. */
#ifndef TOVRIN_STATE_H
#define TOVRIN_STATE_H

#include "compat.h"

#include <syslog.h>
#include <sys/types.h>

enum run_state_value : int {
	RUN_EXEC = 0,     /* no supervisor: become the command after detaching */
	RUN_WATCH = 1,    /* a supervisor is wanted; during a cycle the child is watched */
	RUN_STOPPING = 2, /* SIGTERM received: the child was told to stop, no restart */
	RUN_ENDED = 3,    /* no child: the cycle ends */
};

/*
 * Strings are borrowed from the argument vector or are constant text;
 * descriptor fields hold an open descriptor or -1.
 */
struct supervisor_state {
	int output_pipe[2] = {-1, -1};
	char **command_argv = nullptr;
	const char *child_pidfile = nullptr;
	const char *supervisor_pidfile = nullptr;
	const char *output_file = nullptr;
	const char *syslog_tag = "tovrin";
	const char *title = nullptr;
	const char *user = nullptr;
	struct pidfh *supervisor_pidfile_handle = nullptr;
	struct pidfh *child_pidfile_handle = nullptr;
	int run_state = RUN_EXEC;
	pid_t child_pid = 0;
	int no_chdir = 1;
	int restart_delay_secs = 1;
	int output_mask = 3;
	int syslog_priority = LOG_NOTICE;
	int syslog_facility = LOG_DAEMON;
	int no_close = 1;
	int output_file_fd = -1;
	bool restart = false;
	bool use_syslog = false;
	bool reopen_on_sighup = false;
	/* The directory a relative output file is named in, once -c may leave it. */
	int start_dir_fd = -1;
	/* After the child was sent its stop signal, SIGKILL follows in this many seconds; 0: never. */
	int kill_timeout_secs = 0;
	/* The command leads a process group of its own, and every signal for it goes to the group. */
	bool process_group = false;
	/* Under restart: the pause doubles up to this many seconds while children fail early; 0: fixed. */
	int restart_backoff_max_secs = 0;
	/* The supervisor ends with last_child_status instead of 1. */
	bool exit_with_child_status = false;
	/* n for the last child's exit with status n, 128 + s for its death by signal s; 1 until one ended. */
	int last_child_status = 1;
	/* -d: each line to the file or standard output starts with the time it was read. */
	bool timestamps = false;
};

#endif
