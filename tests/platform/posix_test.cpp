// The POSIX backend called directly, as the file channels call it, in one
// scratch folder for the whole binary (the backend keeps its folder for the
// process). Calls of the C library that the backend makes can be failed from
// here: this binary's own definitions take the backend's calls first. The
// program's own code runs on it too, in a child process.
#include "platform/posix.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "errors/errors.h"
#include "platform/posix_errors.h"
#include "platform/posix_identity.h"
#include "slots/slots.h"

namespace {

// The next `times` calls of `call` fail with `error`; two traps may be set.
struct Trap {
    const char* call = "";
    int error = 0;
    int times = 0;
};
Trap traps[2];

// The hour that the clock gives, when set.
int fixed_hour = -1;

bool trapped(const char* call) {
    for (Trap& t : traps)
        if (t.times > 0 && strcmp(t.call, call) == 0) {
            t.times--;
            errno = t.error;
            return true;
        }
    return false;
}

// Called before every host call below that the backend makes, with the
// call and the path it names ("" for none): a test does there what another
// process might do at that moment.
void (*meanwhile)(const char* call, const char* path);

void step(const char* call, const char* path) {
    static bool inside;  // what the test does there is not watched
    if (meanwhile == nullptr || inside) return;
    inside = true;
    meanwhile(call, path != nullptr ? path : "");
    inside = false;
}

void arm(const char* call, int error, int times = 1) { traps[0] = {call, error, times}; }
void arm_also(const char* call, int error) { traps[1] = {call, error, 1}; }

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int ftruncate(int fd, off_t length) {
    if (trapped("ftruncate")) return -1;
    static auto next = real<int (*)(int, off_t)>("ftruncate");
    return next(fd, length);
}

int unlinkat(int dir, const char* path, int flags) {
    step("unlinkat", path);
    if (trapped("unlinkat")) return -1;
    static auto next = real<int (*)(int, const char*, int)>("unlinkat");
    return next(dir, path, flags);
}

int statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) {
    step("statx", path);
    if (trapped("statx")) return -1;
    static auto next = real<int (*)(int, const char*, int, unsigned, struct statx*)>("statx");
    return next(dir, path, flags, mask, st);
}

int fstat(int fd, struct stat* st) {
    if (trapped("fstat")) return -1;
    static auto next = real<int (*)(int, struct stat*)>("fstat");
    return next(fd, st);
}

int openat(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list a;
        va_start(a, flags);
        mode = va_arg(a, mode_t);
        va_end(a);
    }
    step("openat", path);
    if (trapped("openat")) return -1;
    static auto next = real<int (*)(int, const char*, int, ...)>("openat");
    return next(dir, path, flags, mode);
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list a;
        va_start(a, flags);
        mode = va_arg(a, mode_t);
        va_end(a);
    }
    step("open", path);
    static auto next = real<int (*)(const char*, int, ...)>("open");
    return next(path, flags, mode);
}

// The checked forms of open that _FORTIFY_SOURCE makes of an open whose
// flags the compiler cannot see; the names are the C library's.
int __open_2(const char* path, int flags) {  // NOLINT(bugprone-reserved-identifier)
    step("open", path);
    static auto next = real<int (*)(const char*, int)>("__open_2");
    return next(path, flags);
}

int __openat_2(int dir, const char* path, int flags) {  // NOLINT(bugprone-reserved-identifier)
    step("openat", path);
    if (trapped("openat")) return -1;
    static auto next = real<int (*)(int, const char*, int)>("__openat_2");
    return next(dir, path, flags);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    step("renameat2", from);
    if (trapped("renameat2")) return -1;
    static auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return next(from_dir, from, to_dir, to, flags);
}

ssize_t getdents64(int fd, void* buf, size_t size) {
    step("getdents64", nullptr);
    if (trapped("getdents64")) return errno == 0 ? 0 : -1;  // 0: a listing that misses all
    static auto next = real<ssize_t (*)(int, void*, size_t)>("getdents64");
    return next(fd, buf, size);
}

ssize_t readlinkat(int dir, const char* path, char* buf, size_t size) {
    step("readlinkat", path);
    if (trapped("readlinkat")) return -1;
    static auto next = real<ssize_t (*)(int, const char*, char*, size_t)>("readlinkat");
    return next(dir, path, buf, size);
}

// "write_part" lets the next write take at most 3 bytes; so does each of
// the next `short_writes` writes of more than 3 bytes, as a disk may.
int short_writes;
int writes_made;

