// The CGI front end: one request per process, as a web server starts the
// program under CGI/1.1.
//
// It hands the request core the process's CGI variables, standard input as the
// body, standard error for the console prompt and the wall clock, with the
// settings file found from the program's own path, and sends the answer: its
// standard output bytes in one write at the very end (so a run that fails on
// the way leaves standard output empty, never a header without its image), its
// message to standard error, its status as the exit status.
#pragma once

// The whole run; returns the exit status. Only argv[0] is used: without it, or
// when it is too short to derive a settings path from, the answer is the
// plain-text error (status 255), as when the settings file cannot be read.
// Memory refused on the way ends the run with status 1 and nothing written.
// SIGPIPE is ignored: a reader that has gone makes the write fail (status 1)
// instead of killing the run.
int run_request(int argc, char** argv);
