// Forced into every target compile of the stub: every declaration is hidden,
// so the compiler reaches globals relative to the image (GOTOFF) and the
// linked stub needs no run-time relocation.
#pragma GCC visibility push(hidden)
