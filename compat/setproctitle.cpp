/*
 * Process title for a host without a title call: the title is written over
 * the area that held the arguments and the environment, which is what the
 * process listing reads, and its start becomes the process name.
 */
#include "compat.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>

namespace {

char *title_area = nullptr;
size_t title_room = 0;
size_t argument_room = 0; /* the part the kernel knows as the argument strings */

/* The end of the run of strings that follow each other from start. */
char *end_of_run(char *end, char **strings, int count)
{
	for (int i = 0; i < count && strings[i] != nullptr; i++) {
		if (strings[i] != end)
			break;
		end = strings[i] + std::strlen(strings[i]) + 1;
	}
	return end;
}

bool move_environment()
{
	size_t count = 0;
	while (environ[count] != nullptr)
		count++;
	char **moved = static_cast<char **>(std::malloc((count + 1) * sizeof *moved));
	if (moved == nullptr)
		return false;
	for (size_t i = 0; i < count; i++) {
		moved[i] = strdup(environ[i]);
		if (moved[i] == nullptr) {
			while (i > 0)
				std::free(moved[--i]);
			std::free(moved);
			return false;
		}
	}
	moved[count] = nullptr;
	environ = moved;
	return true;
}

} // namespace

void setproctitle_init(int argc, char **argv)
{
	if (argc <= 0 || argv == nullptr || argv[0] == nullptr || title_area != nullptr)
		return;
	char *start = argv[0];
	char *args_end = end_of_run(start, argv, argc);
	int env_count = 0;
	while (environ != nullptr && environ[env_count] != nullptr)
		env_count++;
	char *end = end_of_run(args_end, environ, env_count);

	if (environ != nullptr && !move_environment())
		return;
	for (int i = 0; i < argc; i++) {
		char *copy = strdup(argv[i]);
		if (copy == nullptr)
			return;
		argv[i] = copy;
	}
	program_invocation_name = argv[0];
	const char *slash = std::strrchr(argv[0], '/');
	program_invocation_short_name = slash == nullptr ? argv[0] : const_cast<char *>(slash + 1);

	title_area = start;
	title_room = static_cast<size_t>(end - start);
	argument_room = static_cast<size_t>(args_end - start);
}

void setproctitle(const char *fmt, ...) // NOLINT(cert-dcl50-cpp): the interface is printf-like
{
	if (title_area == nullptr || title_room < 2 || fmt == nullptr)
		return;
	char text[2048];
	int prefix = 0;
	bool plain = fmt[0] == '-';
	if (!plain)
		prefix = std::snprintf(text, sizeof text, "%s: ", program_invocation_short_name);
	if (prefix < 0 || static_cast<size_t>(prefix) >= sizeof text)
		prefix = 0;
	va_list ap;
	va_start(ap, fmt);
	// NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): ap is started just above
	std::vsnprintf(text + prefix, sizeof text - static_cast<size_t>(prefix), plain ? fmt + 1 : fmt, ap);
	va_end(ap);

	size_t len = std::min(std::strlen(text), title_room - 1);
	std::memcpy(title_area, text, len); // NOLINT(bugprone-not-null-terminated-result): zeros follow

	std::memset(title_area + len, 0, title_room - len);
	/*
	 * The listing shows every string of the argument area unless its last
	 * byte is taken; taken, it shows the text up to the first zero byte.
	 */
	if (len + 1 < argument_room)
		title_area[argument_room - 1] = ' ';

	prctl(PR_SET_NAME, text + prefix, 0, 0, 0);
}
