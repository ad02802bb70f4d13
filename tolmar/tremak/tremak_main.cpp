// tremak - the address-rewriting robot's entry point (the program is tremak.cpp)
#include "tolmar/tremak/tremak.h"

int main(int argc, char** argv) { return tremak::tremak_main(argc, argv); }
