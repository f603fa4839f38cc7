// Field formatters of the log records. They depend on nothing but the
// standard library, so that every record reads the same on every system.
#include "log/log_wrapper.h"

#include <exception>

namespace {

// Stands in for a null pointer in the formatters below. It carries no quotes, so in an argument
// list a null text prints as NULL while the four-letter text "NULL" prints inside its quotes.
const plat::wchar kNull[] = PLAT_W("NULL");

// Appends value in lower-case hexadecimal, at least minDigits digits.
void AppendHex(plat::wstring& out, uint64_t value, int minDigits) {
    // Sixteen hex digits hold all 64 bits of value, so the buffer cannot overrun. The digits
    // arrive lowest first and are copied out backwards: 0x1a with minDigits 8 stores a, 1, then
    // writes six zeros and 1a, giving 0000001a.
    plat::wchar digits[16];
    int n = 0;
    // The test comes after the first digit, so zero still yields one digit.
    do {
        digits[n++] = static_cast<plat::wchar>(PLAT_W("0123456789abcdef")[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    for (int i = n; i < minDigits; ++i) out.push_back(PLAT_W('0'));
    while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

// Turns a text into one field of a comma-separated record. With quoted set, the quotes around the
// text are part of the field's value and are themselves escaped: ab becomes """ab""", and an empty
// text becomes six quotes, which keeps it apart from a null one. Unquoted, ab stays ab and an
// empty text gives an empty field.
plat::wstring CLogWrapper::MakeStr(const plat::wchar* text, bool quoted) {
    try {
        if (text == nullptr) return kNull;
        const plat::wchar quote = PLAT_W('"');
        plat::wstring s;
        if (quoted) s.push_back(quote);
        bool special = false;
        for (const plat::wchar* p = text; *p != 0; ++p) {
            if (*p == quote) {
                // A quote inside the text is written twice, so a reader of the record does not
                // take it for the end of the field: a"b becomes "a""b" once the outer pair is
                // added below.
                s.push_back(quote);
            } else if (*p == PLAT_W(',') || *p == 0x0D || *p == 0x0A) {
                special = true;
            }
            s.push_back(*p);
        }
        if (quoted) {
            // The enclosing quotes are doubled like every other quote.
            s.insert(s.begin(), quote);
            s.push_back(quote);
            s.push_back(quote);
        }
        // A bare comma, CR or LF would split the field or the record, so such a text is wrapped:
        // a,b becomes "a,b". This must follow the doubling above, because the outer pair itself
        // must stay single. A quoted text always contains quotes here and is therefore always
        // wrapped.
        if (special || s.find(quote) != plat::wstring::npos) {
            s.insert(s.begin(), quote);
            s.push_back(quote);
        }
        return s;
    } catch (...) {
        return PLAT_W("CLogWrapper::MakeStr");
    }
}

plat::wstring CLogWrapper::MakeNum(const uint32_t* value) {
    try {
        if (value == nullptr) return kNull;
        plat::wstring s;
        AppendHex(s, *value, 1);
        return s;
    } catch (...) {
        return PLAT_W("CLogWrapper::MakeNum");
    }
}

// Prints without leading zeros, in two halves. Once the high half is written, the low half needs
// all eight digits: 0x100000002 gives 1 and 00000002, where an unpadded low half would read 12.
plat::wstring CLogWrapper::MakeNum64(const uint64_t* value) {
    try {
        if (value == nullptr) return kNull;
        const uint32_t high = static_cast<uint32_t>(*value >> 32);
        const uint32_t low = static_cast<uint32_t>(*value);
        plat::wstring s;
        if (high != 0) {
            AppendHex(s, high, 1);
            AppendHex(s, low, 8);
        } else {
            AppendHex(s, low, 1);
        }
        return s;
    } catch (...) {
        return PLAT_W("CLogWrapper::MakeNum64");
    }
}

// Prints the address itself and never reads what it points to, so a pointer whose target is not
// yet filled in can be passed.
plat::wstring CLogWrapper::MakeBin(const void* pointer) {
    try {
        if (pointer == nullptr) return kNull;
        const uint64_t address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
        return MakeNum64(&address);
    } catch (...) {
        return PLAT_W("CLogWrapper::MakeBin");
    }
}

// The all-ones value means "no id" and gives an empty field; kModuleLogId has that value. A null
// pointer still prints NULL, so the two cases stay distinct.
plat::wstring CLogWrapper::MakeId(const uint64_t* value) {
    if (value == nullptr) return kNull;
    if (*value == ~static_cast<uint64_t>(0)) return plat::wstring();
    return MakeNum64(value);
}

// Adds the field as it stands, so free text must have gone through MakeStr first. The comma
// depends on the record being non-empty: an empty first field would leave no trace, which is why
// records begin with a kind or an arrow. After "API", two empty fields give "API,,".
void CLogWrapper::AppendField(plat::wstring& record, const plat::wstring& field) {
    if (!record.empty()) record.push_back(PLAT_W(','));
    record += field;
}

namespace {

// Text of one argument in the column chosen by addresses.
plat::wstring FormatArg(const LogArg& arg, bool addresses) {
    const uint64_t number = arg.number;
    switch (arg.code) {
    case 0: {
        const uint32_t low = static_cast<uint32_t>(number);
        return CLogWrapper::MakeNum(&low);
    }
    case 1:
    case 2:
    case 4: return CLogWrapper::MakeNum64(&number);
    case 3: return CLogWrapper::MakeId(&number);
    case 5: return CLogWrapper::MakeStr(static_cast<const plat::wchar*>(arg.pointer), true);
    default: break;
    }
    // Must come before the second switch: with addresses set, an output variable may not have been
    // written yet, and this return keeps it from being read. Code 200 takes this way in both
    // columns.
    if (arg.code == 200 || (addresses && arg.code >= 100 && arg.code <= 105)) {
        return CLogWrapper::MakeBin(arg.pointer);
    }
    switch (arg.code) {
    case 100: return CLogWrapper::MakeNum(static_cast<const uint32_t*>(arg.pointer));
    case 101:
    case 102:
    case 104: return CLogWrapper::MakeNum64(static_cast<const uint64_t*>(arg.pointer));
    case 103: return CLogWrapper::MakeId(static_cast<const uint64_t*>(arg.pointer));
    case 105: {
        const auto* text = static_cast<const plat::wchar* const*>(arg.pointer);
        // Two levels can be null here: the address of the caller's text pointer, checked now, and
        // the text pointer itself, which MakeStr turns into NULL.
        if (text == nullptr) return kNull;
        return CLogWrapper::MakeStr(*text, true);
    }
    default: return plat::wstring();
    }
}

}  // namespace

plat::wstring CLogWrapper::MakeArgs(const LogArg* args, size_t count, bool addresses) {
    plat::wstring text;
    // The list ends at count or at the first code outside the table, whichever comes first, so a
    // closing kLogArgEnd entry is optional.
    for (size_t i = 0; i < count && IsLogArgCode(args[i].code); ++i) {
        // The comma follows the index, not the text so far as in AppendField. An all-ones id
        // followed by the number 5 must give ",5"; testing for empty text would lose the first
        // column.
        if (i != 0) text.push_back(PLAT_W(','));
        try {
            text += FormatArg(args[i], addresses);
        } catch (...) {
            // A failing argument costs its own column and leaves the others in place.
            text += PLAT_W("Error");
        }
    }
    return text;
}

plat::wstring CLogWrapper::MakeArgs(LogArgList list, bool addresses) {
    return MakeArgs(list.begin(), list.size(), addresses);
}

namespace {

// printf-style formatting of the conversions the module uses, into at most
// kMessageChars characters; longer text is cut there.
constexpr size_t kMessageChars = 1023;

// Collects the message and silently drops what exceeds the limit, so writers need not check the
// room left. Take moves the text out and is meant as the last call.
class MessageBuffer {
public:
    bool Full() const { return text_.size() >= kMessageChars; }
    void Put(plat::wchar c) {
        if (!Full()) text_.push_back(c);
    }
    void Put(const plat::wstring& s) {
        for (plat::wchar c : s) Put(c);
    }
    // A cut between the halves of a surrogate pair leaves no lone half.
    plat::wstring Take() {
        if (text_.size() >= kMessageChars && !text_.empty()) {
            const plat::wchar last = text_.back();
            if (last >= 0xD800 && last <= 0xDBFF) text_.pop_back();
        }
        return std::move(text_);
    }

private:
    plat::wstring text_;
};

struct FieldFormat {
    // When flags compete, leftAlign beats zeroPad in Pad, and plus beats space in Convert.
    bool leftAlign = false;
    bool zeroPad = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    size_t width = 0;
    // Kept apart from precision because a precision of 0 is a real request: "%.0s" prints no text,
    // while "%s" prints all of it.
    bool hasPrecision = false;
    size_t precision = 0;
    bool longLong = false;
};

// Width is a minimum: a longer body goes out whole. Numeric allows zero fill; Convert clears it
// for texts and pointers, and for integers with a precision, where the 0 flag has no effect, as in
// printf.
void Pad(MessageBuffer& out, const plat::wstring& body, const FieldFormat& field, bool numeric) {
    if (body.size() >= field.width) {
        out.Put(body);
        return;
    }
    const size_t fill = field.width - body.size();
    if (field.leftAlign) {
        out.Put(body);
        for (size_t i = 0; i < fill; ++i) out.Put(PLAT_W(' '));
    } else if (field.zeroPad && numeric) {
        // Zeros go after a sign or a 0x prefix.
        size_t prefix = 0;
        // Examples: "%05d" with -42 gives -0042, and "%#08x" with 31 gives 0x00001f. Filling
        // before the prefix would give 00-42.
        if (!body.empty() && (body[0] == PLAT_W('-') || body[0] == PLAT_W('+') || body[0] == PLAT_W(' '))) prefix = 1;
        if (body.size() >= prefix + 2 && body[prefix] == PLAT_W('0') &&
            (body[prefix + 1] == PLAT_W('x') || body[prefix + 1] == PLAT_W('X'))) {
            prefix += 2;
        }
        out.Put(body.substr(0, prefix));
        for (size_t i = 0; i < fill; ++i) out.Put(PLAT_W('0'));
        out.Put(body.substr(prefix));
    } else {
        for (size_t i = 0; i < fill; ++i) out.Put(PLAT_W(' '));
        out.Put(body);
    }
}

plat::wstring Digits(uint64_t value, unsigned base, bool upper) {
    const plat::wchar* set = upper ? PLAT_W("0123456789ABCDEF") : PLAT_W("0123456789abcdef");
    plat::wstring s;
    do {
        s.insert(s.begin(), set[value % base]);
        value /= base;
    } while (value != 0);
    return s;
}

// Value of a number argument as the conversion reads it: 32 bits unless the
// argument is wider or the format says ll / I64.
uint64_t Unsigned(const LogFmtArg& arg, const FieldFormat& field) {
    // A text argument stands for its address here, which is what %p prints for it.
    if (arg.kind == LogFmtArg::Kind::Text) return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg.text));
    if (field.longLong || arg.wide) return arg.number;
    // Numbers are stored sign-extended to 64 bits, so an int of -1 must be cut to print ffffffff
    // under %x; with %llx it prints sixteen f.
    return static_cast<uint32_t>(arg.number);
}

int64_t Signed(const LogFmtArg& arg, const FieldFormat& field) {
    if (field.longLong || arg.wide) return static_cast<int64_t>(arg.number);
    // The low 32 bits are reread as signed: a uint32_t of 4294967295 prints -1 under %d, but
    // 4294967295 under %lld.
    return static_cast<int32_t>(static_cast<uint32_t>(arg.number));
}

void Convert(MessageBuffer& out, plat::wchar conv, const FieldFormat& field, const LogFmtArg& arg) {
    switch (conv) {
    case PLAT_W('d'):
    case PLAT_W('i'): {
        const int64_t v = Signed(arg, field);
        // Negating as unsigned also works for the smallest int64_t, whose magnitude
        // 9223372036854775808 has no positive int64_t form.
        const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        plat::wstring digits = Digits(magnitude, 10, false);
        // Precision counts digits alone, so the sign is added afterwards: "%.3d" with -7 gives
        // -007.
        if (field.hasPrecision && digits.size() < field.precision)
            digits.insert(0, field.precision - digits.size(), PLAT_W('0'));
        if (v < 0) {
            digits.insert(digits.begin(), PLAT_W('-'));
        } else if (field.plus) {
            digits.insert(digits.begin(), PLAT_W('+'));
        } else if (field.space) {
            digits.insert(digits.begin(), PLAT_W(' '));
        }
        Pad(out, digits, field, !field.hasPrecision);
        return;
    }
    case PLAT_W('u'):
    case PLAT_W('x'):
    case PLAT_W('X'):
    case PLAT_W('o'): {
        const uint64_t v = Unsigned(arg, field);
        const unsigned base = conv == PLAT_W('u') ? 10 : conv == PLAT_W('o') ? 8 : 16;
        plat::wstring digits = Digits(v, base, conv == PLAT_W('X'));
        if (field.hasPrecision && digits.size() < field.precision)
            digits.insert(0, field.precision - digits.size(), PLAT_W('0'));
        // The prefix comes after the precision zeros and is not counted by them: "%#.4x" with 31
        // gives 0x001f. Zero gets no prefix.
        if (field.alternate && v != 0 && base == 16)
            digits.insert(0, conv == PLAT_W('X') ? PLAT_W("0X") : PLAT_W("0x"));
        Pad(out, digits, field, !field.hasPrecision);
        return;
    }
    case PLAT_W('p'): {
        Pad(out, PLAT_W("0x") + Digits(Unsigned(arg, field), 16, false), field, false);
        return;
    }
    case PLAT_W('c'): {
        plat::wstring one;
        if (arg.kind == LogFmtArg::Kind::Text) {
            if (arg.text != nullptr && arg.text[0] != 0) one.push_back(arg.text[0]);
        } else {
            one.push_back(static_cast<plat::wchar>(arg.number));
        }
        Pad(out, one, field, false);
        return;
    }
    case PLAT_W('s'): {
        plat::wstring text;
        if (arg.kind == LogFmtArg::Kind::Text) {
            const plat::wchar* s = arg.text != nullptr ? arg.text : PLAT_W("(null)");
            // Precision limits the characters taken: "%.3s" of abcdef gives abc. Stopping once the
            // text exceeds kMessageChars cannot change the padding, since MakeMessage caps the
            // width at that same value and such a body is already wider.
            for (size_t i = 0; s[i] != 0 && (!field.hasPrecision || i < field.precision); ++i) {
                text.push_back(s[i]);
                if (text.size() > kMessageChars) break;  // the rest would be cut anyway
            }
        } else if (arg.kind == LogFmtArg::Kind::Char) {
            text.push_back(static_cast<plat::wchar>(arg.number));
        } else if (arg.kind == LogFmtArg::Kind::Signed) {
            // %s accepts numbers too and prints them in decimal from the full stored value, so an
            // int of -5 gives -5 without a length modifier.
            const int64_t v = static_cast<int64_t>(arg.number);
            text = (v < 0 ? PLAT_W("-") : PLAT_W("")) +
                   Digits(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), 10, false);
        } else {
            text = Digits(arg.number, 10, false);
        }
        Pad(out, text, field, false);
        return;
    }
    default: return;
    }
}

bool IsDigit(plat::wchar c) { return c >= PLAT_W('0') && c <= PLAT_W('9'); }

}  // namespace

// Walks the format once, parsing each conversion in the order flags, width, precision, length,
// letter, and hands it to Convert with the next argument. The type stored in the argument governs
// how it is read, so a mismatched letter changes the output but not the memory touched. Surplus
// arguments are ignored.
plat::wstring CLogWrapper::MakeMessage(const plat::wchar* format, LogFmtArgList args) {
    try {
        if (format == nullptr) return MakeStr(nullptr, false);
        MessageBuffer out;
        const LogFmtArg* next = args.begin();
        const plat::wchar* p = format;
        while (*p != 0 && !out.Full()) {
            if (*p != PLAT_W('%')) {
                out.Put(*p++);
                continue;
            }
            const plat::wchar* start = p++;
            if (*p == PLAT_W('%')) {
                out.Put(*p++);
                continue;
            }
            FieldFormat field;
            for (;; ++p) {
                if (*p == PLAT_W('-')) field.leftAlign = true;
                else if (*p == PLAT_W('0')) field.zeroPad = true;
                else if (*p == PLAT_W('+')) field.plus = true;
                else if (*p == PLAT_W(' ')) field.space = true;
                else if (*p == PLAT_W('#')) field.alternate = true;
                else break;
            }
            // Widths are capped: a message cannot be longer than its buffer.
            while (IsDigit(*p)) {
                // Capping after each digit also keeps the product from overflowing on a long run
                // of digits.
                field.width = field.width * 10 + static_cast<size_t>(*p++ - PLAT_W('0'));
                if (field.width > kMessageChars) field.width = kMessageChars;
            }
            if (*p == PLAT_W('.')) {
                ++p;
                field.hasPrecision = true;
                while (IsDigit(*p)) {
                    field.precision = field.precision * 10 + static_cast<size_t>(*p++ - PLAT_W('0'));
                    if (field.precision > kMessageChars) field.precision = kMessageChars;
                }
            }
            // Length modifiers: the argument's own type decides, except that
            // ll and I64 ask for all 64 bits.
            for (;;) {
                if (*p == PLAT_W('h') || *p == PLAT_W('w') || *p == PLAT_W('z') || *p == PLAT_W('t') ||
                    *p == PLAT_W('j')) {
                    ++p;
                } else if (*p == PLAT_W('l')) {
                    // A single l is skipped without effect: "%lx" prints 32 bits unless the
                    // argument itself is wider.
                    if (p[1] == PLAT_W('l')) {
                        field.longLong = true;
                        ++p;
                    }
                    ++p;
                } else if (*p == PLAT_W('I') && p[1] == PLAT_W('6') && p[2] == PLAT_W('4')) {
                    field.longLong = true;
                    p += 3;
                } else {
                    break;
                }
            }
            const plat::wchar conv = *p;
            const bool known = conv == PLAT_W('d') || conv == PLAT_W('i') || conv == PLAT_W('u') ||
                               conv == PLAT_W('x') || conv == PLAT_W('X') || conv == PLAT_W('o') ||
                               conv == PLAT_W('c') || conv == PLAT_W('s') || conv == PLAT_W('p');
            // Nothing is consumed from the list for an unknown letter, so the following conversion
            // gets that argument: "%q %d" with 5 gives "%q 5".
            if (!known || next == args.end()) {
                // An unknown conversion or a missing argument is written as it stands.
                const plat::wchar* end = conv != 0 ? p + 1 : p;
                for (const plat::wchar* q = start; q < end; ++q) out.Put(*q);
                // At the end of the format, p stays on the terminator so that the outer loop stops
                // there; "50%" comes out unchanged.
                p = end;
                continue;
            }
            ++p;
            Convert(out, conv, field, *next++);
        }
        const plat::wstring text = out.Take();
        // Escaping comes after the cut, so a cut never separates a doubled quote or drops the
        // closing one. The field can therefore be longer than kMessageChars.
        return MakeStr(text.c_str(), false);
    } catch (...) {
        return PLAT_W("CLogWrapper::MakeMessage");
    }
}
