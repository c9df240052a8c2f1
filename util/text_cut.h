// Storing texts into fixed-capacity fields, cut to fit.
//
// Settings values, paths and names live in fields of a fixed capacity that
// counts the terminator: a longer text keeps its first capacity - 1 bytes. A
// field of capacity 0 receives nothing, not even a terminator.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

// Copies as much of `text` as fits, terminates it and returns the bytes stored.
inline size_t copy_cut(char* field, size_t capacity, std::string_view text)
{
    if (capacity == 0)
        return 0;
    const size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
    // An empty view may have no data at all, which memcpy must not be given.
    if (length > 0)
        std::memcpy(field, text.data(), length);
    field[length] = '\0';
    return length;
}

template <size_t capacity>
size_t copy_cut(char (&field)[capacity], std::string_view text)
{
    return copy_cut(field, capacity, text);
}

// The length that a snprintf-style call left in a field of `capacity` bytes,
// given the length it wanted to write (negative: an error, nothing stored).
inline int cut_length(int wanted, size_t capacity)
{
    if (wanted < 0 || capacity == 0)
        return 0;
    return static_cast<size_t>(wanted) < capacity ? wanted : static_cast<int>(capacity - 1);
}
