// respond - file mails and response templates (see respond.h)
//
// The kind of a requested file is told by its name (the part after the last
// "/"), so that the directory a list lives in cannot turn every file into a
// text file.
#include "brusk/respond.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "brusk/ini.h"
#include "brusk/lib.h"
#include "brusk/list.h"
#include "brusk/log.h"
#include "brusk/mailer.h"
#include "brusk/msgstate.h"
#include "brusk/post.h"
#include "common/wildrep.h"

namespace brusk {

namespace {

constexpr size_t kVarMax = 500;
constexpr size_t kLineMax = 999;
// var_find returns a reference, so its answer for an unknown name needs an object that outlives
// the call.
const std::string empty_text;
// Shared by the whole process and kept in the order of insertion. respond_file empties and refills
// it for each template.
std::vector<std::pair<std::string, std::string>> vars;

// ending is looked for anywhere in the name, with its letter case, not just at the end.
struct TypeRule {
    const char* ending;
    const char* type;
};
// Later rows override earlier ones.
const TypeRule kTypes[] = {
    {".gif", "image/GIF"},         {".zip", "application/x-zip-compressed"},
    {".exe", "application/octet-stream"}, {".com", "application/octet-stream"},
    {".jpg", "image/JPEG"},        {".avi", "audio/avi"},
    {".mpg", "video/mpeg"},        {".mpeg", "video/mpeg"},
    {".htm", "text/html"},         {".jpeg", "image/JPEG"},
    {".msg", "message/rfc822"},
};
const char* const kTextEndings[] = {".txt", ".info", ".inf", ".asc", ".bat", ".cmd"};

// Cuts at the last slash or backslash: "/srv/list.txt/a.zip" gives "a.zip", so the ".txt" of the
// directory plays no part in the type.
std::string base_name(const std::string& path) {
    size_t s = path.find_last_of("/\\");
    return s == std::string::npos ? path : path.substr(s + 1);
}

// File owner; finish() closes an output and tells whether all was written.
struct OwnedFile {
    FILE* f = nullptr;
    OwnedFile() = default;
    explicit OwnedFile(FILE* file) : f(file) {}
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;
    // Closes the file on the early returns; after finish there is nothing left to close.
    ~OwnedFile() {
        if (f != nullptr) std::fclose(f);
    }
    // Needs an open file. ferror reports a write that failed earlier, which is why the writers
    // here do not check each call. fclose stands to the left of && so that it runs even when the
    // flush failed, and f is cleared so the destructor does not close it again.
    bool finish() {
        bool ok = std::fflush(f) == 0 && !std::ferror(f);
        ok = std::fclose(f) == 0 && ok;
        f = nullptr;
        return ok;
    }
};

// open_send_tmp - the work file of the mails built here; false (logged with
// the refusal text err) when it cannot be created
bool open_send_tmp(OwnedFile& out, std::string& tmp, const char* err) {
    // There is one work file for every mail, and "w" empties it, so a mail must be handed to
    // email_file before the next one is begun.
    tmp = file_list("send.tmp");
    out.f = std::fopen(tmp.c_str(), "w");
    if (out.f == nullptr) emsg(err, tmp.c_str());
    return out.f != nullptr;
}

void copy_stream(FILE* in, FILE* out) {
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) std::fwrite(buf, 1, n, out);
}

}  // namespace

// The last matching row wins, whatever the place of the ending in the name: "a.htm.zip" matches
// ".zip" first and ".htm" further down, so it is text/html. A name that matches no row stays
// application/octet-stream.
const char* mime_type(const std::string& path) {
    std::string name = base_name(path);
    const char* type = "application/octet-stream";
    for (const TypeRule& r : kTypes) {
        if (name.find(r.ending) != std::string::npos) type = r.type;
    }
    return type;
}

bool mime_is_text(const std::string& path) {
    std::string name = base_name(path);
    for (const char* e : kTextEndings) {
        if (name.find(e) != std::string::npos) return true;
    }
    return false;
}

