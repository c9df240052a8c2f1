/* The floor that whole-process figures are measured against: a static C
 * program that does nothing but write a CGI answer, the header and a fixed
 * badge GIF (the sample settings' badge, counts 00001, 00001, 000001) in one
 * write. Whatever pembrix.cgi costs beyond this is its own work: settings,
 * form input, hit log, drawing and encoding. Built and run by the bench only.
 *
 * Given a number of bytes (floor_badge 50400), it first clears that much fresh
 * stack, as libgd's GIF encoder does with its 50400-byte context: the cost of
 * the memory alone, which no badge drawn by libgd can avoid.
 *
 * Given --read FILE, it first reads FILE to its end in 256 KiB blocks, as the
 * counter reads a large hit log: the cost of the reading alone. */
#include <alloca.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "floor_answer.h"

static void read_whole(const char* path)
{
    enum { block_size = 256 * 1024 };
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    /* A fresh block, its pages mapped in one batch as the counter does it.
       An anonymous mapping takes -1 for its descriptor (mmap(2)). */
    /* cppcheck-suppress invalidFunctionArg */
    char* block = mmap(NULL, block_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (fd < 0 || block == MAP_FAILED)
        exit(1);
    while (read(fd, block, block_size) > 0) {
    }
    close(fd);
}

int main(int argc, char** argv)
{
    if (argc > 2 && strcmp(argv[1], "--read") == 0) {
        read_whole(argv[2]);
    } else if (argc > 1) {
        size_t bytes = strtoul(argv[1], NULL, 10);
        /* cppcheck-suppress allocaCalled */
        char* fresh = alloca(bytes);
        memset(fresh, 0, bytes);
        __asm__ volatile("" : : "r"(fresh) : "memory");
    }
    return write(STDOUT_FILENO, answer, sizeof answer) == (ssize_t)sizeof answer ? 0 : 1;
}
