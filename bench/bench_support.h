// Shared by the in-process benchmarks: the input sizes, and scratch files that
// live as long as the benchmark program.
//
// Sizes are full-scale by default; with PEMBRIX_BENCH_TINY set (any value) each
// benchmark takes a tiny input instead, so that a smoke run proves the program
// works in well under a second. Scratch files go to a directory made under
// PEMBRIX_BENCH_DIR, or TMPDIR, or /tmp, and are removed at exit. Nothing here
// is timed or asserted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `full`, or `tiny` when PEMBRIX_BENCH_TINY is set.
size_t bench_size(size_t full, size_t tiny);
// Path of a scratch file or directory named `name` in the benchmark's own
// directory, which is made on first use.
std::string bench_path(std::string_view name);
// Writes `bytes` to `path`, replacing it; aborts the program when that fails.
void bench_write_file(const std::string& path, std::string_view bytes);
