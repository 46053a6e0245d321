/*
 * The benchmark's line stream: line i (from 0) is LENGTH bytes with its
 * newline, i in decimal zero padded to 10 digits (fewer when the line is
 * shorter), then a fixed filler. The producer writes it; the runner checks
 * relayed files against it without keeping a copy.
 */
#ifndef BENCH_LINE_STREAM_H
#define BENCH_LINE_STREAM_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

constexpr std::size_t CHUNK_TARGET = 1u << 20;

/* Generates the line stream chunk by chunk; a chunk holds whole lines, about 1 MiB. */
class line_stream {
public:
	line_stream(std::uint64_t lines, std::size_t length) : left_(lines), length_(length)
	{
		digits_ = std::min<std::size_t>(length_ - 1, 10);
		per_chunk_ = std::max<std::size_t>(CHUNK_TARGET / length_, 1);
		chunk_.resize(per_chunk_ * length_);
		for (std::size_t i = 0; i < per_chunk_; i++) {
			char *line = chunk_.data() + i * length_;
			for (std::size_t j = 0; j < length_ - 1; j++)
				line[j] = static_cast<char>('a' + j % 26);
			line[length_ - 1] = '\n';
		}
		std::memset(counter_, '0', sizeof counter_);
	}

	/* The next chunk, or an empty view at the end. */
	std::pair<const char *, std::size_t> next()
	{
		std::size_t count = left_ < per_chunk_ ? static_cast<std::size_t>(left_) : per_chunk_;
		for (std::size_t i = 0; i < count; i++) {
			std::memcpy(chunk_.data() + i * length_, counter_ + sizeof counter_ - digits_, digits_);
			increment();
		}
		left_ -= count;
		return {chunk_.data(), count * length_};
	}

private:
	void increment()
	{
		for (std::size_t k = sizeof counter_; k-- > 0;) {
			if (counter_[k] != '9') {
				counter_[k]++;
				return;
			}
			counter_[k] = '0';
		}
	}

	std::uint64_t left_;
	std::size_t length_;
	std::size_t digits_ = 0;
	std::size_t per_chunk_ = 0;
	std::vector<char> chunk_;
	char counter_[10] = {};
};

/*
 * Compares the files, taken one after the other as a single stream, with
 * the line stream: empty when they hold exactly its bytes, otherwise where
 * they first differ.
 */
inline std::string compare_with_stream(const std::vector<std::string> &files, std::uint64_t lines,
				       std::size_t length)
{
	line_stream stream(lines, length);
	std::vector<char> got(CHUNK_TARGET + 4096);
	std::pair<const char *, std::size_t> want{nullptr, 0};
	std::size_t want_at = 0;
	std::uint64_t offset = 0;
	for (const std::string &file : files) {
		int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd == -1)
			return "cannot open " + file;
		for (;;) {
			ssize_t n = read(fd, got.data(), got.size());
			if (n < 0) {
				close(fd);
				return "cannot read " + file;
			}
			if (n == 0)
				break;
			std::size_t have = static_cast<std::size_t>(n);
			for (std::size_t i = 0; i < have;) {
				if (want_at == want.second) {
					want = stream.next();
					want_at = 0;
					if (want.second == 0) {
						close(fd);
						return "extra bytes from offset " + std::to_string(offset);
					}
				}
				std::size_t span = std::min(have - i, want.second - want_at);
				if (std::memcmp(got.data() + i, want.first + want_at, span) != 0) {
					std::size_t k = 0;
					while (got[i + k] == want.first[want_at + k])
						k++;
					close(fd);
					return "first difference at offset " + std::to_string(offset + k);
				}
				i += span;
				want_at += span;
				offset += span;
			}
		}
		close(fd);
	}
	if (want_at != want.second || stream.next().second != 0)
		return "only " + std::to_string(offset) + " of " + std::to_string(lines * length) + " bytes";
	return {};
}

#endif
