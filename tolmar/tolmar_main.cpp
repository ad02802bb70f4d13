// tolmar - the SMTP server program; everything lives in the modules of
// tolmar_core, starting with varnok_main (varnok.h).
#include "tolmar/varnok.h"

int main(int argc, char** argv) { return tolmar::varnok_main(argc, argv); }