ssize_t write(int fd, const void* buf, size_t count) {
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    writes_made++;
    if (trapped("write_part")) return next(fd, buf, count < 3 ? count : 3);
    if (trapped("write")) return -1;
    if (short_writes > 0 && count > 3) short_writes--, count = 3;
    return next(fd, buf, count);
}

ssize_t read(int fd, void* buf, size_t n) {
    if (trapped("read")) return -1;
    static auto next = real<ssize_t (*)(int, void*, size_t)>("read");
    return next(fd, buf, n);
}

struct tm* localtime_r(const time_t* t, struct tm* out) {
    if (trapped("localtime_r")) return nullptr;
    static auto next = real<struct tm* (*)(const time_t*, struct tm*)>("localtime_r");
    struct tm* r = next(t, out);
    if (r != nullptr && fixed_hour >= 0) r->tm_hour = fixed_hour, r->tm_min = 30;
    return r;
}

}  // extern "C"

namespace {

const SystemServices& sys = posix_services;

// The folder every test works in; the backend takes it as drive C:.
class Folder : public ::testing::Environment {
   public:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kutavrin-posix-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        path = pattern;
        ASSERT_EQ(chdir(path.c_str()), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};
Folder* folder = static_cast<Folder*>(::testing::AddGlobalTestEnvironment(new Folder));

void put(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
}

std::string get(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    if (!f) return "<missing>";
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each test starts in an empty folder, without a trap or a handler.
class Posix : public ::testing::Test {
   protected:
    void SetUp() override {
        traps[0] = traps[1] = {};
        for (const auto& e : std::filesystem::directory_iterator(folder->path))
            std::filesystem::remove_all(e.path());
        sys.restore_critical_handler();
        // The backend takes the folder at its first use, and puts right
        // what an earlier delete left there: before any trap is set.
        uint8_t record[search_record_size];
        sys.set_transfer_address(record);
        sys.find_first("C:\\NOTHING.X", 0);
    }
    void TearDown() override {
        traps[0] = traps[1] = {};
        short_writes = 0;
        meanwhile = nullptr;
    }
};

// A critical error ends the process, as the real handler does; the exit
// status carries its code.
void exit_with_code(CriticalError e) { _exit(100 + e.code); }

TEST(ErrnoTable, EachRowGivesItsDosAnswer) {
    struct Row {
        int number;
        uint8_t dos_error;
        uint16_t extended;
        bool critical;
        uint8_t critical_code;
    };
    const Row rows[] = {
        {ENOENT, dos_file_not_found, 2, false, 0},
        {ENOTDIR, dos_path_not_found, 3, false, 0},
        {ELOOP, dos_path_not_found, 3, false, 0},
        {ENAMETOOLONG, dos_path_not_found, 3, false, 0},
        {EMFILE, dos_too_many_open_files, 4, false, 0},
        {ENFILE, dos_too_many_open_files, 4, false, 0},
        {EACCES, dos_access_denied, dos_ext_access_denied, false, 0},
        {EPERM, dos_access_denied, dos_ext_access_denied, false, 0},
        {EISDIR, dos_access_denied, dos_ext_access_denied, false, 0},
        {ETXTBSY, dos_access_denied, dos_ext_sharing_violation, false, 0},
        {EBUSY, dos_access_denied, dos_ext_sharing_violation, false, 0},
        {EAGAIN, dos_access_denied, dos_ext_lock_violation, false, 0},
        {ENOSPC, dos_access_denied, dos_ext_cannot_make_entry, false, 0},
        {EDQUOT, dos_access_denied, dos_ext_cannot_make_entry, false, 0},
        {EMLINK, dos_access_denied, dos_ext_cannot_make_entry, false, 0},
        {EFBIG, dos_access_denied, dos_ext_access_denied, false, 0},
        {ENOMEM, dos_insufficient_memory, 8, false, 0},
        {EBADF, dos_invalid_handle, 6, false, 0},
        {EINVAL, dos_invalid_function, 1, false, 0},
        {EOVERFLOW, dos_invalid_function, 1, false, 0},
        {ESPIPE, dos_invalid_function, 1, false, 0},
        {EROFS, dos_general_failure, 19, true, critical_write_protected},
        {ENXIO, dos_general_failure, 20, true, critical_unknown_unit},
        {ENODEV, dos_general_failure, 20, true, critical_unknown_unit},
        {ENOMEDIUM, dos_general_failure, 21, true, critical_not_ready},
        {EMEDIUMTYPE, dos_general_failure, 26, true, critical_unknown_media},
        {EIO, dos_general_failure, 31, true, critical_general_failure},
        {EXDEV, dos_general_failure, 31, true, critical_general_failure},  // not in the table
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(strerror(r.number));
        const ErrnoRow& got = errno_row(r.number);
        EXPECT_EQ(got.dos_error, r.dos_error);
        EXPECT_EQ(got.extended, r.extended);
        EXPECT_EQ(got.critical, r.critical);
        if (r.critical) {
            EXPECT_EQ(got.critical_code, r.critical_code);
        }
    }
}

// A signal during any host call is not a failure of the service.
TEST_F(Posix, InterruptedCallsAreRepeated) {
    put("DATA.TXT", "abc");
    const char* calls[] = {"openat", "statx", "ftruncate", "unlinkat", "getdents64", "fstat"};
    for (const char* call : calls) {
        SCOPED_TRACE(call);
        put("data.txt", "abc");  // found only by listing the folder
        std::filesystem::remove("DATA.TXT");
        arm(call, EINTR);
        DosResult r = sys.open("C:\\DATA.TXT", access_read_write);
        ASSERT_EQ(r.error, 0);
        DosResult cut = sys.write(r.value, "", 0);
        EXPECT_EQ(cut.error, 0);
        EXPECT_EQ(sys.device_info(1).error, 0);
        EXPECT_EQ(sys.close(r.value), 0);
        uint8_t record[search_record_size];
        sys.set_transfer_address(record);
        ASSERT_EQ(sys.find_first("C:\\DATA.TXT", 0), 0);
        EXPECT_EQ(sys.remove("C:\\DATA.TXT"), 0);
        EXPECT_FALSE(std::filesystem::exists("data.txt"));
        EXPECT_EQ(traps[0].times, 0) << "the call was never made";
    }
}

// A read or write that a signal interrupts is made again, and a write that
// the disk takes in part goes on with the rest: the run sees one call that
// moved the file pointer by every byte, as DOS gives it.
TEST_F(Posix, TransfersGoOnAfterASignalOrAPartWritten) {
    const struct {
        const char* call;
        int short_writes;
        int writes;  // the host calls that the write takes
    } cases[] = {{"write", 0, 2}, {"read", 0, 1}, {"", 2, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.short_writes != 0 ? "short writes" : c.call);
        put("DATA.TXT", "");
        DosResult r = sys.open("C:\\DATA.TXT", access_read_write);
        ASSERT_EQ(r.error, 0);
        if (c.call[0] != 0) arm(c.call, EINTR);
        short_writes = c.short_writes;
        writes_made = 0;
        DosResult w = sys.write(r.value, "0123456789", 10);
        EXPECT_EQ(w.value, 10);
        EXPECT_EQ(w.error, 0);
        EXPECT_EQ(writes_made, c.writes);
        EXPECT_EQ(sys.seek(r.value, seek_from_current, 0).value, 10u);
        ASSERT_EQ(sys.seek(r.value, seek_from_start, 0).error, 0);
        char buf[16] = {};
        DosResult got = sys.read(r.value, buf, sizeof buf);
        EXPECT_EQ(got.value, 10);
        EXPECT_EQ(got.error, 0);
        EXPECT_EQ(std::string(buf), "0123456789");
        EXPECT_EQ(sys.seek(r.value, seek_from_current, 0).value, 10u);
        EXPECT_EQ(sys.close(r.value), 0);
        EXPECT_EQ(get("DATA.TXT"), "0123456789");
        EXPECT_EQ(traps[0].times, 0) << "the call was never made";
        EXPECT_EQ(short_writes, 0) << "the write was never cut short";
    }
}

// A listing that fails is a failure of the open, never "no such file": the
// open is followed by a create when the file seems missing.
TEST_F(Posix, FailedListingIsNoMissingFile) {
    put("141.2sa", "data\r\n");
    arm("getdents64", ENOMEM);
    DosResult r = sys.open("C:\\141.2SA", access_read_write);
    EXPECT_EQ(r.error, dos_insufficient_memory);
    EXPECT_EQ(sys.extended_error(), dos_ext_insufficient_memory);
    EXPECT_EXIT(
        {
            sys.install_critical_handler(exit_with_code);
            arm("getdents64", EIO);
            sys.open("C:\\141.2SA", access_read_write);
            _exit(1);
        },
        ::testing::ExitedWithCode(100 + critical_general_failure), "");
    EXPECT_EQ(get("141.2sa"), "data\r\n");
}

// DOS's create is reached for a file that the open did not find; if one is
// there after all (a rename that raced the run), it is opened as it is.
TEST_F(Posix, CreateNeverTruncates) {
    put("151.2SA", "kept\r\n");
    DosResult r = sys.create("C:\\151.2SA", 0);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(sys.close(r.value), 0);
    EXPECT_EQ(get("151.2SA"), "kept\r\n");
    r = sys.create("C:\\152.2SA", 0);
    ASSERT_EQ(r.error, 0);
    sys.close(r.value);
    EXPECT_EQ(get("152.2SA"), "");
}

// The delete takes only the file that the run had open under the name, at
// the size it measured there.
TEST_F(Posix, DeleteTakesOnlyTheFileMeasured) {
    struct Case {
        const char* what;
        void (*meanwhile)();
        bool deleted;
    };
    const Case cases[] = {
        {"unchanged", [] {}, true},
        {"replaced by a rename",
         [] {
             put("other", "prepared\r\n");
             std::filesystem::rename("other", "081.2SA");
         },
         false},
        {"written to", [] { std::ofstream("081.2SA", std::ios::app) << "late\r\n"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put("081.2SA", "");
        DosResult r = sys.open("C:\\081.2SA", access_read_write);
        ASSERT_EQ(r.error, 0);
        ASSERT_EQ(sys.seek(r.value, seek_from_end, 0).value, 0u);
        sys.close(r.value);
        c.meanwhile();
        std::string before = get("081.2SA");
        uint8_t record[search_record_size];
        sys.set_transfer_address(record);
        ASSERT_EQ(sys.find_first("C:\\081.2SA", 0), 0);
        uint8_t e = sys.remove("C:\\081.2SA");
        if (c.deleted) {
            EXPECT_EQ(e, 0);
            EXPECT_FALSE(std::filesystem::exists("081.2SA"));
        } else {
            EXPECT_EQ(e, dos_file_not_found);
            EXPECT_EQ(get("081.2SA"), before);
        }
    }
}

// Every file in the folder but the measured one, with its bytes; and the
// private names of deletes.
std::multiset<std::string> contents(int* private_names) {
    std::multiset<std::string> found;
    *private_names = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder->path)) {
        std::string name = e.path().filename().string();
        if (name.rfind(".kutavrin-del.", 0) == 0) ++*private_names;
        std::string bytes = get(name);
        if (!bytes.empty()) found.insert(bytes);
    }
    return found;
}

// The delete stopped before each host call it makes, and after the last:
// there an operator moves a prepared source onto the name (mv), and, in the
// second round, another one under the name once it is free again. Whatever
// the moment, no prepared file is lost: it is under the name, or, where the
// name was taken again, under a private name with the delete failing as
// access denied, the note naming it.
TEST_F(Posix, DeleteRemovesNothingButTheMeasuredFileAtAnyMoment) {
    static int calls, first_at, second_at;
    static bool deleting, second_placed;
    meanwhile = [](const char*, const char*) {
        if (!deleting) return;
        ++calls;
        if (calls == first_at) std::filesystem::rename("prepared.tmp", "081.2SA");
        if (calls == second_at && !std::filesystem::exists("081.2SA")) {
            std::filesystem::create_hard_link("again.tmp", "081.2SA");
            std::filesystem::remove("again.tmp");
            second_placed = true;
        }
    };
    auto try_delete = [](int first, int second) {
        put("081.2SA", "");
        DosResult r = sys.open("C:\\081.2SA", access_read_write);
        EXPECT_EQ(r.error, 0);
        sys.seek(r.value, seek_from_end, 0);
        sys.close(r.value);
        put("prepared.tmp", "prepared\r\n");
        put("again.tmp", "again\r\n");
        calls = 0, first_at = first, second_at = second, second_placed = false;
        // The probe's search, then the delete, as the file channels call them.
        uint8_t record[search_record_size];
        sys.set_transfer_address(record);
        deleting = true;
        sys.find_first("C:\\081.2SA", 0);
        uint8_t e = sys.remove("C:\\081.2SA");
        deleting = false;
        if (calls < first_at) std::filesystem::rename("prepared.tmp", "081.2SA");
        return e;
    };
    try_delete(0, 0);
    const int steps = calls;
    ASSERT_GE(steps, 4);  // look up, move aside, look, unlink
    for (int first = 1; first <= steps + 1; first++)
        for (int second = 0; second <= steps + 1; second = second == 0 ? first + 1 : second + 1) {
            SCOPED_TRACE(testing::Message()
                         << "moved in before call " << first << ", another before call " << second);
            for (const auto& e : std::filesystem::directory_iterator(folder->path))
                std::filesystem::remove(e.path());
            uint8_t e = try_delete(first, second);
            std::filesystem::remove("again.tmp");
            int private_names;
            std::multiset<std::string> want{"prepared\r\n"};
            if (second_placed) want.insert("again\r\n");
            EXPECT_EQ(contents(&private_names), want);
            EXPECT_EQ(get("081.2SA"), second_placed && e != 0 ? "again\r\n" : "prepared\r\n");
            if (private_names != 0) {
                EXPECT_EQ(private_names, 1);
                EXPECT_EQ(e, dos_access_denied);
                const PosixFailure* f = posix_last_failure();
                ASSERT_NE(f, nullptr);
                EXPECT_STREQ(f->name, "081.2SA");
                // The private name: the prefix, this process, the count, the name.
                std::string mine = ".kutavrin-del." + std::to_string(getpid()) + "-";
                const char* at = strstr(f->reason, mine.c_str());
                ASSERT_NE(at, nullptr) << f->reason;
                at += mine.size();
                EXPECT_TRUE(*at >= '1' && *at <= '9') << f->reason;
                while (*at >= '0' && *at <= '9') at++;
                EXPECT_STREQ(at, ".081.2SA") << f->reason;
            } else {
                EXPECT_TRUE(e == 0 || e == dos_file_not_found) << int(e);
            }
        }
}

// Where the file system cannot rename without replacing, nothing is
// removed: there is no unguarded way back.
TEST_F(Posix, DeleteWithoutRenameNoReplaceRemovesNothing) {
    put("081.2SA", "");
    DosResult r = sys.open("C:\\081.2SA", access_read_write);
    ASSERT_EQ(r.error, 0);
    sys.seek(r.value, seek_from_end, 0);
    sys.close(r.value);
    arm("renameat2", EINVAL);
    EXPECT_EQ(sys.remove("C:\\081.2SA"), dos_access_denied);
    EXPECT_EQ(get("081.2SA"), "");
    const PosixFailure* f = posix_last_failure();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->error, EINVAL);
    EXPECT_NE(strstr(f->reason, "RENAME_NOREPLACE"), nullptr);
}

// A name that the listing shows is found, or the lookup fails: one second
// look at the listing tells a file removed meanwhile (absent) from a lookup
// that went wrong (a failure of the disk, never "file not found", which the
// probe would take for an absent source and create).
TEST_F(Posix, ListedNameThatCannotBeReachedIsAFailure) {
    static bool remove_it;
    meanwhile = [](const char* call, const char* path) {
        if (strcmp(call, "openat") != 0 || strcmp(path, "141.2sa") != 0) return;
        if (remove_it)
            std::filesystem::remove("141.2sa");
        else
            arm("openat", ENOENT);
    };
    put("141.2sa", "data\r\n");
    remove_it = true;
    EXPECT_EQ(sys.open("C:\\141.2SA", access_read_write).error, dos_file_not_found);
    put("141.2sa", "data\r\n");
    remove_it = false;
    EXPECT_EXIT(
        {
            sys.install_critical_handler(exit_with_code);
            sys.open("C:\\141.2SA", access_read_write);
            _exit(1);
        },
        ::testing::ExitedWithCode(100 + critical_general_failure), "");
    arm("getdents64", ENOENT);
    EXPECT_EXIT(
        {
            sys.install_critical_handler(exit_with_code);
            sys.open("C:\\141.2SA", access_read_write);
            _exit(1);
        },
        ::testing::ExitedWithCode(100 + critical_general_failure), "");
    EXPECT_EQ(get("141.2sa"), "data\r\n");
}

// What is opened is the object that the lookup checked, not whatever has
// its name by the time of the open: a file swapped in at that moment (here
// a FIFO, which nothing may open) is never reached.
// The open goes through the descriptor's number in /proc/self/fd, or its
// whole path there.
TEST_F(Posix, OpenReachesTheObjectChecked) {
    meanwhile = [](const char* call, const char* path) {
        bool by_number = strcmp(call, "openat") == 0 && path[0] >= '0' && path[0] <= '9';
        if (by_number || strncmp(path, "/proc/self/fd/", 14) == 0)
            std::filesystem::rename("swapped", "DATA.TXT");
    };
    put("DATA.TXT", "checked");
    ASSERT_EQ(mkfifo("swapped", 0666), 0);
    DosResult r = sys.open("C:\\DATA.TXT", access_read);
    ASSERT_EQ(r.error, 0);
    char buf[16] = {};
    EXPECT_EQ(sys.read(r.value, buf, sizeof buf).value, 7);
    EXPECT_STREQ(buf, "checked");
    sys.close(r.value);
    EXPECT_FALSE(std::filesystem::exists("swapped"));  // the swap happened
}

// The backend keeps the folder of this process's descriptors once it has
// reopened through it; a child of fork, as a check's is, opens its own
// descriptors' objects, never the parent's (whose descriptor of that number
// is closed, or another file).
TEST_F(Posix, ForkedChildReopensItsOwnDescriptors) {
    put("PARENT.TXT", "parent");
    put("CHILD.TXT", "child");
    DosResult p = sys.open("C:\\PARENT.TXT", access_read);
    ASSERT_EQ(p.error, 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        DosResult c = sys.open("C:\\CHILD.TXT", access_read);
        char buf[16] = {};
        bool ok = c.error == 0 && sys.read(c.value, buf, sizeof buf).value == 5 &&
                  strcmp(buf, "child") == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    sys.close(p.value);
}

// Root's link under a slot name leads through a folder that a user
// controls, and the user swaps what lies there (RENAME_EXCHANGE, over and
// over) between a folder of his own and his link to a folder of root's:
// whichever the walk meets, root's file is never opened (inotify sees every
// open of it).
TEST_F(Posix, SwappedFolderOnALinksWayNeverLeadsOut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    const uid_t user = 65534;
    std::string top = (std::filesystem::temp_directory_path() / "kutavrin-swap-XXXXXX").string();
    ASSERT_NE(mkdtemp(top.data()), nullptr);
    chmod(top.c_str(), 0755);
    std::string his = top + "/his", vault = top + "/vault";
    mkdir(his.c_str(), 0755);
    mkdir((his + "/d").c_str(), 0755);
    mkdir(vault.c_str(), 0700);
    put(his + "/d/file", "his\r\n");
    put(vault + "/file", "root's\r\n");
    chmod((vault + "/file").c_str(), 0600);
    ASSERT_EQ(symlink(vault.c_str(), (his + "/e").c_str()), 0);
    for (const std::string& p : {his, his + "/d", his + "/d/file", his + "/e"})
        ASSERT_EQ(lchown(p.c_str(), user, user), 0);
    ASSERT_EQ(symlink((his + "/d/file").c_str(), "TAVRIN1.SYS"), 0);
    int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (vault + "/file").c_str(), IN_OPEN), 0);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        int dir = open(his.c_str(), O_PATH | O_DIRECTORY);
        while (!stop.load()) renameat2(dir, "d", dir, "e", RENAME_EXCHANGE);
        close(dir);
    });
    int opened = 0, refused = 0;
    for (int i = 0; i < 2000; i++) {
        DosResult r = sys.open("C:\\TAVRIN1.SYS", access_write);
        if (r.error == 0) {
            opened++;
            sys.close(r.value);
        } else {
            refused++;
        }
    }
    stop.store(true);
    swapper.join();
    char events[4096];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "root's file was opened";
    close(watch);
    EXPECT_EQ(get(vault + "/file"), "root's\r\n");
    std::filesystem::remove_all(top);
}

