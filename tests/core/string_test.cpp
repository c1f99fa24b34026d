// TarnString. Storage questions (inline form, growth) are answered through
// the heap: a block's size shows in the heap's free figure, and the heap's
// resize always moves a block, so an unchanged text pointer means no
// growth happened.

#include "core/string.h"

#include <gtest/gtest.h>

#include <string>

#include "core/memmgr.h"
#include "tests/core/support/crash_capture.h"

namespace {

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

// Owns one TarnString for the length of a scope. The default text "" still allocates a string
// object, and text() returns a copy.
struct Str {
    TarnString* s;
    explicit Str(const char* text = "") : s(tarn_string_alloc_set_str(text)) {}
    ~Str() { tarn_string_free(s); }
    std::string text() const { return tarn_string_get_cstr(s); }
};

TEST(StringTest, ShortTextsStayInsideTheObject) {
    TarnString* s = tarn_string_alloc();
    EXPECT_EQ(tarn_string_size(s), 0u);
    EXPECT_STREQ(tarn_string_get_cstr(s), "");

    // This figure is taken after the empty string exists, so any later difference is the text
    // block alone.
    size_t before = xPortGetFreeHeapSize();
    tarn_string_set_str(s, "abcdef");
    EXPECT_EQ(xPortGetFreeHeapSize(), before) << "6 bytes need no block";
    EXPECT_STREQ(tarn_string_get_cstr(s), "abcdef");

    // 7 bytes need 8: a block of 8 + 8/2 = 12 bytes, which the heap rounds
    // to a 16-byte payload behind its 8-byte header.
    tarn_string_set_str(s, "abcdefg");
    // The 24 bytes are the 16-byte payload plus the 8-byte header.
    EXPECT_EQ(before - xPortGetFreeHeapSize(), 24u);
    EXPECT_EQ(memmgr_heap_get_payload_size(tarn_string_get_cstr(s)), 16u);

    // Reset frees the block and brings the free figure back to where it was before the text was
    // set.
    tarn_string_reset(s);
    EXPECT_EQ(xPortGetFreeHeapSize(), before);
    EXPECT_TRUE(tarn_string_empty(s));
    tarn_string_free(s);
}

// Capacities count the terminator. Growth picks needed + needed / 2 with integer division, as 8
// becomes 12 here. The test spots growth by comparing text pointers.
TEST(StringTest, GrowthFollowsTheHalfAgainRule) {
    Str s("abcdefg"); // capacity 12
    const char* block = tarn_string_get_cstr(s.s);
    // 7 + 4 = 11 characters need 12 bytes, which is exactly the capacity.
    tarn_string_cat_str(s.s, "hijk"); // 11 bytes + terminator: fits
    EXPECT_EQ(tarn_string_get_cstr(s.s), block);

    tarn_string_push_back(s.s, 'l'); // needs 13: grows to 13 + 6 = 19
    const char* grown = tarn_string_get_cstr(s.s);
    EXPECT_NE(grown, block);
    tarn_string_cat_str(s.s, "mnopqr"); // 18 bytes + terminator: fits
    EXPECT_EQ(tarn_string_get_cstr(s.s), grown);
    tarn_string_push_back(s.s, 's'); // needs 20
    EXPECT_NE(tarn_string_get_cstr(s.s), grown);
    EXPECT_EQ(s.text(), "abcdefghijklmnopqrs");
}

TEST(StringTest, ReserveSetsTheCapacityExactly) {
    Str s("abc");
    size_t before = xPortGetFreeHeapSize();
    tarn_string_reserve(s.s, 100);
    // Reserve asks for exactly 100 without the half-again growth, and the heap rounds the payload
    // up to 104.
    EXPECT_EQ(memmgr_heap_get_payload_size(tarn_string_get_cstr(s.s)), 104u); // 100 rounded to 8
    EXPECT_EQ(s.text(), "abc");
    // Shrinking to 7 or less returns to the inline form and frees the block.
    tarn_string_reserve(s.s, 2);
    // The "before" figure was taken while "abc" was inline, so an equal figure means no block
    // remains.
    EXPECT_EQ(xPortGetFreeHeapSize(), before);
    EXPECT_EQ(s.text(), "abc");
    // Never below the text itself.
    tarn_string_set_str(s.s, "0123456789");
    // The 10 characters need 11 bytes, so a reserve of 1 is raised to 11, which the heap rounds to
    // 16.
    tarn_string_reserve(s.s, 1);
    EXPECT_EQ(memmgr_heap_get_payload_size(tarn_string_get_cstr(s.s)), 16u); // exactly 11
    EXPECT_EQ(s.text(), "0123456789");
}

// The third argument is the start position. A start equal to the size is allowed and finds
// nothing, except an empty needle, which matches there. A start past the size asserts, as the
// death test shows. search_rchar returns the last match at or after the start.
TEST(StringTest, Searches) {
    Str s("abcabc");
    struct Case {
        size_t got;
        size_t expected;
    };
    const Case cases[] = {
        {tarn_string_search_str(s.s, "bc", 0), 1},
        {tarn_string_search_str(s.s, "bc", 2), 4},
        {tarn_string_search_str(s.s, "bd", 0), TARN_STRING_FAILURE},
        {tarn_string_search_str(s.s, "", 6), 6},
        {tarn_string_search_char(s.s, 'c', 3), 5},
        {tarn_string_search_char(s.s, 'z', 0), TARN_STRING_FAILURE},
        {tarn_string_search_char(s.s, 'a', 6), TARN_STRING_FAILURE}, // the empty tail
        {tarn_string_search_char(s.s, '\0', 0), 6},                  // the terminator
        {tarn_string_search_rchar(s.s, 'a', 0), 3},
        {tarn_string_search_rchar(s.s, 'a', 4), TARN_STRING_FAILURE},
    };
    // All results are computed when the array is built, so the case index is the only way to tell
    // which one failed.
    for(size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        EXPECT_EQ(cases[i].got, cases[i].expected) << "case " << i;
    }
}

TEST(StringTest, Comparisons) {
    Str a("abc"), b("abd"), empty("");
    EXPECT_LT(tarn_string_cmp(a.s, b.s), 0);
    EXPECT_GT(tarn_string_cmp_str(b.s, "abc"), 0);
    EXPECT_EQ(tarn_string_cmp_str(a.s, "abc"), 0);
    EXPECT_TRUE(tarn_string_start_with_str(a.s, "ab"));
    // The empty prefix and the empty suffix match any string, even an empty one.
    EXPECT_TRUE(tarn_string_start_with_str(a.s, ""));
    EXPECT_FALSE(tarn_string_start_with_str(a.s, "abcd"));
    EXPECT_TRUE(tarn_string_end_with_str(a.s, "bc"));
    EXPECT_FALSE(tarn_string_end_with_str(a.s, "xabc"));
    EXPECT_TRUE(tarn_string_end_with_str(empty.s, ""));
}

// left keeps the first n characters, while right drops the first n, so right(2) on "abcde" leaves
// "cde". replace_at(pos, n, text) swaps n characters at pos for text, making the string longer or
// shorter.
TEST(StringTest, Editing) {
    struct Case {
        const char* start;
        void (*edit)(TarnString*);
        const char* expected;
    };
    const Case cases[] = {
        {"abcde", [](TarnString* s) { tarn_string_left(s, 100); }, "abcde"},
        {"abcde", [](TarnString* s) { tarn_string_left(s, 2); }, "ab"},
        {"abcde", [](TarnString* s) { tarn_string_right(s, 100); }, ""},
        {"abcde", [](TarnString* s) { tarn_string_right(s, 2); }, "cde"},
        {"  \tx y\r\n", [](TarnString* s) { tarn_string_trim(s, " \n\r\t"); }, "x y"},
        {" \t\r\n ", [](TarnString* s) { tarn_string_trim(s, " \n\r\t"); }, ""},
        {"hello world", [](TarnString* s) { tarn_string_replace_at(s, 6, 5, "there"); }, "hello there"},
        {"hello world", [](TarnString* s) { tarn_string_replace_at(s, 6, 5, "all"); }, "hello all"},
        {"ab", [](TarnString* s) { tarn_string_replace_at(s, 1, 0, "0123456789"); }, "a0123456789b"},
        {"ab", [](TarnString* s) { tarn_string_push_back(s, 'c'); }, "abc"},
        {"ab", [](TarnString* s) { tarn_string_push_back(s, '\0'); }, "ab"}, // no embedded NUL
        {"abcdefgh", [](TarnString* s) { tarn_string_cat(s, s); }, "abcdefghabcdefgh"},
        {"abc", [](TarnString* s) { tarn_string_cat(s, s); }, "abcabc"},
        // Sources inside the string itself survive the move of its block.
        {"abcdefgh", [](TarnString* s) { tarn_string_cat_str(s, tarn_string_get_cstr(s) + 2); }, "abcdefghcdefgh"},
        {"abcdefgh", [](TarnString* s) { tarn_string_set_str(s, tarn_string_get_cstr(s) + 3); }, "defgh"},
        {"abcdefgh", [](TarnString* s) { tarn_string_replace_at(s, 0, 1, tarn_string_get_cstr(s)); },
         "abcdefghbcdefgh"},
        {"abc", [](TarnString* s) { tarn_string_set(s, s); }, "abc"},
    };
    for(const Case& c : cases) {
        Str s(c.start);
        c.edit(s.s);
        EXPECT_EQ(s.text(), c.expected) << "from '" << c.start << "'";
        // The stored size must stay in step with the text, which also checks that no NUL ended up
        // inside it.
        EXPECT_EQ(tarn_string_size(s.s), strlen(c.expected));
    }
}

// Unknown conversions and oversized results are what these tests are about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-overflow"

TEST(StringTest, Formatting) {
    Str s;
    // The result is the number of characters written.
    EXPECT_EQ(tarn_string_printf(s.s, "%.3f", 1.5), 5);
    EXPECT_EQ(s.text(), "1.500");
    // An unknown conversion is written as its letter and takes no argument.
    EXPECT_EQ(tarn_string_printf(s.s, "%e"), 1);
    EXPECT_EQ(s.text(), "e");

    Str a("a=");
    // For cat_printf the result counts only the appended characters, 2, not the total length 4.
    EXPECT_EQ(tarn_string_cat_printf(a.s, "%d", 42), 2);
    EXPECT_EQ(a.text(), "a=42");

    // Longer than the current storage: formatted again into a grown block.
    EXPECT_EQ(tarn_string_printf(s.s, "%300s|%s", "", "end"), 304);
    EXPECT_EQ(s.text(), std::string(300, ' ') + "|end");

    TarnString* made = tarn_string_alloc_printf("%s-%u", "id", 7u);
    EXPECT_STREQ(tarn_string_get_cstr(made), "id-7");
    tarn_string_free(made);
}

TEST(StringTest, FormattingErrorLeavesTheStringEmpty) {
    // The only error the formatter reports is a result beyond INT_MAX.
    Str s("keep");
    // A width of INT_MAX followed by one more digit makes a length of INT_MAX + 1, which cannot be
    // an int. The earlier "keep" is gone rather than kept.
    EXPECT_LT(tarn_string_printf(s.s, "%2147483647d%d", 1, 2), 0);
    EXPECT_TRUE(tarn_string_empty(s.s));
}

#pragma GCC diagnostic pop

TEST(StringDeathTest, BoundsAndNullsAreAssertionFailures) {
    Str s("abc");
    // Each body runs in a child process. The stderr handler is added there so that the assertion
    // message reaches stderr, where EXPECT_EXIT matches it.
    auto crash = [](auto body) {
        EXPECT_EXIT(
            {
                tarn_log_add_handler(crash_capture::stderr_handler());
                body();
            },
            testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), "tarn_assert failed");
    };
    // Index 3 equals the size of "abc", so it is out of range.
    crash([&] { tarn_string_get_char(s.s, 3); });
    // Start 4 is past the size of 3, while 3 itself would be accepted.
    crash([&] { tarn_string_search_char(s.s, 'a', 4); });
    crash([&] { tarn_string_search_str(s.s, "a", 4); });
    // Position 2 plus length 2 runs past the end of "abc".
    crash([&] { tarn_string_replace_at(s.s, 2, 2, "x"); });
    crash([&] { tarn_string_set_str(s.s, nullptr); });
    crash([] { tarn_string_size(nullptr); });
}

} // namespace
