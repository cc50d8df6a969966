// Defines one empty function that calls nothing and includes no header.
void LayerConfigureProbeHigh() {}
