// Name qualification: every name becomes drive, colon, absolute directory and
// an upper-case 8.3 last part before it is used, so that the channel table
// can tell open files apart by comparing names byte for byte.
#include "files/channels.h"
#include "platform/platform.h"

namespace {

struct Builder {
    QualifiedName* out;
    uint8_t length;

    void put(char c) {
        if (length >= qualified_name_max) raise_error(error_bad_file_name);
        out->text[length++] = c;
    }
};

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_forbidden(uint8_t c) {
    if (c < 0x20) return true;
    switch (c) {
        case '"':
        case '+':
        case ',':
        case ':':
        case ';':
        case '<':
        case '=':
        case '>':
        case '[':
        case ']':
        case '|': return true;
    }
    return false;
}

// The part of the last component that has been seen so far.
struct Component {
    uint8_t base;  // characters before the dot
    uint8_t ext;   // characters after it, at most three kept
    uint8_t dots;  // 1 or 2 for a component "." or ".."; 0 otherwise
    bool dot_seen;
    bool wildcard;
};

// A component of one or two dots ends here: drop it, and for ".." also the
// component before it. The separator that ended it is not put.
void drop_dot_component(Builder& b, const Component& c, uint8_t root) {
    b.length = static_cast<uint8_t>(b.length - c.dots);  // now ends in a separator
    if (c.dots == 1) return;
    if (b.length <= root) raise_error(error_bad_file_name);
    b.length--;  // the separator before the dots
    while (b.length > root && !is_separator(b.out->text[b.length - 1])) b.length--;
}

}  // namespace

void qualify_name(const char* name, QualifiedName* result) {
    Builder b{result, 0};
    const SystemServices& sys = system_services;

    char letter;
    if (name[0] != 0 && name[1] == ':') {
        letter = name[0];
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
        name += 2;
    } else {
        letter = static_cast<char>('A' + sys.current_drive());
    }
    // Drive 0 in the free-space query means the current drive, so the letter
    // before A has to be refused by hand.
    uint8_t drive = static_cast<uint8_t>(letter - 'A' + 1);
    if (letter == '@' || sys.free_space(drive) == 0xFFFF) raise_error(error_device_unavailable);
    b.put(letter);
    b.put(':');
    uint8_t root = 3;  // "X:\": nothing above it

    if (!is_separator(name[0])) {
        char directory[64];
        if (sys.current_directory(drive, directory) != 0) raise_error(error_device_unavailable);
        b.put('\\');
        uint8_t i = 0;
        for (; i < 64 && directory[i] != 0; i++) b.put(directory[i]);
        if (i > 0 && directory[i - 1] != '\\') b.put('\\');
    }

    Component c{};
    for (;; name++) {
        uint8_t ch = static_cast<uint8_t>(*name);
        if (ch == 0 || is_separator(static_cast<char>(ch))) {
            if (c.dots != 0)
                drop_dot_component(b, c, root);
            else if (ch != 0)
                b.put(static_cast<char>(ch));
            if (ch == 0) break;
            c = Component{};
            continue;
        }
        if (ch >= 'a' && ch <= 'z') ch = static_cast<uint8_t>(ch - 32);
        if (ch == '.') {
            if (c.dots != 0 || (c.base == 0 && !c.dot_seen)) {
                if (++c.dots > 2) raise_error(error_bad_file_name);
                b.put('.');
            } else if (c.dot_seen) {
                raise_error(error_bad_file_name);
            } else {
                c.dot_seen = true;
                b.put('.');
            }
            continue;
        }
        if (c.dots != 0 || is_forbidden(ch)) raise_error(error_bad_file_name);
        if (ch == '*' || ch == '?') c.wildcard = true;
        if (!c.dot_seen) {
            if (c.base < 8) {
                c.base++;
                b.put(static_cast<char>(ch));
                continue;
            }
            // A ninth base character becomes the first of the extension.
            c.dot_seen = true;
            b.put('.');
        }
        if (c.ext < 3) {
            c.ext++;
            b.put(static_cast<char>(ch));
        }
    }
    result->text[b.length] = 0;
    result->wildcard = c.wildcard;
}
