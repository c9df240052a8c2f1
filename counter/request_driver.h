// The request driver: one CGI request from start to exit.
//
// It finds the settings file from the program's own path, reads the settings,
// takes the name of the first form field as the page id, lets a page settings
// file beside the hit log override the settings, logs and counts the hit and
// writes exactly one answer: the counter badge (status 0), the error badge when
// no acceptable page is named (status 1), or a plain-text error when the
// settings file cannot be opened (status -1). The form input reader may end the
// run earlier, with nothing on standard output.
#pragma once

// Copies `source` (cut to 255 characters) into `destination` (256 bytes) and
// overwrites its last three characters with "INI". Returns 0, or -1 (and an
// empty destination) when the source has fewer than three characters.
int derive_ini_path(const char* source, char* destination);
// 1 when the page id is not empty and holds no "\", "/", ":" nor "..".
int page_id_acceptable(const char* page_id);
// The whole run; returns the exit status. Only argv[0] is used: without it, or
// when it is too short to derive a settings path from, the answer is the
// plain-text error (-1), as when the settings file cannot be read. A hit log
// path too short to derive a page settings path from is treated as a log that
// cannot be created. Each answer goes out in one write at the end, so when the
// image cannot be made or encoded, memory is refused or standard output fails,
// standard output holds nothing and the status is 1. SIGPIPE is ignored: a
// reader that has gone makes the write fail instead of killing the run.
int run_request(int argc, char** argv);
