// The Linux program's command line, read before the run begins.
//
// The options only choose the folder and whether the run is told on
// standard error; the run itself is the same as with no options at all. A
// wrong command line stops before any file is touched, with status 2, so a
// mistyped cron line never does a run in the wrong folder.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/posix.h"
#include "platform/posix_identity.h"
#include "platform/posix_lock.h"
#include "platform/posix_names.h"
#include "platform/posix_note.h"
#include "platform/version.h"

namespace {

constexpr int usage_status = 2;
constexpr int failure_status = 255;
constexpr int max_folders = 16;

const char usage[] =
    "Usage: kutavrin [-v] [-C DIR]\n"
    "Installs this hour's slot sources HH1.2SA ... HH8.2SA of the folder into\n"
    "the slot files TAVRIN1.SYS ... TAVRIN8.SYS.\n"
    "\n"
    "  -C, --directory=DIR  work in DIR instead of the current folder\n"
    "  -v, --verbose        tell on standard error what became of each slot\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Exit status: 0 when every slot is done, 2 for a wrong command line,\n"
    "255 for a failure, which is reported on standard output.\n"
    "See kutavrin(1).\n";

[[noreturn]] __attribute__((format(printf, 1, 2))) void wrong_usage(const char* format, ...) {
    fputs("kutavrin: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputs("\nTry 'kutavrin --help' for more information.\n", stderr);
    exit(usage_status);
}

// Started as root in a folder that root does not own, the run becomes the
// folder's owner (posix_identity.cpp) before any file in it is touched; a
// folder whose owner cannot be taken on is not worked in, with status 2.
void take_owners_identity(const char* shown, bool verbose) {
    if (geteuid() != 0) return;
    // A folder that cannot be asked for its owner is not worked in as root:
    // the run fails at its first look at the folder, with what the host said.
    int folder;
    do folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (folder < 0 && errno == EINTR);
    if (folder < 0) {
        refuse_folder(errno);
        return;
    }
    RunIdentity id = identity_for_folder(folder, geteuid());
    close(folder);
    if (id.unknown != 0) {
        refuse_folder(id.unknown);
        return;
    }
    if (id.refused != nullptr) {
        fprintf(stderr, "kutavrin: cannot work in '%s' as root: %s (uid %u); run as that user\n",
                shown, id.refused, static_cast<unsigned>(id.uid));
        exit(usage_status);
    }
    const char* step = "";
    if (!take_identity(id, &step)) {
        fprintf(stderr, "kutavrin: cannot work in '%s' as its owner %s (uid %u): %s: %s\n", shown,
                id.user, static_cast<unsigned>(id.uid), step, strerror(errno));
        exit(usage_status);
    }
    if (verbose && id.change)
        fprintf(stderr, "kutavrin: working as %s (uid %u, gid %u), the folder's owner\n", id.user,
                static_cast<unsigned>(id.uid), static_cast<unsigned>(id.gid));
}

}  // namespace

void posix_take_command_line(int argc, char** argv) {
    static const option long_options[] = {
        {"directory", required_argument, nullptr, 'C'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Kept in a fixed table, so that no allocation can fail before the run.
    const char* folders[max_folders];
    int folder_count = 0;
    bool help = false, version = false, verbose = false;
    opterr = 0;
    for (;;) {
        int before = optind;
        int c = getopt_long(argc, argv, ":C:vh", long_options, nullptr);
        if (c == -1) break;
        // A long option uses up its whole argument; a short one may sit in
        // a cluster such as -vx, where only optopt tells which it was.
        const char* arg = argv[optind - 1];
        bool long_form = optind > before && arg[0] == '-' && arg[1] == '-';
        char name[64];
        if (long_form)
            snprintf(name, sizeof name, "%.*s", static_cast<int>(strcspn(arg, "=")), arg);
        else
            snprintf(name, sizeof name, "-%c", optopt);
        switch (c) {
            case 'C':
                if (folder_count == max_folders)
                    wrong_usage("more than %d folders given", max_folders);
                folders[folder_count++] = optarg;
                break;
            case 'v': verbose = true; break;
            case 'h': help = true; break;
            case 'V': version = true; break;
            case ':': wrong_usage("option '%s' needs a folder", name);
            default:
                if (long_form && optopt != 0) wrong_usage("option '%s' takes no value", name);
                wrong_usage("unknown option '%s'", name);
        }
    }
    if (optind < argc)
        wrong_usage("unexpected argument '%s' (to run in a folder, use -C DIR)", argv[optind]);
    if (help) {
        fputs(usage, stdout);
        exit(fflush(stdout) == 0 ? 0 : failure_status);
    }
    if (version) {
        puts("kutavrin " KUTAVRIN_VERSION);
        exit(fflush(stdout) == 0 ? 0 : failure_status);
    }
    // In turn, as make -C and git -C do: each is taken from the one before,
    // walked by the same rules as a link in the folder (posix_names.h), so
    // that no other user's link or folder on the way chooses the folder.
    for (int i = 0; i < folder_count; i++) {
        Place to;
        Looked l = walk_to_folder(folders[i], &to);
        const char* why = l.outcome == Outcome::refused   ? l.reason
                          : l.outcome == Outcome::missing ? strerror(ENOENT)
                          : l.outcome == Outcome::failed  ? strerror(l.error)
                                                          : nullptr;
        if (why == nullptr && fchdir(to.fd) != 0) why = strerror(errno);
        if (why != nullptr) {
            fprintf(stderr, "kutavrin: cannot work in '%s': %s\n", folders[i], why);
            exit(usage_status);
        }
    }
    take_owners_identity(folder_count > 0 ? folders[folder_count - 1] : ".", verbose);
    if (verbose) watch_file_services();
}
