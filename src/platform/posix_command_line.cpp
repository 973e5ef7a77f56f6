// The Linux program's command line, read before the run begins.
//
// The options choose the folder and whether the run is told on standard
// error; the run itself is the same as with no options at all. --dry-run
// and --check run it over the backend that writes nothing instead
// (posix_check.cpp). A wrong command line stops before any file is touched,
// with status 2, so a mistyped cron line never does a run in the wrong
// folder; so does help or version text that cannot be written, since 1 is
// what --check gives for a source that would fail.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/posix.h"
#include "platform/posix_check.h"
#include "platform/posix_identity.h"
#include "platform/posix_lock.h"
#include "platform/posix_names.h"
#include "platform/posix_verbose.h"
#include "platform/posix_watch.h"
#include "platform/version.h"

namespace {

constexpr int usage_status = 2;
constexpr int max_folders = 16;

const char usage[] =
    "Usage: kutavrin [-v] [-C DIR]\n"
    "  or:  kutavrin -n [-C DIR] [--hour HH]\n"
    "  or:  kutavrin --check [-C DIR] [--hour HH | --all-hours]\n"
    "Installs this hour's slot sources HH1.2SA ... HH8.2SA of the folder into\n"
    "the slot files TAVRIN1.SYS ... TAVRIN8.SYS.\n"
    "\n"
    "  -C, --directory=DIR  work in DIR instead of the current folder\n"
    "  -v, --verbose        tell on standard error what became of each slot\n"
    "  -n, --dry-run        tell what this run would do, and change nothing\n"
    "      --check          judge every source of the hour by the run's own\n"
    "                       rules, and change nothing\n"
    "      --hour=HH        with --check or --dry-run: the hour 00 to 24\n"
    "      --all-hours      with --check: all 25 hours, and their grid\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Exit status: 0 when every slot is done (--check: every source would\n"
    "install), 1 when --check finds a source that would fail, 2 for a wrong\n"
    "command line, 255 for a failure, which is reported on standard output.\n"
    "See kutavrin(1).\n";

const char version_text[] = "kutavrin " KUTAVRIN_VERSION
                            "\n"
                            "Copyright (c) 2026, The kutavrin authors.\n"
                            "License BSD-2-Clause: the file LICENSE of the source, or\n"
                            "/usr/share/doc/kutavrin/copyright. There is NO WARRANTY.\n";

// Help and version text go to standard output, which may be full or closed.
[[noreturn]] void put_and_exit(const char* text) {
    if (fputs(text, stdout) < 0 || fflush(stdout) != 0) {
        fprintf(stderr, "kutavrin: write error: %s\n", strerror(errno));
        exit(usage_status);
    }
    exit(0);
}

enum { option_version = 256, option_check, option_hour, option_all_hours };

const option long_options[] = {
    {"directory", required_argument, nullptr, 'C'},
    {"verbose", no_argument, nullptr, 'v'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"check", no_argument, nullptr, option_check},
    {"hour", required_argument, nullptr, option_hour},
    {"all-hours", no_argument, nullptr, option_all_hours},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, option_version},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] __attribute__((format(printf, 1, 2))) void wrong_usage(const char* format, ...) {
    fputs("kutavrin: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputs("\nTry 'kutavrin --help' for more information.\n", stderr);
    exit(usage_status);
}

// An abbreviation that fits more than one long option names them all.
void refuse_if_ambiguous(const char* arg) {
    size_t length = strcspn(arg + 2, "=");
    char candidates[160] = "";
    int count = 0;
    for (const option* o = long_options; o->name != nullptr; o++)
        if (strncmp(o->name, arg + 2, length) == 0) {
            size_t used = strlen(candidates);
            snprintf(candidates + used, sizeof candidates - used, " '--%s'", o->name);
            count++;
        }
    if (count > 1)
        wrong_usage("option '%.*s' is ambiguous; possibilities:%s", static_cast<int>(length + 2),
                    arg, candidates);
}

// Two digits, or one, from 00 to 24.
int hour_of(const char* text) {
    int hour = 0, digits = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; p++) hour = hour * 10 + (*p - '0'), digits++;
    if (digits < 1 || digits > 2 || text[digits] != 0 || hour > 24)
        wrong_usage("'%s' is no hour: give 00 to 24", text);
    return hour;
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
    // Kept in a fixed table, so that no allocation can fail before the run.
    const char* folders[max_folders];
    int folder_count = 0;
    bool help = false, version = false, verbose = false, dry_run = false, check = false;
    bool all_hours = false;
    int hour = hour_now;
    opterr = 0;
    for (;;) {
        int before = optind;
        int c = getopt_long(argc, argv, ":C:vnh", long_options, nullptr);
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
            case 'n': dry_run = true; break;
            case option_check: check = true; break;
            case option_hour: hour = hour_of(optarg); break;
            case option_all_hours: all_hours = true; break;
            case 'h': help = true; break;
            case option_version: version = true; break;
            case ':':
                if (strncmp(name, "--h", 3) == 0) wrong_usage("option '%s' needs an hour", name);
                wrong_usage("option '%s' needs a folder", name);
            default:
                if (long_form) refuse_if_ambiguous(arg);
                if (long_form && optopt != 0) wrong_usage("option '%s' takes no value", name);
                wrong_usage("unknown option '%s'", name);
        }
    }
    if (optind < argc)
        wrong_usage("unexpected argument '%s' (to run in a folder, use -C DIR)", argv[optind]);
    if (help) put_and_exit(usage);
    if (version) put_and_exit(version_text);
    if (check && dry_run) wrong_usage("--check and --dry-run do not go together");
    if (hour != hour_now && !check && !dry_run)
        wrong_usage("--hour goes only with --check or --dry-run: a run takes the clock's hour");
    if (all_hours && !check) wrong_usage("--all-hours goes only with --check");
    if (all_hours && hour != hour_now) wrong_usage("--all-hours and --hour do not go together");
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
    // A check or a dry run takes the identity that a run here would take, so
    // that what it reads, and what the kernel says of the writes it judges,
    // is what the run would meet.
    take_owners_identity(folder_count > 0 ? folders[folder_count - 1] : ".", verbose || dry_run);
    if (check) {
        check_sources(all_hours ? every_hour : hour);
        return;  // in a child, which runs one slot
    }
    if (dry_run) {
        prepare_dry_run(hour);
        return;
    }
    if (verbose) {
        posix_verbose_on();
        watch_file_services(linux_services, posix_services);
    }
}
