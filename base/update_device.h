// What the program reaches on the device outside its own process: the tools it starts, the
// devices and files it reads, the parameter reader, the flash probe and the sleeper. One
// record for every layer; each layer reads its own members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct FLASH_DEVICE_INFO_S;

// A null member is the device's own, which the layer that uses it knows. The record holds
// pointers only: what they point to must outlive the guard that installs it.
struct UPDATE_DEVICE_S {
    // The partition writer's programs.
    const char *pszPartTool = nullptr; // multi-call tool of FLASH_WritePart
    const char *pszImageTool = nullptr; // multi-call tool of FLASH_WriteImage
    const char *pszNandWrite = nullptr;
    // The boot loader's environment and its backup copy.
    const char *pszEnvDevice = nullptr;
    const char *pszBakDevice = nullptr;
    // The identity: the version file, the commands whose first output line is the board type and
    // the boot loader version, or those two values themselves (then no command runs).
    const char *pszVersionFile = nullptr;
    const char *pszBoardTypeCmd = nullptr;
    const char *pszUbootCmd = nullptr;
    const char *pszBoardType = nullptr;
    const char *pszUbootVersion = nullptr;
    // Reads the first line the parameter pipeline prints: characters, or UPDATE_RET_FAILED.
    long (*pfnReadNvram)(const char *pszPipeline, char *pszLine, std::size_t ulSize) = nullptr;
    // The capability file with the language settings.
    const char *pszDevcapPath = nullptr;
    // Reads an MTD device's geometry and bad blocks: UPDATE_RET_OK, or UPDATE_RET_FAILED with the
    // error in *piErr.
    int (*pfnProbe)(const char *pszDevice, FLASH_DEVICE_INFO_S *pstInfo, int *piErr) = nullptr;
    // Compares what a NAND write left on the device with the image region: UPDATE_RET_OK, or UPDATE_RET_FAILED with the
    // reason in *pstrWhy.
    int (*pfnReadBack)(const char *pszDevice, const char *pszFile, std::uint32_t ulFileOffset, std::uint32_t ulLength,
                       std::string *pstrWhy) = nullptr;
    // The sleeper of UPDATE_Sleep.
    void (*pfnSleep)(unsigned int ulSeconds) = nullptr;
};

// The record in force: the device's own (every member null) unless a guard has replaced it.
// Safe to read from any thread.
const UPDATE_DEVICE_S &UPDATE_Device();

// Puts a copy of a record in force for its lifetime and restores the one before on
// destruction. Install before starting threads that read it, and outlive them; guards nest.
class UpdateDeviceGuard {
public:
    explicit UpdateDeviceGuard(const UPDATE_DEVICE_S &stDevice);
    ~UpdateDeviceGuard();
    UpdateDeviceGuard(const UpdateDeviceGuard &) = delete;
    UpdateDeviceGuard &operator=(const UpdateDeviceGuard &) = delete;

private:
    const UPDATE_DEVICE_S m_stDevice;
    const UPDATE_DEVICE_S *m_pstPrevious;
};
