/* Memory advice for a host that cannot shield a process from the out-of-memory killer. */
#include "compat.h"

#undef madvise

int compat_madvise(void *addr, size_t len, int advice)
{
	if (advice == MADV_PROTECT)
		return 0;
	return madvise(addr, len, advice);
}
