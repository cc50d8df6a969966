// One program call as an argument vector: its words, each handed to the program as one
// argument, never split or read by a shell. The command runners take it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cmd.h"
#include "update_log.h"

class UpdateArgv {
public:
    static constexpr std::size_t NO_MASK = static_cast<std::size_t>(-1);

    UpdateArgv() = default;
    UpdateArgv(std::initializer_list<std::string_view> words)
    {
        for (std::string_view word : words) {
            Add(word);
        }
    }
    UpdateArgv &Add(std::string_view word)
    {
        m_words.emplace_back(word);
        return *this;
    }
    std::size_t Size() const
    {
        return m_words.size();
    }
    bool Empty() const
    {
        return m_words.empty();
    }
    const std::string &operator[](std::size_t ulIndex) const
    {
        return m_words[ulIndex];
    }
    const std::vector<std::string> &Words() const
    {
        return m_words;
    }

    // The NULL-terminated vector exec takes; it points into the words and lives as long as they.
    std::vector<char *> Pointers() const
    {
        std::vector<char *> apsz;
        apsz.reserve(m_words.size() + 1);
        for (const std::string &word : m_words) {
            apsz.push_back(const_cast<char *>(word.c_str()));
        }
        apsz.push_back(nullptr);
        return apsz;
    }

    // The words joined by single blanks, for the log; the word at ulMasked shown as six asterisks.
    std::string Join(std::size_t ulMasked = NO_MASK) const
    {
        std::string strLine;
        for (std::size_t i = 0; i < m_words.size(); ++i) {
            if (i > 0) {
                strLine += ' ';
            }
            strLine += i == ulMasked ? std::string_view(UPDATE_PASSWORD_MASK) : std::string_view(m_words[i]);
        }
        return strLine;
    }

private:
    std::vector<std::string> m_words;
};

// The runners of update_log.h on an argument vector.
[[nodiscard]] inline int UPDATE_RunArgv(const UpdateArgv &argv)
{
    return UPDATE_RunArgv(argv.Pointers().data());
}

[[nodiscard]] inline int UPDATE_RunArgvEx(const UpdateArgv &argv, const UPDATE_RUN_OPT_S &stOpt)
{
    return UPDATE_RunArgvEx(argv.Pointers().data(), stOpt);
}