// Each DOS name stands for one host file in a search too: the exact name,
// else the first case variant in byte order; long names are not seen.
TEST_F(Posix, SearchShowsEachDosNameOnce) {
    for (const char* name : {"a.2sa", "A.2SA", "b.2sa", "b.2Sa", "LONGNAME1.2SA", "c.2sax"})
        put(name, name);
    mkdir("D.2SA", 0777);
    uint8_t record[search_record_size];
    sys.set_transfer_address(record);
    std::multiset<std::string> seen;
    for (uint8_t e = sys.find_first("C:\\*.2SA", 0); e == 0; e = sys.find_next())
        seen.insert(reinterpret_cast<const char*>(record + search_record_name) + std::string("=") +
                    std::to_string(record[0x1A]));
    EXPECT_EQ(seen, (std::multiset<std::string>{"A.2SA=5", "B.2SA=5"}));
    ASSERT_EQ(sys.find_first("C:\\B.2SA", 0), 0);
    EXPECT_EQ(sys.remove("C:\\B.2SA"), 0);
    EXPECT_FALSE(std::filesystem::exists("b.2Sa"));
    EXPECT_EQ(get("b.2sa"), "b.2sa");
}

// A pipe has no file pointer: the move fails as a plain refusal (the file
// channels make it a bad record number), not as a broken disk.
TEST_F(Posix, SeekOnAPipeIsAnInvalidFunction) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    sys.install_critical_handler(exit_with_code);
    DosPosition at = sys.seek(static_cast<uint16_t>(p[0]), seek_from_end, 0);
    EXPECT_EQ(at.error, dos_invalid_function);
    sys.restore_critical_handler();
    close(p[0]);
    close(p[1]);
}

