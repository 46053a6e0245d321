/*
 * Process title for a host without a title call: the title is written over
 * the area that held the arguments (and, for a long title, the environment),
 * which is what the process listing reads, and its start becomes the
 * process name.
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
size_t argument_room = 0;  /* the argument strings, as the kernel knows them */
size_t environment_room = 0; /* the environment strings that follow them */
bool environment_moved = false;

/* Where the argument strings go; a longer command line takes memory of its own. */
char moved_arguments[1024];

/* The end of the run of strings that follow each other from start. */
char *end_of_run(char *end, char **strings)
{
	for (int i = 0; strings != nullptr && strings[i] != nullptr; i++) {
		if (strings[i] != end)
			break;
		end = strings[i] + std::strlen(strings[i]) + 1;
	}
	return end;
}

bool move_arguments(int argc, char **argv)
{
	size_t total = 0;
	for (int i = 0; i < argc; i++)
		total += std::strlen(argv[i]) + 1;
	char *to = total <= sizeof moved_arguments ? moved_arguments : static_cast<char *>(std::malloc(total));
	if (to == nullptr)
		return false;
	for (int i = 0; i < argc; i++) {
		size_t len = std::strlen(argv[i]) + 1;
		std::memcpy(to, argv[i], len);
		argv[i] = to;
		to += len;
	}
	return true;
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

/* The room a title of len bytes can have; the environment moves out only for a long one. */
size_t room_for(size_t len)
{
	if (len + 1 > argument_room && environment_room > 0 && !environment_moved)
		environment_moved = move_environment();
	return argument_room + (environment_moved ? environment_room : 0);
}

} // namespace

void setproctitle_init(int argc, char **argv)
{
	if (argc <= 0 || argv == nullptr || argv[0] == nullptr || title_area != nullptr)
		return;
	char *start = argv[0];
	char *args_end = end_of_run(start, argv);
	char *env_end = end_of_run(args_end, environ);
	if (!move_arguments(argc, argv))
		return;
	program_invocation_name = argv[0];
	const char *slash = std::strrchr(argv[0], '/');
	program_invocation_short_name = slash == nullptr ? argv[0] : const_cast<char *>(slash + 1);

	title_area = start;
	argument_room = static_cast<size_t>(args_end - start);
	environment_room = static_cast<size_t>(env_end - args_end);
}

void setproctitle(const char *fmt, ...) // NOLINT(cert-dcl50-cpp): the interface is printf-like
{
	if (title_area == nullptr || argument_room < 2 || fmt == nullptr)
		return;
	static char text[1024];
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

	size_t room = room_for(std::strlen(text));
	size_t len = std::min(std::strlen(text), room - 1);
	std::memcpy(title_area, text, len); // NOLINT(bugprone-not-null-terminated-result): zeros follow
	std::memset(title_area + len, 0, room - len);
	/*
	 * The listing shows every string of the argument area unless its last
	 * byte is taken; taken, it shows the text up to the first zero byte.
	 */
	if (len + 1 < argument_room)
		title_area[argument_room - 1] = ' ';

	prctl(PR_SET_NAME, text + prefix, 0, 0, 0);
}
