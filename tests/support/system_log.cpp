/* The system log as the tests see it: a stand-in socket, a private /dev/log, parsed datagrams. */
#include "system_log.h"

#include <algorithm>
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

void enter_private_dev_log(const std::string &socket_path, const std::string &stage)
{
	if (unshare(CLONE_NEWNS) == -1)
		child_fail("unshare");
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
		child_fail("mount private");
	if (mkdir(stage.c_str(), 0700) == -1 && errno != EEXIST)
		child_fail("mkdir stage");
	if (mount("/dev", stage.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == -1)
		child_fail("bind /dev");
	if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") == -1)
		child_fail("tmpfs /dev");
	DIR *dir = opendir(stage.c_str());
	if (dir == nullptr)
		child_fail("opendir stage");
	while (struct dirent *entry = readdir(dir)) {
		std::string name = entry->d_name;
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
	if (fd_ == -1 || path.size() >= sizeof addr.sun_path) {
		std::perror("syslog_capture socket");
		std::abort();
	}
	std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	unlink(path.c_str());
	if (bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == -1) {
		std::perror("syslog_capture bind");
		std::abort();
	}
	int size = 8 * 1024 * 1024;
	setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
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
	while (auto d = next(quiet))
		out.push_back(*d);
	return out;
}

std::optional<std::string> namespaces_unavailable()
{
	if (geteuid() != 0)
		return "private mount namespaces need root";
	pid_t pid = fork();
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
	if (tag_start > d.size())
		return std::nullopt;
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