// The console test asks about the standard handles; one that cannot be
// asked about is not the console, and no disk of the run has failed.
TEST_F(Posix, StandardHandleThatCannotBeAskedIsNoCriticalError) {
    static bool reported;
    reported = false;
    sys.install_critical_handler([](CriticalError) { reported = true; });
    arm("fstat", EIO);
    EXPECT_NE(sys.device_info(1).error, 0);
    EXPECT_FALSE(reported);
}

// A clock that cannot be read as local time would give a garbage hour and
// install the wrong hour's files: the clock device has failed.
TEST_F(Posix, UnreadableLocalTimeIsADeviceFailure) {
    EXPECT_EXIT(
        {
            sys.install_critical_handler(
                [](CriticalError e) { _exit(e.on_disk ? 1 : 100 + e.code); });
            arm("localtime_r", EOVERFLOW);
            sys.time();
            _exit(2);
        },
        ::testing::ExitedWithCode(100 + critical_general_failure), "");
}

// What a fuller report needs of the failing call: the service, its access,
// the host file, and errno or the backend's own reason.
TEST_F(Posix, LastFailureNamesCallFileAndReason) {
    ASSERT_EQ(mkfifo("TAVRIN1.SYS", 0666), 0);
    EXPECT_EQ(sys.open("C:\\TAVRIN1.SYS", access_write).error, dos_access_denied);
    const PosixFailure* f = posix_last_failure();
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->service, "open");
    EXPECT_EQ(f->access, access_write);
    EXPECT_STREQ(f->name, "TAVRIN1.SYS");
    EXPECT_EQ(f->error, 0);
    EXPECT_STREQ(f->reason, "a FIFO or socket");

    put("091.2SA", "");
    arm("unlinkat", EBUSY);
    EXPECT_EQ(sys.remove("C:\\091.2SA"), dos_access_denied);
    f = posix_last_failure();
    EXPECT_STREQ(f->service, "delete");
    EXPECT_STREQ(f->name, "091.2SA");
    EXPECT_EQ(f->error, EBUSY);
    EXPECT_EQ(f->reason, nullptr);
}

