/* Closing a descriptor field of the record: it holds -1 afterwards, so that nothing closes it twice. */
#ifndef TOVRIN_DESCRIPTOR_H
#define TOVRIN_DESCRIPTOR_H

#include <unistd.h>

inline void close_descriptor(int *fd)
{
	if (*fd >= 0) {
		close(*fd);
		*fd = -1;
	}
}

#endif
