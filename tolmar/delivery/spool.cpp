// spool - raw message files into the queue (see spool.h)
#include "tolmar/delivery/spool.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "common/libhooks.h"
#include "common/wildrep.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/qfile.h"
#include "tolmar/delivery/que.h"
#include "vk_conf/vk_conf.h"

// Turns raw message files into queue entries. que_scanspool visits the configured directories at
// most once in 300 seconds, going by the time kept in g_lastspool; que_scanspooldir lists each one
// and hands its files to import, which deletes a file unless reading or queueing it failed.
// que_scanin and tolmar_send_file leave their files in place. These paths meet in que_readraw,
// which copies the text to a temporary file, picks sender and recipients out of its lines and
// calls que_add.
#define VK_LM_FILE ::tolmar::LM_QUE
#define VK_LM_BASE 5000

namespace tolmar {

namespace {

// -1 means that no scan counts as done, so the next que_scanspool runs without waiting;
// spool_reset returns to that.
long g_lastspool = -1;

// The names are collected before the caller imports them, and sorted because readdir gives no
// fixed order. A directory that cannot be opened gives an empty list.
std::vector<std::string> list_names(const std::string& dir, const char* pattern) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (match_wild(pattern, e->d_name)) names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// take_addr - the address of a From:/Return-Path: line: from the first '<',
// else from position start, up to the next '>' (or the line end)
std::string take_addr(const std::string& line, size_t start) {
    // The closing '>' is left out of a and put back at the end, so From: u and From: N <u> both
    // give <u>. Return-Path: <> leaves just '<', which becomes the null sender <>.
    size_t lt = line.find('<');
    size_t b = lt != std::string::npos ? lt : start;
    if (b >= line.size()) return "";
    size_t e = line.find('>', b);
    std::string a = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (a.empty() || a == "<") return "<>";
    return (a[0] == '<' ? "" : "<") + a + ">";
}

// bracketed - every "<...>" of a line
std::vector<std::string> bracketed(const std::string& line) {
    std::vector<std::string> v;
    size_t p = 0;
    while ((p = line.find('<', p)) != std::string::npos) {
        size_t e = line.find('>', p);
        std::string a = line.substr(p, e == std::string::npos ? std::string::npos : e - p + 1);
        // A missing '>' is supplied and ends the search: <a>, <b gives <a> and <b>.
        if (a.back() != '>') a += '>';
        v.push_back(a);
        if (e == std::string::npos) break;
        p = e + 1;
    }
    return v;
}

bool due(const std::string& name, const struct tm& now) {
    // A 14-character name starting with a digit is read as year, month, day and hour (4+2+2+2
    // digits) plus a four-character extension, and is held back until that local hour. Other names
    // are due at once.
    if (name.size() != 14 || !isdigit(static_cast<unsigned char>(name[0]))) return true;
    int y = atoi(name.substr(0, 4).c_str()), mo = atoi(name.substr(4, 2).c_str()),
        d = atoi(name.substr(6, 2).c_str()), h = atoi(name.substr(8, 2).c_str());
    int ny = now.tm_year + 1900, nm = now.tm_mon + 1;
    if (y != ny) return y < ny;
    if (mo != nm) return mo < nm;
    if (d != now.tm_mday) return d < now.tm_mday;
    return h <= now.tm_hour;
}

int import(const std::string& dir, const std::string& name, int& count) {
    int r = que_readraw(dir.c_str(), name.c_str(), nullptr);
    if (r == 1) ++count;
    // Only -1 keeps the file, so a failed import is tried again at a later scan; a file without
    // recipients (0) is removed but not counted. dir must end in a slash for the path to come out
    // right.
    if (r != -1) unlink((dir + name).c_str());
    return r;
}

}  // namespace

void spool_reset() { g_lastspool = -1; }

// The directory must belong to root or the effective user, must not be writable for others, and
// may be group-writable only for group 0 or the effective group: mode 0775 with group 0 passes,
// 0777 does not. stat follows links, so the target is what is tested.
int spool_dir_trusted(const char* dir) {
    struct stat st;
    if (!dir || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    uid_t me = geteuid();
    if (st.st_uid != 0 && st.st_uid != me) return 0;
    if (st.st_mode & S_IWOTH) return 0;
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0 && st.st_gid != getegid()) return 0;
    return 1;
}

void que_scanspool() {
    if (vkc_n(M_SPOOLDIR) == 0 || !vkc_getn(M_SPOOLDIR, 0)) return;
    long now = lib_timesec();
    if (g_lastspool >= 0 && now - g_lastspool < 300) return;
    g_lastspool = now;
    int total = 0;
    for (int i = 0;; ++i) {
        const char* d = vkc_getn(M_SPOOLDIR, i);
        if (!d) break;
        if (!*d) continue;
        total += que_scanspooldir(d);
    }
    LOG_ERR("** Read in %d files from the spool", total);
}

int que_scanspooldir(const char* dirp) {
    std::string dir = dirp ? dirp : "";
    if (dir.empty()) return 0;
    if (dir.back() != '/') dir += '/';
    if (!spool_dir_trusted(dir.c_str())) {
        LOG_ERR("*** Warning *** Spool directory %s is not safe (others may write it); not imported", dir.c_str());
        return 0;
    }
    time_t t = lib_timesec();
    struct tm now;
    localtime_r(&t, &now);
    int count = 0;
    bool ready = vkc_true(M_SPOOLREADY);
    // The shared listing, in directory order: a listing rescans once when its
    // names run out, so files that arrived meanwhile come in with this scan.
    // Imported files are gone by then; a marker is left, but its message is not.
    dir_start(dir.c_str(), ready ? "*.rdy" : "*.msg");
    while (const char* listed = dir_next()) {
        std::string name = listed;
        size_t rdy = name.find(".rdy");
        // The marker's name is turned into that of its message: a.rdy leads to a.msg, which is
        // then tested and imported.
        if (rdy != std::string::npos) name = name.substr(0, rdy) + ".msg";
        if (!due(name, now)) continue;
        if (ready && access((dir + name).c_str(), F_OK) != 0) continue;  // marker without its message
        import(dir, name, count);
    }
    // Both passes use the one shared listing, so the first is closed before the second starts.
    // Names ending in .eml need neither a marker nor a due time.
    dir_close();
    dir_start(dir.c_str(), "*.eml");
    while (const char* listed = dir_next()) {
        std::string name = listed;
        import(dir, name, count);
    }
    dir_close();
    return count;
}

int que_scanin(const char* pattern) {
    if (!pattern || !*pattern) return 0;
    std::string p = pattern;
    std::replace(p.begin(), p.end(), '\\', '/');
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "./" : p.substr(0, slash + 1);
    std::string wild = slash == std::string::npos ? p : p.substr(slash + 1);
    if (wild.empty()) return 0;
    int n = 0;
    for (const auto& name : list_names(dir, wild.c_str()))
        if (que_readraw(dir.c_str(), name.c_str(), nullptr) == 1) ++n;
    return n;
}

int tolmar_send_file(const char* fname, const char* to) {
    // A filter report carries the top of the message it is about: its
    // envelope sender is the report's own first From: line, never a From:
    // or Return-Path: line of the attached text.
    std::ifstream in(fname, std::ios::binary);
    std::string line, from;
    while (std::getline(in, line) && !line.empty()) {
        if (line.compare(0, 6, "From: ") == 0) {
            from = take_addr(line, 6);
            break;
        }
    }
    que_readraw("", fname, to, from.empty() ? nullptr : from.c_str());
    return 1;
}

int que_readraw(const char* dirp, const char* namep, const char* sendto, const char* from) {
    std::string path = std::string(dirp ? dirp : "") + (namep ? namep : "");
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    std::string tmp = file_tmp(99999);
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return -1;
    std::string revpath = from ? from : "", msgid, lastx;
    // A sender passed in sets gotrp from the start, so no line of the text replaces it. Otherwise
    // a From: line is provisional, since it leaves gotrp unset, and a Return-Path: line settles
    // the sender.
    bool gotrp = from != nullptr, gotmsgid = false, gotx = false;
    std::vector<std::string> rcpts;  // newest first
    // A given sendto is the only recipient; recipient lines in the text are then copied but not
    // evaluated.
    if (sendto) {
        rcpts.emplace_back(sendto);
        lastx = sendto;
    }
    std::string line;
    // Whole lines: the transparency dot and the header rules apply where a
    // line really starts; a CR before the LF is dropped and a last line
    // without its LF gets one, so the client always ends the data cleanly.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out << (line.compare(0, 1, ".") == 0 ? "." : "") << line << "\n";
        if (line.find("From: ") != std::string::npos && !gotrp) {
            revpath = take_addr(line, 6);
        } else if (line.find("Message-ID: ") != std::string::npos && !gotmsgid) {
            size_t b = line.find(' ');
            if (b == std::string::npos) b = line.find('\t');
            if (b != std::string::npos) {
                size_t s = line.find_first_not_of(" \t", b);
                msgid = s == std::string::npos ? "" : line.substr(s);
                gotmsgid = true;
            }
        } else if (line.find("Return-Path: ") != std::string::npos && !gotrp) {
            revpath = take_addr(line, 13);
            gotrp = true;
        } else if (line.find("To: ") != std::string::npos && !sendto) {
            for (const auto& a : bracketed(line))
                if (a != lastx) rcpts.insert(rcpts.begin(), a);
        } else if (line.find("X-Rcpt-To:") != std::string::npos && !gotx && !sendto) {
            for (const auto& a : bracketed(line)) {
                rcpts.insert(rcpts.begin(), a);
                lastx = a;
                gotx = true;
            }
        }
    }
    out.close();
    // Write errors may show only when the buffer is flushed, so the stream is tested after
    // close(). Returning -1 makes import keep the spool file.
    if (!out) {
        unlink(tmp.c_str());
        return -1;
    }
    if (rcpts.empty()) {
        unlink(tmp.c_str());
        return 0;
    }
    if (revpath.empty()) revpath = "<>";
    // The vector gets its full size first, so the next pointers stay valid; growing it while
    // linking could move the nodes.
    std::vector<Fwddata> nodes(rcpts.size());
    for (size_t i = 0; i < rcpts.size(); ++i) {
        nodes[i].path = rcpts[i];
        nodes[i].uinfo = "None";
        nodes[i].next = i + 1 < rcpts.size() ? &nodes[i + 1] : nullptr;
    }
    int r = que_add(tmp.c_str(), lib_domainname().c_str(), revpath.c_str(), &nodes[0], 0, 0, nullptr,
                    msgid.empty() ? nullptr : msgid.c_str());
    unlink(tmp.c_str());
    const char* more = rcpts.size() > 1 ? "(and others)" : "";
    if (r == -2) LOG_ERR("** no valid recipients in %s", path.c_str());
    if (r == -1) LOG_ERR("** unable to insert message from %s to %s %s", revpath.c_str(), rcpts[0].c_str(), more);
    if (r == 1) LOG_ERR("** inserted message from %s to %s %s", revpath.c_str(), rcpts[0].c_str(), more);
    // A -2 from que_add is logged above but returned as 1, so import removes and counts that file
    // too.
    return r == -1 ? -1 : 1;
}

}  // namespace tolmar
