/*
 * Preloaded into a process by the benchmark: counts its calls to the
 * allocation routines and, when it exits, appends one line
 * "PID NAME ALLOCATIONS FREES" to the file named by BENCH_ALLOC_LOG.
 */
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

extern "C" {
// Counts allocation calls by interposition: the wrappers add to two process-wide counters and
// forward to the __libc_ entry points declared here, because calling malloc or free by name would
// lead back into the wrappers. A destructor formats the counters into one log line at normal exit.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *old, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

namespace {

unsigned long allocations = 0;
unsigned long frees = 0;

__attribute__((destructor)) void report()
{
	const char *path = getenv("BENCH_ALLOC_LOG");
	if (path == nullptr)
		return;
	char name[64] = "?";
	int comm = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
	if (comm >= 0) {
		ssize_t n = read(comm, name, sizeof name - 1);
		// The kernel ends the name with a newline, which the terminator replaces: "cat\n" gives n
		// = 4, so name[3] becomes the end.
		if (n > 0)
			name[n - 1] = '\0';
		close(comm);
	}
	char line[160];
	int len = snprintf(line, sizeof line, "%d %s %lu %lu\n", static_cast<int>(getpid()), name, allocations,
			   frees);
	// Append mode lets several preloaded processes share one log without overwriting each other's
	// line.
	int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0 || len <= 0)
		return;
	if (write(fd, line, static_cast<size_t>(len)) != len) {
	}
	close(fd);
}

} // namespace

extern "C" {

void *malloc(size_t size) noexcept
{
	allocations++;
	return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) noexcept
{
	allocations++;
	return __libc_calloc(count, size);
}

void *realloc(void *old, size_t size) noexcept
{
	allocations++;
	return __libc_realloc(old, size);
}

void *memalign(size_t alignment, size_t size) noexcept
{
	allocations++;
	return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) noexcept
{
	allocations++;
	return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) noexcept
{
	allocations++;
	void *block = __libc_memalign(alignment, size);
	// posix_memalign reports failure through its return value, and *out stays untouched then.
	if (block == nullptr)
		return 12;
	*out = block;
	return 0;
}

void *valloc(size_t size) noexcept
{
	allocations++;
	return __libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}

void free(void *block) noexcept
{
	// Freeing null is a no-op in C, so it does not count as a free.
	if (block != nullptr)
		frees++;
	__libc_free(block);
}
}
