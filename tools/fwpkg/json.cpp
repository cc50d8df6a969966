/*
 * Turns an FwJson tree into indented JSON text that is well-formed UTF-8 whatever bytes its
 * strings hold. Utf8Length decides what is well-formed: Quote uses it to replace bad bytes, and
 * IsUtf8 uses it so that Add can tell when a string needs its hex twin. Text walks the tree
 * recursively and passes strings and keys through Quote.
 */
#include "json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace {

// The length of the well-formed UTF-8 sequence at the start of s, 0 if there is none.
std::size_t Utf8Length(std::string_view s)
{
    // s must not be empty: the first byte is read before any size check, and both callers loop
    // only while bytes are left.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) {
        return 1;
    }
    std::size_t ulLen = 0;
    unsigned char ucLow = 0x80;
    unsigned char ucHigh = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        ulLen = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        ulLen = 3;
        ucLow = c == 0xE0 ? 0xA0 : 0x80; // no overlong form
        ucHigh = c == 0xED ? 0x9F : 0xBF; // no surrogate
    } else if (c >= 0xF0 && c <= 0xF4) {
        ulLen = 4;
        ucLow = c == 0xF0 ? 0x90 : 0x80;
        ucHigh = c == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
    } else {
        return 0;
    }
    // The size test comes first so that b(1) is not read past the end. The narrowed range applies
    // to the second byte only: E0 80 80 fails because 80 is below A0.
    if (s.size() < ulLen || b(1) < ucLow || b(1) > ucHigh) {
        return 0;
    }
    for (std::size_t i = 2; i < ulLen; ++i) {
        if (b(i) < 0x80 || b(i) > 0xBF) {
            return 0;
        }
    }
    return ulLen;
}

std::string Quote(std::string_view s)
{
    std::string str = "\"";
    while (!s.empty()) {
        const unsigned char c = static_cast<unsigned char>(s[0]);
        std::size_t ulLen = Utf8Length(s);
        if (ulLen == 0) {
            str += "\\ufffd";
            ulLen = 1;
        } else if (c == '"' || c == '\\') {
            str += '\\';
            str += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char sz[8];
            std::snprintf(sz, sizeof(sz), "\\u%04x", c);
            str += sz;
        } else {
            str.append(s.substr(0, ulLen));
        }
        s.remove_prefix(ulLen);
    }
    return str + "\"";
}

} // namespace

std::string FwJson::Text(int iIndent) const
{
    switch (m_e) {
    case NUL:
        return "null";
    case BOOL:
        return m_b ? "true" : "false";
    case INT:
        return std::to_string(m_ll);
    case REAL: {
        char sz[32];
        std::snprintf(sz, sizeof(sz), "%.1f", std::isfinite(m_d) ? m_d : 0.0);
        return sz;
    }
    case STR:
        return Quote(m_s);
    case ARR:
    case OBJ:
        break;
    }
    const char cOpen = m_e == ARR ? '[' : '{';
    const char cClose = m_e == ARR ? ']' : '}';
    if (m_vecFields.empty()) {
        return std::string(1, cOpen) + cClose;
    }
    // Children sit two columns deeper than the closing bracket. The opening bracket gets no
    // indent, since the caller has already written the text before it.
    const std::string strIn(static_cast<std::size_t>(iIndent + 2), ' ');
    std::string str(1, cOpen);
    str += '\n';
    for (std::size_t i = 0; i < m_vecFields.size(); ++i) {
        str += strIn;
        if (m_e == OBJ) {
            str += Quote(m_vecFields[i].first) + ": ";
        }
        str += m_vecFields[i].second.Text(iIndent + 2);
        str += i + 1 < m_vecFields.size() ? ",\n" : "\n";
    }
    return str + std::string(static_cast<std::size_t>(iIndent), ' ') + cClose;
}

bool FwJson::IsUtf8(std::string_view s)
{
    while (!s.empty()) {
        std::size_t ulLen = Utf8Length(s);
        if (ulLen == 0) {
            return false;
        }
        s.remove_prefix(ulLen);
    }
    return true;
}

std::string FwJson::Hex(std::string_view s)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string str;
    for (unsigned char c : s) {
        str += DIGITS[c >> 4];
        str += DIGITS[c & 0xF];
    }
    return str;
}

FwJson &FwJson::Add(std::string_view key, FwJson value)
{
    std::optional<FwJson> twin;
    // The twin is made before value is moved into the list below, while its strings can still be
    // read.
    if (value.m_e == STR && !IsUtf8(value.m_s)) {
        twin = Str(Hex(value.m_s));
    } else if (value.m_e == ARR) {
        const bool bAnyBad = std::any_of(value.m_vecFields.begin(), value.m_vecFields.end(),
                                         [](const auto &st) { return st.second.m_e == STR && !IsUtf8(st.second.m_s); });
        if (bAnyBad) {
            twin = Array();
            for (const auto &st : value.m_vecFields) {
                // Each element keeps its position: "a", 5 and the byte FF give "61", null and
                // "ff", so well-formed strings are encoded too once one is bad.
                twin->Push(st.second.m_e == STR ? Str(Hex(st.second.m_s)) : Null());
            }
        }
    }
    m_vecFields.emplace_back(std::string(key), std::move(value));
    if (twin) {
        m_vecFields.emplace_back(std::string(key) + "_hex", std::move(*twin));
    }
    return *this;
}
