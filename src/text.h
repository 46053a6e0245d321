/*
 * Parts of text views that never throw: the program links no C++ runtime,
 * and a standard substr() that may throw would bring it in.
 */
#ifndef TOVRIN_TEXT_H
#define TOVRIN_TEXT_H

#include <algorithm>
#include <cstddef>
#include <string_view>

/* What substr(from, count) gives, with from past the end taken as the end. */
constexpr std::string_view text_part(std::string_view text, std::size_t from,
				     std::size_t count = std::string_view::npos)
{
	from = std::min(from, text.size());
	return {text.data() + from, std::min(count, text.size() - from)};
}

#endif
