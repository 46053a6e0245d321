/* The system log as the tests see it: a stand-in socket, a private /dev/log, parsed datagrams. */
#include "system_log.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

// Lets a test see what a process writes to the system log. A forked child calls
// enter_private_dev_log so that its /dev/log leads to a socket path, which one of the two capture
// classes has bound in the test process. The test then pulls messages out with next: the datagram
// class gives one message per packet, the stream class puts messages together from the bytes of
// several connections. parse_log_message splits a message into its parts. The socket must be bound
// before the child logs, since the link only names a path.
void enter_private_dev_log(const std::string &socket_path, const std::string &stage)
{
	if (unshare(CLONE_NEWNS) == -1)
		child_fail("unshare");
	// Mounts in a shared tree spread to the namespace it was copied from, so without this step the
	// tmpfs could cover the host's /dev.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
		child_fail("mount private");
	if (mkdir(stage.c_str(), 0700) == -1 && errno != EEXIST)
		child_fail("mkdir stage");
	// The real /dev has to be bound at stage before the tmpfs hides it; the links made below lead
	// through this bind.
	if (mount("/dev", stage.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == -1)
		child_fail("bind /dev");
	if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") == -1)
		child_fail("tmpfs /dev");
	DIR *dir = opendir(stage.c_str());
	if (dir == nullptr)
		child_fail("opendir stage");
	while (struct dirent *entry = readdir(dir)) {
		std::string name = entry->d_name;
		// log is left out because it gets its own link after the loop, which would fail with
		// EEXIST if one were made here.
		if (name == "." || name == ".." || name == "log")
			continue;
		std::string target = stage + "/" + name;
		std::string link = "/dev/" + name;
		if (symlink(target.c_str(), link.c_str()) == -1)
			child_fail("symlink");
	}
	closedir(dir);
	if (symlink(socket_path.c_str(), "/dev/log") == -1)
		child_fail("symlink /dev/log");
}

syslog_capture::syslog_capture(const std::string &path) : path_(path)
{
	fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	// The path needs room for its ending zero, so a length equal to sizeof sun_path is already
	// refused.
	if (fd_ == -1 || path.size() >= sizeof addr.sun_path) {
		std::perror("syslog_capture socket");
		std::abort();
	}
	std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	// bind fails with EADDRINUSE when a file is at the path, even one left by a socket long
	// closed.
	unlink(path.c_str());
	if (bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == -1) {
		std::perror("syslog_capture bind");
		std::abort();
	}
	int size = 8 * 1024 * 1024;
	setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
	// Sending to a unix socket needs write permission on its file, so this lets processes of other
	// users log whatever the umask was.
	chmod(path.c_str(), 0666);
}

syslog_capture::~syslog_capture()
{
	if (fd_ != -1)
		close(fd_);
	unlink(path_.c_str());
}

std::optional<std::string> syslog_capture::next(milliseconds limit)
{
	struct pollfd p = {fd_, POLLIN, 0};
	if (poll(&p, 1, static_cast<int>(limit.count())) <= 0)
		return std::nullopt;
	static std::vector<char> buf(256 * 1024);
	ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
	if (n < 0)
		return std::nullopt;
	return std::string(buf.data(), static_cast<size_t>(n));
}

std::vector<std::string> syslog_capture::drain(milliseconds quiet)
{
	std::vector<std::string> out;
	// quiet starts anew with each datagram, so a steady writer keeps this loop going.
	while (auto d = next(quiet))
		out.push_back(*d);
	return out;
}

syslog_stream_capture::syslog_stream_capture(const std::string &path) : path_(path)
{
	listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	struct sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	if (listener_ == -1 || path.size() >= sizeof addr.sun_path) {
		std::perror("syslog_stream_capture socket");
		std::abort();
	}
	std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	unlink(path.c_str());
	if (bind(listener_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == -1 || listen(listener_, 16) == -1) {
		std::perror("syslog_stream_capture bind");
		std::abort();
	}
	chmod(path.c_str(), 0666);
}

syslog_stream_capture::~syslog_stream_capture()
{
	for (int fd : connections_)
		close(fd);
	if (listener_ != -1)
		close(listener_);
	unlink(path_.c_str());
}

bool syslog_stream_capture::take_message(std::string *message)
{
	if (ready_.empty())
		return false;
	*message = ready_.front();
	ready_.erase(ready_.begin());
	return true;
}

std::optional<std::string> syslog_stream_capture::next(milliseconds limit)
{
	const auto deadline = std::chrono::steady_clock::now() + limit;
	std::string message;
	while (!take_message(&message)) {
		auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0)
			return std::nullopt;
		std::vector<struct pollfd> watched{{listener_, POLLIN, 0}};
		for (int fd : connections_)
			watched.push_back({fd, POLLIN, 0});
		// A timeout or an interrupted poll goes back to the top, where the time left is worked out
		// again from the fixed deadline.
		if (poll(watched.data(), watched.size(), static_cast<int>(left.count())) <= 0)
			continue;
		if ((watched[0].revents & POLLIN) != 0) {
			int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
			if (fd != -1) {
				connections_.push_back(fd);
				pending_.emplace_back();
			}
		}
		// watched was filled before the accept, so entry i still belongs to connection i - 1; a
		// connection accepted just now is first polled in the next round.
		for (size_t i = 1; i < watched.size(); i++) {
			if (watched[i].revents == 0)
				continue;
			size_t c = i - 1;
			char buf[65536];
			ssize_t n = read(connections_[c], buf, sizeof buf);
			if (n > 0) {
				pending_[c].append(buf, static_cast<size_t>(n));
				// One read may end several messages or none: with "ab" pending, the bytes
				// "c\0d\0e" make "abc" and "d" ready and leave "e" pending.
				for (size_t end = pending_[c].find('\0'); end != std::string::npos; end = pending_[c].find('\0')) {
					ready_.push_back(pending_[c].substr(0, end));
					pending_[c].erase(0, end + 1);
				}
			} else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
				unended_ += pending_[c];
				pending_[c].clear();
				close(connections_[c]);
				// Only marked here, because erasing inside the loop would shift the later
				// connections away from their entries in watched.
				connections_[c] = -1;
			}
		}
		// Going backwards, an erase moves only entries already visited. Both vectors lose the same
		// index, which keeps each pending text with its connection.
		for (size_t c = connections_.size(); c-- > 0;) {
			if (connections_[c] == -1) {
				connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(c));
				pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(c));
			}
		}
	}
	return message;
}

