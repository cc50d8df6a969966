#include "version.h"

#include "update_log.h"

// Not built yet: says so instead of printing a made-up report.
void UPDATE_ShowVersion(std::uint16_t usShowType)
{
    (void)usShowType;
    UPDATE_PRINT("the version report is not available in this build\n");
}