// The whole program on this backend, in a child, at 14:30, with `arm`
// setting a trap first; gives the exit status and standard output.
struct Ran {
    int status;
    std::string out;
};

Ran run_program(void (*arm)()) {
    int p[2];
    if (pipe(p) != 0) return {-1, ""};
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        fixed_hour = 14;
        arm();
        atexit([] {
            if (traps[0].times > 0 || traps[1].times > 0) _exit(77);  // a trap never sprung
        });
        prepare_process();
        run_slots();
    }
    close(p[1]);
    Ran r{-1, ""};
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A source that the run cannot look up is never taken for a missing one: a
// failed listing stops the run, and a listing that missed the file (a
// rename racing the run) leads to a create that opens it as it is.
TEST_F(Posix, RunNeverLosesASourceItCouldNotFind) {
    put("141.2sa", "data\r\n");
    Ran r = run_program([] { arm("getdents64", EIO); });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind("\r\nDevice I/O error in module KUTAVRIN", 0), 0u) << r.out;
    EXPECT_EQ(get("141.2sa"), "data\r\n");

    std::filesystem::remove("141.2sa");
    put("141.2SA", "data\r\n");
    r = run_program([] {
        arm("openat", ENOENT);  // the exact name, then a listing without it
        arm_also("getdents64", 0);
    });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(get("141.2SA"), "data\r\n");
    EXPECT_EQ(get("TAVRIN1.SYS"), "data\r\n");
}

