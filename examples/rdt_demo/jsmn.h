// The reliable-data demos' small JSON tokenizer: it splits a text into tokens (objects, arrays, strings,
// primitives) without copying or converting anything.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum jsmn_kind_e { JSMN_UNDEFINED = 0, JSMN_OBJECT = 1, JSMN_ARRAY = 2, JSMN_STRING = 3, JSMN_PRIMITIVE = 4 };

enum jsmn_err_e {
    JSMN_ERROR_NOMEM = -1,  // more tokens would be needed
    JSMN_ERROR_INVAL = -2,  // an invalid character
    JSMN_ERROR_PART = -3,   // the text ends inside a string, object or array
};

typedef struct {
    int kind;   // jsmn_kind_e
    int start;  // offset of the first character (for a string, the one after the opening quote)
    int end;    // offset after the last character (for a string, the closing quote)
    int size;   // direct children: an object's keys, a key's value, an array's elements
} jsmn_token_t;

typedef struct {
    uint32_t pos;     // offset of the next byte
    uint32_t toknext; // index of the next free token
    int32_t toksuper; // token that new tokens belong to, -1 for none
} jsmn_state_t;

void jsmn_init(jsmn_state_t *state);
// Scans `text` up to `length` bytes or a NUL. The number of tokens used, or a jsmn_err_e code. With no token
// array only counts.
int jsmn_parse(jsmn_state_t *state, const char *text, size_t length, jsmn_token_t *tokens, unsigned int count);
