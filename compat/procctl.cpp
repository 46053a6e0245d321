/* Process reaper control over the host's child-subreaper setting; the parent-death signal over its own setting. */
#include "compat.h"

#include <cerrno>
#include <csignal>
#include <sys/prctl.h>

int procctl(idtype_t idtype, id_t id, int cmd, void *data)
{
	// prctl acts on the calling process alone, so id must be 0 or the caller's own pid; another
	// pid gets EINVAL.
	if (idtype != P_PID || (id != 0 && static_cast<pid_t>(id) != getpid())) {
		errno = EINVAL;
		return -1;
	}
	switch (cmd) {
	case PROC_REAP_ACQUIRE:
		return prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
	case PROC_REAP_RELEASE:
		return prctl(PR_SET_CHILD_SUBREAPER, 0UL, 0UL, 0UL, 0UL);
	case PROC_PDEATHSIG_CTL: {
		// Null data becomes -1 and so fails the range check with EINVAL; 0 passes it and clears
		// the parent-death signal.
		int signo = data != nullptr ? *static_cast<const int *>(data) : -1;
		if (signo < 0 || signo > SIGRTMAX) {
			errno = EINVAL;
			return -1;
		}
		return prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(signo), 0UL, 0UL, 0UL);
	}
	default:
		errno = EINVAL;
		return -1;
	}
}
