/*
 * Tokenizes JSON text in place. jsmn_parse walks the bytes once and takes tokens from the caller's
 * array, recording each token's kind, byte range and number of direct children. parse_string and
 * parse_primitive each consume a whole string or bare value and leave pos on its last byte, so the
 * main loop's increment steps past it. The state carries the position, the next free token and the
 * current parent (toksuper) between calls, so jsmn_init must run before the first parse. A null
 * token array makes the parse count tokens without storing them.
 */
#include "jsmn.h"

namespace {

// Hands out the next unused slot, or null once all count slots are taken. A start and end of -1
// mark a token as neither opened nor closed, which the closing-bracket search in jsmn_parse relies
// on.
jsmn_token_t *alloc_token(jsmn_state_t *p, jsmn_token_t *tokens, unsigned int count)
{
    if (p->toknext >= count) return nullptr;
    jsmn_token_t *t = &tokens[p->toknext++];
    t->start = t->end = -1;
    t->size = 0;
    t->kind = JSMN_UNDEFINED;
    return t;
}

void fill_token(jsmn_token_t *t, int kind, int start, int end)
{
    t->kind = kind;
    t->start = start;
    t->end = end;
    t->size = 0;
}

// These characters end a bare value such as a number, true or null; parse_primitive stops on them
// without consuming them.
bool ends_primitive(char c)
{
    return c == '\t' || c == '\r' || c == '\n' || c == ' ' || c == ',' || c == ']' || c == '}' || c == ':';
}

// Scans from the current byte to a terminator, the end of the buffer or a NUL. A control or
// non-ASCII byte rejects the value and rewinds pos to its start. The end of input also ends a
// primitive, so "12" with len 2 yields one primitive spanning 0 to 2.
int parse_primitive(jsmn_state_t *p, const char *js, size_t len, jsmn_token_t *tokens, unsigned int count)
{
    const uint32_t start = p->pos;
    for (; p->pos < len && js[p->pos] != '\0'; p->pos++) {
        const unsigned char c = (unsigned char)js[p->pos];
        if (ends_primitive((char)c)) break;
        if (c < 32 || c >= 127) {
            p->pos = start;
            return JSMN_ERROR_INVAL;
        }
    }
    if (tokens == nullptr) {
        // pos now sits on the terminator. Stepping back one lets the caller's loop increment land
        // on it, so a ',' or '}' right after the value is still handled.
        p->pos--;
        return 0;
    }
    jsmn_token_t *t = alloc_token(p, tokens, count);
    if (t == nullptr) {
        p->pos = start;
        return JSMN_ERROR_NOMEM;
    }
    // The range is [start, pos): for 12, starting at offset 0 the token spans 0 to 2 and excludes
    // the comma.
    fill_token(t, JSMN_PRIMITIVE, (int)start, (int)p->pos);
    p->pos--;
    return 0;
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Consumes a quoted string from its opening quote and leaves pos on the closing quote. Escapes are
// only validated, not decoded, so the token's range covers the raw escaped text.
int parse_string(jsmn_state_t *p, const char *js, size_t len, jsmn_token_t *tokens, unsigned int count)
{
    const uint32_t start = p->pos;
    p->pos++;  // the opening quote
    for (; p->pos < len && js[p->pos] != '\0'; p->pos++) {
        const char c = js[p->pos];
        if (c == '\"') {
            if (tokens == nullptr) return 0;
            jsmn_token_t *t = alloc_token(p, tokens, count);
            if (t == nullptr) {
                p->pos = start;
                return JSMN_ERROR_NOMEM;
            }
            // start + 1 skips the opening quote and end is the closing quote's offset, so "ab" at
            // offset 0 gives the range 1 to 3.
            fill_token(t, JSMN_STRING, (int)start + 1, (int)p->pos);
            return 0;
        }
        // A backslash on the last byte is not examined here; the loop then runs out and the string
        // is reported as partial.
        if (c == '\\' && p->pos + 1 < len) {
            p->pos++;
            switch (js[p->pos]) {
            case '\"': case '/': case '\\': case 'b': case 'f': case 'r': case 'n': case 't': break;
            case 'u':
                p->pos++;
                for (int i = 0; i < 4 && p->pos < len && js[p->pos] != '\0'; i++) {
                    if (!is_hex(js[p->pos])) {
                        p->pos = start;
                        return JSMN_ERROR_INVAL;
                    }
                    p->pos++;
                }
                p->pos--;
                break;
            default: p->pos = start; return JSMN_ERROR_INVAL;
            }
        }
    }
    // No closing quote was found, so pos rewinds to the opening quote and a later call with more
    // text rescans the whole string.
    p->pos = start;
    return JSMN_ERROR_PART;
}

}  // namespace

void jsmn_init(jsmn_state_t *state)
{
    state->pos = 0;
    state->toknext = 0;
    state->toksuper = -1;
}

int jsmn_parse(jsmn_state_t *p, const char *js, size_t len, jsmn_token_t *tokens, unsigned int count)
{
    // found starts at toknext, so a parse continued on the same state returns the running total.
    int found = (int)p->toknext;
    for (; p->pos < len && js[p->pos] != '\0'; p->pos++) {
        const char c = js[p->pos];
        switch (c) {
        case '{':
        case '[': {
            found++;
            // Without a token array, nesting is not tracked and brackets are only counted.
            if (tokens == nullptr) break;
            jsmn_token_t *t = alloc_token(p, tokens, count);
            if (t == nullptr) return JSMN_ERROR_NOMEM;
            // The new container counts as a child of the current parent and then becomes the
            // parent itself.
            if (p->toksuper != -1) tokens[p->toksuper].size++;
            t->kind = c == '{' ? JSMN_OBJECT : JSMN_ARRAY;
            t->start = (int)p->pos;
            p->toksuper = (int32_t)p->toknext - 1;
            break;
        }
        case '}':
        case ']': {
            if (tokens == nullptr) break;
            const int kind = c == '}' ? JSMN_OBJECT : JSMN_ARRAY;
            // Searches backwards for the innermost token that has a start but no end; that is the
            // container being closed, and its kind must match the bracket. Strings and primitives
            // get both ends when filled, so they never match.
            int i = (int)p->toknext - 1;
            for (; i >= 0; i--) {
                jsmn_token_t *t = &tokens[i];
                if (t->start != -1 && t->end == -1) {
                    if (t->kind != kind) return JSMN_ERROR_INVAL;
                    // toksuper is cleared first, so the top level has no parent when no outer
                    // container is still open.
                    p->toksuper = -1;
                    t->end = (int)p->pos + 1;
                    break;
                }
            }
            if (i == -1) return JSMN_ERROR_INVAL;  // closes nothing
            // The enclosing open object or array becomes the parent again.
            for (; i >= 0; i--) {
                jsmn_token_t *t = &tokens[i];
                if (t->start != -1 && t->end == -1) {
                    p->toksuper = i;
                    break;
                }
            }
            break;
        }
        case '\"': {
            const int r = parse_string(p, js, len, tokens, count);
            if (r < 0) return r;
            found++;
            // Each string counts as a child of the current parent. An object's size counts its
            // keys, because ':' makes each key the parent of its value.
            if (p->toksuper != -1 && tokens != nullptr) tokens[p->toksuper].size++;
            break;
        }
        case '\t': case '\r': case '\n': case ' ': break;
        // After a key, the key token (the last one allocated) becomes the parent, so the value
        // that follows gives the key a size of 1.
        case ':': p->toksuper = (int32_t)p->toknext - 1; break;
        case ',':
            // After a key's value, the parent is still that key. The comma hands parenthood back
            // to the innermost open object or array, so the next key counts toward the object.
            if (tokens != nullptr && p->toksuper != -1 && tokens[p->toksuper].kind != JSMN_ARRAY &&
                tokens[p->toksuper].kind != JSMN_OBJECT) {
                for (int i = (int)p->toknext - 1; i >= 0; i--) {
                    if (tokens[i].kind == JSMN_ARRAY || tokens[i].kind == JSMN_OBJECT) {
                        if (tokens[i].start != -1 && tokens[i].end == -1) {
                            p->toksuper = i;
                            break;
                        }
                    }
                }
            }
            break;
        default: {
            const int r = parse_primitive(p, js, len, tokens, count);
            if (r < 0) return r;
            found++;
            if (p->toksuper != -1 && tokens != nullptr) tokens[p->toksuper].size++;
            break;
        }
        }
    }
    // A container still open at the end means the text stopped inside it. Counting mode cannot
    // detect this and returns the count.
    if (tokens != nullptr) {
        for (int i = (int)p->toknext - 1; i >= 0; i--) {
            if (tokens[i].start != -1 && tokens[i].end == -1) return JSMN_ERROR_PART;
        }
    }
    return found;
}
