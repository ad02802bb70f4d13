// robot_probe - a statically linked robot for the chroot tests: it writes
// what it sees as "/" and as its working directory into /seen.txt, then
// reads its standard input to the end, as a robot does.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

int main() {
    std::vector<std::string> names;
    if (DIR* d = opendir("/")) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out = "root:";
    for (const auto& n : names) out += " " + n;
    char cwd[4096];
    out += std::string("\ncwd: ") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    char buf[4096];
    long total = 0;
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) total += n;
    out += "input: " + std::to_string(total) + "\n";
    int fd = open("/seen.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 1;
    bool ok = write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    close(fd);
    return ok ? 0 : 1;
}
