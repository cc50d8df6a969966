// The flashcp and flash_eraseall applets (argv[0] is the applet's own name).
#pragma once

[[nodiscard]] int FLASH_CpApplet(int argc, char *argv[]);
[[nodiscard]] int FLASH_EraseAllApplet(int argc, char *argv[]);
