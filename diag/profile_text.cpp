/*
 * Looks up one value in the bytes of a settings file and tells whether a value reads as zero.
 * FindProfileValue goes through the text once, line by line, remembering whether it is inside the
 * wanted section, and copies out the first match. SwitchesOff takes a NUL-terminated value such as
 * that copy. Neither allocates memory or keeps state between calls.
 */
#include "profile_text.h"

#include <cstring>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// [begin, end) with the blanks of both ends taken off.
void Trim(const char*& begin, const char*& end) {
    while (begin < end && IsBlank(*begin)) ++begin;
    while (end > begin && IsBlank(end[-1])) --end;
}

bool SameName(const char* begin, const char* end, const char* name) {
    const std::size_t n = std::strlen(name);
    if (static_cast<std::size_t>(end - begin) != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (Lower(begin[i]) != Lower(name[i])) return false;
    }
    return true;
}

// 99 is above every base SwitchesOff uses, so any other character, the closing NUL included, ends
// its digit loop.
int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

}  // namespace

bool FindProfileValue(const char* text, std::size_t size, const char* section, const char* key,
                      char* value, std::size_t capacity) {
    if (capacity == 0) return false;
    value[0] = '\0';
    const char* at = text;
    const char* const stop = text + size;
    if (size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) at += 3;

    bool inSection = false;  // lines before any section belong to none
    bool seen = false;       // only the first section of the name counts
    for (; at < stop;) {
        const char* lineEnd = static_cast<const char*>(std::memchr(at, '\n', stop - at));
        if (lineEnd == nullptr) lineEnd = stop;
        const char* begin = at;
        const char* end = lineEnd;
        // Moved on before the line is examined, so every continue below goes to the next line.
        at = lineEnd < stop ? lineEnd + 1 : stop;
        Trim(begin, end);
        if (begin == end) continue;

        if (*begin == '[') {
            // close ends just past the last ']': "[a]b] x" gives the name "a]b".
            const char* close = end;
            while (close > begin && close[-1] != ']') --close;
            if (close == begin) continue;  // no ']': no section header
            const char* nameBegin = begin + 1;
            const char* nameEnd = close - 1;
            Trim(nameBegin, nameEnd);
            // The next header ends the search, with value still empty from the start.
            if (inSection) return false;
            inSection = !seen && SameName(nameBegin, nameEnd, section);
            seen = seen || inSection;
            continue;
        }
        if (!inSection) continue;
        const char* equals = static_cast<const char*>(std::memchr(begin, '=', end - begin));
        if (equals == nullptr) continue;
        const char* keyBegin = begin;
        const char* keyEnd = equals;
        Trim(keyBegin, keyEnd);
        if (!SameName(keyBegin, keyEnd, key)) continue;

        const char* valueBegin = equals + 1;
        const char* valueEnd = end;
        Trim(valueBegin, valueEnd);
        // The length test keeps a lone quote from serving as both ends. Blanks inside the quotes
        // survive, since trimming came first.
        if (valueEnd - valueBegin >= 2 && (*valueBegin == '"' || *valueBegin == '\'') &&
            valueEnd[-1] == *valueBegin) {
            ++valueBegin;
            --valueEnd;
        }
        std::size_t n = static_cast<std::size_t>(valueEnd - valueBegin);
        // Leaves room for the NUL: with capacity 4, "hello" becomes "hel".
        if (n >= capacity) n = capacity - 1;
        std::memcpy(value, valueBegin, n);
        value[n] = '\0';
        return true;
    }
    return false;
}

bool SwitchesOff(const char* value) {
    const char* at = value;
    if (*at == '\0') return false;  // empty: the default
    while (*at != '\0' && static_cast<unsigned char>(*at) <= ' ') ++at;
    if (*at == '+' || *at == '-') ++at;
    int base = 10;
    if (at[0] == '0' && (at[1] == 'x' || at[1] == 'o' || at[1] == 'b')) {
        base = at[1] == 'x' ? 16 : at[1] == 'o' ? 8 : 2;
        at += 2;
    }
    // No number is built up, so none can overflow: "4294967296" is decided at its 4. "abc" has no
    // decimal digit, so the loop never runs.
    for (; DigitValue(*at) < base; ++at) {
        if (*at != '0') return false;
    }
    return true;
}
