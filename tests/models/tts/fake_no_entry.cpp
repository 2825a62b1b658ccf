// A library that is not ONNX Runtime: it opens, but has no OrtGetApiBase.
extern "C" int kivo_not_onnx_runtime() { return 1; }
