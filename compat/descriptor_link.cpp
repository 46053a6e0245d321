/* Telling the host's descriptor links, which name an open file and not a path, from ordinary ones. */
#include "compat.h"

#include <linux/magic.h>
#include <sys/vfs.h>

bool is_descriptor_link(int fd)
{
	struct statfs fs {};
	return fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}
