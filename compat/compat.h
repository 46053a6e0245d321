/*
 * The host layer: the one header the program includes for the host
 * facilities it uses. Where the build found a facility missing, this header
 * declares the stand-in that a source of its own in this directory provides.
 */
#ifndef TOVRIN_COMPAT_H
#define TOVRIN_COMPAT_H

#include <sys/types.h>
#include <sys/mman.h>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <pwd.h>
#include <unistd.h>

#include "compat_config.h"

/*
 * The memory advice's stand-in replaces the host call by a macro: this
 * header comes before any other in a file of the program, and brings in the
 * system headers that declare the calls first.
 */

/* Opening a directory only to name files in it (a flag alone: no source file). */
#include <fcntl.h>
#ifndef O_SEARCH
#define O_SEARCH O_PATH
#endif

/* Login-class user context. */
#ifdef HAVE_SETUSERCONTEXT
#include <login_cap.h>
#else
/*
 * compat/setusercontext.cpp. This host has no login classes: only the
 * identity settings take effect.
 */
#define LOGIN_SETGROUP 0x0001u
#define LOGIN_SETLOGIN 0x0002u
#define LOGIN_SETPATH 0x0004u
#define LOGIN_SETPRIORITY 0x0008u
#define LOGIN_SETRESOURCES 0x0010u
#define LOGIN_SETUMASK 0x0020u
#define LOGIN_SETUSER 0x0040u
#define LOGIN_SETENV 0x0080u
#define LOGIN_SETMAC 0x0100u
#define LOGIN_SETCPUMASK 0x0200u
#define LOGIN_SETLOGINCLASS 0x0400u
#define LOGIN_SETALL 0x07ffu
typedef struct login_cap login_cap_t;
/* Returns 0 once the process is the user for good, -1 otherwise. */
int setusercontext(login_cap_t *lc, const struct passwd *pwd, uid_t uid, unsigned int flags);
#endif

/* Locked pid files. */
#ifdef HAVE_PIDFILE
#include <libutil.h>
#else
/* compat/pidfile.cpp. */
struct pidfh;
/* Opens and locks the file; on EEXIST *pidptr holds the pid of the live holder. */
struct pidfh *pidfile_open(const char *path, mode_t mode, pid_t *pidptr);
int pidfile_write(struct pidfh *pfh);
int pidfile_remove(struct pidfh *pfh);
/* The locked file's descriptor; -1 with EINVAL for no file. */
int pidfile_fileno(const struct pidfh *pfh);
#endif

/* Kernel event queues. */
#ifdef HAVE_KQUEUEX
#include <sys/event.h>
/* The host's queues leave the signal mask as it was. */
inline int unblock_queue_signals()
{
	return 0;
}
#else
/* compat/kqueue.cpp, over epoll and a signal descriptor. */
struct kevent {
	uintptr_t ident;     /* descriptor or signal number */
	short filter;
	unsigned short flags;
	unsigned int fflags;
	int64_t data;        /* bytes readable (0 for writability); signal count; error number with EV_ERROR */
	void *udata;
};
#define EVFILT_READ ((short)-1)
#define EVFILT_WRITE ((short)-2)
#define EVFILT_SIGNAL ((short)-6)
#define EV_ADD 0x0001
#define EV_DELETE 0x0002
#define EV_ONESHOT 0x0010
#define EV_CLEAR 0x0020
#define EV_EOF 0x8000
#define EV_ERROR 0x4000
#define KQUEUE_CLOEXEC 0x0001u
/*
 * Descriptors are watched for reading and for writing, each report at most
 * once with EV_ONESHOT. A descriptor is to be deleted from a queue before it
 * is closed while watched (the host forgets it only once no process holds
 * its file, and this layer's record of it would outlive it).
 */
int kqueuex(unsigned int flags);
/* The record and the call share their name, as the interface has it. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
int kevent(int kq, const struct kevent *changelist, int nchanges, struct kevent *eventlist,
	   int nevents, const struct timespec *timeout);
#pragma GCC diagnostic pop
/*
 * Signals that a queue watches stay blocked for the whole process, so that
 * none is lost between queues. A forked child that is to become another
 * program gives back the mask the process had before: 0, or -1 with errno.
 */
int unblock_queue_signals();
#endif

/* Process title. */
#ifdef HAVE_SETPROCTITLE
#define setproctitle_init(argc, argv) ((void)(argc), (void)(argv))
#else
/*
 * compat/setproctitle.cpp. The title is written over the argument area. Called once before the
 * arguments are used, it moves them and the environment elsewhere, so that
 * whatever points into them stays valid while the old area holds the title.
 */
