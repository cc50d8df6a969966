// A lower layer that calls a function of the layer above it: the layer check must refuse it.
void LayerProbeHigh();

void LayerProbeLow()
{
    LayerProbeHigh();
}
