// The boot environment step of the update: the flash layer's decision and re-seal, fed with
// the versions the update decision found.
#pragma once

// 1 when the environment must be re-sealed before the package's u-boot is written, else 0.
[[nodiscard]] int UPDATE_EnvNeedUpdate();

// Re-seals both copies with a CRC over the block size of the package's u-boot: UPDATE_RET_OK or UPDATE_RET_FAILED.
[[nodiscard]] int UPDATE_UpdateEnvCrc();
