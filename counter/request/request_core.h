// The request core: one request of the badge in, its answer out as bytes.
//
// It is the whole of what a request does (settings, form input, page id,
// hit, badge) with no process exit, no global state and no output of its
// own: the CGI program and the FastCGI worker are thin adapters that hand it
// the CGI variables, the body, a clock and their settings and store, and send
// the answer's bytes where their protocol wants them. The answers are those
// of the CGI program, byte for byte, with its exit status:
//   - the counter badge: "Content-type: image/gif" LF LF and the GIF, 0;
//   - the error badge: "Content-type: image/gif" CR LF CR LF and the GIF, 1;
//     also when the store cannot be reached and knows no counts of the page;
//   - the plain-text error when pembrix.INI cannot be read, 255 (-1);
//   - a request the form reader refuses: nothing on standard output, its
//     message for standard error, 1;
//   - HEAD: the header the GET would begin with, and no hit;
//   - a read-only badge, when the form input's second field is named "view"
//     (?mypage&view): the badge a counting request would show, less its own
//     hit, and no hit;
//   - nothing, status 1, when the image cannot be made or memory runs out
//     (std::bad_alloc is left to the adapter, which owns the memory policy).
#pragma once

#include "cgi/form_reader.h"

#include <cstdint>
#include <string>

class hit_store;
class site_settings;

// A request body larger than this is refused before it is read: the badge
// needs none, and a body's entries would otherwise take memory in proportion.
inline constexpr uint64_t max_request_body = 64 * 1024;

struct badge_request {
    cgi_variables variables;
    form_body_source body;
    form_diagnostics diagnostics; // the console prompt, in console mode
};

struct badge_answer {
    std::string out; // standard output, byte for byte
    std::string err; // standard error
    int status = 0;  // exit status of the CGI program: 0, 1 or 255
};

struct request_services {
    site_settings* settings;
    hit_store* store;
    uint32_t (*clock)(); // seconds since 1970, as the hit's time
};

badge_answer answer_badge_request(const badge_request& request, const request_services& services);
