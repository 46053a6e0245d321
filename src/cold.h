/*
 * Where the large static areas go. A supervisor at rest writes only its
 * small statics; kept together, they take as few pages as they can.
 */
#ifndef TOVRIN_COLD_H
#define TOVRIN_COLD_H

#include <cstddef>
#include <sys/mman.h>

/*
 * An area that only a burst of output or a rare path touches. The link
 * puts .lbss, zero-filled as .bss is, after the whole of .bss, so that such
 * an area shares no page with the statics that start-up writes, and the
 * page alignment some of them need does not push .bss off the page that
 * holds the initialised statics.
 */
#define COLD_AREA [[gnu::section(".lbss")]]

/* The touched pages of a page-aligned area, from its start, go back to the kernel: they read as zeros again. */
inline void give_back_area(char *area, std::size_t touched)
{
	constexpr std::size_t PAGE = 4096;
	if (touched > 0)
		(void)madvise(area, (touched + PAGE - 1) / PAGE * PAGE, MADV_DONTNEED);
}

#endif
