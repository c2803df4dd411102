// Test seam linked with -Wl,--wrap for serve_fastcgi: a worker that crashes as it begins to
// serve, every time, so that the supervisor's back-off can be watched.

// The linker fixes this name for --wrap (serve_fastcgi's mangled name).
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __wrap__Z13serve_fastcgiv();

extern "C" int __wrap__Z13serve_fastcgiv()
{
    __builtin_trap();
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
