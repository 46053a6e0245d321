/*
 * Memory advice for a host that has no advice shielding a process from the
 * out-of-memory killer: the shield is the process's out-of-memory score
 * adjustment, set as low as the process is allowed. The shield belongs to
 * the process that asked for it, but a forked child inherits the score:
 * drop_inherited_protection gives such a child the value the process had
 * before.
 */
#include "compat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#undef madvise

namespace {

constexpr const char SCORE_PATH[] = "/proc/self/oom_score_adj";
constexpr int STRONGEST_SHIELD = -1000;

constinit bool shield_asked = false;
constinit bool score_lowered = false;
constinit int original_score = 0;

bool read_score(int *score)
{
	int fd = open(SCORE_PATH, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	char text[16] = {};
	ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	if (n <= 0)
		return false;
	char *end = nullptr;
	long value = std::strtol(text, &end, 10);
	if (end == text || value < STRONGEST_SHIELD || value > -STRONGEST_SHIELD)
		return false;
	*score = static_cast<int>(value);
	return true;
}

/* Whether the kernel took the value: below what the process may reach, it refuses. */
bool write_score(int score)
{
	int fd = open(SCORE_PATH, O_WRONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	char text[16];
	int len = std::snprintf(text, sizeof text, "%d\n", score);
	bool taken = write(fd, text, static_cast<size_t>(len)) == len;
	close(fd);
	return taken;
}

/*
 * Without the privilege to lower it at will, a process may still go down to
 * a floor that the kernel keeps for it (where a privileged ancestor set the
 * value): the lowest value taken, found by halving the range.
 */
void shield_process()
{
	if (shield_asked)
		return;
	shield_asked = true;
	if (!read_score(&original_score) || original_score == STRONGEST_SHIELD)
		return;
	int refused = STRONGEST_SHIELD - 1;
	int taken = original_score;
	while (taken - refused > 1) {
		int middle = refused + (taken - refused) / 2;
		if (write_score(middle))
			taken = middle;
		else
			refused = middle;
	}
	score_lowered = taken != original_score;
}

} // namespace

int compat_madvise(void *addr, size_t len, int advice)
{
	if (advice == MADV_PROTECT) {
		int saved = errno;
		shield_process();
		errno = saved;
		return 0;
	}
	return madvise(addr, len, advice);
}

void drop_inherited_protection()
{
	if (score_lowered) {
		int saved = errno;
		(void)write_score(original_score);
		score_lowered = false;
		errno = saved;
	}
}
