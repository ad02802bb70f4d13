// intake - taking up the mail of the list drops (see intake.h)
//
// Message handling itself is not built yet: a file handed in is left where
// it is and the refusal is logged.  Until it is, the access rules let
// everyone do everything and send nothing to the moderator, and the digest
// and removal report are not sent.
#include "brusk/intake.h"

#include "brusk/list.h"
#include "brusk/log.h"

namespace brusk {

int process_file(List*, const std::string& path, int mode) {
    emsg("process_file: cannot handle (%.200s) in mode %d, list mail is not handled yet", path.c_str(), mode);
    return 0;
}

int access_test(List*, const std::string&, int, std::string& reason) {
    reason.clear();
    return 1;
}

int access_forward(List*, const std::string&, int) { return 0; }

void digest_send(List*) {}

void remove_send(List*) {}

std::string file_archive(const List* list, const std::string& name) { return list_dir(list) + "/archive/" + name; }

std::string file_files(const List* list, const std::string& name) { return list_dir(list) + "/files/" + name; }

}  // namespace brusk