// last picks the mode. Below 1 the single file at path is mailed; from 1 up the archived posts
// are, and path then appears only in the log and in the "Filename:" line.
int mime_file(List* list, const std::string& path, const std::string& to, int first, int last) {
    if (last < 1 && mime_is_text(path)) return mime_file_text(list, path, to);
    imsg("Sending message in mime format due to file extension %.200s", path.c_str());
    if (last < 1) {
        // Opened just to learn whether it can be read, so that the requester gets the reason and
        // not a mail without its attachment.
        FILE* probe = std::fopen(path.c_str(), "r");
        if (probe == nullptr) {
            rmsg("Cannot read %.200s %.200s", path.c_str(), std::strerror(errno));
            return 0;
        }
        std::fclose(probe);
    } else {
        // Only what the archive holds, and at most MIME_MAX_PARTS posts a mail.
        int upto = list != nullptr ? list->upto : 0;
        // Example: first 0, last 500 and upto 120 give 1-120. That is more than 100 posts, so cut
        // is 100, the reply names 101-120 as not sent and the mail carries 1-100. Without a list
        // upto is 0, which leaves the range empty, as does a first above last.
        int from = first < 1 ? 1 : first;
        int to_n = last > upto ? upto : last;
        if (from > to_n) {
            rmsg("No archived posts in %d-%d, the archive holds 1-%d", first, last, upto);
            return 0;
        }
        if (to_n - from + 1 > MIME_MAX_PARTS) {
            int cut = from + MIME_MAX_PARTS - 1;
            rmsg("At most %d posts are sent in one mail, posts %d-%d were not sent: ask for them again",
                 MIME_MAX_PARTS, cut + 1, to_n);
            to_n = cut;
        }
        // last is still at least 1 after the clamping, so the test on it further down chooses the
        // posts again.
        first = from;
        last = to_n;
    }
    std::string tmp;
    OwnedFile out;
    if (!open_send_tmp(out, tmp, "Cannot write %.200s")) return 0;
    // b carries dashes of its own. Each separator puts two more in front, and the closing line two
    // more on both sides, so the header and the parts must all use this same string.
    std::string b = "--BRUSK-BOUNDARY-" + std::to_string(static_cast<long>(std::time(nullptr))) + "--";
    std::fprintf(out.f, "From: %.200s\n", list_request(list).c_str());
    std::fprintf(out.f, "Subject: BRUSK: Requested file\n");
    std::fprintf(out.f, "To: %.200s\n", to.c_str());
    std::fprintf(out.f, "MIME-Version: 1.0\n");
    std::fprintf(out.f, "Content-Type: multipart/mixed;\n");
    std::fprintf(out.f, "\tboundary=\"%.200s\"\n", b.c_str());
    std::fprintf(out.f, "\n");
    std::fprintf(out.f, "This is a multi-part message in MIME format.\n");
    std::fprintf(out.f, "The file attached was requested from the BRUSK server\n");
    std::fprintf(out.f, "    Filename: %.200s\n", path.c_str());
    std::fprintf(out.f, "\n");
    if (last < 1) {
        mime_add_file(list, path, b, out.f);
    } else {
        // A post that cannot be read is left out with a reply from mime_add_file, and the
        // remaining posts still go out.
        for (int n = first; n <= last; n++) mime_add_file(list, file_archive(list, std::to_string(n) + ".msg"), b, out.f);
    }
    std::fprintf(out.f, "--%.200s--\n", b.c_str());
    // Must come before email_file: part of the text may still sit in the stream's buffer, and a
    // mail that was not written whole must not be sent.
    if (!out.finish()) {
        emsg("Cannot write %.200s", tmp.c_str());
        return 0;
    }
    email_file(tmp, to, list_bounce(list), list);
    return 1;
}

// The input is opened before anything is written, so a file that cannot be read leaves no
// half-made part in out.
int mime_add_file(List*, const std::string& path, const std::string& b, FILE* out) {
    const char* type = mime_type(path);
    FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        rmsg("Cannot read %.200s %.200s", path.c_str(), std::strerror(errno));
        return 0;
    }
    // The newline in front belongs to the separator and ends the part before it, even when that
    // file has no final newline.
    std::fprintf(out, "\n--%.200s\n", b.c_str());
    std::fprintf(out, "Content-Type: %.200s; name=\"%.200s\"\n", type, base_name(path).c_str());
    // MIME does not allow base64 on a message/rfc822 part, so the post is copied as it stands.
    if (std::strcmp(type, "message/rfc822") == 0) {
        std::fprintf(out, "Content-Transfer-Encoding: 7bit\n\n");
        copy_stream(in, out);
    } else {
        std::fprintf(out, "Content-Transfer-Encoding: base64\n\n");
        base64_encode(in, out);
    }
    std::fclose(in);
    return 1;
}

// Opens the requested file before the work file, so a failure here leaves send.tmp untouched. The
// empty line after the headers keeps the file's own first lines from being read as headers.
int mime_file_text(List* list, const std::string& path, const std::string& to) {
    OwnedFile in(std::fopen(path.c_str(), "r"));
    if (in.f == nullptr) {
        emsg("Cannot read %.200s", path.c_str());
        return 0;
    }
    std::string tmp;
    OwnedFile out;
    if (!open_send_tmp(out, tmp, "Cannot write %.200s")) return 0;
    std::fprintf(out.f, "From: %.200s\n", list_request(list).c_str());
    std::fprintf(out.f, "Subject: BRUSK: Requested file\n");
    std::fprintf(out.f, "To: %.200s\n", to.c_str());
    std::fprintf(out.f, "\n");
    copy_stream(in.f, out.f);
    if (!out.finish()) {
        emsg("Cannot write %.200s", tmp.c_str());
        return 0;
    }
    email_file(tmp, to, "", list);
    return 1;
}

