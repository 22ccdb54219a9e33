/*
 * Builds the parser with its commands and lets it run the process's arguments.
 */
#include "cli/parser.h"
#include "cli/run.h"

int main(int argc, char** argv) {
    const auto parser = orvel::cli::create_parser();
    return orvel::cli::main(*parser, argc, argv);
}
