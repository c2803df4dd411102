// Test seam linked with -Wl,--wrap=calloc: refuses the k-th calloc of the gateway's own objects
// when GATEWAY_TEST_REFUSE_CALLOC=k, so the refused-buffer paths can run without a huge request.
#include <cstddef>
#include <cstdlib>

// The linker fixes these names for --wrap.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void *__real_calloc(std::size_t count, std::size_t size);
extern "C" void *__wrap_calloc(std::size_t count, std::size_t size);

extern "C" void *__wrap_calloc(std::size_t count, std::size_t size)
{
    static long calls = 0;
    ++calls;
    const char *refuse = std::getenv("GATEWAY_TEST_REFUSE_CALLOC");
    if (refuse != nullptr && std::strtol(refuse, nullptr, 10) == calls)
        return nullptr;
    return __real_calloc(count, size);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
