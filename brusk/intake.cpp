// intake - taking up the mail of the list drops (see intake.h)
//
// Message handling itself is not built yet: a file handed in is left where
// it is and the refusal is logged.
#include "brusk/intake.h"

#include "brusk/log.h"

namespace brusk {

int process_file(List*, const std::string& path, int mode) {
    emsg("process_file: cannot handle (%.200s) in mode %d, list mail is not handled yet", path.c_str(), mode);
    return 0;
}

}  // namespace brusk
