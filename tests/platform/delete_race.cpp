// The probe and delete of an absent source, raced by an operator who moves a
// prepared source onto its name (mv) at a random moment, many times over:
// the delete must never take the operator's file. Each try is the run's own
// sequence on the POSIX backend: open (not found), create, open, measure,
// close, search, delete. The moment of the move spreads over the whole of
// that sequence and a little beyond, timed from a measure of how long the
// sequence takes here.
//
// Usage: delete_race [TRIES]; exits 1 when any prepared file was lost.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "platform/posix.h"

namespace {

const SystemServices& sys = posix_services;

long long now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

void put(const char* name, const char* bytes) { std::ofstream(name, std::ios::binary) << bytes; }

std::string get(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The run's probe of slot 1 and the delete of what it found empty: the
// delete's answer, or this when the probe found the prepared file.
constexpr uint8_t found_with_data = 0xFF;
uint8_t probe_and_delete() {
    DosResult r = sys.open("C:\\151.2SA", access_read_write);
    if (r.error == dos_file_not_found) {
        DosResult c = sys.create("C:\\151.2SA", 0);
        if (c.error != 0) return c.error;
        sys.close(c.value);
        r = sys.open("C:\\151.2SA", access_read_write);
    }
    if (r.error != 0) return r.error;
    DosPosition size = sys.seek(r.value, seek_from_end, 0);
    sys.close(r.value);
    if (size.error != 0 || size.value != 0) return found_with_data;
    uint8_t record[search_record_size];
    sys.set_transfer_address(record);
    if (sys.find_first("C:\\151.2SA", 0) != 0) return dos_file_not_found;
    return sys.remove("C:\\151.2SA");
}

// The operator sleeps until asked, then waits out the moment by the clock.
std::atomic<long long> move_at{-1};  // when the operator moves; -1: not yet asked
std::atomic<bool> moved{false};
constexpr long long quit = -2;

void operator_thread() {
    for (;;) {
        move_at.wait(-1);
        long long at = move_at.load();
        if (at == quit) return;
        while (now_ns() < at) {
        }
        rename("prepared.tmp", "151.2SA");
        move_at.store(-1);
        moved.store(true);
        moved.notify_one();
    }
}

}  // namespace

int main(int argc, char** argv) {
    long tries = argc > 1 ? atol(argv[1]) : 10000;
    std::string folder = (std::filesystem::temp_directory_path() / "kutavrin-race-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr || chdir(folder.c_str()) != 0) return 2;

    // How long the sequence takes here, without a move.
    long long spent = 0;
    for (int i = 0; i < 200; i++) {
        long long t = now_ns();
        probe_and_delete();
        spent += now_ns() - t;
    }
    long long window = spent / 200 + spent / 200 / 4;

    std::thread mover(operator_thread);
    std::mt19937_64 random(12345);
    long lost = 0, kept_aside = 0, deleted = 0, refused = 0, failed = 0, before = 0;
    long long start = now_ns();
    for (long i = 0; i < tries; i++) {
        put("prepared.tmp", "prepared\r\n");
        moved.store(false);
        long long t0 = now_ns();
        move_at.store(t0 + static_cast<long long>(random() % static_cast<uint64_t>(window)));
        move_at.notify_one();
        uint8_t e = probe_and_delete();
        moved.wait(false);
        bool found = get("151.2SA") == "prepared\r\n";
        int aside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(".")) {
            std::string name = entry.path().filename().string();
            if (name.rfind(".kutavrin-del.", 0) != 0) continue;
            aside++;
            if (get(name) == "prepared\r\n") found = true;
            std::filesystem::remove(entry.path());
        }
        if (!found) lost++;
        kept_aside += aside;
        if (e == found_with_data)
            before++;
        else if (e == 0)
            deleted++;
        else if (e == dos_file_not_found)
            refused++;
        else
            failed++;
        std::filesystem::remove("151.2SA");
    }
    double seconds = static_cast<double>(now_ns() - start) / 1e9;
    move_at.store(quit);
    move_at.notify_one();
    mover.join();
    std::filesystem::current_path("/");
    std::filesystem::remove_all(folder);
    printf(
        "%ld tries in %.1f s, the move spread over %lld us: %ld lost; the probe found the "
        "prepared file %ld times; the delete took the probe's file %ld times, found another "
        "file under the name %ld times, failed %ld times; %ld left aside\n",
        tries, seconds, window / 1000, lost, before, deleted, refused, failed, kept_aside);
    return lost == 0 ? 0 : 1;
}