void setproctitle_init(int argc, char **argv);
void setproctitle(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#endif

/*
 * compat/reopen.cpp. The file behind an open descriptor, opened again: a file description of
 * this process's own, whose status flags (O_NONBLOCK) it may change without
 * changing those of whoever shares the original. -1 where the host cannot
 * (a socket, no such way on this host).
 */
int reopen_descriptor(int fd, int flags);

/*
 * compat/descriptor_link.cpp. Whether the link open at fd (O_PATH and
 * O_NOFOLLOW) is one of the host's descriptor links, which name an open file
 * and not a path: their text ("pipe:[N]") need not name anything, and only
 * the host's own open follows them, to the file itself.
 */
bool is_descriptor_link(int fd);

/*
 * Process control: a reaper gets its orphaned descendants re-parented to it;
 * a process asks for a signal (data: an int, 0 for none) when its parent
 * ends. The parent-death signal is not inherited, and is cleared when the
 * process changes its user or runs a set-user-ID program.
 */
#ifdef HAVE_PROCCTL
#include <sys/procctl.h>
#else
/* compat/procctl.cpp, over the host's child-subreaper and parent-death settings. */
#include <sys/wait.h>
#define PROC_REAP_ACQUIRE 2
#define PROC_REAP_RELEASE 3
#define PROC_PDEATHSIG_CTL 11
/* Only P_PID of the calling process and these three commands. */
int procctl(idtype_t idtype, id_t id, int cmd, void *data);
#endif

/*
 * compat/pipe_room.cpp. Room in a pipe. Asks that the pipe hold at least bytes, where the host
 * sizes pipes on request; returns the room it has then, or -1 where the host
 * sizes its pipes itself.
 */
int pipe_room(int fd, int bytes);
/* The other way: a pipe that holds more than bytes holds that again, once what is in it fits. */
int pipe_room_give_back(int fd, int bytes);

/*
 * compat/sender_credentials.cpp. Who sent a datagram to a local socket, as
 * the kernel vouches for it. want_sender_credentials asks that every
 * datagram arriving on fd carry its sender's credentials: 0, or -1 with
 * errno. receive_with_sender takes one datagram without waiting: its length
 * (the rest of a longer one is dropped), or -1 with errno (EAGAIN: none
 * waits); *sender is the sending process, or 0 where the host did not say.
 * Descriptors passed along with it are closed.
 */
int want_sender_credentials(int fd);
ssize_t receive_with_sender(int fd, char *buf, size_t len, pid_t *sender);

/*
 * compat/abstract_socket.cpp. A datagram socket, non-blocking and
 * close-on-exec, bound to a name that no file system holds, so that nothing
 * can be planted in its place, nothing is left behind and no directory has
 * to be writable: here the abstract namespace, which reaches every process
 * of the host's network namespace and has no permissions of its own. name
 * (size bytes) gets the name as NOTIFY_SOCKET writes it,
 * "@prefix/PID/RANDOM". The descriptor, or -1 with errno.
 */
int open_abstract_datagram_socket(const char *prefix, char *name, size_t size);

/*
 * compat/process_start.cpp. When the process pid started, in the host's own
 * count (ticks since the boot here), which tells it from a later process that
 * got the same pid: 0, or -1 with errno ESRCH when there is no such process
 * (a zombie, which has ended, is none) and ENOSYS when the host does not tell.
 */
int process_start_time(pid_t pid, unsigned long long *start);

/*
 * compat/process_parent.cpp. The parent of process pid now (0 for one whose
 * parent is outside its PID namespace), which tells whose descendant it is:
 * -1 with errno ESRCH when there is no such process and ENOSYS when the
 * host does not tell.
 */
pid_t process_parent(pid_t pid);

/*
 * compat/group_members.cpp. Whether a process group has a member that has
 * not ended: a zombie is counted by the signal test of a group (kill with
 * signal 0) until its parent collects it, which a parent that never waits
 * never does. Where the host does not list its processes, that test alone.
 */
bool group_has_live_member(pid_t group);

/* Memory advice. */
#ifdef HAVE_MADV_PROTECT
/* The host's shield is not inherited. */
inline void drop_inherited_protection() {}
#else
/*
 * compat/madvise.cpp. This host has no advice that shields a process from
 * the out-of-memory killer. The request lowers the process's out-of-memory
 * score as far as the process is allowed (once; a refusal is no error); other
 * advice goes to the host as it is.
 */
#define MADV_PROTECT (-0x70726f74)
int compat_madvise(void *addr, size_t len, int advice);
#define madvise compat_madvise
/* A forked child inherits the lowered score: this gives it back the earlier one. */
void drop_inherited_protection();
#endif

#endif
