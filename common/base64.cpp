// base64 - the standard base64 codec (see base64.h)
#include "common/base64.h"

#include <cstdint>
#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// b64value - 0..63, or -1 for any other character ("=" included)
int b64value(char ch) {
    if (ch == '\0') return -1;
    const char* p = std::strchr(kAlphabet, ch);
    return p ? static_cast<int>(p - kAlphabet) : -1;
}

}  // namespace

int decode_base64(std::string_view buf, std::string& out, size_t max_len) {
    size_t written = 0;
    // A group is taken while it begins before the last character; missing
    // characters of a short last group count as padding.
    for (size_t i = 0; i + 1 < buf.size(); i += 4) {
        char g[4];
        for (size_t k = 0; k < 4; ++k) g[k] = i + k < buf.size() ? buf[i + k] : '=';
        size_t bytes = g[1] == '=' ? 0 : g[2] == '=' ? 1 : g[3] == '=' ? 2 : 3;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            int x = 0;
            if (k <= bytes) {
                x = b64value(g[k]);
                if (x < 0) return -1;
            }
            v = (v << 6) | static_cast<uint32_t>(x);
        }
        if (written + bytes > max_len) return -1;
        for (size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>((v >> (16 - 8 * k)) & 0xff));
        written += bytes;
    }
    return static_cast<int>(written);
}

int encode_base64(std::string_view from, std::string& to) {
    to.clear();
    to.reserve((from.size() + 2) / 3 * 4);
    for (size_t i = 0; i < from.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(from[i])) << 16;
        if (i + 1 < from.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(from[i + 1])) << 8;
        if (i + 2 < from.size()) v |= static_cast<unsigned char>(from[i + 2]);
        to.push_back(kAlphabet[(v >> 18) & 63]);
        to.push_back(kAlphabet[(v >> 12) & 63]);
        to.push_back(i + 1 < from.size() ? kAlphabet[(v >> 6) & 63] : '=');
        to.push_back(i + 2 < from.size() ? kAlphabet[v & 63] : '=');
    }
    return 1;
}

int encode_base64_lines(FILE* in, FILE* out, size_t line_chars) {
    if (line_chars < 4) line_chars = 4;
    const size_t per_line = line_chars / 4 * 3;
    std::string chunk(per_line, '\0'), text;
    for (;;) {
        // fread may stop short before the end: a line is filled while it can be
        size_t n = 0, got;
        while (n < per_line && (got = std::fread(chunk.data() + n, 1, per_line - n, in)) > 0) n += got;
        if (n == 0) break;
        encode_base64(std::string_view(chunk.data(), n), text);
        text.push_back('\n');
        std::fwrite(text.data(), 1, text.size(), out);
        if (n < per_line) break;
    }
    return 1;
}
