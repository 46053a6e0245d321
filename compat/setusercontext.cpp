/*
 * User context for a host without login classes: the identity part of the
 * login settings (groups, then the user id), done completely or not at all.
 */
#include "compat.h"

#include <cerrno>
#include <grp.h>

namespace {

/* Whether every user id of the process is uid already: there is nothing to switch. */
bool already_user(uid_t uid)
{
	uid_t r = 0, e = 0, s = 0;
	return getresuid(&r, &e, &s) == 0 && r == uid && e == uid && s == uid;
}

/*
 * Without privileges the supplementary groups cannot be set, and need not be:
 * a process that is the user already keeps those it has.
 */
bool set_groups(const struct passwd *pwd, uid_t uid)
{
	if (setresgid(pwd->pw_gid, pwd->pw_gid, pwd->pw_gid) == -1)
		return false;
	if (initgroups(pwd->pw_name, pwd->pw_gid) == -1 && !(errno == EPERM && already_user(uid)))
		return false;
	gid_t r = 0, e = 0, s = 0;
	return getresgid(&r, &e, &s) == 0 && r == pwd->pw_gid && e == pwd->pw_gid &&
	       s == pwd->pw_gid;
}

bool set_user(uid_t uid, gid_t gid)
{
	if (setresuid(uid, uid, uid) == -1)
		return false;
	uid_t r = 0, e = 0, s = 0;
	if (getresuid(&r, &e, &s) == -1 || r != uid || e != uid || s != uid)
		return false;
	/* A process that can take root's ids back has not switched. */
	if (uid != 0 && setuid(0) != -1)
		return false;
	if (uid != 0 && gid != 0 && setgid(0) != -1)
		return false;
	return true;
}

} // namespace

int setusercontext(login_cap_t *lc, const struct passwd *pwd, uid_t uid, unsigned int flags)
{
	(void)lc;
	if (pwd == nullptr) {
		errno = EINVAL;
		return -1;
	}
	if ((flags & LOGIN_SETGROUP) != 0 && !set_groups(pwd, uid))
		return -1;
	if ((flags & LOGIN_SETUSER) != 0 && !set_user(uid, pwd->pw_gid))
		return -1;
	return 0;
}
