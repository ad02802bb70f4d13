// capture_out - a FILE* whose text a test reads back (open_memstream)
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

struct Capture {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    std::string text() {
        fflush(f);
        return std::string(buf, len);
    }
    ~Capture() {
        fclose(f);
        free(buf);
    }
    Capture() = default;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
};
