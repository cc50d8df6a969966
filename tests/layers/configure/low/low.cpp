// Defines one empty function with no calls and no includes.
void LayerConfigureProbeLow() {}
