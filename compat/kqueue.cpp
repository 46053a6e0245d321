/*
 * Kernel event queues over epoll: readability of descriptors, with the
 * number of readable bytes, writability, and delivery of signals. Every
 * queue shares one signal descriptor of the process, so a queue is released
 * by close() alone and signals that arrive between queues wait, blocked, for
 * the next one.
 */
#include "compat.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <iterator>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

constexpr uint64_t SIGNAL_SOURCE = UINT64_MAX;
constexpr int MAX_BATCH = 16;

constinit int signal_fd = -1;
constinit sigset_t watched_signals{};
constinit sigset_t original_mask{};
constinit bool mask_changed = false;

/*
 * What one queue watches of one descriptor: epoll keeps a single mask per
 * descriptor, so reading and writing are combined here. The table is small:
 * a queue of this program watches a few descriptors at a time.
 */
struct watch {
	int kq = -1;
	int fd = -1;
	bool read = false, read_once = false;
	bool write = false, write_once = false;
	bool edge = false;
};

/* A supervisor watches a handful of descriptors; every entry is on the page of statics that each process writes. */
constexpr int MAX_WATCHES = 16;
constinit watch watches[MAX_WATCHES];

watch *find_watch(int kq, int fd)
{
	watch *w = std::find_if(std::begin(watches), std::end(watches),
				[kq, fd](const watch &each) { return each.kq == kq && each.fd == fd; });
	return w != std::end(watches) ? w : nullptr;
}

/* A free entry; entries of queues that are closed by now are free too. */
watch *new_watch(int kq, int fd)
{
	for (int pass = 0; pass < 2; pass++) {
		for (watch &w : watches) {
			if (pass == 1 && w.kq != -1 && fcntl(w.kq, F_GETFD) == -1)
				w = watch{};
			if (w.kq == -1) {
				w.kq = kq;
				w.fd = fd;
				return &w;
			}
		}
	}
	errno = ENOMEM;
	return nullptr;
}

/* Hands the entry's interest to epoll; an entry with none is removed. */
int update_watch(watch *w)
{
	epoll_event ev{};
	ev.events = (w->read ? static_cast<uint32_t>(EPOLLIN) : 0u) | (w->write ? static_cast<uint32_t>(EPOLLOUT) : 0u) |
		    (w->edge ? static_cast<uint32_t>(EPOLLET) : 0u);
	ev.data.u64 = static_cast<uint64_t>(w->fd);
	int kq = w->kq, fd = w->fd;
	if (!w->read && !w->write) {
		*w = watch{};
		return epoll_ctl(kq, EPOLL_CTL_DEL, fd, nullptr) == -1 && errno != ENOENT && errno != EBADF ? -1 : 0;
	}
	if (epoll_ctl(kq, EPOLL_CTL_MOD, fd, &ev) == 0)
		return 0;
	/* Closed and opened again since: the host forgot the old one. */
	if (errno == ENOENT && epoll_ctl(kq, EPOLL_CTL_ADD, fd, &ev) == 0)
		return 0;
	return -1;
}

int change_descriptor(int kq, const struct kevent &change)
{
	if (change.ident > static_cast<uintptr_t>(INT_MAX)) {
		errno = EBADF;
		return -1;
	}
	int fd = static_cast<int>(change.ident);
	bool reading = change.filter == EVFILT_READ;
	watch *w = find_watch(kq, fd);
	if ((change.flags & EV_DELETE) != 0) {
		if (w == nullptr || !(reading ? w->read : w->write)) {
			errno = ENOENT;
			return -1;
		}
		(reading ? w->read : w->write) = false;
		return update_watch(w);
	}
	if ((change.flags & EV_ADD) == 0) {
		errno = EINVAL;
		return -1;
	}
	bool added = w == nullptr;
	if (added && (w = new_watch(kq, fd)) == nullptr)
		return -1;
	bool once = (change.flags & EV_ONESHOT) != 0;
	if (reading) {
		w->read = true;
		w->read_once = once;
		w->edge = (change.flags & EV_CLEAR) != 0;
	} else {
		w->write = true;
		w->write_once = once;
	}
	if (!added)
		return update_watch(w);
	epoll_event ev{};
	ev.events = (w->read ? static_cast<uint32_t>(EPOLLIN) : 0u) | (w->write ? static_cast<uint32_t>(EPOLLOUT) : 0u) |
		    (w->edge ? static_cast<uint32_t>(EPOLLET) : 0u);
	ev.data.u64 = static_cast<uint64_t>(fd);
	if (epoll_ctl(kq, EPOLL_CTL_ADD, fd, &ev) == 0 || (errno == EEXIST && epoll_ctl(kq, EPOLL_CTL_MOD, fd, &ev) == 0))
		return 0;
	int saved = errno;
	*w = watch{};
	errno = saved;
	return -1;
}