// A write that fails once part of it is on the disk reports the part, as
// DOS reports a write that did not fit; failing before any byte, it fails.
TEST_F(Posix, WriteFailingAfterPartOfItIsShort) {
    for (bool part : {true, false}) {
        SCOPED_TRACE(part ? "after 3 bytes" : "at once");
        DosResult f = sys.create("C:\\PART.TXT", 0);
        ASSERT_EQ(f.error, 0);
        if (part) arm("write_part", 0);
        (part ? traps[1] : traps[0]) = {"write", EIO, 1};
        DosResult r = sys.write(f.value, "abcdefgh", 8);
        traps[0] = traps[1] = {};
        EXPECT_EQ(r.value, part ? 3 : 0);
        EXPECT_EQ(r.error != 0, !part);
        sys.close(f.value);
        EXPECT_EQ(get("PART.TXT"), part ? "abc" : "");
        std::filesystem::remove("PART.TXT");
    }
}

// Who may write a file, as the backend tells DOS: a folder is never opened
// as a file, root may write what anyone may write, and a search shows a
// file read-only only when the one running may not write it.
TEST_F(Posix, WhoMayWriteAFile) {
    std::filesystem::create_directory("DIR");
    EXPECT_EQ(sys.open("C:\\DIR", access_read).error, dos_access_denied);
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    put("OTHERS.TXT", "x");
    chmod("OTHERS.TXT", 0446);  // only others may write it
    DosResult r = sys.open("C:\\OTHERS.TXT", access_read_write);
    EXPECT_EQ(r.error, 0);
    if (r.error == 0) sys.close(r.value);
    put("NOBODY.TXT", "x");
    ASSERT_EQ(chown("NOBODY.TXT", 65534, 65534), 0);
    chmod("NOBODY.TXT", 0644);  // its owner's, and root's
    uint8_t record[search_record_size];
    sys.set_transfer_address(record);
    ASSERT_EQ(sys.find_first("C:\\NOBODY.TXT", 0), 0);
    EXPECT_EQ(record[0x15] & 0x01, 0) << "shown read-only";
}

