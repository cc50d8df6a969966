/*
 * Turns each version into two fixed-width strings, a Type that must match and a Value that gives
 * the order, and compares image with board. VER_Compare settles missing versions and a trailing T
 * first, then parses both sides and chooses how many characters VER_CompareParts looks at. Both C
 * flags must start at 0, because parsing only ever sets them.
 */
#include "ver_cmp.h"

#include "update_log.h"

#include <cstring>

namespace {

// Stage digit of a stage letter, or 0 when the letter is none.
char StageDigit(char cLetter)
{
    // The digit leads Value, so the stage outweighs every later field; B and R rank equal, as do E
    // and F.
    switch (cLetter) {
    case 'D':
        return '0';
    case 'A':
        return '1';
    case 'T':
        return '2';
    case 'C':
        return '3';
    case 'B':
    case 'R':
        return '4';
    case 'E':
    case 'F':
        return '5';
    default:
        return '\0';
    }
}

// Characters by position; positions at or past the end read as NUL.
class VersionText {
public:
    explicit VersionText(const char *psz) : m_psz(psz), m_ulLen(strnlen(psz, VER_MAX_LEN)) {}
    char operator[](std::size_t i) const
    {
        return i < m_ulLen ? m_psz[i] : '\0';
    }
    std::size_t size() const
    {
        return m_ulLen;
    }

private:
    const char *m_psz;
    std::size_t m_ulLen;
};

// A C section is split over both strings: C01234 puts 012 at the end of Type and 34 at the end of
// Value.
void ParseC(const VersionText &ver, std::size_t ulPos, char *pszType, char *pszValue)
{
    pszType[2] = ver[ulPos + 1];
    pszType[3] = ver[ulPos + 2];
    pszType[4] = ver[ulPos + 3];
    pszValue[7] = ver[ulPos + 4];
    pszValue[8] = ver[ulPos + 5];
}

} // namespace

int VER_Parse(const char *pszVersion, char *pszType, char *pszValue, int *piC)
{
    // Sections that are absent keep these zeros and so compare as zero: R0116 gives Type 01000 and
    // Value 416000000.
    std::memcpy(pszType, "00000", VER_TYPE_LEN + 1);
    std::memcpy(pszValue, "000000000", VER_VALUE_LEN + 1);
    VersionText ver(pszVersion);
    char cStage = StageDigit(ver[0]);
    if (cStage == '\0') {
        return 0;
    }
    pszValue[0] = cStage;
    pszType[0] = ver[1];
    pszType[1] = ver[2];
    pszValue[1] = ver[3];
    pszValue[2] = ver[4];

    // The release ends at position 5. P and L each take a letter and two characters, in that
    // order, either may be absent: R0116P02L03 gives Value 416020300.
    std::size_t ulPos = 5;
    char cNext = ver[ulPos];
    if (cNext == 'P') {
        pszValue[3] = ver[ulPos + 1];
        pszValue[4] = ver[ulPos + 2];
        ulPos += 3;
        cNext = ver[ulPos];
        if (cNext != '\0' && cNext != 'L' && cNext != 'C') {
            return 0;
        }
    }
    if (cNext == 'L') {
        pszValue[5] = ver[ulPos + 1];
        pszValue[6] = ver[ulPos + 2];
        ulPos += 3;
        cNext = ver[ulPos];
        if (cNext == 'C') {
            ParseC(ver, ulPos, pszType, pszValue); // after L: filled, but C stays as it was
            return 1;
        }
        return cNext == '\0' ? 1 : 0;
    }
    if (cNext == 'C') {
        ParseC(ver, ulPos, pszType, pszValue);
        *piC = 1;
        return 1;
    }
    return cNext == '\0' ? 1 : 0;
}

int VER_CompareParts(const char *pszImgType, const char *pszBoardType, const char *pszImgValue,
                     const char *pszBoardValue, std::size_t ulTypeLen, std::size_t ulValueLen)
{
    if (std::strncmp(pszImgType, pszBoardType, ulTypeLen) != 0) {
        return -1;
    }
    // Fields have fixed places, so for digits text order equals numeric order.
    int iCmp = std::strncmp(pszImgValue, pszBoardValue, ulValueLen);
    return iCmp > 0 ? 1 : (iCmp < 0 ? -1 : 0);
}

int VER_Compare(const char *pszImgVersion, const char *pszBoardVersion)
{
    if (pszImgVersion == nullptr || pszBoardVersion == nullptr) {
        return -1;
    }
    std::size_t ulImgLen = strnlen(pszImgVersion, VER_MAX_LEN);
    std::size_t ulBoardLen = strnlen(pszBoardVersion, VER_MAX_LEN);
    // Tested before parsing, so the T decides even when the text would not parse.
    if ((ulImgLen > 0 && pszImgVersion[ulImgLen - 1] == 'T') ||
        (ulBoardLen > 0 && pszBoardVersion[ulBoardLen - 1] == 'T')) {
        return 1;
    }
    char szImgType[VER_TYPE_LEN + 1];
    char szImgValue[VER_VALUE_LEN + 1];
    char szBoardType[VER_TYPE_LEN + 1];
    char szBoardValue[VER_VALUE_LEN + 1];
    int iImgC = 0;
    int iBoardC = 0;
    if (VER_Parse(pszImgVersion, szImgType, szImgValue, &iImgC) == 0) {
        UPDATE_LOG("Invalid img version %s\n", pszImgVersion);
        return 0;
    }
    if (VER_Parse(pszBoardVersion, szBoardType, szBoardValue, &iBoardC) == 0) {
        UPDATE_LOG("Invalid board version %s\n", pszBoardVersion);
        return 0;
    }
    UPDATE_LOG("Image version %s (Type %s, Value %s, C %d), Board version %s (Type %s, Value %s, C %d)\n",
               pszImgVersion, szImgType, szImgValue, iImgC, pszBoardVersion, szBoardType, szBoardValue, iBoardC);
    // The short form leaves out the characters a C section fills. It applies to a board Value
    // below 41600 (415000000 is below, 416000000 is not, being longer with the same start), and to
    // a board with the C flag facing an image without it, whose zeros would otherwise be compared
    // with the board's C characters.
    bool bShort = std::strcmp(szBoardValue, "41600") < 0 || (iImgC != iBoardC && iBoardC == 1);
    return bShort ? VER_CompareParts(szImgType, szBoardType, szImgValue, szBoardValue, 2, 7)
                  : VER_CompareParts(szImgType, szBoardType, szImgValue, szBoardValue, VER_TYPE_LEN, VER_VALUE_LEN);
}
