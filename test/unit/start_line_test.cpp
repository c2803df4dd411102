// The responder's start line, as the operator's journal shows it: the workers and the budget's
// share, the backend, and the confinement in force or why a part of it is missing.
#include "build_config.h"
#include "lifecycle.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace
{

std::string line_for(unsigned workers, const Confinement &confinement)
{
    char text[512];
    const std::size_t n = start_line(text, sizeof text, workers, 508, confinement, 4);
    return std::string(text, n);
}

// The texts joined, as the line puts them (through a stream: GCC 12 warns falsely on a string
// literal added to a std::string here).
template <typename... Parts> std::string joined(const Parts &...parts)
{
    std::ostringstream text;
    (text << ... << parts);
    return text.str();
}

TEST(StartLine, WorkersBudgetAndBackend)
{
    const Confinement full{true, 4, 4};
    const std::string one = line_for(1, full);
    EXPECT_EQ(one.rfind(joined("cgi-gateway: version ", GATEWAY_VERSION,
                               " started, 1 process, 508 connections and 508 requests at once, "
                               "body memory ",
                               BODY_MEMORY_CAP >> 20, " MiB, backend "),
                        0),
              0U)
        << one;
    const std::string four = line_for(4, full);
    EXPECT_NE(four.find(joined(
                  " 4 workers, 508 connections and 508 requests a worker, body memory ",
                  BODY_MEMORY_CAP >> 20, " MiB (", (BODY_MEMORY_CAP / 4) >> 20, " MiB a worker)")),
              std::string::npos)
        << four;
    // A share that is not whole MiB is given in KiB.
    const std::string three = line_for(3, full);
    if ((BODY_MEMORY_CAP / 3) % (1U << 20) != 0) {
        EXPECT_NE(three.find(joined("(", (BODY_MEMORY_CAP / 3) >> 10, " KiB a worker)")),
                  std::string::npos)
            << three;
    }
    const bool v6 = std::string(BACKEND_ADDRESS).find(':') != std::string::npos;
    EXPECT_NE(one.find(joined("backend ", v6 ? "[" : "", BACKEND_ADDRESS, v6 ? "]" : "", ":",
                              BACKEND_PORT, " from 4 source addresses, confinement: ")),
              std::string::npos)
        << one;
}

struct ConfinementCase {
    Confinement confinement;
    const char *said;
};

TEST(StartLine, SaysWhatConfinesItAndWhyAPartIsMissing)
{
    if (line_for(1, Confinement{true, 4, 4}).find("built without the sandbox") != std::string::npos)
        GTEST_SKIP() << "a build without the sandbox says only that";
    const ConfinementCase cases[] = {
        {{true, 4, 4}, "confinement: seccomp and Landlock ABI 4"},
        {{true, 0, 3}, "confinement: seccomp; Landlock ABI 3 refused its ruleset"},
        {{true, 0, 0},
         "confinement: seccomp; no Landlock (not in this kernel, or its calls "
         "refused)"},
        {{false, 6, 6},
         "confinement: no seccomp (the kernel refused the filter) and Landlock "
         "ABI 6"},
    };
    for (const ConfinementCase &c : cases) {
        const std::string line = line_for(1, c.confinement);
        const std::string said = c.said;
        ASSERT_GE(line.size(), said.size());
        EXPECT_EQ(line.substr(line.size() - said.size()), said) << line;
    }
}

} // namespace
