// A small JSON value for the tool's --json output: built in order, written with two-space indents.
// Always valid UTF-8: a string's bytes that are not are written as U+FFFD, and the object that
// holds it gets a twin field NAME_hex right after it with the raw bytes in hex (for an array
// of strings, an array of the hex of each).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class FwJson {
public:
    enum KIND_E { NUL, BOOL, INT, REAL, STR, ARR, OBJ };
    FwJson() = default;
    static FwJson Null()
    {
        return FwJson();
    }
    static FwJson Bool(bool b)
    {
        FwJson j(BOOL);
        j.m_b = b;
        return j;
    }
    static FwJson Int(std::int64_t ll)
    {
        FwJson j(INT);
        j.m_ll = ll;
        return j;
    }
    // One decimal, as the text output shows percentages.
    static FwJson Percent(double d)
    {
        FwJson j(REAL);
        j.m_d = d;
        return j;
    }
    static FwJson Str(std::string_view s)
    {
        FwJson j(STR);
        j.m_s = s;
        return j;
    }
    static FwJson Array()
    {
        return FwJson(ARR);
    }
    static FwJson Object()
    {
        return FwJson(OBJ);
    }

    FwJson &Add(std::string_view key, FwJson value);
    FwJson &Push(FwJson value)
    {
        m_vecFields.emplace_back(std::string(), std::move(value));
        return *this;
    }
    std::string Text(int iIndent = 0) const;
    // Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
    static bool IsUtf8(std::string_view s);
    static std::string Hex(std::string_view s);

private:
    explicit FwJson(KIND_E e) : m_e(e) {}
    KIND_E m_e = NUL;
    bool m_b = false;
    std::int64_t m_ll = 0;
    double m_d = 0;
    std::string m_s;
    std::vector<std::pair<std::string, FwJson>> m_vecFields;
};
