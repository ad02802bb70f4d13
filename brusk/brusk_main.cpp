// brusk_main - the list server program
#include "brusk/brusk.h"

int main(int argc, char** argv) { return brusk::brusk_main(argc, argv); }
