/*
 * Escapes a visitor's bytes for each kind of output text. sequence_length is the one UTF-8 check
 * the rest build on. valid_utf8 replaces each byte that starts no well-formed sequence with U+FFFD
 * and moves on by one byte, and html_escaped and json_escaped escape their own characters on its
 * result. shown_text uses the same check but writes bad bytes as \xNN. csv_field works on the raw
 * bytes with no UTF-8 check.
 */
#include "admin/text_escape.h"

#include <cstdint>

namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start of `text`
// (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF), or 0.
size_t sequence_length(std::string_view text)
{
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(0);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    // low and high bound the second byte; narrowing them by lead rejects overlong forms (E0 needs
    // A0..BF, F0 needs 90..BF), surrogates (ED needs 80..9F) and code points past U+10FFFF (F4
    // needs 80..8F).
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        // Leads C0, C1 (overlong two-byte forms), F5 and above, and bare continuation bytes 80..BF
        // start no valid sequence. Callers pass only non-empty text, since byte(0) is read
        // unchecked.
        return 0;
    }
    // A sequence cut short by the end of text fails here, before byte(1) or later bytes are read.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    }
    return length;
}

void append_hex_escape(std::string* out, uint8_t byte)
{
    static constexpr char digits[] = "0123456789abcdef";
    out->append("\\x");
    // Two lowercase hex digits, e.g. 0x1B as \x1b.
    out->push_back(digits[byte >> 4]);
    out->push_back(digits[byte & 15]);
}

} // namespace

std::string valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const size_t length = sequence_length(text);
        // One byte is replaced per step, so E2 82 followed by 'A' becomes two U+FFFD and then 'A':
        // E2 fails on its third byte, and 82 is no lead.
        if (length == 0) {
            out.append(replacement);
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return out;
}

std::string shown_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto lead = static_cast<uint8_t>(text[0]);
        const size_t length = sequence_length(text);
        // A backslash is escaped too, as \x5c, so that an id holding the text \x41 cannot pass for
        // an escape.
        if (length == 0 || lead < 0x20 || lead == 0x7F || lead == '\\') {
            append_hex_escape(&out, lead);
            text.remove_prefix(1);
            continue;
        }
        // C1 controls (U+0080-U+009F) steer some terminals too.
        if (length == 2 && lead == 0xC2 && static_cast<uint8_t>(text[1]) < 0xA0) {
            append_hex_escape(&out, lead);
            append_hex_escape(&out, static_cast<uint8_t>(text[1]));
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string html_escaped(std::string_view text)
{
    const std::string valid = valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    // Byte-by-byte escaping is sound here because every byte of a multibyte UTF-8 sequence is 0x80
    // or above, never one of these ASCII characters.
    for (char c : valid) {
        switch (c) {
        case '&':
            out.append("&amp;");
            break;
        case '<':
            out.append("&lt;");
            break;
        case '>':
            out.append("&gt;");
            break;
        case '"':
            out.append("&quot;");
            break;
        case '\'':
            out.append("&#39;");
            break;
        default:
            // Controls other than tab and line ends are not allowed in XML.
            if (static_cast<uint8_t>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                out.append(replacement);
            else
                out.push_back(c);
        }
    }
    return out;
}

std::string json_escaped(std::string_view text)
{
    static constexpr char digits[] = "0123456789abcdef";
    const std::string valid = valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (char c : valid) {
        const auto byte = static_cast<uint8_t>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20 || byte == 0x7F) {
            out.append("\\u00");
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 15]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string csv_field(std::string_view text)
{
    // Only the first byte decides whether a field looks like a formula.
    const bool formula = !text.empty() && std::string_view("=+-@").find(text[0]) != std::string_view::npos;
    if (!formula && text.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(text);
    // A formula-like field is always quoted, with an apostrophe inside the quotes: =1+1 becomes
    // "'=1+1".
    std::string out = formula ? "\"'" : "\"";
    for (char c : text) {
        // Quotes are doubled: a"b becomes "a""b".
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}
