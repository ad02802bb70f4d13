// drommel - the submission stub's entry point (the program is drommel.cpp)
#include "tolmar/drommel/drommel.h"

int main(int argc, char** argv) { return drommel::drommel_main(argc, argv); }
