// Sanitizer settings built into every program of a sanitizer build.
//
// The tests start programs with an environment of their own, so ASAN_OPTIONS
// and UBSAN_OPTIONS set by the caller never reach them; these defaults do (the
// variables, when set, still override them). A report ends the program with
// status 86, a status no Pembrix program uses, so that a test expecting a
// plain failure cannot mistake a report for it. Nothing here is compiled into
// an ordinary build.

extern "C" {

const char* __asan_default_options()
{
    return "detect_leaks=1:halt_on_error=1:abort_on_error=0:exitcode=86:print_stacktrace=1:"
           "strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1";
}

const char* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1:exitcode=86";
}

const char* __lsan_default_options()
{
    return "exitcode=86";
}

}
