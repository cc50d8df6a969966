/*
 * Renders a finished check report, which it reads and does not alter, either as lines of text or
 * as a JSON tree written out at the end. The text form grows one string through Append and chooses
 * its ending by the verdict: no board stops early, a pass adds the install plan, a refusal adds
 * the reason. The JSON form keeps the same keys whatever the verdict and puts null or an empty
 * array where nothing applies. Neither form works out a verdict or a status, so the fields of the
 * report must already agree with each other.
 */
#include "check_report.h"

#include "json.h"

#include <cstdarg>
#include <cstdio>

namespace {

// The attribute has the compiler check the arguments against the format string. It sits on a
// declaration of its own because GCC does not accept it in that place on a definition.
void Append(std::string *pstr, const char *pszFmt, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string *pstr, const char *pszFmt, ...)
{
    // One call adds at most 1023 characters and anything beyond is cut, so output of open length
    // is best added piece by piece.
    char sz[1024];
    va_list args;
    va_start(args, pszFmt);
    std::vsnprintf(sz, sizeof(sz), pszFmt, args);
    va_end(args);
    *pstr += sz;
}

const char *FlashName(const CHECK_REPORT_S &st)
{
    return st.bNor ? "NOR" : "NAND";
}

// A valid signature by a key that was not given still shows its fingerprint, followed by a note
// that none of the given keys made it. File and key name appear only when signerKey is set.
std::string SignerText(const CHECK_REPORT_S &st)
{
    switch (st.eSignature) {
    case CHECK_SIG_VALID:
        return "key fingerprint " + st.strSignerFingerprint +
               (st.signerKey ? ", " + st.signerKey->strName + " (" + st.signerKey->strPath + ")"
                             : std::string(", none of the keys given"));
    case CHECK_SIG_DAMAGED:
        return "signature block damaged";
    case CHECK_SIG_NONE:
        break;
    }
    return "not signed";
}

// FWPKG_CheckText calls this for a passed verdict alone. Sizes, devices and fill come ready from
// the report; only the wording and the columns are made here.
void PlanText(const CHECK_REPORT_S &st, std::string *pstr)
{
    Append(pstr, "install plan (partition sizes from the family %d layout table):\n", st.iFamily);
    for (const auto &stPass : st.vecPasses) {
        // The test asks whether an entry number is set, not whether it is nonzero, so entry 0
        // still counts as the package's own update program.
        const std::string strBy = stPass.updaterEntry ? "the package's own update program (entry " +
                                                            std::to_string(*stPass.updaterEntry) + ")"
                                                      : "the recorder's update";
        Append(pstr, "pass %s: %s, by %s\n", stPass.strName.c_str(), stPass.strSelection.c_str(), strBy.c_str());
        // The widths here must match those of the two row formats below, or the headings no longer
        // stand over their columns.
        Append(pstr, "  %-13s %-5s %-12s %10s  %-16s %10s  %s\n", "component", "entry", "device", "bytes", "partition",
               "size", "fill");
        for (const auto &stComp : stPass.vecComps) {
            // An absent component has no byte count, fill or file name, so its row shows "-" for
            // the bytes and skips the rest. The partition size comes from the layout and is still
            // printed.
            if (stComp.bAbsent) {
                Append(pstr, "  %-13s %-5u %-12s %10s  %-16s %10u  not in the package: left untouched\n",
                       stComp.strComp.c_str(), static_cast<unsigned>(stComp.ulEntry), stComp.strDevice.c_str(), "-",
                       stComp.strPartition.c_str(), static_cast<unsigned>(stComp.ulPartSize));
                continue;
            }
            // The row is left without its newline, because the chip offset may follow before the
            // file name closes the line.
            Append(pstr, "  %-13s %-5u %-12s %10u  %-16s %10u  %.1f%%", stComp.strComp.c_str(),
                   static_cast<unsigned>(stComp.ulEntry), stComp.strDevice.c_str(),
                   static_cast<unsigned>(stComp.ulBytes), stComp.strPartition.c_str(),
                   static_cast<unsigned>(stComp.ulPartSize), stComp.dFill);
            if (stComp.flashOffset) {
                Append(pstr, " at chip offset 0x%x", static_cast<unsigned>(*stComp.flashOffset));
            }
            Append(pstr, "  (%s)\n", stComp.strFileName.c_str());
        }
        if (stPass.oemBytes) {
            Append(pstr, "  %-13s %-5s OEM archive of %u bytes, applied by the recorder%s\n", "oem", "",
                   static_cast<unsigned>(*stPass.oemBytes), stPass.bLogo ? ", its boot logo handed to flash_tool" : "");
        }
        if (stPass.bEnvReseal) {
            Append(pstr, "  boot environment re-sealed on %s and %s (0x%x bytes) before u-boot is written\n",
                   st.strEnvDevice.c_str(), st.strEnvBakDevice.c_str(), static_cast<unsigned>(st.ulEnvSize));
        }
    }
    std::string strUntouched;
    for (const auto &stRow : st.vecUntouched) {
        char szLine[96];
        // The name is padded to 16 columns only when a device follows, so a row without one
        // carries no trailing spaces.
        std::snprintf(szLine, sizeof(szLine), stRow.strDevice.empty() ? "  %s%s\n" : "  %-16s%s\n",
                      stRow.strPartition.c_str(), stRow.strDevice.c_str());
        strUntouched += szLine;
    }
    Append(pstr, "left untouched:\n%s", strUntouched.empty() ? "  nothing\n" : strUntouched.c_str());
}

// Every component gets the same keys, present or not, so a reader can tell an absent one by its
// null bytes. The boot-logo flag of the text form is left out here.
FwJson PassJson(const CHECK_PASS_S &stPass)
{
    FwJson pass = FwJson::Object();
    pass.Add("pass", FwJson::Str(stPass.strName));
    pass.Add("selection", FwJson::Str(stPass.strSelection));
    pass.Add("by_package_update_program", FwJson::Bool(stPass.updaterEntry.has_value()));
    FwJson comps = FwJson::Array();
    for (const auto &stComp : stPass.vecComps) {
        FwJson comp = FwJson::Object();
        comp.Add("component", FwJson::Str(stComp.strComp));
        comp.Add("entry", FwJson::Int(stComp.ulEntry));
        comp.Add("device", FwJson::Str(stComp.strDevice));
        comp.Add("partition", FwJson::Str(stComp.strPartition));
        comp.Add("partition_size", FwJson::Int(stComp.ulPartSize));
        if (stComp.bAbsent) {
            comp.Add("bytes", FwJson::Null()).Add("fill_percent", FwJson::Null());
            comp.Add("flash_offset", FwJson::Null());
            comp.Add("file_name", FwJson::Null());
        } else {
            comp.Add("bytes", FwJson::Int(stComp.ulBytes));
            comp.Add("fill_percent", FwJson::Percent(stComp.dFill));
            // Tests for a value being set, so a component at chip offset 0 gives 0 and one without
            // an offset gives null.
            comp.Add("flash_offset", stComp.flashOffset ? FwJson::Int(*stComp.flashOffset) : FwJson::Null());
            comp.Add("file_name", FwJson::Str(stComp.strFileName));
        }
        comps.Push(comp);
    }
    pass.Add("components", comps);
    pass.Add("oem_bytes", stPass.oemBytes ? FwJson::Int(*stPass.oemBytes) : FwJson::Null());
    pass.Add("boot_environment_resealed", FwJson::Bool(stPass.bEnvReseal));
    return pass;
}

} // namespace

