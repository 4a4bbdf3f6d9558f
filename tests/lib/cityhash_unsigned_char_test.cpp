// test-copts: -funsigned-char
// The hash must not depend on the signedness of char (it does on ARM otherwise), so this program compiles the
// hash itself with unsigned char; its definitions take the place of the library's copy at link time.
#include "CityHash/city.cpp"

static_assert(static_cast<char>(-1) > 0, "this program must be built with -funsigned-char");

#include "cityhash_test.cpp"
