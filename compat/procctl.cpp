/* Process reaper control over the host's child-subreaper setting. */
#include "compat.h"

#include <cerrno>
#include <sys/prctl.h>

int procctl(idtype_t idtype, id_t id, int cmd, void *data)
{
	(void)data;
	// prctl acts on the calling process alone, so a target other than the caller, given as 0 or
	// its own pid, is refused.
	if (idtype != P_PID || (id != 0 && static_cast<pid_t>(id) != getpid())) {
		errno = EINVAL;
		return -1;
	}
	switch (cmd) {
	case PROC_REAP_ACQUIRE:
		return prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
	case PROC_REAP_RELEASE:
		// Orphans already reparented to this process stay its children and still need waiting for.
		return prctl(PR_SET_CHILD_SUBREAPER, 0UL, 0UL, 0UL, 0UL);
	default:
		errno = EINVAL;
		return -1;
	}
}
