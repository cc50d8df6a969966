// The upper layer of the probe pair; it links the lower one, as it may.
void LayerProbeLow();

void LayerProbeHigh() {}

void LayerProbeCallsDown()
{
    LayerProbeLow();
}
