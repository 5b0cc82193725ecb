// A library that only says which version it is.
extern "C" __attribute__((visibility("default"))) int ProbeVersion() { return PROBE_VERSION; }
