// holvet_crypt - prints the stored "$1" form of each password argument, one
// a line, for tests that write holvet user files
#include "keskel/holvet/holvet_pass.h"

#include <cstdio>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) std::printf("%s\n", holvet::pass_encrypt(argv[i]).c_str());
    return argc > 1 ? 0 : 2;
}
