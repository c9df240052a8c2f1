/* The floor of the FastCGI figures: a libfcgi responder that answers every
 * request with the same bytes pembrix.cgi writes for a page's first hit (the
 * CGI header and the sample badge, floor_answer.h), and does nothing else: no
 * settings, no form input, no hit log, no drawing. Through a web server,
 * whatever pembrix.cgi's FastCGI mode costs beyond this is its own work and
 * its own record layer; the server's part and the protocol's are the same for
 * both. Started as pembrix.cgi is, with the listening socket as standard input
 * (lighttpd's bin-path, spawn-fcgi). Built and run by the bench only. */
#include <fcgiapp.h>

#include "floor_answer.h"

int main(void)
{
    FCGX_Request request;
    if (FCGX_Init() != 0 || FCGX_InitRequest(&request, 0, 0) != 0)
        return 1;
    while (FCGX_Accept_r(&request) >= 0) {
        (void)FCGX_PutStr((const char*)answer, (int)sizeof answer, request.out);
        FCGX_Finish_r(&request);
    }
    return 0;
}
