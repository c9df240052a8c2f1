// From a page id to the files of its page: which ids are acceptable, the hit
// log path (data directory + id) and the page settings path beside it (the log
// path with its last three characters replaced by "INI"); the same rule finds
// pembrix.INI from the program's own path.
//
// Page ids come from visitors. An acceptable id names a file directly inside
// the data directory that is neither a settings file, nor the directory of the
// logs' indexes, nor a name an owner's tools trip over; everything else gets
// the error badge before any file is touched.
#pragma once

#include <cstddef>

inline constexpr size_t path_capacity = 256;
inline constexpr size_t page_id_capacity = 80;

// Copies `source` (cut to 255 characters) into `destination` (256 bytes) and
// overwrites its last three characters with "INI". Returns 0, or -1 (and an
// empty destination) when the source has fewer than three characters.
int derive_ini_path(const char* source, char* destination);
// 1 when the page id is not empty and holds no "\", "/", ":" nor "..", no
// control byte (below 0x20, or 0x7F), does not end in "INI" and is not the
// name of one of Pembrix's own directories in the data directory
// (".pembrix-index", ".pembrix-spool", ".pembrix-backup": data_directory.h),
// in any case of their letters; else 0.
int page_id_acceptable(const char* page_id);

struct page_paths {
    char hit_log[path_capacity];
    char page_settings[path_capacity]; // empty when the log path is too short to derive it from
};

// The paths of `page_id` in the data directory `data_directory` (which ends
// in a separator). -1 when the log path would not fit 255 characters: cutting
// it would drop the end of the id and put pages into one shared log.
int make_page_paths(const char* data_directory, const char* page_id, page_paths* paths);