std::optional<std::string> namespaces_unavailable()
{
	if (geteuid() != 0)
		return "private mount namespaces need root";
	pid_t pid = fork();
	// Tried in a child so that the test process itself stays in its own mount namespace.
	if (pid == 0)
		_exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
	int status = 0;
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return "unshare(CLONE_NEWNS) is refused here";
	return std::nullopt;
}

std::optional<log_message> parse_log_message(const std::string &d)
{
	log_message m;
	if (d.empty() || d[0] != '<')
		return std::nullopt;
	size_t close = d.find('>');
	if (close == std::string::npos)
		return std::nullopt;
	m.pri = std::stoi(d.substr(1, close - 1));
	/* "Mmm dd hh:mm:ss " */
	size_t tag_start = close + 1 + 16;
	// The timestamp is skipped by its width, not checked: after "<30>" close is 3 and the tag
	// starts at 20.
	if (tag_start > d.size())
		return std::nullopt;
	// A tag may hold brackets itself, so a "[" not followed by digits alone up to "]: " is passed
	// over. In "a[b][12]: hi" the first gives "b][12" and is skipped, the second gives pid 12 and
	// the tag "a[b]".
	for (size_t open = d.find('[', tag_start); open != std::string::npos; open = d.find('[', open + 1)) {
		size_t end = d.find("]: ", open);
		if (end == std::string::npos)
			return std::nullopt;
		std::string digits = d.substr(open + 1, end - open - 1);
		if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
			continue;
		m.tag = d.substr(tag_start, open - tag_start);
		m.pid = static_cast<pid_t>(std::stol(digits));
		m.text = d.substr(end + 3);
		return m;
	}
	return std::nullopt;
}

} // namespace harness
