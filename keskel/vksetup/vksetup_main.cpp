// vksetup - the setup wizard; the work is in vksetup_core
#include "keskel/vksetup/keskel_setup.h"

int main(int argc, char** argv) { return vksetup::setup_main(argc, argv); }
