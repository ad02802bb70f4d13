// progress - how far the handling of a taken drop has come (see progress.h)
#include "brusk/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "brusk/log.h"
#include "common/fileio.h"
#include "common/wildrep.h"

namespace brusk {

namespace {

// Not owned here: ProgressScope alone changes it, and the journal must live as long as its scope.
Progress* active = nullptr;

// word_after - the rest of line after "key ", or nullptr when it is not such a line
const char* word_after(const std::string& line, const char* key) {
    size_t n = std::strlen(key);
    if (line.compare(0, n, key) != 0) return nullptr;
    if (line.size() == n) return "";
    // The space is required so that a key cannot match a longer word: with key "archive", the line
    // "archived" has a 'd' here and gives nullptr, while "archive 12" gives "12".
    return line[n] == ' ' ? line.c_str() + n + 1 : nullptr;
}

}  // namespace

std::string Progress::path_of(const std::string& taken) { return taken + "_done"; }

bool Progress::exists(const std::string& taken) { return access(path_of(taken).c_str(), F_OK) == 0; }

void Progress::forget(const std::string& taken) {
    if (unlink(path_of(taken).c_str()) == 0) fsync_parent(taken);
}

Progress::Progress(const std::string& taken) : path_(path_of(taken)) {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    // Only whole lines count: a kill may have cut the last one short.
    std::string text = all.str();
    // A cut line could still parse: "archive 12" stopped after "archive 1" would give a wrong
    // number. Everything after the last newline is dropped; with no newline at all nothing is left
    // and the default fields stand.
    size_t end = text.rfind('\n');
    text.resize(end == std::string::npos ? 0 : end + 1);
    std::istringstream lines(text);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        const char* v;
        if (first) {
            first = false;
            if ((v = word_after(line, "at")) == nullptr) break;  // not a journal: start from the top
            at_ = std::atol(v);
            if (at_ < 0) at_ = 0;
        } else if ((v = word_after(line, "sent")) != nullptr) {
            sent_.emplace_back(v);
        } else if ((v = word_after(line, "archive")) != nullptr) {
            archive_ = std::atoi(v);
        } else if (line == "archived") {
            archived_ = true;
        } else if ((v = word_after(line, "digest")) != nullptr) {
            digest_ = std::atol(v);
        } else if (line == "digested") {
            digested_ = true;
        }
    }
}

// Replacing the whole file moves the offset and drops the previous message's notes in one step, so
// they cannot be read as notes of the new message. The fields are reset first, so after a false
// result they describe the new message whatever the disk holds.
bool Progress::begin(long offset) {
    at_ = offset;
    sent_.clear();
    archive_ = 0;
    archived_ = false;
    digest_ = -1;
    digested_ = false;
    if (replace_file(path_, "at " + std::to_string(offset) + "\n", ReplaceMode{0600}) == ReplaceStep::done)
        return true;
    emsg("Could not note progress in (%.200s) %.200s", path_.c_str(), std::strerror(errno));
    return false;
}

bool Progress::sent(const std::string& address) const {
    for (const std::string& a : sent_) {
        if (strcmpnc(a.c_str(), address.c_str()) == 0) return true;
    }
    return false;
}

// begin must have written the "at" line before this: a file created here would start with a note,
// and the constructor stops at a first line that is not "at". A failed write is only logged, and
// the note still counts in memory for this run.
void Progress::append(const std::string& line) {
    UniqueFd fd(open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || !write_all(fd.get(), line + "\n"))
        emsg("Could not note progress in (%.200s) %.200s", path_.c_str(), std::strerror(errno));
}

void Progress::note_sent(const std::string& address) {
    sent_.push_back(address);
    append("sent " + address);
}

void Progress::note_archive_number(int n) {
    archive_ = n;
    append("archive " + std::to_string(n));
}

void Progress::note_archived() {
    archived_ = true;
    append("archived");
}

void Progress::note_digest_size(long size) {
    digest_ = size;
    append("digest " + std::to_string(size));
}

void Progress::note_digested() {
    digested_ = true;
    append("digested");
}

Progress* progress_active() { return active; }

// The initializer saves the old pointer before the body overwrites it, so nested scopes restore
// each other in reverse order.
ProgressScope::ProgressScope(Progress* p) : prev_(active) { active = p; }

ProgressScope::~ProgressScope() { active = prev_; }

}  // namespace brusk
