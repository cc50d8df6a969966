// Owners of descriptors, streams and heap blocks: every path closes what it opened.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <unistd.h>

// What a function that opens a descriptor returns when it opened none (as open(2) does).
constexpr int UPDATE_NO_FD = -1;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int iFd) : m_iFd(iFd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : m_iFd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~UniqueFd()
    {
        reset();
    }

    int get() const
    {
        return m_iFd;
    }
    bool valid() const
    {
        return m_iFd >= 0;
    }
    explicit operator bool() const
    {
        return valid();
    }
    int release()
    {
        int iFd = m_iFd;
        m_iFd = -1;
        return iFd;
    }
    // Closes the descriptor held, keeping errno as it was.
    void reset(int iFd = -1)
    {
        if (m_iFd >= 0) {
            int iSaved = errno;
            ::close(m_iFd);
            errno = iSaved;
        }
        m_iFd = iFd;
    }

private:
    int m_iFd = -1;
};

struct FileCloser {
    void operator()(FILE *pst) const
    {
        if (pst != nullptr) {
            int iSaved = errno;
            std::fclose(pst);
            errno = iSaved;
        }
    }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct PipeCloser {
    void operator()(FILE *pst) const
    {
        if (pst != nullptr) {
            int iSaved = errno;
            pclose(pst);
            errno = iSaved;
        }
    }
};
using UniquePipe = std::unique_ptr<FILE, PipeCloser>;

struct DirCloser {
    void operator()(DIR *pst) const
    {
        if (pst != nullptr) {
            closedir(pst);
        }
    }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct FreeDeleter {
    void operator()(void *p) const
    {
        std::free(p);
    }
};
template <typename T>
using UniqueMalloc = std::unique_ptr<T, FreeDeleter>;
