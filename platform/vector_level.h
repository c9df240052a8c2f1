// How wide a vector unit the processor offers, for code that is compiled in
// several copies and picks one at run time.
//
// The answer rests on what the C library found out about the processor when it
// started (glibc's <sys/platform/x86.h>), so asking costs no instruction that
// traps: CPUID on a virtual machine exits to the hypervisor, a dozen times per
// start with GCC's own target_clones resolver. Only on x86-64 Linux with glibc
// and GCC (the header is C, with _Bool, which clang does not take in C++);
// everywhere else the answer is `baseline`, and callers run their plain copy.
#pragma once

enum class vector_level {
    baseline,  // what the build targets, nothing more assumed
    avx2,      // 256-bit integer vectors
    x86_64_v4, // GCC's x86-64-v4: AVX-512 F, BW, CD, DQ and VL on top of x86-64-v3
};

// The widest level both the processor and the system enable; taken once.
vector_level best_vector_level();
