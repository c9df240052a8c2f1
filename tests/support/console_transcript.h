// What the form reader's console mode writes for a typed line: the prompt,
// the echo of the line with its length, and the closing banner, byte for byte.
#pragma once

#include <string>

inline std::string console_transcript(const std::string& typed)
{
    return "\n--- formkit Interactive Mode ---\n"
           "Enter CGI input string.  Remember to encode appropriate characters.\n"
           "Press ENTER when done:\n\n"
           "\n Input string: " + typed + "\nString length: " + std::to_string(typed.size()) + "\n"
           "--- end formkit Interactive Mode ---\n\n";
}
