/* What both fuzz targets need besides the program: reading back what a sink received. */
#ifndef TOVRIN_FUZZ_SUPPORT_H
#define TOVRIN_FUZZ_SUPPORT_H

#include <string>
#include <sys/types.h>
#include <unistd.h>

/* Everything in the file behind fd, from its start, whatever its offset. */
inline std::string read_whole_file(int fd)
{
	std::string text;
	char buf[65536];
	off_t at = 0;
	for (;;) {
		ssize_t n = pread(fd, buf, sizeof buf, at);
		if (n <= 0)
			break;
		text.append(buf, static_cast<size_t>(n));
		at += n;
	}
	return text;
}

#endif