std::string FWPKG_CheckText(const CHECK_REPORT_S &st)
{
    std::string strOut;
    Append(&strOut, "check: %s for family %d (%s)\n", st.strPackage.c_str(), st.iFamily, FlashName(st));
    // The note after the name tells where the board came from: nothing for a given board,
    // otherwise the first compatible name, or an empty list.
    Append(&strOut, "board: %s%s\n", st.strBoard.c_str(),
           st.bBoardGiven        ? ""
           : st.strBoard.empty() ? "(none: the package's compatibility list is empty)"
                                 : " (no --board: the package's first compatible name)");
    // The -force note appears only beside a version file, since without one the first half already
    // says that the version rule is left out.
    Append(&strOut, "versions: %s%s\n",
           st.versionFile ? st.versionFile->c_str() : "no --version-file: the version rule is left out, as with -force",
           st.versionFile && st.bForce ? " (-force: no version rule)" : "");
    Append(&strOut, "selection: %s%s\n", st.strSelection.c_str(),
           st.bRelaunch ? " (installed by the package's own update program when it carries one)" : "");
    Append(&strOut,
           "flash: partitions as family %d's layout table gives them, without bad blocks "
           "(the host has no devices)\n",
           st.iFamily);
    const std::string strSigner = SignerText(st);
    // The number of listed keys decides, usable or not: a key directory whose one file holds no
    // usable key still makes a signature required. The directory is named as holding no key only
    // when the list is empty.
    if (!st.vecKeys.empty()) {
        Append(&strOut, "signature: required, by one of %zu trusted key%s; signer: %s\n", st.vecKeys.size(),
               st.vecKeys.size() == 1 ? "" : "s", strSigner.c_str());
    } else if (st.keyDir) {
        Append(&strOut, "signature: not required (%s holds no key); signer: %s\n", st.keyDir->c_str(),
               strSigner.c_str());
    } else {
        Append(&strOut, "signature: not required (no --pubkey or --key-dir); signer: %s\n", strSigner.c_str());
    }
    // This verdict returns before the recorder's messages, the plan and the reason, so none of
    // those fields is printed for it.
    if (st.eVerdict == CHECK_NO_BOARD) {
        Append(&strOut, "update decision: the compatibility list names no board: no recorder takes the package\n");
        Append(&strOut,
               "verdict: refused, exit status %d, no board can take the package (compatibility list empty); "
               "nothing would be written\n",
               st.iStatus);
        return strOut;
    }
    for (const auto &strLine : st.vecMessages) {
        Append(&strOut, "update: %s\n", strLine.c_str());
    }
    if (st.eVerdict == CHECK_PASSED) {
        PlanText(st, &strOut);
        Append(&strOut, "verdict: passed, as update -check on the recorder: the package can be installed\n");
        return strOut;
    }
    if (st.reason) {
        Append(&strOut, "refused: %s\n", st.reason->c_str());
    }
    Append(&strOut, "verdict: refused, exit status %d, as update -check on the recorder; nothing would be written\n",
           st.iStatus);
    return strOut;
}

