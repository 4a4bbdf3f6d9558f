// Reading enumeration fields of records that come from C callers.
#pragma once

#include <cstring>

// The int stored in an enumeration field. A C caller may store any int there, and loading a value outside the
// C++ enumeration's range through the enumeration type is undefined, so the bytes are read as an int.
template <typename E>
inline int rtc_enum_value(const E &field)
{
    static_assert(sizeof(E) == sizeof(int), "public enumerations are int-sized");
    int value;
    memcpy(&value, &field, sizeof value);
    return value;
}

// Stores any int into an enumeration field (tests and copies of caller records).
template <typename E>
inline void rtc_enum_store(E *field, int value)
{
    static_assert(sizeof(E) == sizeof(int), "public enumerations are int-sized");
    memcpy(field, &value, sizeof value);
}
