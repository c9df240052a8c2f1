// ASCII character classes and case folding, independent of the C locale.
//
// Settings keys, counter definitions and dates are plain ASCII formats: their
// letters fold and their digits and blanks are recognised the same way under
// every locale, and bytes of 128 and above are never letters, digits or blanks.
#pragma once

#include <cstddef>
#include <string_view>

// A-Z to a-z; every other byte unchanged.
constexpr unsigned char ascii_fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// The blanks that C's isspace knows in the "C" locale: space, tab, LF, VT, FF, CR.
constexpr bool ascii_is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr bool ascii_is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// True when the two texts are equal but for the case of ASCII letters.
constexpr bool ascii_equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_fold(static_cast<unsigned char>(a[i])) != ascii_fold(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int ascii_hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
