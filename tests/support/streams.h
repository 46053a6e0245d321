/*
 * Byte streams the tests, the fuzzers and the benchmark share: writing all of
 * a buffer, the pieces the relay must cut a stream into, and the numbered-line
 * stream with its checker. Header-only and free of the test framework, so
 * that the fuzzers' separate build takes it as it is.
 */
#ifndef TOVRIN_TEST_STREAMS_H
#define TOVRIN_TEST_STREAMS_H

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

/* The program's definition of a piece, named by its place beside this file so that every build finds it. */
#include "../../src/piece.h"

namespace harness {

/* The stamp that -d puts in front of each line: "2026-12-18T17:39:44.705123Z ". */
constexpr std::size_t STAMP_LENGTH = 28;

inline bool is_stamp(std::string_view text)
{
	constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
	static_assert(shape.size() == STAMP_LENGTH);
	if (text.size() < STAMP_LENGTH)
		return false;
	for (std::size_t i = 0; i < STAMP_LENGTH; i++) {
		bool digit = text[i] >= '0' && text[i] <= '9';
		if (shape[i] == 'd' ? !digit : text[i] != shape[i])
			return false;
	}
	return true;
}

/* The text with the stamp taken off the front of each line; "" and a note in *fault at the first line without one. */
inline std::string without_stamps(std::string_view text, std::string *fault)
{
	std::string bare;
	for (std::size_t at = 0; at < text.size();) {
		if (!is_stamp(text.substr(at))) {
			*fault = "no stamp at byte " + std::to_string(at) + ": " + std::string(text.substr(at, 40));
			return "";
		}
		at += STAMP_LENGTH;
		std::size_t newline = text.find('\n', at);
		std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
		bare.append(text.substr(at, end - at));
		at = end;
	}
	return bare;
}

/* Writes all of data to fd, again after an interruption; false on any other failure. */
inline bool write_all(int fd, std::string_view data)
{
	while (!data.empty()) {
		ssize_t n = write(fd, data.data(), data.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		data.remove_prefix(static_cast<size_t>(n));
	}
	return true;
}

/* ---- The relay's pieces ---- */

/* The longest piece, as the program defines it. */
constexpr size_t RELAY_PIECE_MAX = PIECE_MAX;

/*
 * The pieces the relay must make of a stream, whatever its reads were: each
 * line with its newline, RELAY_PIECE_MAX bytes of a longer line, and what is
 * left without a newline at the end. Cut byte by byte here, apart from the
 * program's own cutting, which it checks.
 */
inline std::vector<std::string> relay_pieces(std::string_view stream)
{
	std::vector<std::string> pieces;
	size_t start = 0;
	for (size_t i = 0; i < stream.size(); i++) {
		if (stream[i] == '\n' || i + 1 - start == RELAY_PIECE_MAX) {
			pieces.emplace_back(stream.substr(start, i + 1 - start));
			start = i + 1;
		}
	}
	if (start < stream.size())
		pieces.emplace_back(stream.substr(start));
	return pieces;
}

/* What is wrong with one message as a piece: "" when it may be one (last: the final message). */
inline std::string piece_fault(std::string_view m, bool last)
{
	size_t newline = m.find('\n');
	if (m.empty())
		return "an empty message";
	if (m.size() > RELAY_PIECE_MAX)
		return "longer than a piece";
	if (newline != std::string_view::npos && newline != m.size() - 1)
		return "a newline inside the piece";
	if (newline == std::string_view::npos && m.size() != RELAY_PIECE_MAX && !last)
		return "neither a line nor a whole piece, and not the end";
	return "";
}

/* ---- The numbered-line stream ---- */

/* Every this many lines one is long: 4000 to 12999 bytes, so longer than one relay piece or three. */
constexpr std::uint64_t LONG_LINE_PERIOD = 9973;

/*
 * Line i of the stream (from 1): the number in ten digits, a space, a filler
 * of 0 to 60 letters that depends on i (thousands for every long line), and a
 * newline. Every line is different from its neighbours, so a lost, repeated,
 * reordered or torn line shows at once.
 */
inline void append_line(std::string &out, std::uint64_t i)
{
	char number[24];
	int n = std::snprintf(number, sizeof number, "%010llu ", static_cast<unsigned long long>(i));
	out.append(number, static_cast<size_t>(n));
	std::uint64_t filler = i % LONG_LINE_PERIOD == 0 ? 4000 + (i * 7919) % 9000 : (i * 7919) % 61;
	out.append(static_cast<size_t>(filler), static_cast<char>('a' + i % 26));
	out.push_back('\n');
}

/* The stream's lines 1 to lines, whole. */
inline std::string stream_text(std::uint64_t lines)
{
	std::string text;
	for (std::uint64_t i = 1; i <= lines; i++)
		append_line(text, i);
	return text;
}

/* The number of lines and bytes of the shortest stream of whole lines of at least `bytes` bytes. */
struct stream_size {
	std::uint64_t lines = 0;
	std::uint64_t bytes = 0;
};
inline stream_size stream_of_at_least(std::uint64_t bytes)
{
	stream_size s;
	std::string line;
	while (s.bytes < bytes) {
		line.clear();
		append_line(line, ++s.lines);
		s.bytes += line.size();
	}
	return s;
}

/* Follows the stream through the bytes that arrived, in order; stops at the first one that differs. */
class stream_checker {
public:
	/* False from the first byte that is not the next byte of the stream on. */
	bool feed(std::string_view bytes)
	{
		while (ok_ && !bytes.empty()) {
			if (pos_ == line_.size()) {
				line_.clear();
				append_line(line_, next_line_++);
				pos_ = 0;
			}
			size_t n = std::min(bytes.size(), line_.size() - pos_);
			if (std::memcmp(bytes.data(), line_.data() + pos_, n) != 0) {
				size_t k = 0;
				while (bytes[k] == line_[pos_ + k])
					k++;
				std::ostringstream what;
				what << "byte " << bytes_ + k << " (line " << next_line_ - 1 << ", column " << pos_ + k
				     << "): expected the line \"" << escaped(line_.substr(0, 120)) << "\", got \""
				     << escaped(std::string(bytes.substr(k, 80))) << "\"";
				mismatch_ = what.str();
				ok_ = false;
				return false;
			}
			pos_ += n;
			bytes_ += n;
			bytes.remove_prefix(n);
		}
		return ok_;
	}

	/* Feeds a whole file; false when it cannot be read or differs. */
	bool feed_file(const std::string &path)
	{
		std::ifstream in(path, std::ios::binary);
		if (!in) {
			mismatch_ = "cannot read " + path;
			ok_ = false;
			return false;
		}
		std::vector<char> buf(1 << 20);
		while (ok_ && in) {
			in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
			std::streamsize got = in.gcount();
			if (got > 0)
				feed(std::string_view(buf.data(), static_cast<size_t>(got)));
		}
		return ok_;
	}

	bool ok() const { return ok_; }
	const std::string &mismatch() const { return mismatch_; }
	std::uint64_t bytes() const { return bytes_; }
	/* Lines received whole. */
	std::uint64_t complete_lines() const
	{
		return pos_ == line_.size() ? next_line_ - 1 : next_line_ - 2;
	}
	/* Bytes received of the line after the complete ones. */
	std::uint64_t partial_bytes() const { return pos_ == line_.size() ? 0 : pos_; }

private:
	static std::string escaped(const std::string &s)
	{
		std::string out;
		for (char c : s) {
			if (c == '\n')
				out += "\\n";
			else if (static_cast<unsigned char>(c) < 32)
				out += "\\x" + std::to_string(static_cast<int>(c));
			else
				out.push_back(c);
		}
		return out;
	}

	bool ok_ = true;
	std::string mismatch_;
	std::string line_;
	size_t pos_ = 0;
	std::uint64_t next_line_ = 1;
	std::uint64_t bytes_ = 0;
};

/* The environment that makes the test binary the writer instead of the tests. */
constexpr char WRITER_BYTES[] = "TOVRIN_TEST_WRITER_BYTES";     /* stop after the line that reaches this; 0: never */
constexpr char WRITER_SEED[] = "TOVRIN_TEST_WRITER_SEED";       /* seed of the write sizes */
constexpr char WRITER_MAX[] = "TOVRIN_TEST_WRITER_MAX_WRITE";   /* largest write, in bytes */
constexpr char WRITER_COUNTER[] = "TOVRIN_TEST_WRITER_COUNTER"; /* file whose first 8 bytes count what was written */

inline std::uint64_t env_number(const char *name, std::uint64_t fallback)
{
	const char *text = std::getenv(name);
	return text == nullptr ? fallback : std::strtoull(text, nullptr, 10);
}

/*
 * The writer: the stream on standard output in writes of random sizes. With
 * a counter file, the writer keeps two totals in it: before each write, where
 * the stream will end if that write goes through; after it, where the stream
 * ends now. A signal that ends the writer leaves the stream in the pipe ending
 * between the two (at one of the two when writes are atomic).
 */
[[noreturn]] inline void run_writer()
{
	std::uint64_t limit = env_number(WRITER_BYTES, 0);
	std::mt19937_64 random(env_number(WRITER_SEED, 1));
	std::uint64_t max_write = env_number(WRITER_MAX, 65536);
	std::atomic<std::uint64_t> *counter = nullptr;
	if (const char *path = std::getenv(WRITER_COUNTER)) {
		int fd = open(path, O_RDWR | O_CREAT, 0600);
		if (fd == -1 || ftruncate(fd, 4096) == -1)
			_exit(3);
		void *map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		if (map == MAP_FAILED)
			_exit(3);
		counter = static_cast<std::atomic<std::uint64_t> *>(map);
	}
	std::uint64_t written = 0;
	std::uint64_t generated = 0;
	std::uint64_t next_line = 1;
	/* What is generated and not yet written, from `at` on. Refills start mid-line, like any write. */
	std::string buffer;
	size_t at = 0;
	for (;;) {
		bool complete = limit != 0 && generated >= limit;
		if (buffer.size() - at < max_write && !complete) {
			buffer.erase(0, at);
			at = 0;
			while (buffer.size() < (64u << 10) + max_write && !(limit != 0 && generated >= limit)) {
				size_t before = buffer.size();
				append_line(buffer, next_line++);
				generated += buffer.size() - before;
			}
		}
		if (at == buffer.size())
			_exit(0);
		size_t len = std::min<size_t>(buffer.size() - at, static_cast<size_t>(random() % max_write + 1));
		if (counter != nullptr)
			counter[1].store(written + len, std::memory_order_release);
		ssize_t n = write(STDOUT_FILENO, buffer.data() + at, len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			_exit(2);
		}
		at += static_cast<size_t>(n);
		written += static_cast<std::uint64_t>(n);
		if (counter != nullptr)
			counter[0].store(written, std::memory_order_release);
	}
}

inline bool become_writer_if_asked()
{
	if (std::getenv(WRITER_BYTES) != nullptr)
		run_writer();
	return false;
}

/* The environment that starts the writer: with it, a test binary that includes reliability.h is the writer. */
inline std::vector<std::string> writer_env(std::uint64_t bytes, std::uint64_t seed, std::uint64_t max_write,
					   const std::string &counter = "")
{
	std::vector<std::string> env = {std::string(WRITER_BYTES) + "=" + std::to_string(bytes),
					std::string(WRITER_SEED) + "=" + std::to_string(seed),
					std::string(WRITER_MAX) + "=" + std::to_string(max_write)};
	if (!counter.empty())
		env.push_back(std::string(WRITER_COUNTER) + "=" + counter);
	return env;
}

/* Where the writer's stream ended for sure, and where it would have ended had its last write gone through. */
struct writer_progress {
	std::uint64_t written = 0;
	std::uint64_t attempted = 0;
};
inline writer_progress read_counter(const std::string &path)
{
	std::uint64_t values[2] = {0, 0};
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd != -1) {
		if (pread(fd, values, sizeof values, 0) != static_cast<ssize_t>(sizeof values))
			values[0] = values[1] = 0;
		close(fd);
	}
	return {values[0], std::max(values[0], values[1])};
}

} // namespace harness

#endif
