// fuzz_util - small helpers the fuzz targets share: a private temporary
// directory per process (removed at exit), files written into it and
// removed again, and an input cut into pieces at NUL bytes.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace fuzz {

// remove_tree - everything below dir removed; dir itself too unless keep
inline void remove_tree(const std::string& dir, bool keep) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            std::string p = dir + "/" + n;
            struct stat st;
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(p, false);
            else
                unlink(p.c_str());
        }
        closedir(d);
    }
    if (!keep) rmdir(dir.c_str());
}

// tmpdir - this process's own directory, ending with '/'
inline const std::string& tmpdir() {
    static const std::string dir = [] {
        // memory-backed when the machine has it: the targets create and
        // remove files by the thousand
        const char* env = getenv("TMPDIR");
        std::string base = env && *env ? env : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = base + "/varnok_fuzz_XXXXXX";
        std::string d = mkdtemp(tmpl.data()) ? tmpl + "/" : std::string("/nonexistent/");
        static std::string gone;
        gone = d;
        atexit([] { remove_tree(gone, false); });
        return d;
    }();
    return dir;
}

// put - text written to dir/name; the path
inline std::string put(const std::string& name, const std::string& text) {
    std::string path = tmpdir() + name;
    if (FILE* f = fopen(path.c_str(), "wb")) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    return path;
}

// clean - every file of the private directory removed, the directory kept
inline void clean() { remove_tree(tmpdir(), true); }

// Baseline - the names in a directory at one moment; prune removes whatever
// has been added since (files and whole directories), so that what a module
// writes in a long run does not pile up
class Baseline {
public:
    explicit Baseline(std::string dir) : dir_(std::move(dir)) {
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d)) names_.insert(e->d_name);
            closedir(d);
        }
    }
    void prune() const {
        std::vector<std::string> gone;
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d))
                if (!names_.count(e->d_name)) gone.push_back(dir_ + "/" + e->d_name);
            closedir(d);
        }
        for (const std::string& p : gone) {
            struct stat st;
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(p, false);
            else
                unlink(p.c_str());
        }
    }

private:
    std::string dir_;
    std::set<std::string> names_;
};

// pieces - the input cut at NUL bytes into at most n pieces (the last takes
// the rest, NULs included); missing pieces are empty
inline std::vector<std::string> pieces(const uint8_t* data, size_t size, size_t n) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0 && out.size() + 1 < n) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    out.push_back(cur);
    while (out.size() < n) out.emplace_back();
    return out;
}

}  // namespace fuzz
