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

constinit char *title_area = nullptr;
constinit size_t argument_room = 0;  /* the argument strings, as the kernel knows them */
constinit size_t environment_room = 0; /* the environment strings that follow them */
constinit bool environment_moved = false;

/* Where the argument strings go; a longer command line takes memory of its own. */
constinit char moved_arguments[1024]{};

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

/*
 * The title in room bytes of its area, "name: " first unless plain; its
 * whole length, as if there were room. *text_at is where the text after
 * that prefix starts.
 */
size_t write_title(size_t room, bool plain, const char *fmt, va_list ap, size_t *text_at)
{
	int prefix = plain ? 0 : std::snprintf(title_area, room, "%s: ", program_invocation_short_name);
	if (prefix < 0)
		prefix = 0;
	size_t at = std::min(static_cast<size_t>(prefix), room - 1);
	*text_at = at;
	// NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): ap is started by the caller
	int text = std::vsnprintf(title_area + at, room - at, fmt, ap);
	return static_cast<size_t>(prefix) + static_cast<size_t>(std::max(text, 0));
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

/*
 * The title is written straight into its area: a buffer of its own would be
 * one more static page that every supervisor writes. A title longer than the
 * arguments' room is written again once the environment has made way.
 */
void setproctitle(const char *fmt, ...) // NOLINT(cert-dcl50-cpp): the interface is printf-like
{
	if (title_area == nullptr || argument_room < 2 || fmt == nullptr)
		return;
	bool plain = fmt[0] == '-';
	va_list ap;
	va_start(ap, fmt);
	size_t room = room_for(0);
	size_t text_at = 0;
	size_t len = write_title(room, plain, plain ? fmt + 1 : fmt, ap, &text_at);
	size_t wider = room_for(len);
	if (wider > room) {
		va_end(ap);
		va_start(ap, fmt);
		room = wider;
		len = write_title(room, plain, plain ? fmt + 1 : fmt, ap, &text_at);
	}
	va_end(ap);
	len = std::min(len, room - 1);
	std::memset(title_area + len, 0, room - len);
	/*
	 * The listing shows every string of the argument area unless its last
	 * byte is taken; taken, it shows the text up to the first zero byte.
	 */
	if (len + 1 < argument_room)
		title_area[argument_room - 1] = ' ';

	text_at = std::min(text_at, len);
	char name[16] = {};
	std::memcpy(name, title_area + text_at, std::min(len - text_at, sizeof name - 1));
	prctl(PR_SET_NAME, name, 0, 0, 0);
}
