/* The yardstick for a run with small slot sources: one C process that copies
 * each named source to its target 512 bytes at a time, as `dd bs=512` would,
 * with no line work. Arguments: source target [source target ...]. */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    char buf[512];
    for (int i = 1; i + 1 < argc; i += 2) {
        int in = open(argv[i], O_RDONLY);
        int out = open(argv[i + 1], O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || out < 0) return 1;
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0)
            if (write(out, buf, (size_t)n) != n) return 1;
        if (n < 0 || close(in) != 0 || close(out) != 0) return 1;
    }
    return 0;
}
