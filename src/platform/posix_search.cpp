// The POSIX backend's search: find first and find next over the slot folder.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "platform/posix_backend.h"

// ---------------------------------------------------------------------------
// Search. A name without wildcards has at most one answer, found as the
// lookup finds a file; a pattern lists the folder as find next goes along,
// and a case variant counts only where the lookup would pick it.

namespace {

uint8_t* transfer_address;

struct Search {
    Place dir;  // the folder being listed
    char folder[posix_name_max];
    char want[11];
    int fd = -1;  // the folder being listed; -1 when the search is over
    ssize_t got = 0, at = 0;
};
Search search;
alignas(8) char search_listing[4096];

// The eleven characters of an 8.3 name, blank-padded; false when the host
// name has no 8.3 form and so cannot be seen from DOS.
bool fcb_part(const char* s, size_t length, char* to, size_t width, bool pattern) {
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
        if (c == '*' && pattern) {
            for (size_t j = i; j < width; j++) to[j] = '?';
            return true;
        }
        if (!pattern && (c == '*' || c == '?')) return false;
        if (c < 0x20 || strchr("\"+,:;<=>[]|\\/ ", c) != nullptr) return false;
        to[i] = static_cast<char>(c);
    }
    return true;
}

bool fcb_form(const char* name, char out[11], bool pattern) {
    memset(out, ' ', 11);
    if (name[0] == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    const char* dot = strchr(name, '.');
    size_t base = dot != nullptr ? static_cast<size_t>(dot - name) : strlen(name);
    const char* ext = dot != nullptr ? dot + 1 : "";
    size_t ext_length = strlen(ext);
    if (base == 0 || base > 8 || ext_length > 3 || strchr(ext, '.') != nullptr) return false;
    return fcb_part(name, base, out, 8, pattern) && fcb_part(ext, ext_length, out + 8, 3, pattern);
}

bool fcb_match(const char pattern[11], const char name[11]) {
    for (int i = 0; i < 11; i++)
        if (pattern[i] != '?' && pattern[i] != name[i]) return false;
    return true;
}

void name_from_fcb(const char fcb[11], char* out) {
    int n = 0;
    for (int i = 0; i < 8 && fcb[i] != ' '; i++) out[n++] = fcb[i];
    if (fcb[8] != ' ') {
        out[n++] = '.';
        for (int i = 8; i < 11 && fcb[i] != ' '; i++) out[n++] = fcb[i];
    }
    out[n] = 0;
}

// Only regular files count: with search attribute 0, DOS shows no
// directories, and host FIFOs, sockets and devices stand for system files.
// A link counts as the file it leads to, reached by the rules.
bool fill_record(const Place& dir, const Place& entry, const char fcb[11]) {
    Place object;
    const struct statx* st = &entry.st;
    if (is_link(entry.st)) {
        if (follow_link(dir, entry, &object).outcome != Outcome::found) return false;
        st = &object.st;
    }
    if (!S_ISREG(st->stx_mode)) return false;
    bool read_only = nobody_writes(*st) || !bits_allow_write(*st);
    uint8_t* r = transfer_address;
    memset(r, 0, search_record_size);
    r[0x15] = static_cast<uint8_t>(0x20 | (read_only ? 0x01 : 0));
    uint32_t size = st->stx_size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(st->stx_size);
    for (int i = 0; i < 4; i++) r[0x1A + i] = static_cast<uint8_t>(size >> (8 * i));
    name_from_fcb(fcb, reinterpret_cast<char*>(r + search_record_name));
    return true;
}

void end_search() {
    if (search.fd >= 0) close(search.fd);
    search.fd = -1;
    search.dir.reset();
}

// The next entry of the listing that DOS would show: an 8.3 name that
// matches, that is the one the lookup picks for its DOS name, and that is a
// regular file.
uint8_t hand_out_match() {
    while (search.fd >= 0) {
        if (search.at >= search.got) {
            search.got =
                again([] { return getdents64(search.fd, search_listing, sizeof search_listing); });
            search.at = 0;
            if (search.got <= 0) {
                int saved = errno;
                bool failed = search.got < 0;
                end_search();
                if (failed)
                    return lookup_failure("find next", search.folder,
                                          {Outcome::failed, saved, nullptr});
                break;
            }
        }
        auto* d = reinterpret_cast<dirent64*>(search_listing + search.at);
        search.at += d->d_reclen;
        char have[11];
        if (!fcb_form(d->d_name, have, false) || !fcb_match(search.want, have)) continue;
        char dos[13], host[256];
        name_from_fcb(have, dos);
        Place entry;
        Looked l = find_entry(search.dir, dos, host, &entry);
        if (l.outcome == Outcome::failed) {
            char path[posix_name_max];
            join(path, search.folder, d->d_name);
            end_search();
            return lookup_failure("find next", path, l);
        }
        if (l.outcome != Outcome::found) continue;
        if (strcmp(host, d->d_name) != 0) continue;
        if (fill_record(search.dir, entry, have)) return 0;
    }
    return refusal("find next", search.folder, dos_no_more_files, nullptr);
}

}  // namespace

void posix_set_transfer_address(uint8_t* record43) { transfer_address = record43; }

uint8_t posix_find_first(const char* pattern, uint16_t) {
    end_search();
    HostName h;
    uint8_t e = resolve("find first", pattern, &h);
    if (e != 0) return e;
    strcpy(search.folder, h.folder_path);
    if (!fcb_form(h.leaf, search.want, true))
        return refusal("find first", pattern, dos_file_not_found, "no 8.3 form");
    if (strpbrk(h.leaf, "*?") == nullptr) {
        char host[256], path[posix_name_max];
        Place entry;
        Looked l = find_entry(h.dir, h.leaf, host, &entry);
        join(path, h.folder_path, host);
        if (l.outcome == Outcome::failed) return lookup_failure("find first", path, l);
        if (l.outcome == Outcome::found && fill_record(h.dir, entry, search.want)) return 0;
        return refusal("find first", pattern, dos_file_not_found, nullptr);
    }
    search.fd = again([&] { return openat(h.dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (search.fd < 0)
        return lookup_failure("find first", h.folder_path, {Outcome::failed, errno, nullptr});
    search.dir.take(&h.dir);
    search.got = search.at = 0;
    uint8_t r = hand_out_match();
    if (r != dos_no_more_files) return r;
    return refusal("find first", pattern, dos_file_not_found, nullptr);
}

uint8_t posix_find_next() { return hand_out_match(); }
