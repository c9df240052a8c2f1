// Decoding of application/x-www-form-urlencoded text (a query string, a POST
// body, a typed console line) into an entry list.
//
// Splitting happens on the raw text at "=" and "&"; "+" becomes a space before
// "%" escapes are decoded, so encoded separators never split. A field without a
// value stops the decoding (result -1) unless it ends the text: a badge link's
// query "mypage" is one entry named mypage. Decoding never fails otherwise:
// malformed escapes decode by plain arithmetic, and a "%" that has fewer than
// two bytes after it in its own name or value is kept as it stands.
#pragma once

#include "entry_list.h"

#ifdef __cplusplus
extern "C" {
#endif

// Makes `list` empty (`entry_list_init`) and appends the fields of `text`.
// Returns the number of entries added, or -1 when decoding stopped early; the
// entries added before a stop stay in the list.
int decode_url_encoded(entry_list* list, const char* text);
// Decodes the "%" escapes of `text` in place.
void percent_decode(char* text);
// The byte that the two characters after a "%" stand for (any two characters
// give some byte: G1 gives 0x01).
unsigned char hex_pair_value(char first, char second);

#ifdef __cplusplus
}
#endif
