#pragma once
// Symbols of libqorvex_native.so that modules call are marked QORVEX_NATIVE_API;
// everything else stays hidden.
#if defined(QORVEX_NATIVE_BUILDING)
#define QORVEX_NATIVE_API __attribute__((visibility("default")))
#else
#define QORVEX_NATIVE_API __attribute__((visibility("default")))
#endif
