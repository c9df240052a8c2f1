// pembrix-migrate: moves pages' hits between their hit logs and Redis.
//
//   pembrix-migrate SETTINGS to-redis PAGE...
//   pembrix-migrate SETTINGS to-file PAGE...
//
// SETTINGS is the site's pembrix.INI: its datpath names the hit logs, its
// store setting the Redis, and the page's counter lines (page settings over
// the main ones) decide the detail Redis keeps. A separate program, not an
// option of pembrix.cgi, which a web server may start with a visitor's words
// as arguments. Each page is reported on its own line; the status is 0 when
// every page moved.
#include "counter/request/page_paths.h"
#include "counter/settings/badge_description.h"
#include "counter/settings/counter_settings.h"
#include "counter/store/page_migration.h"
#include "platform/sys_io.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace {

bool read_settings(const char* path, counter_settings* settings, settings_form form)
{
    unique_fd fd(sys_open(path, O_RDONLY | O_CLOEXEC));
    return fd && read_counter_settings(fd.get(), settings, form) == 0;
}

int usage()
{
    (void)std::fputs("usage: pembrix-migrate SETTINGS to-redis|to-file PAGE...\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    const bool to_redis = std::strcmp(argv[2], "to-redis") == 0;
    if (!to_redis && std::strcmp(argv[2], "to-file") != 0)
        return usage();
    counter_settings main_settings{};
    counter_settings_defaults(&main_settings);
    if (!read_settings(argv[1], &main_settings, settings_form::main_form)) {
        (void)std::fprintf(stderr, "pembrix-migrate: cannot read %s\n", argv[1]);
        return 1;
    }
    redis_hit_store store(main_settings.store);
    if (!store.usable()) {
        (void)std::fprintf(stderr, "pembrix-migrate: %s names no Redis this program can use (store=%s)\n", argv[1],
                     main_settings.store);
        return 1;
    }
    int status = 0;
    for (int i = 3; i < argc; ++i) {
        const char* page = argv[i];
        page_paths paths{};
        if (!page_id_acceptable(page) || make_page_paths(main_settings.datpath, page, &paths) != 0) {
            (void)std::fprintf(stderr, "%s: not a page id\n", page);
            status = 1;
            continue;
        }
        counter_settings settings = main_settings;
        if (paths.page_settings[0] != '\0')
            (void)read_settings(paths.page_settings, &settings, settings_form::page_form);
        badge_description badge{};
        describe_badge(&settings, &badge);
        int32_t windows[3];
        badge_windows(&badge, windows);
        std::string error;
        const int64_t moved = to_redis ? move_log_to_redis(paths.hit_log, page, windows, &store, &error)
                                       : move_redis_to_log(&store, page, paths.hit_log, &error);
        if (moved < 0) {
            (void)std::fprintf(stderr, "%s: %s\n", page, error.c_str());
            status = 1;
        } else {
            (void)std::printf("%s: %lld hits moved %s\n", page, static_cast<long long>(moved),
                        to_redis ? "to Redis" : "to its hit log");
        }
    }
    return status;
}
