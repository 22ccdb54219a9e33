#include <cstdio>
#include <cstring>

#include "constants.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("ORVEL %s\n", orvel::ORVEL_VERSION);
            return 0;
        }
    }
    return 2;
}
