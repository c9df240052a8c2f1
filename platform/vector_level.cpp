/*
 * Picks the vector level once from the processor feature bits glibc recorded at start-up, when the
 * build can read them through <sys/platform/x86.h>. Without that header the answer is always
 * baseline.
 */
#include "platform/vector_level.h"

#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
#define PEMBRIX_KNOWS_X86_FEATURES 1
#include <sys/platform/x86.h>
#endif
#endif

#ifdef PEMBRIX_KNOWS_X86_FEATURES
namespace {

// The instruction sets that GCC's x86-64-v3 level requires, usable (that is,
// also enabled by the system).
bool x86_64_v3_active()
{
    return CPU_FEATURE_ACTIVE(CMPXCHG16B) && CPU_FEATURE_ACTIVE(LAHF64_SAHF64) && CPU_FEATURE_ACTIVE(POPCNT) &&
           CPU_FEATURE_ACTIVE(SSE3) && CPU_FEATURE_ACTIVE(SSSE3) && CPU_FEATURE_ACTIVE(SSE4_1) &&
           CPU_FEATURE_ACTIVE(SSE4_2) && CPU_FEATURE_ACTIVE(AVX) && CPU_FEATURE_ACTIVE(AVX2) &&
           CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(BMI2) && CPU_FEATURE_ACTIVE(F16C) &&
           CPU_FEATURE_ACTIVE(FMA) && CPU_FEATURE_ACTIVE(LZCNT) && CPU_FEATURE_ACTIVE(MOVBE);
}

vector_level detect()
{
    // x86_64_v4 needs the whole x86-64-v3 set as well as the five AVX-512 sets, all enabled by the
    // system.
    if (x86_64_v3_active() && CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
        CPU_FEATURE_ACTIVE(AVX512CD) && CPU_FEATURE_ACTIVE(AVX512DQ) && CPU_FEATURE_ACTIVE(AVX512VL))
        return vector_level::x86_64_v4;
    // avx2 asks only for AVX2 itself, not the rest of x86-64-v3.
    if (CPU_FEATURE_ACTIVE(AVX2))
        return vector_level::avx2;
    return vector_level::baseline;
}

} // namespace

vector_level best_vector_level()
{
    // A function-local static is initialised once, and C++ guarantees that even when threads call
    // this at the same time.
    static const vector_level level = detect();
    return level;
}
#else
vector_level best_vector_level()
{
    return vector_level::baseline;
}
#endif
