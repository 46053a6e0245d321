/* Turning the calling process into the command, or into a health check, optionally as another user. */
#include "launch.h"

#include "listen.h"
#include "ready.h"

#include <csignal>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace {

/*
 * The supervisor's output pipes belong to the user as well, so that the
 * command may open them by name (/dev/stdout, /dev/stderr), as it may a
 * terminal or file it was given. Only those pipes: a caller's descriptor
 * stays whose it is. A process that may not give it away cannot switch
 * to another user either.
 */
void give_output_pipes_to(const supervisor_state *state, const struct passwd *entry)
{
	/* Refused, a pipe still takes the command's writes; only opening it by name fails. */
	for (int i = 0; i < state->stream_count; i++) {
		int end = state->streams[i].pipe[1];
		/* The host's headers ask for fchown's result to be looked at, even where nothing follows from it. */
		if (end >= 0 && fchown(end, entry->pw_uid, static_cast<gid_t>(-1)) == -1)
			continue;
	}
}

/*
 * A child whose supervisor dies (a SIGKILL, the out-of-memory killer) gets
 * its stop signal instead of running on unsupervised beside the next start's
 * copy. Asked for after the user switch, which would clear it; a supervisor
 * that died before it was asked for shows as another parent by now.
 */
void stop_with_supervisor(const supervisor_state *state)
{
	int signo = state->stop_signal;
	if (procctl(P_PID, 0, PROC_PDEATHSIG_CTL, &signo) == -1)
		return;
	/* Its default action ends this process: the command is never started. */
	if (getppid() != state->run.supervisor_pid)
		raise(signo);

}

} // namespace

void switch_user(supervisor_state *state)
{
	const struct passwd *entry = getpwnam(state->user);
	if (entry == nullptr) {
		report_start_failurex(state, "unknown user: %s", state->user);
		exit(1);
	}
	give_output_pipes_to(state, entry);
	if (setusercontext(nullptr, entry, entry->pw_uid, LOGIN_SETALL) != 0) {
		report_start_failurex(state, "failed to set user environment");
		exit(1);
	}
	setenv("USER", entry->pw_name, 1);
	/* Programs ask either name for the user; a caller's LOGNAME left beside USER would contradict it. */
	setenv("LOGNAME", entry->pw_name, 1);
	setenv("HOME", entry->pw_dir, 1);
	setenv("SHELL", entry->pw_shell[0] != '\0' ? entry->pw_shell : "/bin/sh", 1);
}

/* The caller waits for this process to become the command: its exec lets the caller go. */
void exec_command(supervisor_state *state)
{
	/* A command whose pid is not in its pid file would be taken for a stale one. */
	if (pidfile_write(state->child_pidfile_handle) == -1 && start_awaited(state)) {
		report_start_failure(state, "pidfile ``%s''", state->child_pidfile);
		exit(1);
	}
	/* Its own pid, in whichever process becomes the command: socket activation's sockets are its. */
	hand_listen_sockets(state);
	if (state->user != nullptr)
		switch_user(state);
	signal(SIGHUP, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
	/* A stop signal that the caller left ignored would stop nothing: the supervisor's child gets it back. */
	if (state->supervised)
		signal(state->stop_signal, SIG_DFL);
	/* Only now: a stop signal that waits, blocked, must find its default action. */
	(void)unblock_queue_signals();
	if (state->run.supervisor_pid > 0)
		stop_with_supervisor(state);
	report_exec_follows(state);
	execvp(state->command_argv[0], state->command_argv);
	report_start_failure(state, "%s", state->command_argv[0]);
	exit(1);
}

/*
 * The check is run as the command is, by the same exec: as the child's
 * user, with the signals the command gets; it dies with the supervisor
 * rather than run on unwatched.
 */
void exec_health_check(supervisor_state *state)
{
	if (state->user != nullptr)
		switch_user(state);
	signal(SIGHUP, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
	(void)unblock_queue_signals();
	int signo = SIGKILL;
	if (state->run.supervisor_pid > 0 && procctl(P_PID, 0, PROC_PDEATHSIG_CTL, &signo) == 0 &&
	    getppid() != state->run.supervisor_pid)
		_exit(127);
	char shell[] = "/bin/sh";
	char option[] = "-c";
	char *argv[] = {shell, option, const_cast<char *>(state->health_command), nullptr};
	execvp(argv[0], argv);
	report_start_failure(state, "%s", argv[0]);
	_exit(127);
}
