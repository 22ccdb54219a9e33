/*
 * Asks questions on the console and reads one-line answers from standard input.
 */
#include "cli/prompts.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "core/text/strings.h"

namespace orvel::cli {

std::string ask_line(const std::string& prompt) {
    std::fputs(prompt.c_str(), stdout);
    // The prompt has no line end, so a line-buffered stdout could hold it back until after the
    // read.
    std::fflush(stdout);
    std::string line;
    if (!std::getline(std::cin, line)) throw std::runtime_error("EOF when reading a line");
    return text::trim(line);
}

bool ask_yes_no(const std::string& prompt) { return text::to_lower(ask_line(prompt)) == "y"; }

}  // namespace orvel::cli
