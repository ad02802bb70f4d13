// cavrel - the SMTP server's management client; the work is in cavrel_core
#include "tolmar/cavrel/zintel.h"

int main(int argc, char** argv) { return cavrel::cavrel_main(argc, argv); }
