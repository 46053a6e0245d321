/*
 * What a piece of output is: one line through its newline, or PIECE_MAX
 * bytes of a longer line, or what is pending when the stream ends. The
 * system log gets one message per piece; the relay, the sinks and the tests
 * cut by this one rule.
 */
#ifndef TOVRIN_PIECE_H
#define TOVRIN_PIECE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

/* The longest piece: a longer line comes as pieces of this size. */
constexpr std::uint32_t PIECE_MAX = 4095;

/* The length of the whole piece that starts the len bytes at at, or of all of them when they end first. */
inline std::size_t whole_piece_length(const char *at, std::size_t len)
{
	std::size_t span = std::min<std::size_t>(len, PIECE_MAX);
	const void *newline = std::memchr(at, '\n', span);
	if (newline != nullptr)
		span = static_cast<std::size_t>(static_cast<const char *>(newline) - at) + 1;
	return span;
}

#endif
