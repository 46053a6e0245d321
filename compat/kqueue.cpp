/*
 * Kernel event queues over epoll: readability of descriptors, with the
 * number of readable bytes, and delivery of signals. Every queue shares one
 * signal descriptor of the process, so a queue is released by close() alone
 * and signals that arrive between queues wait, blocked, for the next one.
 */
#include "compat.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#undef execvp

namespace {

constexpr uint64_t SIGNAL_SOURCE = UINT64_MAX;
constexpr int MAX_BATCH = 16;

int signal_fd = -1;
sigset_t watched_signals;
sigset_t original_mask;
bool mask_changed = false;

int watch_descriptor(int kq, int fd, bool edge)
{
	epoll_event ev{};
	ev.events = EPOLLIN | (edge ? static_cast<uint32_t>(EPOLLET) : 0u);
	ev.data.u64 = static_cast<uint64_t>(fd);
	if (epoll_ctl(kq, EPOLL_CTL_ADD, fd, &ev) == 0)
		return 0;
	if (errno != EEXIST)
		return -1;
	return epoll_ctl(kq, EPOLL_CTL_MOD, fd, &ev);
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
	if ((change.flags & EV_ADD) == 0) {
		errno = EINVAL;
		return -1;
	}
	switch (change.filter) {
	case EVFILT_READ:
		if (change.ident > static_cast<uintptr_t>(INT_MAX)) {
			errno = EBADF;
			return -1;
		}
		return watch_descriptor(kq, static_cast<int>(change.ident), (change.flags & EV_CLEAR) != 0);
	case EVFILT_SIGNAL:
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

void describe_readable(int fd, uint32_t events, struct kevent *out)
{
	int available = 0;
	if (ioctl(fd, FIONREAD, &available) == -1)
		available = 0;
	*out = {};
	out->ident = static_cast<uintptr_t>(fd);
	out->filter = EVFILT_READ;
	out->data = available;
	if ((events & (EPOLLHUP | EPOLLERR)) != 0)
		out->flags = EV_EOF;
}

} // namespace

int kqueuex(unsigned int flags)
{
	return epoll_create1((flags & KQUEUE_CLOEXEC) != 0 ? EPOLL_CLOEXEC : 0);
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
			if (take_signal(&eventlist[count]))
				count++;
		} else {
			describe_readable(static_cast<int>(ready[i].data.u64), ready[i].events, &eventlist[count]);
			count++;
		}
	}
	return count;
}

int kqueue_execvp(const char *file, char *const argv[])
{
	if (mask_changed)
		sigprocmask(SIG_SETMASK, &original_mask, nullptr);
	return execvp(file, argv);
}