void var_clear() { vars.clear(); }

// An existing name is overwritten even when the table is full; only a new name beyond the limit is
// dropped, without a message.
void var_set(const std::string& name, const std::string& value) {
    for (auto& v : vars) {
        if (v.first == name) {
            v.second = value;
            return;
        }
    }
    if (vars.size() < kVarMax) vars.emplace_back(name, value);
}

const std::string& var_find(const std::string& name) {
    for (const auto& v : vars) {
        if (strcmpnc(v.first.c_str(), name.c_str()) == 0) return v.second;
    }
    return empty_text;
}

// In "Hi %%h_user%%!" open is 3 and close is 11, so the name is the 6 characters from 5 and the
// scan goes on at 13 with the "!". An unpaired "%%" is kept with the rest of the line, and an
// unknown name leaves nothing in its place.
std::string tpl_replace_vars(const std::string& line) {
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
        size_t open = line.find("%%", i);
        if (open == std::string::npos) {
            out.append(line, i, std::string::npos);
            break;
        }
        size_t close = line.find("%%", open + 2);
        if (close == std::string::npos) {
            out.append(line, i, std::string::npos);
            break;
        }
        out.append(line, i, open - i);
        out.append(var_find(line.substr(open + 2, close - open - 2)));
        i = close + 2;
    }
    // Cut after the replacement, so the inserted values count towards the limit.
    if (out.size() > kLineMax) out.resize(kLineMax);
    return out;
}

int respond_file(List* list, const std::string& to, const std::string& tmpl) {
    var_clear();
    var_set("list", list_email(list));
    var_set("h_user", message.h_user);
    var_set("list-request", list_request(list));
    // The other calls here are made with a null list too; this one is not.
    var_set("list-name", list != nullptr ? l_nameonly(list) : "");
    var_set("list-domain", l_str(list, L_DOMAIN));

    OwnedFile in;
    // Without a list the master copy is used at once.
    if (list != nullptr) {
        std::string own = list_dir(list) + "/" + tmpl;
        in.f = std::fopen(own.c_str(), "r");
        if (in.f == nullptr) imsg("Could not read %.200s %.200s, trying master copy", own.c_str(), std::strerror(errno));
    }
    if (in.f == nullptr) {
        std::string master = file_list(tmpl);
        in.f = std::fopen(master.c_str(), "r");
        if (in.f == nullptr) {
            emsg("Could not read %.200s %.200s", master.c_str(), std::strerror(errno));
            return 0;
        }
    }
    std::string tmp;
    OwnedFile out;
    if (!open_send_tmp(out, tmp, "Could not write %.200s")) return 0;
    bool in_header = true, had_subject = false, had_from = false;
    // Runs once per mail, at the first line without a leading "-" or after the loop when no such
    // line came. It adds the headers the template did not give, so it must run before any body
    // text is written.
    auto end_header = [&]() {
        if (!had_subject) std::fprintf(out.f, "Subject: BRUSK: Response\n");
        if (!had_from) std::fprintf(out.f, "From: %.200s\n", list_request(list).c_str());
        std::fprintf(out.f, "To: %.200s\n", to.c_str());
        in_header = false;
    };
    std::string line;
    while (lib_getline(in.f, line)) {
        if (in_header && !line.empty() && line[0] == '-') {
            // "-Subject: Welcome" becomes "Subject: Welcome" and sets had_subject, which keeps
            // end_header from adding a second one. Once the header has ended, a leading "-" is
            // ordinary text and stays.
            line.erase(0, 1);
            if (strncmpnc(line.c_str(), "Subject:", 8) == 0) had_subject = true;
            if (strncmpnc(line.c_str(), "From:", 5) == 0) had_from = true;
        } else if (in_header) {
            end_header();
            // A body that does not begin with the empty line still gets
            // one, or its first line would be read as a header.
            if (!line.empty()) std::fprintf(out.f, "\n");
        }
        std::string text = tpl_replace_vars(line);
        std::fprintf(out.f, "%s\n", text.c_str());
    }
    // The template was empty or had header lines only; the mail still needs its closing headers
    // and the empty line.
    if (in_header) {
        end_header();
        std::fprintf(out.f, "\n");
    }
    if (!out.finish()) {
        emsg("Could not write %.200s", tmp.c_str());
        return 0;
    }
    email_file(tmp, to, "", list);
    return 1;
}

}  // namespace brusk
