/*
 * Hands the process to whisper_process_main and exits with its code.
 */
#include "bin/kivo_whisper/whisper_main.hpp"

int main() { return kivo::whisper::whisper_process_main(); }
