// progress - how far the handling of a taken drop has come, kept on disk
//
// A taken drop T (D.old) is handled message by message; a process killed in
// the middle starts again with T at its next start.  The file T "_done"
// says where: its first line "at N" is the offset in T of the message being
// handled (every message before it is done with), and the lines after it
// say what that message has already done: "sent ADDR" for each member whose
// copy went out whole, "archive N" once its archive number is chosen,
// "archived", "digest SIZE" with the length of digest.in before its part
// was added, and "digested".  So a restart goes on with that message, sends
// it only to the members it had not reached, and gives the archive and the
// digest each post once.
//
// "at" lines replace the file durably (a message's end); the other lines
// are appended as they happen and survive a killed process (the only cost
// of losing one is one more copy).  One drop is handled at a time: the
// journal being kept is process state, null while no drop is split (the
// test modes handle a message without one).
#pragma once

#include <string>
#include <vector>

namespace brusk {

class Progress {
public:
    // Progress - the journal of taken; its offset is 0 and it records
    // nothing when there is none yet
    explicit Progress(const std::string& taken);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // path - the journal's file, beside the taken drop
    static std::string path_of(const std::string& taken);
    // exists - a journal has been started for taken
    static bool exists(const std::string& taken);
    // forget - remove the journal of taken (taken itself is gone or fresh)
    static void forget(const std::string& taken);

    long at() const { return at_; }  // the message being handled
    // begin - the message at offset is next: its record starts empty
    // (written durably); false when the file cannot be written
    bool begin(long offset);

    // What the message at at() has done already.
    bool sent(const std::string& address) const;
    void note_sent(const std::string& address);
    int archive_number() const { return archive_; }  // 0: none chosen yet
    void note_archive_number(int n);
    bool archived() const { return archived_; }
    void note_archived();
    long digest_size() const { return digest_; }  // -1: not begun
    void note_digest_size(long size);
    bool digested() const { return digested_; }
    void note_digested();

private:
    void append(const std::string& line);

    std::string path_;
    long at_ = 0;
    std::vector<std::string> sent_;
    int archive_ = 0;
    bool archived_ = false;
    long digest_ = -1;
    bool digested_ = false;
};

// progress_active - the journal of the drop being split, or nullptr
Progress* progress_active();
// ProgressScope - makes p the active journal for its lifetime
class ProgressScope {
public:
    explicit ProgressScope(Progress* p);
    ~ProgressScope();
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

private:
    Progress* prev_;
};

}  // namespace brusk
