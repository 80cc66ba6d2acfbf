// Included by exactly one file of a test program that talks D-Bus through GLib: GIO keeps a
// few bytes of its D-Bus type set-up for the life of the program, and GLib has no frame
// pointers, so its allocator is all a leak report of them shows.
#pragma once

extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
