// intake - taking up the mail of the list drops
//
// Drop modes name the kind of address a drop belongs to.  process_file
// handles one message file and removes it; the test options of the command
// line hand it a file directly.
#pragma once

#include <string>

namespace brusk {

struct List;

enum DropMode { M_LIST = 0, M_REQUEST = 1, M_BOUNCE = 2, M_MAISER = 3 };

// process_file - handle one message of list (nullptr: the general address)
// in mode; 0 when it cannot be read, else 1
int process_file(List* list, const std::string& path, int mode);

}  // namespace brusk
