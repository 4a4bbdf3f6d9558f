// test-links: demo_rdt_core
// The reliable-data demos' JSON tokenizer: result codes, token kinds, offsets and sizes, escapes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "jsmn.h"

namespace {

// Mirrors the four token fields the tests compare, so EXPECT_EQ can compare whole tokens at once
// and print all four on a mismatch.
struct tok {
    int kind, start, end, size;
    bool operator==(const tok &o) const
    {
        return kind == o.kind && start == o.start && end == o.end && size == o.size;
    }
};
// Prints a token as {kind,start,end,size}, so a failing comparison shows which field differs.
std::ostream &operator<<(std::ostream &os, const tok &t)
{
    return os << "{" << t.kind << "," << t.start << "," << t.end << "," << t.size << "}";
}

// `count` is the number of token slots handed to the parser and `result` its expected return: a
// token count, or a negative error code.
struct jsmn_case {
    std::string text;
    unsigned count;
    int result;
    std::vector<tok> tokens;  // checked when the result is not negative
};

// One-letter aliases keep the expected token rows short.
constexpr int O = JSMN_OBJECT, A = JSMN_ARRAY, S = JSMN_STRING, P = JSMN_PRIMITIVE;

TEST(Jsmn, CodesKindsAndSizes)
{
    // Offsets exclude the quotes and a key's size is 1, for its value. In the first row the object
    // spans 0..13 with one key, "eof" spans 2..5 because its opening quote is at 1, and true spans
    // 8..12.
    const jsmn_case cases[] = {
        {"{\"eof\": true}", 8, 3, {{O, 0, 13, 1}, {S, 2, 5, 1}, {P, 8, 12, 0}}},
        {"{\"name\": \"a.bin\", \"size\": 3000, \"md5\": \"ab\"}",
         8,
         7,
         {{O, 0, 44, 3}, {S, 2, 6, 1}, {S, 10, 15, 0}, {S, 19, 23, 1}, {P, 26, 30, 0}, {S, 33, 36, 1},
          {S, 40, 42, 0}}},
        {"[1, \"x\", [null]]", 8, 5, {{A, 0, 16, 3}, {P, 1, 2, 0}, {S, 5, 6, 0}, {A, 9, 15, 1}, {P, 10, 14, 0}}},
        {"{\"a\": {\"b\": 1}, \"c\": 2}",
         8,
         7,
         {{O, 0, 23, 2}, {S, 2, 3, 1}, {O, 6, 14, 1}, {S, 8, 9, 1}, {P, 12, 13, 0}, {S, 17, 18, 1}, {P, 21, 22, 0}}},
        {"\"esc \\\" \\/ \\\\ \\b \\f \\n \\r \\t \\u00e9\"", 8, 1, {{S, 1, 35, 0}}},
        {"  \t\r\n", 8, 0, {}},
        {"", 8, 0, {}},
        {"plain", 8, 1, {{P, 0, 5, 0}}},
        {"{\"k\": 1}\0{\"more\": 2}", 8, 3, {{O, 0, 8, 1}, {S, 2, 3, 1}, {P, 6, 7, 0}}},  // stops at the NUL
        // -1: more tokens needed than given.
        {"{\"name\": \"a\", \"size\": 1, \"md5\": \"b\", \"x\": 1}", 8, JSMN_ERROR_NOMEM, {}},
        {"[1, 2]", 2, JSMN_ERROR_NOMEM, {}},
        // -2: invalid characters.
        {"{\"a\": tr\x01ue}", 8, JSMN_ERROR_INVAL, {}},
        {"{\"a\": \xc3\xa9}", 8, JSMN_ERROR_INVAL, {}},
        {"\"bad \\x escape\"", 8, JSMN_ERROR_INVAL, {}},
        {"\"bad \\u12G4\"", 8, JSMN_ERROR_INVAL, {}},
        {"}", 8, JSMN_ERROR_INVAL, {}},
        {"[1}", 8, JSMN_ERROR_INVAL, {}},
        {"{\"a\": 1]", 8, JSMN_ERROR_INVAL, {}},
        // -3: the text ends inside a string, object or array.
        {"\"open", 8, JSMN_ERROR_PART, {}},
        {"{\"a\": 1", 8, JSMN_ERROR_PART, {}},
        {"[1, [2]", 8, JSMN_ERROR_PART, {}},
        {"\"ends with a backslash \\", 8, JSMN_ERROR_PART, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        jsmn_state_t st;
        jsmn_init(&st);
        // Exactly `count` slots are given, so "[1, 2]", which needs three tokens (the array and
        // two numbers), fails with only two.
        std::vector<jsmn_token_t> t(c.count);
        // The NUL case carries bytes after its NUL.
        const size_t len = c.text.find("{\"more") != std::string::npos ? 21 : c.text.size();
        const int r = jsmn_parse(&st, c.text.c_str(), len, t.data(), c.count);
        // The return code is checked first; rows with a negative result carry no tokens to
        // compare.
        ASSERT_EQ(c.result, r);
        if (r < 0) continue;
        // A non-negative result is the number of tokens filled, so it must match the expected row
        // count before the rows are indexed.
        ASSERT_EQ(c.tokens.size(), (size_t)r);
        for (int i = 0; i < r; i++) EXPECT_EQ(c.tokens[i], (tok{t[i].kind, t[i].start, t[i].end, t[i].size})) << i;
    }
}

// Hostile texts: deep nesting, many tokens, unterminated escapes; and random bytes of every short length, with
// the sanitizers watching for reads past the text or the token array.
TEST(Jsmn, HostileTexts)
{
    jsmn_state_t st;
    jsmn_token_t t[8];
    // With 8 slots the ninth '[' finds no slot and the parse fails with NOMEM. With no token array
    // the test expects one count per '[', even though none is closed.
    const std::string deep(100000, '[');
    jsmn_init(&st);
    EXPECT_EQ(JSMN_ERROR_NOMEM, jsmn_parse(&st, deep.c_str(), deep.size(), t, 8));
    jsmn_init(&st);
    EXPECT_EQ(100000, jsmn_parse(&st, deep.c_str(), deep.size(), nullptr, 0)) << "counting only counts";
    // Short malformed texts are checked only for bounds. JSMN_ERROR_PART is the lowest error code,
    // so r must be an error or at most the 8 slots given.
    for (const char *text : {"\"\\u12", "\"\\u", "\"\\", ":", ",,,", "{\"a\":1:2}", "]", "{]"}) {
        SCOPED_TRACE(text);
        jsmn_init(&st);
        const int r = jsmn_parse(&st, text, strlen(text), t, 8);
        EXPECT_GE(r, JSMN_ERROR_PART);
        EXPECT_LE(r, 8);
    }
    // A fixed seed makes the 20000 random inputs the same on every run, so a failure can be
    // replayed.
    std::mt19937 rng(11);
    // `sizeof - 1` leaves out the literal's terminating NUL, so no NUL is ever drawn and the
    // parser sees only the given length.
    const char alphabet[] = "{}[]\":,\\ u0a1\x01\xff";
    for (int i = 0; i < 20000; i++) {
        const size_t len = rng() % 40;
        auto buf = std::make_unique<char[]>(len);  // exactly len bytes: no NUL after the text
        for (size_t k = 0; k < len; k++) buf[k] = alphabet[rng() % (sizeof(alphabet) - 1)];
        jsmn_init(&st);
        const int r = jsmn_parse(&st, buf.get(), len, t, 8);
        ASSERT_GE(r, JSMN_ERROR_PART);
        ASSERT_LE(r, 8);
        // Every filled token must lie inside the buffer: 0 <= start <= end <= len.
        for (int k = 0; k < r; k++) {
            ASSERT_LE(0, t[k].start);
            ASSERT_LE(t[k].start, t[k].end);
            ASSERT_LE((size_t)t[k].end, len);
        }
    }
}

TEST(Jsmn, CountingWithoutTokens)
{
    jsmn_state_t st;
    jsmn_init(&st);
    const std::string text = "{\"name\": \"a\", \"size\": 1, \"md5\": \"b\", \"x\": [1, 2]}";
    // 11 = the object, 4 keys, 3 scalar values ("a", 1, "b"), the array and its 2 elements.
    EXPECT_EQ(11, jsmn_parse(&st, text.c_str(), text.size(), nullptr, 0));
    jsmn_init(&st);
    // Counting mode still reports a string cut off before its closing quote.
    EXPECT_EQ(JSMN_ERROR_PART, jsmn_parse(&st, "\"open", 5, nullptr, 0));
}

TEST(Jsmn, InitState)
{
    // Every field starts non-zero, so the checks below prove that jsmn_init resets each one:
    // toksuper -1 means no parent token.
    jsmn_state_t st{7, 7, 7};
    jsmn_init(&st);
    EXPECT_EQ(0u, st.pos);
    EXPECT_EQ(0u, st.toknext);
    EXPECT_EQ(-1, st.toksuper);
}

}  // namespace
