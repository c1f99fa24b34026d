/**
 * @file card_names.cpp
 * Names as the card's exFAT volumes compare them.
 */
#include "tools/vantree-sd/card_names.h"

#include "lib/fat/fat_internal.h"

namespace {

void put_utf8(std::string& out, DWORD cp) {
    if(cp < 0x80) {
        out += char(cp);
    } else if(cp < 0x800) {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else if(cp < 0x10000) {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | cp >> 18);
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::string card_name_key(const std::string& name) {
    std::string key;
    key.reserve(name.size());
    const char* p = name.c_str();
    const char* end = p + name.size();
    while(p < end) {
        DWORD cp;
        if(*p == '\0' || !fat::utf8_next(&p, &cp)) {
            key += *p++;
            continue;
        }
        // Code points beyond the 16-bit plane are two surrogate units on the
        // volume, which the table leaves as they are.
        put_utf8(key, cp < 0x10000 ? DWORD(fat::upcase_builtin(WCHAR(cp))) : cp);
    }
    return key;
}
