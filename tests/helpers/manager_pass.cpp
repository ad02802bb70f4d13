// manager_pass - the manager password file and challenge answers for tests
//
//   manager_pass save DIR PASSWORD      writes DIR/vexpass.dat
//   manager_pass hash PASSWORD NUMBER   prints the challenge answer
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/encrypt.h"

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "save") == 0) {
        return pass_store(argv[3], argv[2]) == PassResult::ok ? 0 : 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "hash") == 0) {
        std::printf("%d\n", lib_hash(argv[2], std::atol(argv[3])));
        return 0;
    }
    std::fprintf(stderr, "usage: manager_pass save DIR PASSWORD | hash PASSWORD NUMBER\n");
    return 2;
}
