// Prints what the engine would start as wstunnel from where this program lies; the tests copy
// it into made-up build and install trees.
#include <iostream>

#include "core/tunnel/wstunnel.h"

int main() {
    const auto command = orvel::get_wstunnel_command();
    std::cout << "command=" << command.value_or("<none>") << "\n";
    return 0;
}
