/* Turning the calling process into the command, optionally as another user. */
#include "launch.h"

#include "ready.h"

#include <csignal>
#include <cstdlib>
#include <err.h>
#include <pwd.h>
#include <unistd.h>

void switch_user(supervisor_state *state)
{
	const struct passwd *entry = getpwnam(state->user);
	if (entry == nullptr)
		errx(1, "unknown user: %s", state->user);
	if (setusercontext(nullptr, entry, entry->pw_uid, LOGIN_SETALL) != 0)
		errx(1, "failed to set user environment");
	setenv("USER", entry->pw_name, 1);
	setenv("HOME", entry->pw_dir, 1);
	setenv("SHELL", entry->pw_shell[0] != '\0' ? entry->pw_shell : "/bin/sh", 1);
}

void exec_command(supervisor_state *state)
{
	pidfile_write(state->child_pidfile_handle);
	release_caller();
	if (state->user != nullptr)
		switch_user(state);
	signal(SIGHUP, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
	execvp(state->command_argv[0], state->command_argv);
	err(1, "%s", state->command_argv[0]);
}
