// The layer's rule for the stdcall decorations it tries, apart from the
// calls (sys_dylib.h): pure, so that the near-miss classifier that asks it
// builds for the host's fuzz targets too.
#pragma once

// The stdcall decorations the layer tries after a plain name: name@N for
// N = 0, 4, 8, ... kDylibMostParameterBytes, N in plain decimal, smallest
// first (up to 63 parameters of 32 bits). The rest of the program asks
// these two whether a decorated name is one the layer finds.
enum { kDylibMostParameterBytes = 252, kDylibParameterStep = 4 };

static inline int DylibTriesParameterBytes(long bytes)
{
    return bytes >= 0 && bytes <= kDylibMostParameterBytes && bytes % kDylibParameterStep == 0;
}
