#include "package/ver_cmp.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct PARSED_S {
    int iValid;
    std::string strType;
    std::string strValue;
    int iC;
};

PARSED_S Parse(const char *pszVersion)
{
    char szType[VER_TYPE_LEN + 1];
    char szValue[VER_VALUE_LEN + 1];
    int iC = 0;
    int iValid = VER_Parse(pszVersion, szType, szValue, &iC);
    return {iValid, szType, szValue, iC};
}

int Compare(const char *pszImg, const char *pszBoard, std::string *pstrOut = nullptr)
{
    int iRet = 0;
    std::string strOut = testenv::CaptureStdout([&] { iRet = VER_Compare(pszImg, pszBoard); });
    if (pstrOut != nullptr) {
        *pstrOut = strOut;
    }
    return iRet;
}

} // namespace

TEST(VerParse, SectionsFillTypeValueAndC)
{
    struct CASE_S {
        const char *pszVersion;
        PARSED_S want;
    };
    const CASE_S aCases[] = {
        {"B3601P06C10201", {1, "36102", "401060001", 1}},
        {"B3601P05", {1, "36000", "401050000", 0}},
        {"B3616P05C10201", {1, "36102", "416050001", 1}},
        {"B3616P06", {1, "36000", "416060000", 0}},
        {"B3601", {1, "36000", "401000000", 0}}, // five characters: valid
        {"B3601X", {0, "", "", 0}}, // sixth not C, P or L
        {"B3601C12345", {1, "36123", "401000045", 1}}, // C right after the release
        {"B3601L07", {1, "36000", "401000700", 0}},
        {"B3601P02L07", {1, "36000", "401020700", 0}},
        {"B3601P02L07C12345", {1, "36123", "401020745", 0}}, // C after L fills but leaves C at 0
        {"B3601L07C12345", {1, "36123", "401000745", 0}},
        {"B3601P02X", {0, "", "", 0}},
        {"B3601P02P03", {0, "", "", 0}},
        {"B3601L07P02", {0, "", "", 0}},
        {"B3601L07X", {0, "", "", 0}},
        {"B3601C12345anything", {1, "36123", "401000045", 1}}, // nothing examined after C
        {"B36", {1, "36000", "4", 0}}, // ends early: NUL at position 1 of Value
        {"B3601P0", {1, "36000", "4010", 0}},
        {"Unknown", {0, "", "", 0}},
        {"", {0, "", "", 0}},
        {"b3601", {0, "", "", 0}},
    };
    for (const auto &c : aCases) {
        PARSED_S got = Parse(c.pszVersion);
        EXPECT_EQ(got.iValid, c.want.iValid) << c.pszVersion;
        if (c.want.iValid == 1) {
            EXPECT_EQ(got.strType, c.want.strType) << c.pszVersion;
            EXPECT_EQ(got.strValue, c.want.strValue) << c.pszVersion;
            EXPECT_EQ(got.iC, c.want.iC) << c.pszVersion;
        }
    }
}

TEST(VerParse, StageLetters)
{
    const std::pair<char, char> aStages[] = {{'D', '0'}, {'A', '1'}, {'T', '2'}, {'C', '3'},
                                             {'B', '4'}, {'R', '4'}, {'E', '5'}, {'F', '5'}};
    for (auto [cLetter, cDigit] : aStages) {
        std::string strVersion = std::string(1, cLetter) + "3601P05";
        PARSED_S got = Parse(strVersion.c_str());
        EXPECT_EQ(got.iValid, 1) << cLetter;
        EXPECT_EQ(got.strValue[0], cDigit) << cLetter;
    }
    for (char cLetter : {'G', 'U', 'P', 'L', 'Z', 'd', '4'}) {
        std::string strVersion = std::string(1, cLetter) + "3601P05";
        EXPECT_EQ(Parse(strVersion.c_str()).iValid, 0) << cLetter;
    }
    // The parse never clears C.
    char szType[6];
    char szValue[10];
    int iC = 1;
    EXPECT_EQ(VER_Parse("B3601", szType, szValue, &iC), 1);
    EXPECT_EQ(iC, 1);
}

TEST(VerCompare, WorkedExamplesAndRules)
{
    struct CASE_S {
        const char *pszImg;
        const char *pszBoard;
        int iWant;
    };
    const CASE_S aCases[] = {
        {"B3601P06C10201", "B3601P05", 1}, // short comparison, board below 41600
        {"B3616P06", "B3616P05C10201", 1}, // short comparison, board has C and image none
        {"B3601P05", "B3601P05", 0},
        {"B3616P05C10201", "B3616P05C10201", 0},
        {"B3601P04", "B3601P05", -1},
        {"B3701P09", "B3601P01", -1}, // another line
        {"B3716P09", "B3616P01", -1},
        {"R3601P05", "B3601P05", 0}, // B and R share a stage
        {"F3616P05", "E3616P05", 0},
        {"E3601P05", "B3601P05", 1},
        {"D3601P09", "A3601P01", -1},
        {"B3602", "B3601P09L09", 1}, // release before P and L
        {"B3601P05L02", "B3601P05L01", 1},
        // Full comparison: board at or above 41600 without C.
        {"B3616P06C10201", "B3616P05", -1}, // C prefix 102 differs from 000
        {"B3616P06C00001", "B3616P05", 1},
        {"B3616P05C00002", "B3616P05C00001", 1}, // same C prefix, ordered by the C number
        {"B3616P05C10301", "B3616P05C10201", -1},
        {"B3601T", "garbage", 1}, // a T at the end wins whatever the other side
        {"garbage", "B3601P05T", 1},
        {"Unknown", "B3601P05", 0},
        {"B3601P05", "Unknown", 0},
        {"B3601P05", "", 0},
        {"", "", 0},
    };
    for (const auto &c : aCases) {
        EXPECT_EQ(Compare(c.pszImg, c.pszBoard), c.iWant) << c.pszImg << " over " << c.pszBoard;
    }
    EXPECT_EQ(Compare(nullptr, "B3601P05"), -1);
    EXPECT_EQ(Compare("B3601P05", nullptr), -1);
    // The worked example under the full comparison would have refused the update.
    EXPECT_EQ(VER_CompareParts("36000", "36102", "416060000", "416050001", 5, 9), -1);
    EXPECT_EQ(VER_CompareParts("36000", "36102", "416060000", "416050001", 2, 7), 1);
}

TEST(VerCompare, ReportsTheParseAndInvalidVersions)
{
    std::string strOut;
    Compare("B3601P06C10201", "B3601P05", &strOut);
    EXPECT_EQ(strOut, "Image version B3601P06C10201 (Type 36102, Value 401060001, C 1), "
                      "Board version B3601P05 (Type 36000, Value 401050000, C 0)\n");
    Compare("X1", "B3601P05", &strOut);
    EXPECT_EQ(strOut, "Invalid img version X1\n");
    Compare("B3601P05", "Unknown", &strOut);
    EXPECT_EQ(strOut, "Invalid board version Unknown\n");
    Compare("B3601T", "Unknown", &strOut);
    EXPECT_EQ(strOut, "");
}
