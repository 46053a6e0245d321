// A command line read by the program's option parser, with the argument vector it borrows from.
#ifndef TOVRIN_PARSED_OPTIONS_H
#define TOVRIN_PARSED_OPTIONS_H

#include "options.h"

#include <memory>
#include <string>
#include <vector>

/* An argument vector that outlives the parse, since the state borrows its strings. */
struct parsed {
	std::vector<std::string> words;
	std::vector<char *> argv;
	supervisor_state state;
	parse_result result;
};

inline std::unique_ptr<parsed> parse(const std::vector<std::string> &args)
{
	auto p = std::make_unique<parsed>();
	p->words.emplace_back("tovrin");
	p->words.insert(p->words.end(), args.begin(), args.end());
	for (std::string &w : p->words)
		p->argv.push_back(w.data());
	p->argv.push_back(nullptr);
	p->result = parse_options(static_cast<int>(p->words.size()), p->argv.data(), &p->state);
	return p;
}

#endif
