// What Pembrix itself keeps in the data directory beside the hit logs: the
// index of the logs, the spool of hits a network store could not take, and
// the logs of pages that the owner's tool reset. Each is a directory whose
// name begins with a dot and no page may be named after: as a log it would
// keep that directory from being made, and nothing in it is a visitor's.
// Names compare without regard to the case of their letters, so that a
// file system that folds case cannot be tricked either.
#pragma once

#include <string_view>

inline constexpr char index_directory_name[] = ".pembrix-index";
inline constexpr char spool_directory_name[] = ".pembrix-spool";
inline constexpr char backup_directory_name[] = ".pembrix-backup";

// True when `name` is one of the three names above, in any case.
bool is_reserved_directory_name(std::string_view name);
