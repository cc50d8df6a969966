#include "json.h"

#include <cmath>
#include <cstdio>

namespace {

std::string Quote(std::string_view s)
{
    std::string str = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            str += '\\';
            str += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char sz[8];
            std::snprintf(sz, sizeof(sz), "\\u%04x", c);
            str += sz;
        } else {
            str += static_cast<char>(c);
        }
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
