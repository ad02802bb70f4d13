// ksstats - the per-user session summary "keskel.sum"
#include "keskel/pondet/ksstats.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "common/fileio.h"
#include "keskel/store_util.h"

namespace pondet {

namespace {

// 0/0 prints as "nan" (the sign bit of the machine's quiet NaN dropped).
double ratio(double a, double b) {
    // A zero count comes with a zero sum here, as when no session was without messages, so the
    // division gives NaN and not infinity.
    double r = a / b;
    return std::isnan(r) ? std::numeric_limits<double>::quiet_NaN() : r;
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    // A longer result is cut to 511 characters.
    char buf[512];
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

struct RunTotals {
    int64_t connections = 0, messages = 0, nomsg = 0;
    double contime = 0, nomsg_time = 0;
    int64_t peak = 0;
};

// add_session - one stats line; false when it is not a session line
bool add_session(std::map<std::string, stats_rec>& users, RunTotals& run, char* line, FILE* con) {
    std::vector<const char*> tok;
    char* save = nullptr;
    // The tokens point into line, which strtok_r cuts up in place, so they last only as long as
    // the caller's buffer. Words after the sixth are ignored.
    for (char* t = strtok_r(line, "\n\t ", &save); t && tok.size() < 6; t = strtok_r(nullptr, "\n\t ", &save))
        tok.push_back(t);
    if (tok.size() < 6) return false;
    int64_t t1 = atoll(tok[0]), t2 = atoll(tok[1]);
    if (t2 < t1) return false;
    int64_t m = atoll(tok[4]), b = atoll(tok[5]), len = t2 - t1;
    // Names that agree in their first STATS_NAME_MAX characters share one record.
    std::string name = std::string(tok[2]).substr(0, STATS_NAME_MAX);
    auto it = users.find(name);
    if (it == users.end()) {
        it = users.emplace(name, stats_rec{}).first;
        fputs(".", con);
        fflush(con);
    }
    stats_rec& r = it->second;
    // Sums the gaps between the starts of successive sessions: starts at 100, 160 and 250 add 60
    // and 90, and the table shows 150 / 3 = 50. A first session or one out of order adds none.
    if (r.last != 0 && r.last < t1) r.delta += static_cast<double>(t1 - r.last);
    r.last = t1;
    r.cons++;
    r.nmsgs += m;
    r.nbytes += b;
    r.con_time += len;
    run.messages += m;
    run.contime += static_cast<double>(len);
    if (m == 0) {
        run.nomsg++;
        run.nomsg_time += static_cast<double>(len);
        // Sessions of 200 or longer never become the peak, though they still count in the average.
        if (len > run.peak && len < 200) run.peak = len;
    }
    r.from_ip = std::string(tok[3]).substr(0, STATS_NAME_MAX);
    return true;
}

}  // namespace

void keskel_stats(const std::string& wcard_in, FILE* con) {
    std::string wcard = wcard_in.empty() ? "keskel*.stats" : wcard_in;
    // The search for a dot starts at the third character, so those of a leading "./" or "../" do
    // not pass for an extension: "../day" becomes "../day.stats", while "keskel.log" stays.
    if (wcard.size() <= 2 || wcard.find('.', 2) == std::string::npos) wcard += ".stats";
    fprintf(con, "Analysis of KESKEL %s files\n", wcard.c_str());

    std::vector<std::string> files;
    std::string dir, sum = "keskel.sum";
    size_t slash = wcard.rfind('/');
    if (slash != std::string::npos) {
        // A slash in first place means the root directory, where an empty dir would read as no
        // directory at all. The summary goes beside the files it covers.
        dir = slash ? wcard.substr(0, slash) : "/";
        std::string names = wcard.substr(slash + 1);
        fprintf(con, "Path=%s, names=%s\n", dir.c_str(), names.c_str());
        wild_find2(dir.c_str(), names.c_str(), files);
        sum = (slash ? dir : "") + "/keskel.sum";
    } else {
        wild_find(wcard.c_str(), files);
    }
    if (files.empty()) {
        fprintf(con, "no files match {%s} \n", wcard.c_str());
        return;
    }
    // add_session keeps the start of the session read last, so delta and lastcon depend on the
    // reading order; sorting makes that order independent of the directory listing.
    std::sort(files.begin(), files.end());

    std::map<std::string, stats_rec> users;
    RunTotals run;
    bool first = true;
    for (const auto& name : files) {
        fprintf(con, "\nProcessing %s\nAdding users ", name.c_str());
        std::string path = dir.empty() ? name : (dir == "/" ? "" : dir) + "/" + name;
        FILE* f = fopen(path.c_str(), "r");
        if (!f) {
            // Until one file has opened, a failure ends the run and leaves the old summary alone;
            // after that, an unreadable file is only skipped.
            if (first) {
                fprintf(con, "Cant open %s\n", path.c_str());
                return;
            }
            continue;
        }
        first = false;
        char line[1024];
        while (fgets(line, sizeof line, f)) {
            // Counts each line read, including those add_session turns down, and is the divisor of
            // the average connection time.
            run.connections++;
            add_session(users, run, line, con);
        }
        fclose(f);
    }

    std::string table = "\nName                   From IP          delta  cons contime avecont nmsgs kbytes lastcon\n";
    for (const auto& [name, r] : users) {
        double cons = static_cast<double>(r.cons);
        table += fmt("%20s%17s%8.0f%6lld%7lld%6.0f%6lld%7lld %lld\n", name.c_str(), r.from_ip.c_str(),
                     ratio(r.delta, cons), static_cast<long long>(r.cons), static_cast<long long>(r.con_time),
                     ratio(static_cast<double>(r.con_time), cons), static_cast<long long>(r.nmsgs),
                     static_cast<long long>(r.nbytes / 1000), static_cast<long long>(r.last));
    }
    double avg = ratio(run.contime, static_cast<double>(run.connections));
    double avg_nomsg = ratio(run.nomsg_time, static_cast<double>(run.nomsg));
    std::string head = fmt("Total connections = %lld\n", static_cast<long long>(run.connections)) +
                       fmt("Total messages = %lld\n", static_cast<long long>(run.messages));
    std::string tail = fmt("%zu active users\n", users.size());
    std::string shown = table + head + fmt("Total contime = %f\n", run.contime) +
                        fmt("Average connection time = %.2f\n", avg) +
                        fmt("Average/peak no msgs connection time = %.2f / %lld\n", avg_nomsg,
                            static_cast<long long>(run.peak)) +
                        tail;
    // Same report as shown but with times in whole units; a change to the lines of one has to be
    // made in the other as well.
    std::string filed = table + head + fmt("Total contime = %.0f\n", run.contime) +
                        fmt("Average connection time = %.0f\n", avg) +
                        fmt("Average/peak no msgs connection time = %.0f / %lld\n", avg_nomsg,
                            static_cast<long long>(run.peak)) +
                        tail;
    fwrite(shown.data(), 1, shown.size(), con);
    fflush(con);
    // The report is already on con by now, so a failure to write the summary costs only the file.
    if (replace_file(sum, filed, {.mode = 0644}) != ReplaceStep::done) fprintf(con, "Cant open %s\n", sum.c_str());
}

}  // namespace pondet
