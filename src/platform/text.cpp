// UTF-16 helpers shared by every system.
#include "platform/text.h"

namespace plat {

size_t WideLength(const wchar* text) {
    if (text == nullptr) return 0;
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

// Decodes UTF-16 one code point at a time and re-encodes it as one to four bytes. A surrogate
// without its partner becomes U+FFFD.
std::string WideToUtf8(const wchar* text) {
    std::string out;
    if (text == nullptr) return out;
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t c = static_cast<uint16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF) {
            // The unit at i + 1 can be read because text[i] is not zero; at worst it is the
            // terminator, which fails the range test below.
            const uint32_t next = static_cast<uint16_t>(text[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) +
                // 0x200 = U+1F600. The extra step of i keeps the second half from being decoded
                // again.
                c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
                ++i;
            } else {
                // Only this unit is replaced; the one after it gets its own turn in the loop.
                c = 0xFFFD;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // The lead byte takes the top four bits and two continuation bytes six each: U+20AC
            // becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The length comes from size(), so a zero byte inside the text is decoded like any other ASCII
// byte and does not end the loop.
wstring Utf8ToWide(const std::string& text) {
    wstring out;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t b = static_cast<uint8_t>(text[i]);
        uint32_t c = 0;
        size_t extra = 0;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            extra = 3;
        } else {
            out.push_back(static_cast<wchar>(0xFFFD));
            ++i;
            continue;
        }
        // The lead byte promises more bytes than are left. This check keeps text[i + k] in bounds;
        // the cut-off tail yields a single U+FFFD and ends the decoding.
        if (extra > n - i - 1) {
            out.push_back(static_cast<wchar>(0xFFFD));
            break;
        }
        bool ok = true;
        for (size_t k = 1; k <= extra; ++k) {
            const uint8_t cont = static_cast<uint8_t>(text[i + k]);
            if ((cont & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (cont & 0x3F);
        }
        // Overlong forms, surrogate code points and values past U+10FFFF are not text.
        static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        // kMin is indexed by the number of continuation bytes: C0 80 decodes to 0 with extra = 1,
        // which is below 0x80 and therefore refused.
        if (!ok || c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out.push_back(static_cast<wchar>(0xFFFD));
            // A complete but forbidden sequence is skipped whole. After a bad continuation byte
            // only the lead byte is skipped, so E2 41 42 gives U+FFFD, then A and B.
            i += ok ? extra + 1 : 1;
            continue;
        }
        if (c >= 0x10000) {
            // The reverse of the pair arithmetic above: U+1F600 leaves 0xF600, which splits into
            // D83D and DE00.
            c -= 0x10000;
            out.push_back(static_cast<wchar>(0xD800 + (c >> 10)));
            out.push_back(static_cast<wchar>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar>(c));
        }
        i += extra + 1;
    }
    return out;
}

bool WideEqualsNoCaseAscii(const wchar* a, const wchar* b) {
    // Two nulls are equal; a null never equals a string, not even an empty one.
    if (a == nullptr || b == nullptr) return a == b;
    auto lower = [](wchar c) -> wchar { return (c >= 'A' && c <= 'Z') ? static_cast<wchar>(c - 'A' + 'a') : c; };
    size_t i = 0;
    for (; a[i] != 0 && b[i] != 0; ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    // At least one string has ended here, so the units match only if both have; a mere prefix is
    // unequal.
    return a[i] == b[i];
}

}  // namespace plat
