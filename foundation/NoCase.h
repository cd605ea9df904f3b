/*
 * Compares byte by byte after std::tolower; equalsNoCase is the prefix test run on two strings of
 * equal size.
 */
#pragma once
// ASCII comparisons that ignore letter case: URL schemes, command words.

#include <algorithm>
#include <cctype>
#include <string_view>

inline bool equalCharNoCase(char a, char b)
{
    // Casting to unsigned char first keeps bytes above 127 from reaching tolower as negative
    // values.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

inline bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), equalCharNoCase);
}

inline bool equalsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && startsWithNoCase(a, b);
}
