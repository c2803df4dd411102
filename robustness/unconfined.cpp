// Replaces the gateway's confine_request() (linked with --wrap) so strace may inject faults.
extern "C" void __wrap__Z15confine_requestv();

extern "C" void __wrap__Z15confine_requestv()
{
}
