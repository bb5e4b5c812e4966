// A library that loads but is no COM server.
extern "C" __attribute__((visibility("default"))) int NotAServer() { return 1; }
