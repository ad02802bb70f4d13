// rulvo - the auto-responder's entry point (the program is rulvo.cpp)
#include "tolmar/rulvo/rulvo.h"

int main(int argc, char** argv) { return rulvo::rulvo_main(argc, argv); }
