// Decodes one multipart body from standard input into an upload directory and
// reports on standard error the entries added and the seconds it took, so that
// peak memory and speed of a large upload can be measured from outside (see
// multipart_upload_memory.sh).
//
// Usage: multipart_upload_decode UPLOAD_DIRECTORY CONTENT_TYPE < body
#include "cgi/entry_list.h"
#include "cgi/multipart.h"

#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        (void)std::fprintf(stderr, "usage: %s UPLOAD_DIRECTORY CONTENT_TYPE < body\n", argv[0]);
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    entry_list list{};
    int entries = decode_multipart_body(&list, 0, argv[2], "", argv[1]);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    entry_list_clear(&list);

    (void)std::fprintf(stderr, "entries %d seconds %.6f\n", entries, took.count());
    return 0;
}
