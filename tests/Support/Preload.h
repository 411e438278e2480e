#pragma once

#include <QString>

// Libraries a test preloads into a child process (LD_PRELOAD). A sanitizer
// runtime must come first in such a list, so every list starts with the one
// this process runs with.
//
//   child.setEnvironment("LD_PRELOAD", TestSupport::preloadList(TestSupport::probePipeLibrary()));
namespace TestSupport {

// The sanitizer runtime this process runs with (libasan or libtsan); empty
// without one.
QString sanitizerRuntime();

// An LD_PRELOAD value: the sanitizer runtime, what this process preloads
// (the ThreadSanitizer annotation layer), then the library.
QString preloadList(const QString& library);

// The pipe() that keeps the sanitizers' memory probe working without a free
// descriptor (tests/Descriptors/ProbePipe.c), for processes a test drives
// out of descriptors; empty when it is not built.
QString probePipeLibrary();

} // namespace TestSupport
