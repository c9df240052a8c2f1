// The wall clock, read the way that is cheapest for a process that reads it
// once and exits.
//
// On Linux the time system call is used rather than time(): time() reads a
// data page that the kernel shares with every process, and a program that
// reads the clock once pays a page fault for it, costlier than the call. The
// same clock, to the same second. Elsewhere it is time(). Nothing is kept.
#pragma once

#include <cstdint>

// Seconds since 1970-01-01 00:00:00 UTC, the low 32 bits.
uint32_t clock_seconds();

// A clock for deadlines: milliseconds that only ever grow (CLOCK_MONOTONIC),
// unaffected by changes of the wall clock.
uint64_t clock_monotonic_ms();
// Eight bytes that are hard to guess and unlikely to repeat: from the kernel's
// random source, or, where it refuses, from the clocks and the process id.
uint64_t clock_random_bits();
