// The FastCGI front end: one long-running process that answers request after
// request, for sites where a new process per hit costs too much.
//
// The same program is both: started with a listening socket as standard input
// (the FastCGI convention: lighttpd's bin-path, Apache mod_fcgid, spawn-fcgi,
// `cgi-fcgi -start`, a systemd socket unit with StandardInput=socket) it is a
// FastCGI responder; started any other way it is the CGI program
// (cgi_front.h). The test is one getsockopt(SO_ACCEPTCONN) on descriptor 0.
//
// A worker finds its settings as the CGI program does (from argv[0]), and
// keeps one site_settings and one hit store for its life, so the settings
// files are read again only when they change. Each request goes to the request
// core with the request's FastCGI parameters as the CGI variables, FCGI_STDIN
// as the body and FCGI_STDERR for the console prompt; FCGI_STDOUT carries
// exactly the bytes the CGI program writes to its standard output for the same
// request and files, FCGI_STDERR the same messages, and the CGI exit status is
// the request's application status in FCGI_END_REQUEST. A request the form
// reader refuses, or one whose memory runs out, gets an empty FCGI_STDOUT
// (as a CGI run gets an empty standard output), and the worker goes on.
//
// The record layer is the program's own (fastcgi_connection.h): the
// responder role, one request at a time on a connection, FCGI_KEEP_CONN
// honoured. A worker holds up to `max_fastcgi_connections` connections open
// at once (a server with a pool of kept connections may use any of them) and
// answers whichever has a request, one request at a time; past that many the
// one idle longest is closed. Its memory is bounded whatever the peers send
// (see fastcgi_connection.h): a request whose parameters exceed 1 MiB gets an
// empty FCGI_STDOUT and the line "pembrix: FastCGI parameters over 1 MiB" on
// FCGI_STDERR; what a request leaves of its body is read and dropped, up to
// 1 MiB, past which the connection is closed; a peer silent for 30 seconds in
// the middle of a request loses its connection. For TCP sockets,
// FCGI_WEB_SERVER_ADDRS (addresses separated by commas) limits who may
// connect.
//
// Shutdown: SIGTERM or SIGINT ends a worker once the request in flight (one
// whose first record has been read) is answered whole; no request is taken
// after the signal, and a worker waiting for one stops at once. SIGPIPE is
// ignored: a peer that goes away mid-answer makes the write fail, and the
// connection is closed.
//
// Several workers on one socket: web servers that start the program
// themselves start as many as they are told (lighttpd max-procs, spawn-fcgi
// -F). Started with PEMBRIX_WORKERS=N (1 to `max_workers`; unset or empty is
// 1), the process instead becomes a supervisor that serves nothing itself: it
// starts N worker processes that accept on the inherited socket, starts a new
// one when one dies (at most one a second for each place), forwards SIGTERM
// and SIGINT to them and, once they have all ended, ends with status 0. A
// worker whose supervisor dies gets SIGTERM. Any other value of
// PEMBRIX_WORKERS is refused with a message on standard error and status 1,
// before anything is started.
#pragma once

#include <cstddef>
#include <cstdint>

struct request_services;

inline constexpr int max_workers = 64;

// True when standard input is a listening socket.
bool started_as_fastcgi();

// The FastCGI program: workers on the listening socket on standard input, as
// PEMBRIX_WORKERS says, until SIGTERM or SIGINT. Returns the exit status: 0
// after a signal, 1 when the socket fails or PEMBRIX_WORKERS is refused.
int serve_fastcgi(int argc, char** argv);

// One worker on `listen_fd` until SIGTERM or SIGINT (0) or until the socket
// fails (1). `settings_path` names pembrix.INI; `clock` gives each request's
// time (clock_seconds in the program, another in tests).
int run_fastcgi_worker(int listen_fd, const char* settings_path, uint32_t (*clock)());

// Answers the requests that come on the open connection `fd`, one after the
// other as the worker does, until the connection ends or a request does not
// keep it; the connection is then closed. Returns how many were answered. It
// does not wait for signals between requests: for driving the request
// handling from bytes (the fuzz target) rather than for serving.
int answer_fastcgi_connection(int fd, const request_services& services);