// A stop signal waits while a file is open for writing, from the create of
// a missing slot file through its close, the open for the copy and that
// file's close: only then does the process end, by that signal.
TEST_F(Posix, StopSignalWaitsUntilTheFileWrittenIsClosed) {
    EXPECT_EXIT(
        {
            sys.ignore_break();
            DosResult c = sys.create("C:\\TAVRIN1.SYS", 0);
            if (c.error != 0) _exit(2);
            sys.close(c.value);
            raise(SIGTERM);
            fputs("after the create, ", stderr);
            DosResult o = sys.open("C:\\TAVRIN1.SYS", access_write);
            if (o.error != 0) _exit(3);
            sys.write(o.value, "x\r\n", 3);
            fputs("during the copy, ", stderr);
            sys.close(o.value);
            fputs("after the close", stderr);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "^after the create, during the copy, $");
    EXPECT_EQ(get("TAVRIN1.SYS"), "x\r\n");
}

// Which identity a run would take, as a check or a dry run may ask it: the
// owner's for root in a user's folder, none else; an owner without an entry
// in the user database is refused.
TEST(Identity, RootTakesTheFolderOwnersIdentity) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to other users";
    struct Case {
        uid_t owner, euid;
        bool change;
        bool refused;
    } cases[] = {{0, 0, false, false},
                 {65534, 0, true, false},
                 {65534, 1000, false, false},
                 {54321, 0, false, true},
                 {54321, 65534, false, false}};
    for (const Case& c : cases) {
        std::string dir = folder->path + "/owned";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.c_str(), c.owner, c.owner), 0);
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        RunIdentity id = identity_for_folder(fd, c.euid);
        close(fd);
        rmdir(dir.c_str());
        EXPECT_EQ(id.change, c.change) << c.owner << " " << c.euid;
        EXPECT_EQ(id.refused != nullptr, c.refused) << c.owner << " " << c.euid;
        if (c.change) {
            EXPECT_EQ(id.uid, c.owner);
            EXPECT_EQ(id.gid, 65534u);  // nobody's group in the user database
            EXPECT_STREQ(id.user, "nobody");
        }
    }
}

}  // namespace