// The plan and the untouched partitions are copied without looking at the verdict, so they are
// empty for a refused package only if the report left them empty.
std::string FWPKG_CheckJson(const CHECK_REPORT_S &st)
{
    FwJson root = FwJson::Object();
    root.Add("format", FwJson::Str("fwpkg-check/1"));
    root.Add("package", FwJson::Str(st.strPackage));
    root.Add("family", FwJson::Int(st.iFamily));
    root.Add("flash", FwJson::Str(FlashName(st)));
    root.Add("board", st.strBoard.empty() ? FwJson::Null() : FwJson::Str(st.strBoard));
    root.Add("version_file", st.versionFile ? FwJson::Str(*st.versionFile) : FwJson::Null());
    root.Add("selection", FwJson::Str(st.strSelection));
    root.Add("signature_required", FwJson::Bool(!st.vecKeys.empty()));
    FwJson keys = FwJson::Array();
    for (const auto &stKey : st.vecKeys) {
        keys.Push(FwJson::Object()
                      .Add("key_name", FwJson::Str(stKey.strName))
                      .Add("key_file", FwJson::Str(stKey.strPath))
                      .Add("fingerprint", stKey.fingerprint ? FwJson::Str(*stKey.fingerprint) : FwJson::Null()));
    }
    root.Add("trusted_keys", keys);
    // A damaged signature and a missing one both give null here. A valid signature by a key that
    // was not given keeps its fingerprint, with null for the file and the name.
    root.Add("signer", st.eSignature != CHECK_SIG_VALID
                           ? FwJson::Null()
                           : FwJson::Object()
                                 .Add("fingerprint", FwJson::Str(st.strSignerFingerprint))
                                 .Add("key_file", st.signerKey ? FwJson::Str(st.signerKey->strPath) : FwJson::Null())
                                 .Add("key_name", st.signerKey ? FwJson::Str(st.signerKey->strName) : FwJson::Null()));
    FwJson messages = FwJson::Array();
    for (const auto &strLine : st.vecMessages) {
        messages.Push(FwJson::Str(strLine));
    }
    root.Add("messages", messages);
    // Both refusing verdicts become "refused", so a reader must look at the null board to
    // recognise an empty compatibility list.
    root.Add("verdict", FwJson::Str(st.eVerdict == CHECK_PASSED ? "passed" : "refused"));
    root.Add("exit_status", FwJson::Int(st.iStatus));
    root.Add("reason", st.reason ? FwJson::Str(*st.reason) : FwJson::Null());
    FwJson passes = FwJson::Array();
    for (const auto &stPass : st.vecPasses) {
        passes.Push(PassJson(stPass));
    }
    root.Add("plan", passes);
    FwJson untouched = FwJson::Array();
    for (const auto &stRow : st.vecUntouched) {
        untouched.Push(FwJson::Object()
                           .Add("partition", FwJson::Str(stRow.strPartition))
                           .Add("device", stRow.strDevice.empty() ? FwJson::Null() : FwJson::Str(stRow.strDevice)));
    }
    root.Add("untouched", untouched);
    root.Add("truncated", st.extent ? FWPKG_TruncationJson(*st.extent) : FwJson::Null());
    return root.Text();
}
