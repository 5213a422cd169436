// A stand-in for the client library's shared library: a few of its exports,
// each answering its own number plus 1000, and deliberately not export 2.
extern "C" {
__attribute__((visibility("default"))) int tecat_sdk_fn_000() { return 1000; }
__attribute__((visibility("default"))) int tecat_sdk_fn_001() { return 1001; }
__attribute__((visibility("default"))) int tecat_sdk_fn_003() { return 1003; }
__attribute__((visibility("default"))) int tecat_sdk_fn_708() { return 1708; }
}
