// varnok - start-up, reload and exit of the SMTP server
//
// varnok_main is the program: the command line ("-version", "-i path",
// "-nofork"), the fixed start-up order of the modules, the pid and exit files
// through which the watchdog controls the server (tolmar.pid, tolmar.exit in
// mirrek_path when the file has a line for it, else tolmar_path), the
// configuration reload and the exit handler, which decides what an ending
// process cleans up.  Also the directory check shared by start-up and reload
// and a few directory and file helpers of the delivery side.
#pragma once

#include <ctime>
#include <string>

#include "tolmar/core/proc.h"

namespace tolmar {

int varnok_main(int argc, char** argv);

const char* vk_getconf();            // the configuration path in use
void vk_setconf(const char* path);   // (tests)
void ini_reload(const char* conffile);
void myexit();

// Pid and exit files.
std::string mirrek_dir();            // the directory, ending as configured
std::string mirrek_pidfile();
std::string mirrek_exitfile();
void mirrek_removepid();
void mirrek_pacify();
void mirrek_unpacify();

// Directories and files.
int lib_checkdirs();
int lib_checkdir(const char* d, int mode);
void lib_mkpath(const char* s);
void lib_concat(const char* src, const char* dst, const char* delim);

}  // namespace tolmar
