// Decoding of the cookies a client sent (the HTTP_COOKIE variable) into an
// entry list.
//
// Pairs are closed by ";" (which also swallows the one character after it, the
// blank of a well-formed header), by "&", or by the end of the text. Nothing is
// unescaped: "%" sequences, "+" and blanks reach the entries as sent. A name
// that no "=" follows yields no entry and runs into the next name; an "=" inside
// a value stays in the value (base64 values end in "="). A ";" or "&" that ends
// the text stays in the last value. No text is rejected and nothing is reported.
// The entries belong to the list (release them with `entry_list_clear`).
#pragma once

#include "entry_list.h"

#ifdef __cplusplus
extern "C" {
#endif

// Makes `list` empty and appends the pairs of `text`; returns the number of
// entries added. A null `text` returns 0 and leaves the list as it was. When
// memory runs out decoding stops and the entries added so far are counted.
int decode_cookie_text(entry_list* list, const char* text);
// `decode_cookie_text` on the value of HTTP_COOKIE; 0, with the list left as it
// was, when the variable is not set.
int decode_cookies(entry_list* list);

#ifdef __cplusplus
}
#endif
