// Opus files are not read: the entry has a kind no program asks for and no operations, and the registry
// never hands it out.
#include "file_parser_internal.h"

extern const file_parser_t audio_parser_opus = {
    -1, "opus", nullptr, {0, 0, 0}, nullptr, nullptr, nullptr, nullptr, nullptr,
};
