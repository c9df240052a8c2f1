// Page ids are a visitor's bytes: whatever goes out with one in it (a
// terminal line, CSV, JSON, HTML, SVG) is escaped here for its kind of text.
//
// HTML, SVG and JSON must be valid UTF-8, so a byte that does not belong to a
// well-formed UTF-8 sequence becomes U+FFFD there; a terminal line shows such
// bytes, and control bytes, as \xNN. Every function returns a new string.
#pragma once

#include <string>
#include <string_view>

// Well-formed UTF-8 passes; any other byte becomes U+FFFD.
std::string valid_utf8(std::string_view text);
// For a terminal or a log line: printable ASCII and well-formed UTF-8 pass,
// other bytes (controls, stray bytes of a broken sequence, a backslash) as \xNN.
std::string shown_text(std::string_view text);
// For HTML text and attribute values, and for XML (SVG): & < > " ' as
// character references, on valid_utf8 text.
std::string html_escaped(std::string_view text);
// The inside of a JSON string (RFC 8259): " \ and controls escaped, on
// valid_utf8 text.
std::string json_escaped(std::string_view text);
// A CSV field (RFC 4180): quoted when it holds a comma, a quote, CR or LF,
// quotes doubled; the bytes otherwise as they are, except that a field
// beginning with = + - or @ gets a leading apostrophe, so that a spreadsheet
// shows a visitor's page id instead of running it as a formula.
std::string csv_field(std::string_view text);