int watch_signal(int kq, int signo)
{
	if (signo <= 0 || signo >= NSIG) {
		errno = EINVAL;
		return -1;
	}
	if (!mask_changed) {
		sigemptyset(&watched_signals);
		if (sigprocmask(SIG_BLOCK, nullptr, &original_mask) == -1)
			return -1;
		mask_changed = true;
	}
	/* Only a blocked signal waits to be read; an ignored one would be dropped. */
	sigset_t one;
	sigemptyset(&one);
	sigaddset(&one, signo);
	if (sigprocmask(SIG_BLOCK, &one, nullptr) == -1)
		return -1;
	sigaddset(&watched_signals, signo);
	int fd = signalfd(signal_fd, &watched_signals, SFD_NONBLOCK | SFD_CLOEXEC);
	if (fd == -1)
		return -1;
	signal_fd = fd;
	epoll_event ev{};
	ev.events = EPOLLIN;
	ev.data.u64 = SIGNAL_SOURCE;
	if (epoll_ctl(kq, EPOLL_CTL_ADD, signal_fd, &ev) == -1 && errno != EEXIST)
		return -1;
	return 0;
}

int apply_change(int kq, const struct kevent &change)
{
	switch (change.filter) {
	case EVFILT_READ:
	case EVFILT_WRITE:
		return change_descriptor(kq, change);
	case EVFILT_SIGNAL:
		if ((change.flags & EV_ADD) == 0) {
			errno = EINVAL;
			return -1;
		}
		if (change.ident >= static_cast<uintptr_t>(NSIG)) {
			errno = EINVAL;
			return -1;
		}
		return watch_signal(kq, static_cast<int>(change.ident));
	default:
		errno = EINVAL;
		return -1;
	}
}

int timeout_ms(const struct timespec *timeout)
{
	if (timeout == nullptr)
		return -1;
	if (timeout->tv_sec < 0 || timeout->tv_nsec < 0)
		return 0;
	/* Round up: a wait must not end before the time asked for. */
	long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_nsec + 999999) / 1000000;
	return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

bool take_signal(struct kevent *out)
{
	signalfd_siginfo info{};
	if (read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
		return false;
	*out = {};
	out->ident = info.ssi_signo;
	out->filter = EVFILT_SIGNAL;
	out->data = 1;
	return true;
}

void describe(int fd, short filter, uint32_t events, struct kevent *out)
{
	int available = 0;
	if (filter == EVFILT_READ && ioctl(fd, FIONREAD, &available) == -1)
		available = 0;
	*out = {};
	out->ident = static_cast<uintptr_t>(fd);
	out->filter = filter;
	out->data = available;
	if ((events & (EPOLLHUP | EPOLLERR)) != 0)
		out->flags = EV_EOF;
}

/*
 * The reports of one ready descriptor, as many as there is room for; what
 * does not fit, and what was asked for once, changes the mask, which has
 * epoll look at the descriptor again.
 */
int describe_ready(int kq, const epoll_event &ready, struct kevent *out, int room)
{
	int fd = static_cast<int>(ready.data.u64);
	watch *w = find_watch(kq, fd);
	if (w == nullptr)
		return 0;
	bool readable = w->read && (ready.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
	bool writable = w->write && (ready.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
	int count = 0;
	bool changed = false;
	if (readable && count < room) {
		describe(fd, EVFILT_READ, ready.events, &out[count++]);
		if (w->read_once) {
			w->read = false;
			changed = true;
		}
	} else if (readable) {
		changed = true;
	}
	if (writable && count < room) {
		describe(fd, EVFILT_WRITE, ready.events, &out[count++]);
		if (w->write_once) {
			w->write = false;
			changed = true;
		}
	} else if (writable) {
		changed = true;
	}
	if (changed)
		update_watch(w);
	return count;
}

} // namespace

int kqueuex(unsigned int flags)
{
	int kq = epoll_create1((flags & KQUEUE_CLOEXEC) != 0 ? EPOLL_CLOEXEC : 0);
	/* What a closed queue of the same number watched is not this one's. */
	if (kq != -1)
		std::replace_if(std::begin(watches), std::end(watches), [kq](const watch &w) { return w.kq == kq; },
				watch{});
	return kq;
}

int kevent(int kq, const struct kevent *changelist, int nchanges, struct kevent *eventlist,
	   int nevents, const struct timespec *timeout)
{
	for (int i = 0; i < nchanges; i++) {
		if (apply_change(kq, changelist[i]) == -1)
			return -1;
	}
	if (nevents <= 0)
		return 0;

	epoll_event ready[MAX_BATCH];
	int n = epoll_wait(kq, ready, std::min(nevents, MAX_BATCH), timeout_ms(timeout));
	if (n == -1)
		return -1;
	int count = 0;
	for (int i = 0; i < n; i++) {
		if (ready[i].data.u64 == SIGNAL_SOURCE) {
			if (count < nevents && take_signal(&eventlist[count]))
				count++;
		} else {
			count += describe_ready(kq, ready[i], &eventlist[count], nevents - count);
		}
	}
	return count;
}

int unblock_queue_signals()
{
	if (!mask_changed)
		return 0;
	return sigprocmask(SIG_SETMASK, &original_mask, nullptr);
}
